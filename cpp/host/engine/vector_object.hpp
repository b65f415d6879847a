// korvex._engine.VectorGames: many games stepped in one call, their outputs
// written into arrays the caller bound at construction (game/vector_games.hpp).
//
// The object holds the arrays' buffers for its whole life, so they cannot be
// freed or resized under it, and refuses outputs that share memory: its
// threads write the rows of different games at once. step() and reset() run
// with the interpreter lock released; a second call while one runs (another
// Python thread) raises RuntimeError instead of touching the games.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace korvex::host {

// The largest number of games and of threads one object takes.
inline constexpr long long kMaxVectorGames = 1 << 16;
inline constexpr long long kMaxVectorThreads = 256;

// Readies the type and adds it to module as "VectorGames", with the limits as
// MAX_VECTOR_GAMES and MAX_VECTOR_THREADS. False with an
// exception set on failure.
bool add_vector_type(PyObject* module);

}  // namespace korvex::host
