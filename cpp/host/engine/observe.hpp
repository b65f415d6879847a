// Game.observe: an environment agent's view of a game written into the
// caller's arrays, so that an environment step builds no planes in Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvex::host {

// observe(seat, planes, mask=None), a method of korvex._engine.Game: writes
// game/observation.hpp's planes of seat into planes (writable C-contiguous
// uint8, (5, dim, dim)) and its action mask into mask (writable C-contiguous
// int8, (dim * dim,)) unless mask is None. Refuses anything else with
// TypeError or ValueError before writing a byte.
PyObject* observe(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

inline constexpr char kObserveDoc[] =
    "observe(seat, planes, mask=None)\n--\n\n"
    "Writes what seat (0 to 3) sees into planes, a writable C-contiguous uint8 array of\n"
    "shape (5, dim, dim): plane c marks the squares of seat (seat + c) % 4, plane 4 the\n"
    "legal tiles while seat is to move. Unless mask is None, writes the legal tiles as 0/1\n"
    "into mask, a writable C-contiguous int8 array of shape (dim * dim,), all zero while\n"
    "seat is not to move. The planes of the seat to move are the network's input.";

}  // namespace korvex::host
