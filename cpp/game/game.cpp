#include "game/game.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <tuple>

#include "game/error.hpp"

namespace korvex {
namespace {

// Low n bits set, for n in [0, 32].
constexpr std::uint32_t low_bits(std::uint32_t n) {
  return n >= 32 ? ~0u : (1u << n) - 1;
}

// Four rows of a bitboard, for operations on all four at once.
using Lanes = std::uint32_t __attribute__((vector_size(16)));

Lanes load_lanes(const std::uint32_t* rows) {
  Lanes lanes;
  std::memcpy(&lanes, rows, sizeof lanes);
  return lanes;
}

bool any_lane(Lanes lanes) {
  return (lanes[0] | lanes[1] | lanes[2] | lanes[3]) != 0;
}

// Row bitboards followed by empty rows, so that four rows can be read or
// written from any row a box of up to five rows starting below dim reaches.
using PaddedRows = std::array<std::uint32_t, kMaxDim + 8>;

// Calls visit(variant, piece_index, row, legal) for every variant of the
// remaining pieces and every group of four offset rows row .. row + 3 that
// may hold a legal placement: bit c of lane i of `legal` set means the
// variant with its bounding box's top-left on (row + i, c) covers no closed
// tile and at least one anchor (lanes of rows past the variant's last offset
// row are 0). Groups come in piece index, variant, row order.
template <typename Visit>
void scan_groups(const Catalogue& cat, std::uint32_t dim, const Rows& closed, const Rows& anchors,
                 std::uint32_t pieces, Visit&& visit) {
  std::int32_t first_row = -1;
  std::int32_t last_row = -1;
  for (std::uint32_t r = 0; r < dim; ++r) {
    if (anchors[r]) {
      if (first_row < 0) first_row = static_cast<std::int32_t>(r);
      last_row = static_cast<std::int32_t>(r);
    }
  }
  if (first_row < 0) return;
  alignas(16) PaddedRows c{};
  alignas(16) PaddedRows a{};
  std::copy_n(closed.begin(), dim, c.begin());
  std::copy_n(anchors.begin(), dim, a.begin());
  const Lanes lane = {0, 1, 2, 3};
  std::uint32_t piece_index = 0;
  for (std::uint32_t bits = pieces; bits; bits &= bits - 1, ++piece_index) {
    const auto id = static_cast<std::uint32_t>(std::countr_zero(bits));
    for (std::uint32_t v = cat.first_variant[id]; v < cat.first_variant[id + 1]; ++v) {
      const VariantBits& vb = cat.variants[v];
      // The offset rows whose box can hold an anchor row: lo, lo + 1, .. hi.
      const auto lo = static_cast<std::uint32_t>(std::max(0, first_row - vb.height + 1));
      const auto hi = static_cast<std::uint32_t>(
          std::min<std::int32_t>(static_cast<std::int32_t>(dim - vb.height), last_row));
      if (lo > hi) continue;
      const std::uint32_t offsets = hi - lo + 1;
      if (offsets == 1) {
        // One offset row (the anchors in one row, as at a player's start)
        // costs less tested alone than as a group.
        std::uint32_t bad = 0;
        std::uint32_t touch = 0;
        for (std::uint32_t s = 0; s < vb.size; ++s) {
          bad |= c[lo + vb.sq_row[s]] >> vb.sq_col[s];
          touch |= a[lo + vb.sq_row[s]] >> vb.sq_col[s];
        }
        const std::uint32_t legal = touch & ~bad & low_bits(dim - vb.width + 1);
        if (legal) visit(vb, piece_index, lo, Lanes{legal, 0, 0, 0});
        continue;
      }
      const Lanes columns = Lanes{} + low_bits(dim - vb.width + 1);
      for (std::uint32_t g = 0; g < offsets; g += 4) {
        Lanes bad{};
        Lanes touch{};
        for (std::uint32_t s = 0; s < vb.size; ++s) {
          const std::uint32_t r = lo + g + vb.sq_row[s];
          bad |= load_lanes(c.data() + r) >> vb.sq_col[s];
          touch |= load_lanes(a.data() + r) >> vb.sq_col[s];
        }
        // A box past the last offset row reads the padding, not the rules.
        const Lanes inside = reinterpret_cast<Lanes>(lane < offsets - g);
        const Lanes legal = touch & ~bad & columns & inside;
        if (any_lane(legal)) visit(vb, piece_index, lo + g, legal);
      }
    }
  }
}

// Calls visit(variant, piece_index, row, columns) for every variant of the
// remaining pieces and every offset row where at least one column is legal:
// bit c of `columns` set means the variant with its bounding box's top-left
// on (row, c) covers no closed tile and at least one anchor. Each legal
// placement is reported exactly once, in piece index, variant, row order.
template <typename Visit>
void scan_placements(const Catalogue& cat, std::uint32_t dim, const Rows& closed,
                     const Rows& anchors, std::uint32_t pieces, Visit&& visit) {
  scan_groups(
      cat, dim, closed, anchors, pieces,
      [&](const VariantBits& vb, std::uint32_t piece_index, std::uint32_t row, Lanes legal) {
        for (std::uint32_t i = 0; i < 4; ++i) {
          if (legal[i]) visit(vb, piece_index, row + i, legal[i]);
        }
      });
}

Placement make_placement(const VariantBits& vb, std::uint32_t piece_index, std::uint32_t dim,
                         std::uint32_t row, std::uint32_t column) {
  Placement p{};
  p.piece_index = piece_index;
  p.variant_index = vb.variant;
  p.offset = row * dim + column;
  p.size = vb.size;
  for (std::uint32_t s = 0; s < vb.size; ++s) {
    p.tiles[s] = (row + vb.sq_row[s]) * dim + column + vb.sq_col[s];
  }
  return p;
}

// Calls visit(variant, variant_number, piece_index, row, column) for every
// placement legal against (closed, anchors) that covers all `chosen` tiles,
// trying only the variants whose catalogue number is set in `live` (a
// superset of the variants that have such a placement); chosen non-empty.
// Each placement is reported once, in no particular order.
template <typename Visit>
void scan_covering(const Catalogue& cat, std::uint32_t dim, const Rows& closed, const Rows& anchors,
                   std::uint32_t pieces, const VariantSet& live,
                   std::span<const std::uint16_t> chosen, Visit&& visit) {
  const std::uint32_t r0 = chosen[0] / dim;
  for (std::uint32_t word = 0; word < live.size(); ++word) {
    for (std::uint64_t bits = live[word]; bits; bits &= bits - 1) {
      const std::uint32_t v = word * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
      const VariantBits& vb = cat.variants[v];
      if (vb.size < chosen.size()) continue;
      const auto piece_index =
          static_cast<std::uint32_t>(std::popcount(pieces & ((1u << vb.piece) - 1)));
      const std::uint32_t columns = low_bits(dim - vb.width + 1);
      // The offset rows whose bounding box holds the first chosen tile's row.
      const std::uint32_t first = r0 + 1 >= vb.height ? r0 + 1 - vb.height : 0;
      const std::uint32_t last = std::min(r0, dim - vb.height);
      for (std::uint32_t row = first; row <= last; ++row) {
        // The columns where the variant covers every chosen tile: tile
        // (r, c) lies under column c - j for each square j of the variant's
        // row r - row, which the mirrored row gives shifted into place.
        std::uint32_t candidates = columns;
        for (std::size_t k = 0; k < chosen.size() && candidates; ++k) {
          const std::uint32_t i = chosen[k] / dim - row;  // wraps above the box
          candidates &= i < vb.height ? vb.mirrored[i] >> (31 - chosen[k] % dim) : 0;
        }
        if (candidates == 0) continue;
        std::uint32_t bad = 0;
        std::uint32_t touch = 0;
        for (std::uint32_t s = 0; s < vb.size; ++s) {
          bad |= closed[row + vb.sq_row[s]] >> vb.sq_col[s];
          touch |= anchors[row + vb.sq_row[s]] >> vb.sq_col[s];
        }
        for (std::uint32_t legal = candidates & touch & ~bad; legal; legal &= legal - 1) {
          visit(vb, v, piece_index, row, static_cast<std::uint32_t>(std::countr_zero(legal)));
        }
      }
    }
  }
}

}  // namespace

std::vector<std::uint32_t> TileMoves::tiles() const {
  std::vector<std::uint32_t> out;
  for (const Placement& p : placements)
    out.insert(out.end(), p.tiles.begin(), p.tiles.begin() + p.size);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<Placement> TileMoves::covering(std::uint32_t tile) const {
  std::vector<Placement> out;
  for (const Placement& p : placements) {
    if (std::find(p.tiles.begin(), p.tiles.begin() + p.size, tile) != p.tiles.begin() + p.size) {
      out.push_back(p);
    }
  }
  return out;
}

TileMoves get_tile_moves(const Board& board, std::uint32_t player) {
  if (player > 3) throw_index_error(4, player);
  TileMoves moves;
  scan_placements(
      *board.pieces_table, board.dim, board.closed[player], board.anchors[player],
      board.pieces[player],
      [&](const VariantBits& vb, std::uint32_t index, std::uint32_t row, std::uint32_t cols) {
        for (; cols; cols &= cols - 1) {
          const auto c = static_cast<std::uint32_t>(std::countr_zero(cols));
          moves.placements.push_back(make_placement(vb, index, board.dim, row, c));
        }
      });
  return moves;
}

std::uint32_t count_placements(const Board& board, std::uint32_t player) {
  if (player > 3) throw_index_error(4, player);
  std::uint32_t count = 0;
  scan_placements(*board.pieces_table, board.dim, board.closed[player], board.anchors[player],
                  board.pieces[player],
                  [&](const VariantBits&, std::uint32_t, std::uint32_t, std::uint32_t cols) {
                    count += static_cast<std::uint32_t>(std::popcount(cols));
                  });
  return count;
}

Game Game::reset(std::uint32_t dim) {
  Game game(Board{dim});
  game.begin_turn();
  return game;
}

void Game::begin_turn() {
  const std::uint32_t p = current_player;
  turn_closed = board.closed[p];
  turn_anchors = board.anchors[p];
  chosen_count = 0;
  // Every square of every legal placement. Row by row: four-row writes at
  // the squares' row offsets would overlap one another, and a read of one
  // that overlaps an earlier write only in part waits for it to land.
  Rows reach{};
  VariantSet live{};
  const Catalogue& cat = *board.pieces_table;
  scan_groups(cat, board.dim, turn_closed, turn_anchors, board.pieces[p],
              [&](const VariantBits& vb, std::uint32_t, std::uint32_t row, Lanes cols) {
                for (std::uint32_t i = 0; i < 4; ++i) {
                  if (cols[i] == 0) continue;
                  for (std::uint32_t s = 0; s < vb.size; ++s) {
                    reach[row + i + vb.sq_row[s]] |= cols[i] << vb.sq_col[s];
                  }
                }
                const std::uint32_t v = cat.first_variant[vb.piece] + vb.variant;
                live[v / 64] |= std::uint64_t{1} << (v % 64);
              });
  legal = reach;
  live_variants = live;
  legal_count = 0;
  for (std::uint32_t r = 0; r < board.dim; ++r) legal_count += std::popcount(legal[r]);
}

void Game::legal_tiles(std::vector<std::uint32_t>& out) const {
  out.clear();
  for (std::uint32_t r = 0; r < board.dim; ++r) {
    for (std::uint32_t bits = legal[r]; bits; bits &= bits - 1) {
      out.push_back(r * board.dim + static_cast<std::uint32_t>(std::countr_zero(bits)));
    }
  }
}

std::vector<std::uint32_t> Game::get_legal_tiles() const {
  std::vector<std::uint32_t> out;
  out.reserve(legal_count);
  legal_tiles(out);
  return out;
}

bool Game::is_legal(std::uint32_t tile) const {
  return tile < board.tile_count() && (legal[tile / board.dim] >> (tile % board.dim)) & 1u;
}

TileMoves Game::tile_moves() const {
  TileMoves moves;
  if (is_terminal() || legal_count == 0) return moves;
  const std::uint32_t p = current_player;
  if (chosen_count == 0) return get_tile_moves(board, p);
  scan_covering(*board.pieces_table, board.dim, turn_closed, turn_anchors, board.pieces[p],
                live_variants, std::span(chosen.data(), chosen_count),
                [&](const VariantBits& vb, std::uint32_t, std::uint32_t index, std::uint32_t row,
                    std::uint32_t col) {
                  moves.placements.push_back(make_placement(vb, index, board.dim, row, col));
                });
  std::sort(moves.placements.begin(), moves.placements.end(),
            [](const Placement& a, const Placement& b) {
              return std::tie(a.piece_index, a.variant_index, a.offset) <
                     std::tie(b.piece_index, b.variant_index, b.offset);
            });
  return moves;
}

std::optional<std::string> Game::apply(std::uint32_t tile) {
  if (!is_legal(tile)) {
    return "Invalid move - Player " + std::to_string(current_player) + ", Tile " +
           std::to_string(tile);
  }
  const std::uint32_t p = current_player;
  board.place_tile(tile, p);
  history.push_back({static_cast<std::int32_t>(p), static_cast<std::int32_t>(tile)});
  chosen[chosen_count++] = static_cast<std::uint16_t>(tile);

  Rows reach{};
  VariantSet still_live{};
  std::uint32_t complete_id = kPieceCount;
  std::uint32_t complete_size = 0;
  scan_covering(*board.pieces_table, board.dim, turn_closed, turn_anchors, board.pieces[p],
                live_variants, std::span(chosen.data(), chosen_count),
                [&](const VariantBits& vb, std::uint32_t v, std::uint32_t, std::uint32_t row,
                    std::uint32_t col) {
                  for (std::uint32_t i = 0; i < vb.height; ++i) reach[row + i] |= vb.rows[i] << col;
                  still_live[v / 64] |= std::uint64_t{1} << (v % 64);
                  if (vb.size == chosen_count) {
                    complete_id = vb.piece;
                    complete_size = vb.size;
                  }
                });
  live_variants = still_live;
  for (std::uint32_t k = 0; k < chosen_count; ++k) {
    reach[chosen[k] / board.dim] &= ~(1u << (chosen[k] % board.dim));
  }
  legal = reach;
  legal_count = 0;
  for (std::uint32_t r = 0; r < board.dim; ++r) legal_count += std::popcount(legal[r]);
  if (legal_count > 0) return std::nullopt;

  // Nothing extends the chosen tiles: they are exactly one legal placement.
  if (complete_id >= kPieceCount) throw EngineError("turn ended without a complete placement");
  last_piece_size[p] = complete_size;
  board.pieces[p] &= ~(1u << complete_id);
  advance_player();
  return std::nullopt;
}

void Game::advance_player() {
  for (;;) {
    if (is_terminal()) {
      legal.fill(0);
      legal_count = 0;
      chosen_count = 0;
      return;
    }
    current_player = (current_player + 1) & 3;
    if (finished[current_player]) continue;
    begin_turn();
    if (legal_count > 0) return;
    finished[current_player] = true;
  }
}

std::array<float, 4> Game::get_payoff() const {
  const auto scores = board.get_scores(last_piece_size);
  std::int32_t best = scores[0];
  std::uint32_t winners = 1;
  std::uint32_t mask = 1;
  for (std::uint32_t p = 1; p < 4; ++p) {
    if (scores[p] == best) {
      ++winners;
      mask |= 1u << p;
    } else if (scores[p] > best) {
      best = scores[p];
      winners = 1;
      mask = 1u << p;
    }
  }
  std::array<float, 4> payoff{};
  const float share = 1.0f / static_cast<float>(winners);
  for (std::uint32_t p = 0; p < 4; ++p) {
    if (mask & (1u << p)) payoff[p] = share;
  }
  return payoff;
}

void Game::get_game_state(bool channels_last, std::span<std::uint8_t> out) const {
  const std::uint32_t n = board.tile_count();
  if (out.size() < state_size()) throw EngineError("encoding buffer too small");
  std::memset(out.data(), 0, state_size());
  if (!channels_last) {
    // Planes first: every plane is a row bitboard, marked eight bytes at a time.
    for (std::uint32_t c = 0; c < 4; ++c) {
      mark_rows(board.own[(current_player + c) & 3], board.dim, out.subspan(c * n, n));
    }
    mark_rows(legal, board.dim, out.subspan(4 * n, n));
    return;
  }
  // Planes last: a tile's five values side by side, the legal tiles the fifth.
  board.mark_owners(true, current_player, out, 5);
  for (std::uint32_t r = 0; r < board.dim; ++r) {
    for (std::uint32_t bits = legal[r]; bits; bits &= bits - 1) {
      const std::uint32_t t = r * board.dim + static_cast<std::uint32_t>(std::countr_zero(bits));
      out[t * 5 + 4] = 1;
    }
  }
}

std::vector<std::uint8_t> Game::get_game_state(bool channels_last) const {
  std::vector<std::uint8_t> out(state_size());
  get_game_state(channels_last, out);
  return out;
}

}  // namespace korvex
