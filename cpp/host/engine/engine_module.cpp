// korvex._engine: the game engine for the host. Registration and argument
// handling only; each concept lives in its own file (the Game type, replaying
// training records, the baseline players).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "game/pieces.hpp"
#include "host/common/ref.hpp"
#include "host/engine/convert.hpp"
#include "host/engine/game_object.hpp"
#include "host/engine/hand.hpp"
#include "host/engine/player_object.hpp"
#include "host/engine/replay.hpp"
#include "host/engine/stop_object.hpp"
#include "host/engine/vector_object.hpp"

namespace {

PyObject* replay(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"history", "dim", nullptr};
  PyObject* history = nullptr;
  PyObject* dim = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:replay", const_cast<char**>(keywords),
                                   &history, &dim)) {
    return nullptr;
  }
  return korvex::host::replay_history(history, dim);
}

// The base orientation of every piece as its squares (row, column), row 0 on top.
PyObject* piece_shapes(PyObject*, PyObject*) {
  return korvex::host::guarded([]() -> PyObject* {
    const auto& pieces = korvex::catalogue(korvex::kMinDim).pieces;
    korvex::py::Ref shapes(PyTuple_New(static_cast<Py_ssize_t>(pieces.size())));
    if (!shapes) return nullptr;
    for (std::size_t id = 0; id < pieces.size(); ++id) {
      korvex::py::Ref squares(PyList_New(0));
      if (!squares) return nullptr;
      const auto& grid = pieces[id].shape;
      for (std::size_t r = 0; r < grid.size(); ++r) {
        for (std::size_t c = 0; c < grid[r].size(); ++c) {
          if (!grid[r][c]) continue;
          korvex::py::Ref square(
              Py_BuildValue("(nn)", static_cast<Py_ssize_t>(r), static_cast<Py_ssize_t>(c)));
          if (!square || PyList_Append(squares.get(), square.get()) < 0) return nullptr;
        }
      }
      PyObject* frozen = PyList_AsTuple(squares.get());
      if (!frozen) return nullptr;
      PyTuple_SET_ITEM(shapes.get(), static_cast<Py_ssize_t>(id), frozen);
    }
    return shapes.release();
  });
}

PyMethodDef methods[] = {
    {"piece_shapes", piece_shapes, METH_NOARGS,
     "piece_shapes()\n--\n\nThe 21 pieces by id: each a tuple of its squares (row, column) in "
     "its base orientation, row 0 on top."},
    {"pieces_in_hand",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(korvex::host::pieces_in_hand)),
     METH_FASTCALL,
     "pieces_in_hand(x, rep, out)\n--\n\n"
     "Each seat's pieces in hand, found from the occupancy planes of the positions x (uint8,\n"
     "(B, 5, dim, dim) for rep 1, (B, dim, dim, 5) for rep 2), written to out (float32,\n"
     "(B, 84)): for planes 0 to 3 and piece ids 0 to 20, 1 while the piece is in hand.\n"
     "Each side-connected group of a seat's squares is a piece laid, named by its shape.\n"
     "Exact for every seat but one laying a piece, whose squares so far count as the\n"
     "pieces their groups make."},
    {"replay", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(replay)),
     METH_VARARGS | METH_KEYWORDS,
     "replay(history, dim)\n--\n\n"
     "Replays history, a sequence of (player, tile) pairs, on a fresh board of side dim.\n"
     "\n"
     "Returns (inputs, legal, scores, payoff, finished): inputs holds, for each move, the\n"
     "position before it as five planes-first planes of dim*dim 0/1 bytes; legal holds the\n"
     "legal tiles of each of those positions as dim*dim 0/1 bytes; scores and payoff are the\n"
     "final position's four scores and payoff; finished tells whether the game is over.\n"
     "A move out of turn, off the board, illegal or after the end raises ValueError naming\n"
     "the move's index, player and tile."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "korvex._engine",
    "The korvex game engine: games, many games stepped at once, replaying records, baseline "
    "players.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__engine() {
  korvex::py::Ref module(PyModule_Create(&module_def));
  if (!module || !korvex::host::add_game_type(module.get()) ||
      !korvex::host::add_player_type(module.get()) || !korvex::host::add_stop_type(module.get()) ||
      !korvex::host::add_vector_type(module.get())) {
    return nullptr;
  }
  return module.release();
}
