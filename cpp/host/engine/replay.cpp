#include "host/engine/replay.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "game/game.hpp"
#include "game/pieces.hpp"
#include "host/common/ref.hpp"
#include "host/engine/convert.hpp"

namespace korvex::host {
namespace {

using korvex::py::Ref;

// Every move places one square of the placing player's set, so no game has
// more moves than this; a longer history fails at the move after the end.
constexpr Py_ssize_t kMaxMoves = 4 * static_cast<Py_ssize_t>(korvex::kSquaresInSet);

// One (player, tile) entry of the history, checked for shape and type. The
// pair is copied into a tuple so that an __index__ method with side effects
// cannot change the entry while it is being read.
Ref read_move(PyObject* item, Py_ssize_t index, long long& player, long long& tile,
              bool& player_overflow, bool& tile_overflow) {
  Ref pair(PySequence_Tuple(item));
  if (!pair && !PyErr_ExceptionMatches(PyExc_TypeError)) return Ref();
  if (!pair || PyTuple_GET_SIZE(pair.get()) != 2) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "move %zd: expected a (player, tile) pair, got %.100s", index,
                 Py_TYPE(item)->tp_name);
    return Ref();
  }
  PyObject* first = PyTuple_GET_ITEM(pair.get(), 0);
  PyObject* second = PyTuple_GET_ITEM(pair.get(), 1);
  if (!read_int(first, player, player_overflow) || !read_int(second, tile, tile_overflow)) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Ref();
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "move %zd: player and tile must be integers, got (%.100s, %.100s)", index,
                 Py_TYPE(first)->tp_name, Py_TYPE(second)->tp_name);
    return Ref();
  }
  return pair;
}

// Raises ValueError for move `index`, naming the entry as the history gave it.
PyObject* refuse(Py_ssize_t index, const Ref& pair, const std::string& why) {
  PyErr_Format(PyExc_ValueError, "move %zd (player %S, tile %S): %s", index,
               PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1), why.c_str());
  return nullptr;
}

PyObject* replay_moves(PyObject* history, PyObject* dim_obj) {
  long long dim_value = 0;
  bool dim_overflow = false;
  if (!read_int(dim_obj, dim_value, dim_overflow)) return nullptr;
  if (dim_overflow || dim_value < korvex::kMinDim || dim_value > korvex::kMaxDim) {
    PyErr_Format(PyExc_ValueError, "dim must be between %u and %u, got %S", korvex::kMinDim,
                 korvex::kMaxDim, dim_obj);
    return nullptr;
  }
  const Ref moves = sequence_copy(history, "history must be a sequence of (player, tile) pairs");
  if (!moves) return nullptr;
  const Py_ssize_t count = PyTuple_GET_SIZE(moves.get());
  const Py_ssize_t stored = count < kMaxMoves ? count : kMaxMoves;

  korvex::Game game = korvex::Game::reset(static_cast<std::uint32_t>(dim_value));
  const Py_ssize_t tiles = static_cast<Py_ssize_t>(game.board.tile_count());
  const Py_ssize_t state = static_cast<Py_ssize_t>(game.state_size());

  Ref inputs(PyBytes_FromStringAndSize(nullptr, stored * state));
  Ref legal(PyBytes_FromStringAndSize(nullptr, stored * tiles));
  if (!inputs || !legal) return nullptr;
  auto* in_bytes = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(inputs.get()));
  auto* legal_bytes = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(legal.get()));

  for (Py_ssize_t i = 0; i < count; ++i) {
    long long player = 0;
    long long tile = 0;
    bool player_overflow = false;
    bool tile_overflow = false;
    const Ref pair = read_move(PyTuple_GET_ITEM(moves.get(), i), i, player, tile, player_overflow,
                               tile_overflow);
    if (!pair) return nullptr;
    if (game.is_terminal() || i >= stored) return refuse(i, pair, "the game is already over");
    if (player_overflow || player != static_cast<long long>(game.current_player)) {
      return refuse(i, pair, "player " + std::to_string(game.current_player) + " is to move");
    }
    if (tile_overflow || tile < 0 || tile >= tiles) {
      return refuse(i, pair,
                    "the tile is off the " + std::to_string(dim_value) + "x" +
                        std::to_string(dim_value) + " board");
    }
    std::span<std::uint8_t> position(in_bytes + i * state, static_cast<std::size_t>(state));
    game.get_game_state(false, position);
    std::copy(position.begin() + 4 * tiles, position.end(), legal_bytes + i * tiles);
    if (auto failure = game.apply(static_cast<std::uint32_t>(tile))) {
      return refuse(i, pair, "not a legal tile (" + *failure + ")");
    }
  }

  const auto scores = game.board.get_scores(game.last_piece_size);
  const auto payoff = game.get_payoff();
  return Py_BuildValue("(OO(iiii)(dddd)O)", inputs.get(), legal.get(), scores[0], scores[1],
                       scores[2], scores[3], static_cast<double>(payoff[0]),
                       static_cast<double>(payoff[1]), static_cast<double>(payoff[2]),
                       static_cast<double>(payoff[3]), game.is_terminal() ? Py_True : Py_False);
}

}  // namespace

PyObject* replay_history(PyObject* history, PyObject* dim) {
  return guarded([&] { return replay_moves(history, dim); });
}

}  // namespace korvex::host
