#include "game/players.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <tuple>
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

// Whether placement continues the tiles chosen so far this turn, laid lowest
// tile first: the placements a player laying that way can be in the middle of.
bool continues(const Game& game, const Placement& p) {
  const std::span<const std::uint16_t> chosen(game.chosen.data(),
                                              std::min<std::size_t>(game.chosen_count, 5));
  if (chosen.size() > p.size) return false;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    if (std::find(chosen.begin(), chosen.end(), p.tiles[i]) == chosen.end()) return false;
  }
  return true;
}

// Whether another of the live placements covers every tile of p and more.
bool inside_another(const TileMoves& moves, const Placement& p) {
  for (const Placement& q : moves.placements) {
    if (q.size <= p.size) continue;
    const auto begin = q.tiles.begin();
    const auto end = q.tiles.begin() + q.size;
    // Both lists are ascending.
    if (std::includes(begin, end, p.tiles.begin(), p.tiles.begin() + p.size)) return true;
  }
  return false;
}

// The lowest tile of placement that is still to be laid.
std::uint32_t next_tile(const Game& game, const Placement& p) {
  for (std::uint32_t s = 0; s < p.size; ++s) {
    if (game.is_legal(p.tiles[s])) return p.tiles[s];
  }
  throw EngineError("the chosen placement has no legal tile left");
}

// The best of the placements offered by Key, ties broken uniformly at random:
// each of k placements tied so far is the one kept with chance 1/k.
template <typename Key>
struct BestPlacement {
  const Placement* best = nullptr;
  Key key{};
  std::uint32_t ties = 0;

  void offer(const Placement& p, const Key& k, Rng& rng) {
    if (!best || k > key) {
      best = &p;
      key = k;
      ties = 1;
    } else if (k == key && rng.below(++ties) == 0) {
      best = &p;
    }
  }

  // The lowest tile of the best placement still to be laid.
  std::uint32_t tile(const Game& game) const {
    if (!best) throw EngineError("no live placement for a legal tile");
    return next_tile(game, *best);
  }
};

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
  BestPlacement<std::pair<std::int32_t, bool>> best;
  for (const Placement& p : moves.placements) {
    if (p.size != largest) continue;
    best.offer(p, {placement_score(game.board, game.current_player, p), continues(game, p)}, rng);
  }
  return best.tile(game);
}

std::uint32_t placement_mobility(const Board& board, std::uint32_t player,
                                 const Placement& placement) {
  if (player > 3) throw_index_error(4, player);
  std::uint32_t rest = board.pieces[player];
  for (std::uint32_t i = 0; i < placement.piece_index && rest; ++i) rest &= rest - 1;
  if (!rest) throw EngineError("the placement's piece is not on the player's list");
  Board after = board;
  after.pieces[player] = board.pieces[player] & ~(1u << std::countr_zero(rest));
  for (std::uint32_t s = 0; s < placement.size; ++s) {
    const std::uint32_t t = placement.tiles[s];
    if (!((after.own[player][t / board.dim] >> (t % board.dim)) & 1u)) after.place_tile(t, player);
  }
  return count_placements(after, player);
}

std::uint32_t mobility_tile(const Game& game, Rng& rng) {
  require_move(game);
  const TileMoves moves = game.tile_moves();
  const std::uint32_t player = game.current_player;
  BestPlacement<std::tuple<std::uint32_t, std::uint32_t, std::int32_t, bool>> best;
  for (const Placement& p : moves.placements) {
    // A turn never ends on a placement inside a larger live one: it is not a choice.
    if (inside_another(moves, p)) continue;
    const std::uint32_t mobility = placement_mobility(game.board, player, p);
    // placement_score only for the placements that can still be best.
    if (best.best &&
        std::tie(mobility, p.size) < std::tie(std::get<0>(best.key), std::get<1>(best.key))) {
      continue;
    }
    best.offer(p, {mobility, p.size, placement_score(game.board, player, p), continues(game, p)},
               rng);
  }
  return best.tile(game);
}

std::uint32_t greedy_mobility_tile(const Game& game, Rng& rng) {
  require_move(game);
  const TileMoves moves = game.tile_moves();
  const std::uint32_t player = game.current_player;
  std::uint32_t largest = 0;
  for (const Placement& p : moves.placements) largest = std::max(largest, p.size);
  // The largest live placements are never inside another, so every one is a
  // placement a turn can end on.
  BestPlacement<std::tuple<std::uint32_t, std::int32_t, bool>> best;
  for (const Placement& p : moves.placements) {
    if (p.size != largest) continue;
    const std::uint32_t mobility = placement_mobility(game.board, player, p);
    if (best.best && mobility < std::get<0>(best.key)) continue;
    best.offer(p, {mobility, placement_score(game.board, player, p), continues(game, p)}, rng);
  }
  return best.tile(game);
}

}  // namespace korvex
