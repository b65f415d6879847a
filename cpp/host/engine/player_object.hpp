// korvex._engine.Player: a baseline player (random or greedy) over Game
// objects.
//
// The object holds only its random generator. choose() copies the games it is
// given while it holds the interpreter lock and, for the greedy search,
// releases the lock while it works on the copies, so other Python threads run
// and nothing it reads can change under it. The generator is taken for the
// call and written back afterwards: two threads choosing with one player at
// once draw the same numbers, but never race on it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvex::host {

// Readies the type and adds it to module as "Player". False with an exception
// set on failure.
bool add_player_type(PyObject* module);

}  // namespace korvex::host
