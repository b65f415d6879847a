// The per-call context of one entry-function call, and the game drivers.
//
// A `Runtime` is filled by an entry function from its arguments and lives on
// that function's stack for exactly one call. It borrows the host objects (the
// entry function holds the strong references) and holds the `Config` by value.
//
// Failures, in three kinds:
//  * A host call or the reading of its reply raised an ordinary Python
//    exception (a subclass of Exception): an error value (`Evaluation::error`,
//    `Choice::error`, `MatchResult::error`) carrying its rendering. The game
//    may absorb it.
//  * Any other Python exception (KeyboardInterrupt, SystemExit, a raising
//    result_queue.put, a signal handler's exception): thrown as
//    `py::PythonError` (self_play/python.hpp); the entry function re-raises
//    it as it is.
//  * Broken invariants and unusable input: `RuntimeFailure`
//    (search/config.hpp) or the engine's `EngineError`; the call fails with
//    the module's runtime error.
//
// Everything here runs with the interpreter lock held, on the calling thread.
// This header needs no Python header: PyObject is only named.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "game/game.hpp"
#include "search/config.hpp"
#include "search/node.hpp"

typedef struct _object PyObject;

namespace korvex {

// The tile a network chose, or the text saying why it chose none.
struct Choice {
  std::uint32_t tile = 0;
  std::optional<std::string> error;

  bool ok() const { return !error.has_value(); }
};

// Seat 0's payoff of a finished match, or the text of the failed move.
struct MatchResult {
  float payoff = 0.0f;
  std::optional<std::string> error;

  bool ok() const { return !error.has_value(); }
};

struct Runtime {
  PyObject* result_queue;     // borrowed
  PyObject* inference_queue;  // borrowed; where the next request goes
  PyObject* pipe;             // borrowed; every reply comes from here
  Config config;
  std::int32_t id;

  // The one way to the network. A terminal game returns its payoff and
  // leaves node untouched. Otherwise: puts (id, state) on inference_queue,
  // reads the reply from pipe, and on success expands node (to_play = the
  // player to move; one child per legal tile with a prior above 0, in an
  // order shuffled by the thread's generator) and returns the values (softmax
  // of the value logits, in absolute player order). An ordinary exception of
  // put, recv or the reply's reading is returned as the error (its type,
  // value and traceback), and so is a reply with a NaN or infinite value
  // logit (a text naming it); node untouched.
  // Throws RuntimeFailure for config.rep other than 1 or 2 ("Invalid
  // representation type"), a policy too short for a legal tile (a range
  // check), a policy of any other length than dim * dim, or a value list too
  // short to rotate by the player to move (node untouched);
  // py::PythonError for any non-ordinary exception. Checks pending signals.
  Evaluation evaluate(Node& node, const Game& game);

  // The legal tile with the highest network prior (the first of equal ones in
  // the children's order), from one evaluation. Errors: "Error evaluating
  // root node: " + the evaluation's error; for a game that is not over but
  // whose network answer gave no legal tile a prior above 0, a text saying
  // so. A terminal game gives tile 0. Throws as evaluate does.
  Choice best_action(const Game& game);

  // One self-play game (the search drives every seat); puts the training
  // record on result_queue. 0: played and reported; 1: the evaluation of a
  // search root failed and the game was abandoned.
  std::uint8_t training_game();

  // The network (seat 0, inference_queue) against three uniformly random
  // players on a board of side config.dim; puts (id, seat 0's payoff) on
  // result_queue and returns 0, or prints "Error running MCTS: " + the quoted
  // error of a failed network move and returns 1 with nothing put. A raising
  // result_queue.put propagates (py::PythonError).
  std::uint8_t test_against_random();

  // model_queue's network (seat 0) against baseline_queue's (seats 1 to 3) on
  // a board of side 20: each request goes to the queue of the seat that
  // moves. At the end prints "Finished Game\n" and the board and returns seat
  // 0's payoff; a failed move prints "Error running MCTS: " + its quoted
  // error and returns the error "Error running MCTS". result_queue is unused.
  MatchResult test_game(PyObject* model_queue, PyObject* baseline_queue);
};

}  // namespace korvex
