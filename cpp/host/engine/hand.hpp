// Each seat's pieces in hand, found from the occupancy planes of positions: the
// extra input of a network with `remaining_pieces`, computed beside its forward
// pass.
//
// Two pieces of one seat never share a side, so every piece laid is a whole
// side-connected group of the seat's squares, and each group is exactly one
// piece, named by its shape. Exact for the other seats, and for the mover
// between its pieces; the squares of a piece the mover is still laying count
// as the pieces their groups make so far. A group that is no piece (six
// squares or more: no game makes one) counts as none.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "game/pieces.hpp"

namespace korvex::host {

inline constexpr std::size_t kHandInputs =
    4 * kPieceCount;  // seats in the mover's order x piece ids

// For `batch` positions of side `dim` at `x` (planes first, (batch, 5, dim, dim),
// for rep 1; planes last, (batch, dim, dim, 5), for rep 2; a nonzero byte is a
// square covered), writes (batch, kHandInputs) floats to `out`: 1 where the seat
// of planes 0 to 3 still holds the piece, else 0. Touches no Python object.
void find_pieces_in_hand(const std::uint8_t* x, std::size_t batch, std::size_t dim, int rep,
                         float* out);

// pieces_in_hand(x, rep, out): the Python face of find_pieces_in_hand, on a
// C-contiguous uint8 array x and a C-contiguous writable float32 array out of
// shape (batch, 84); the interpreter lock is released while it runs. Refuses
// anything else with TypeError or ValueError.
PyObject* pieces_in_hand(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace korvex::host
