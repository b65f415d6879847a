// The training-game driver: every seat searched, one record per game.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "game/random.hpp"
#include "search/search.hpp"
#include "search/training_game.hpp"
#include "self_play/python.hpp"
#include "self_play/runtime.hpp"

namespace korvex {
namespace {

using py::check;
using py::Ref;

Ref int_pair(long first, long second) {
  Ref pair = check(PyTuple_New(2));
  PyTuple_SET_ITEM(pair.get(), 0, check(PyLong_FromLong(first)).release());
  PyTuple_SET_ITEM(pair.get(), 1, check(PyLong_FromLong(second)).release());
  return pair;
}

Ref history_list(const std::vector<Move>& history) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(history.size())));
  for (std::size_t i = 0; i < history.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    int_pair(history[i].player, history[i].tile).release());
  }
  return list;
}

Ref policy_list(const std::vector<PolicyEntry>& policy) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(policy.size())));
  for (std::size_t i = 0; i < policy.size(); ++i) {
    Ref pair = check(PyTuple_New(2));
    PyTuple_SET_ITEM(pair.get(), 0, check(PyLong_FromLong(policy[i].tile)).release());
    PyTuple_SET_ITEM(pair.get(), 1,
                     check(PyFloat_FromDouble(static_cast<double>(policy[i].fraction))).release());
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
  }
  return list;
}

Ref float_list(const std::array<float, 4>& values) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                    check(PyFloat_FromDouble(static_cast<double>(values[i]))).release());
  }
  return list;
}

// (id, (history, search_policies, payoff)), built once the game is over.
Ref training_record(std::int32_t id, const std::vector<Move>& history,
                    const std::vector<std::vector<PolicyEntry>>& search_policies,
                    const std::array<float, 4>& payoff) {
  Ref policies = check(PyList_New(static_cast<Py_ssize_t>(search_policies.size())));
  for (std::size_t i = 0; i < search_policies.size(); ++i) {
    PyList_SET_ITEM(policies.get(), static_cast<Py_ssize_t>(i),
                    policy_list(search_policies[i]).release());
  }
  Ref data = check(PyTuple_New(3));
  PyTuple_SET_ITEM(data.get(), 0, history_list(history).release());
  PyTuple_SET_ITEM(data.get(), 1, policies.release());
  PyTuple_SET_ITEM(data.get(), 2, float_list(payoff).release());
  Ref record = check(PyTuple_New(2));
  PyTuple_SET_ITEM(record.get(), 0, check(PyLong_FromLong(id)).release());
  PyTuple_SET_ITEM(record.get(), 1, data.release());
  return record;
}

}  // namespace

std::uint8_t Runtime::training_game() {
  Ref record;
  {
    // The game, its tree and its policies live in this scope only: they are
    // released before the record is offered, so a put that raises leaves
    // nothing behind but the exception.
    TrainingGame play(config.dim);
    Rng& rng = thread_rng();
    const auto evaluate = [this](Node& node, const Game& position) {
      // evaluate checks signals before each exchange; terminal leaves need
      // no exchange, and a search may meet nothing else near the end.
      if (position.is_terminal()) py::check_signals();
      return this->evaluate(node, position);
    };
    while (!play.over()) {
      py::check_signals();
      SearchResult searched = run_search(play.root, play.game, config, evaluate, rng);
      if (!searched.ok()) return 1;
      play.play(std::move(searched), config.sample_moves, rng);
    }
    record = training_record(id, play.game.history, play.search_policies, play.payoff());
  }
  py::call_method(result_queue, py::names().put, record.get());
  return 0;
}

}  // namespace korvex
