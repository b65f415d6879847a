#include "training_game.hpp"

#include <utility>

namespace korvex {

void TrainingGame::play(SearchResult&& searched, std::uint32_t sample_moves, Rng& rng) {
  search_policies.push_back(std::move(searched.search_policy));
  const std::uint32_t tile = choose_move(searched.visit_dist, moves(), sample_moves, rng);
  // The tile is a child of the searched root, hence legal.
  (void)game.apply(tile);
  advance_root(root, tile);
}

}  // namespace korvex
