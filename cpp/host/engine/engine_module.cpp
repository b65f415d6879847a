// korvex._engine: the game engine for the host. Registration and argument
// handling only; each concept lives in its own file (the Game type, replaying
// training records, the baseline players).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "host/common/ref.hpp"
#include "host/engine/game_object.hpp"
#include "host/engine/player_object.hpp"
#include "host/engine/replay.hpp"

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

PyMethodDef methods[] = {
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
    "The korvex game engine: games, replaying records, baseline players.",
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
      !korvex::host::add_player_type(module.get())) {
    return nullptr;
  }
  return module.release();
}
