// One training game between its searches: every seat is played by the same
// search, and the game keeps what its record is made of.
//
// A driver runs the search for `game` from `root` (the whole search at once,
// or one leaf at a time), then hands the result to `play`. Once `over()`, the
// record is (history, search_policies, payoff): entry i of search_policies
// belongs to the position before history entry i was applied.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "game/game.hpp"
#include "game/random.hpp"
#include "search/node.hpp"
#include "search/search.hpp"

namespace korvex {

struct TrainingGame {
  Game game;
  Node root;  // the search tree of the position to move, reused from move to move
  std::vector<std::vector<PolicyEntry>> search_policies;  // one per move made

  // A fresh game on a board of side dim (outside [5, 32] throws EngineError).
  explicit TrainingGame(std::uint32_t dim) : game(Game::reset(dim)) {}

  bool over() const { return game.is_terminal(); }
  // The number of moves made so far.
  std::uint32_t moves() const { return static_cast<std::uint32_t>(search_policies.size()); }

  // Keeps the search policy of a finished search of the current position,
  // chooses the tile from its visits (sampled while the move count, this one
  // included, is below sample_moves), plays it and makes its child the root.
  // The search must have succeeded and its root be the current root.
  void play(SearchResult&& searched, std::uint32_t sample_moves, Rng& rng);
  // The same for a tile chosen by the caller's search: keeps search_policy,
  // plays tile (a child of the root) and makes its child the root.
  void play_tile(std::vector<PolicyEntry>&& search_policy, std::uint32_t tile);

  std::array<float, 4> payoff() const { return game.get_payoff(); }
};

}  // namespace korvex
