// Replaying a recorded game for training data: the network inputs of every
// position of a (player, tile) history, rebuilt by the engine in one call so
// that a record that breaks the rules is refused.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvex::host {

// Replays history, a sequence of (player, tile) pairs, on a fresh board of
// side dim. Returns (inputs, legal, scores, payoff, finished): inputs holds,
// for each move, the position before it as five planes-first planes of
// dim*dim 0/1 bytes; legal the legal tiles of each of those positions as
// dim*dim 0/1 bytes; scores and payoff the final four scores and payoffs;
// finished whether the game is over. A move out of turn, off the board,
// illegal or after the end raises ValueError naming the move's index, player
// and tile. Nothing half-built is returned: on failure only the exception.
PyObject* replay_history(PyObject* history, PyObject* dim);

}  // namespace korvex::host
