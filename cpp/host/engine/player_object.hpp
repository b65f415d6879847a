// korvex._engine.Player: a native player over Game objects: the baselines
// (random, greedy), the mobility rule and the UCT search (uct.hpp).
//
// The object holds its random generator and, for UCT, the search's tree
// storage. choose() copies the games it is given while it holds the
// interpreter lock and, for every player but random, releases the lock while
// it works on the copies, so other Python threads run and nothing it reads
// can change under it. The generator is taken for the
// call and written back afterwards: two threads choosing with one player at
// once draw the same numbers, but never race on it.
//
// search(game), for a uct player only, is choose() for one game that also
// returns the root's visit counts of its search: what the tile was chosen
// from, for a page that shows what the player thought. It draws from the
// generator as choose([game]) does. Its stop (a Stop, stop_object.hpp) ends
// the search early: how a question nobody waits for any more is dropped.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvex::host {

// Readies the type and adds it to module as "Player". False with an exception
// set on failure.
bool add_player_type(PyObject* module);

}  // namespace korvex::host
