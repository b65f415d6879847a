#include "search/training_game.hpp"

#include <utility>

namespace korvex {

void TrainingGame::play(SearchResult&& searched, std::uint32_t sample_moves, Rng& rng) {
  // The move count includes this move.
  const std::uint32_t tile = choose_move(searched.visit_dist, moves() + 1, sample_moves, rng);
  play_tile(std::move(searched.search_policy), tile);
}

void TrainingGame::play_tile(std::vector<PolicyEntry>&& search_policy, std::uint32_t tile) {
  search_policies.push_back(std::move(search_policy));
  // The tile is a child of the searched root, hence legal.
  (void)game.apply(tile);
  advance_root(root, tile);
}

}  // namespace korvex
