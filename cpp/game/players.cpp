#include "game/players.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <utility>

#include "game/error.hpp"

namespace korvex {
namespace {

std::int32_t anchor_count(const Board& board, std::uint32_t player) {
  std::int32_t n = 0;
  for (std::uint32_t r = 0; r < board.dim; ++r) n += std::popcount(board.anchors[player][r]);
  return n;
}

void require_move(const Game& game) {
  if (game.is_terminal() || game.legal_count == 0) throw EngineError("the game is over");
}

}  // namespace

std::uint32_t random_tile(const Game& game, Rng& rng) {
  require_move(game);
  std::uint32_t k = rng.below(game.legal_count);
  for (std::uint32_t r = 0; r < game.dim(); ++r) {
    const auto n = static_cast<std::uint32_t>(std::popcount(game.legal[r]));
    if (k >= n) {
      k -= n;
      continue;
    }
    std::uint32_t bits = game.legal[r];
    for (; k > 0; --k) bits &= bits - 1;
    return r * game.dim() + static_cast<std::uint32_t>(std::countr_zero(bits));
  }
  throw EngineError("legal tile count out of step with the legal tiles");
}

std::int32_t placement_score(const Board& board, std::uint32_t player, const Placement& placement) {
  if (player > 3) throw_index_error(4, player);
  std::array<std::int32_t, 4> before{};
  for (std::uint32_t q = 0; q < 4; ++q) before[q] = anchor_count(board, q);
  Board after = board;
  for (std::uint32_t s = 0; s < placement.size; ++s) {
    const std::uint32_t t = placement.tiles[s];
    if (!((after.own[player][t / board.dim] >> (t % board.dim)) & 1u)) after.place_tile(t, player);
  }
  std::int32_t score = anchor_count(after, player);
  for (std::uint32_t q = 0; q < 4; ++q) {
    if (q != player) score -= before[q] - anchor_count(after, q);
  }
  return score;
}

std::uint32_t greedy_tile(const Game& game, Rng& rng) {
  require_move(game);
  const TileMoves moves = game.tile_moves();
  std::uint32_t largest = 0;
  for (const Placement& p : moves.placements) largest = std::max(largest, p.size);
  // Greedy lays a placement lowest tile first, so the placements it can be
  // in the middle of are those whose lowest tiles are the ones chosen.
  const std::span<const std::uint16_t> chosen(game.chosen.data(),
                                              std::min<std::size_t>(game.chosen_count, 5));
  auto continues = [&](const Placement& p) {
    if (chosen.size() > p.size) return false;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (std::find(chosen.begin(), chosen.end(), p.tiles[i]) == chosen.end()) return false;
    }
    return true;
  };
  const Placement* best = nullptr;
  std::pair<std::int32_t, bool> best_key{};
  std::uint32_t ties = 0;
  for (const Placement& p : moves.placements) {
    if (p.size != largest) continue;
    const std::pair<std::int32_t, bool> key{placement_score(game.board, game.current_player, p),
                                            continues(p)};
    if (!best || key > best_key) {
      best = &p;
      best_key = key;
      ties = 1;
    } else if (key == best_key && rng.below(++ties) == 0) {
      best = &p;  // each of the tied placements is kept with chance 1/ties
    }
  }
  if (!best) throw EngineError("no live placement for a legal tile");
  for (std::uint32_t s = 0; s < best->size; ++s) {
    if (game.is_legal(best->tiles[s])) return best->tiles[s];
  }
  throw EngineError("the greedy placement has no legal tile left");
}

}  // namespace korvex
