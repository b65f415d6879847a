// korvex._engine.Game: one engine game as a Python object.
//
// The object owns its korvex::Game outright (never shared, never null once
// constructed); every method runs with the interpreter lock held, so a game
// is never read while another thread changes it. The type may be subclassed
// (korvex.engine.Game adds the NumPy views); copy() and replay() build
// instances of the caller's own type.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "game/game.hpp"

namespace korvex::host {

struct GameObject {
  PyObject_HEAD korvex::Game* game;
};

// Readies the type and adds it to module as "Game". False with an exception set
// on failure.
bool add_game_type(PyObject* module);

// Is object a Game (or an instance of a subclass)?
bool is_game(PyObject* object);

// The engine game of a Game object (is_game must hold).
inline const korvex::Game& game_of(PyObject* object) {
  return *reinterpret_cast<GameObject*>(object)->game;
}

}  // namespace korvex::host
