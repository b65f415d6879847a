#include "self_play/runtime.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "game/random.hpp"
#include "search/answer.hpp"
#include "self_play/python.hpp"

namespace korvex {

namespace {

// Item i of a reply: any object with item access by int.
py::Ref reply_item(PyObject* reply, Py_ssize_t i) {
  if (PyTuple_CheckExact(reply) && i < PyTuple_GET_SIZE(reply)) {
    return py::Ref::borrow(PyTuple_GET_ITEM(reply, i));
  }
  if (PyList_CheckExact(reply) && i < PyList_GET_SIZE(reply)) {
    return py::Ref::borrow(PyList_GET_ITEM(reply, i));
  }
  py::Ref index = py::check(PyLong_FromSsize_t(i));
  return py::check(PyObject_GetItem(reply, index.get()));
}

py::Ref request(std::int32_t id, py::Ref state) {
  py::Ref worker = py::check(PyLong_FromLong(id));
  py::Ref tuple = py::check(PyTuple_New(2));
  PyTuple_SET_ITEM(tuple.get(), 0, worker.release());
  PyTuple_SET_ITEM(tuple.get(), 1, state.release());
  return tuple;
}

// The drivers only apply tiles the position offered as legal; a refusal
// would leave the game where it is and the driver asking for ever.
void apply_legal(Game& game, std::uint32_t tile) {
  if (std::optional<std::string> refused = game.apply(tile)) throw RuntimeFailure(*refused);
}

// One logit per tile: a policy of another length, even one covering every
// legal tile, is read at the wrong squares (a network built for another side).
void check_policy_length(std::size_t logits, std::uint32_t dim) {
  const std::size_t tiles = static_cast<std::size_t>(dim) * dim;
  if (logits != tiles) {
    throw RuntimeFailure("the network answered " + std::to_string(logits) +
                         " policy logits, expected one per tile of the board of side " +
                         std::to_string(dim) + ", " + std::to_string(tiles));
  }
}

// Why value logits cannot be used as an evaluation, or nothing when all are finite.
std::optional<std::string> non_finite_values(std::span<const float> logits) {
  for (std::size_t i = 0; i < logits.size(); ++i) {
    if (!std::isfinite(logits[i])) {
      char text[32];
      std::snprintf(text, sizeof text, "%g", static_cast<double>(logits[i]));
      return "the network answered a value logit that is not finite: logit " + std::to_string(i) +
             " of " + std::to_string(logits.size()) + " is " + text;
    }
  }
  return std::nullopt;
}

void report_failed_move(const std::string& error) {
  py::write_stdout("Error running MCTS: " + py::quoted(error) + "\n");
}

}  // namespace

Evaluation Runtime::evaluate(Node& node, const Game& game) {
  Evaluation result;
  if (game.is_terminal()) {
    const std::array<float, 4> payoff = game.get_payoff();
    result.values.assign(payoff.begin(), payoff.end());
    return result;
  }
  if (config.rep != 1 && config.rep != 2) throw RuntimeFailure("Invalid representation type");
  py::check_signals();

  std::array<std::uint8_t, 5 * kMaxDim * kMaxDim> state;
  const std::span<std::uint8_t> encoded(state.data(), game.state_size());
  const bool channels_last = config.rep == 2;
  game.get_game_state(channels_last, encoded);
  py::Ref message = request(id, py::state_lists(encoded, game.dim(), channels_last));

  std::vector<float> policy;
  std::vector<float> value_logits;
  try {
    py::call_method(inference_queue, py::names().put, message.get());
    message = py::Ref();
    py::Ref reply = py::call_method(pipe, py::names().recv);
    py::read_floats(reply_item(reply.get(), 0).get(), policy);
    py::read_floats(reply_item(reply.get(), 1).get(), value_logits);
  } catch (py::PythonError& failure) {
    if (!failure.is_ordinary()) throw;
    result.error = py::render_exception(failure.exception.get());
    return result;
  }

  // Nothing below touches Python; the node changes only once all checks passed.
  std::vector<std::uint32_t> legal;
  game.legal_tiles(legal);
  const std::vector<float> priors = masked_softmax(policy, legal);
  check_policy_length(policy.size(), game.dim());
  std::vector<float> values = softmax(value_logits);
  const std::uint32_t player = game.current_player;
  check_rotation(values.size(), player);
  if (std::optional<std::string> refused = non_finite_values(value_logits)) {
    // A NaN here would enter value_sum along the whole path and make the
    // selection score of every node below NaN for the rest of the game.
    result.error = std::move(refused);
    return result;
  }
  rotate_to_absolute(values, player);
  expand_shuffled(node, player, priors, legal, thread_rng());
  result.values = std::move(values);
  return result;
}

Choice Runtime::best_action(const Game& game) {
  Choice choice;
  Node root;
  Evaluation evaluation = evaluate(root, game);
  if (!evaluation.ok()) {
    choice.error = "Error evaluating root node: " + *evaluation.error;
    return choice;
  }
  float best = 0.0f;
  for (const Node& child : root.children) {
    if (child.prior > best) {
      best = child.prior;
      choice.tile = child.tile;
    }
  }
  if (best == 0.0f && !game.is_terminal()) {
    // Tile 0 here would be refused by the game, which would then be asked
    // about the same position again and again.
    choice.error = "No legal tile received a positive prior: the network's policy gave all " +
                   std::to_string(game.legal_count) + " legal tiles 0 or NaN";
  }
  return choice;
}

std::uint8_t Runtime::test_against_random() {
  Game game = Game::reset(config.dim);
  Rng& rng = thread_rng();
  std::vector<std::uint32_t> legal;
  while (!game.is_terminal()) {
    py::check_signals();
    std::uint32_t tile;
    if (game.current_player != 0) {
      game.legal_tiles(legal);
      tile = legal[rng.below(static_cast<std::uint32_t>(legal.size()))];
    } else {
      const Choice choice = best_action(game);
      if (!choice.ok()) {
        report_failed_move(*choice.error);
        return 1;
      }
      tile = choice.tile;
    }
    apply_legal(game, tile);
  }
  const float payoff = game.get_payoff()[0];
  py::Ref worker = py::check(PyLong_FromLong(id));
  py::Ref score = py::check(PyFloat_FromDouble(static_cast<double>(payoff)));
  py::Ref result = py::check(PyTuple_Pack(2, worker.get(), score.get()));
  // A put that raises would lose the result while the call reports success.
  py::call_method(result_queue, py::names().put, result.get());
  return 0;
}

MatchResult Runtime::test_game(PyObject* model_queue, PyObject* baseline_queue) {
  MatchResult result;
  Game game = Game::reset(20);
  while (!game.is_terminal()) {
    py::check_signals();
    inference_queue = game.current_player == 0 ? model_queue : baseline_queue;
    const Choice choice = best_action(game);
    if (!choice.ok()) {
      report_failed_move(*choice.error);
      result.error = "Error running MCTS";
      return result;
    }
    apply_legal(game, choice.tile);
  }
  py::write_stdout("Finished Game\n" + game.board.board_text());
  result.payoff = game.get_payoff()[0];
  return result;
}

}  // namespace korvex
