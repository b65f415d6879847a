// A literal model of the rules for cross-checking the engine.
//
// The engine runs on row bitboards and regenerates placements from turn
// state; this model keeps what the rules describe instead: one byte per tile
// (owner in bits 0..3, closed-to-player bits 4..7), ordered anchor sets, piece
// lists of ids, and a list of live placements narrowed after every tile. It
// shares nothing with the engine but the orientation masks of the catalogue,
// which the piece tests pin on their own.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "game/board.hpp"
#include "game/error.hpp"
#include "game/game.hpp"
#include "game/pieces.hpp"

namespace korvex::test {

// The text of the EngineError that f throws, or "no EngineError".
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e.what();
  }
  return "no EngineError";
}

inline std::uint32_t start_tile(std::uint32_t dim, std::uint32_t player) {
  const std::uint32_t starts[4] = {0, dim - 1, dim * dim - 1, dim * (dim - 1)};
  return starts[player];
}

// Every set bit of a row bitboard as a tile, ascending. Bits at or beyond
// dim, and rows at or beyond dim, are reported as tiles >= dim * dim so that a
// stray bit can never vanish from a comparison.
inline std::vector<std::uint32_t> rows_to_tiles(const Rows& rows, std::uint32_t dim) {
  std::vector<std::uint32_t> tiles;
  for (std::uint32_t r = 0; r < kMaxDim; ++r) {
    for (std::uint32_t c = 0; c < 32; ++c) {
      if ((rows[r] >> c) & 1u) {
        tiles.push_back(r < dim && c < dim ? r * dim + c : dim * dim + r * 32 + c);
      }
    }
  }
  std::sort(tiles.begin(), tiles.end());
  return tiles;
}

inline Rows tiles_to_rows(const std::vector<std::uint32_t>& tiles, std::uint32_t dim) {
  Rows rows{};
  for (std::uint32_t t : tiles) rows[t / dim] |= 1u << (t % dim);
  return rows;
}

struct RefPlacement {
  std::uint32_t piece_index;
  std::uint32_t variant_index;
  std::uint32_t offset;
  std::vector<std::uint32_t> tiles;  // ascending

  auto key() const { return std::tie(piece_index, variant_index, offset); }
  bool operator<(const RefPlacement& o) const { return key() < o.key(); }
  bool operator==(const RefPlacement& o) const { return key() == o.key() && tiles == o.tiles; }
};

inline RefPlacement to_ref(const Placement& p) {
  return {p.piece_index, p.variant_index, p.offset,
          std::vector<std::uint32_t>(p.tiles.begin(), p.tiles.begin() + p.size)};
}

inline std::vector<RefPlacement> to_ref(const TileMoves& moves) {
  std::vector<RefPlacement> out;
  for (const Placement& p : moves.placements) out.push_back(to_ref(p));
  return out;
}

struct RefBoard {
  std::uint32_t dim;
  const Catalogue* table;
  std::vector<std::uint8_t> cells;
  std::array<std::set<std::uint32_t>, 4> anchors;
  std::array<std::vector<std::uint8_t>, 4> pieces;

  explicit RefBoard(std::uint32_t d) : dim(d), table(&catalogue(d)), cells(d * d, 0) {
    for (std::uint32_t p = 0; p < 4; ++p) {
      for (std::uint8_t id = 0; id < kPieceCount; ++id) pieces[p].push_back(id);
      anchors[p].insert(start_tile(dim, p));
    }
  }

  const PieceVariant& variant(std::uint32_t player, std::uint32_t piece_index,
                              std::uint32_t variant_index) const {
    return table->pieces[pieces[player][piece_index]].variants[variant_index];
  }

  bool is_valid_move(std::uint32_t player, const PieceVariant& v, std::uint32_t offset) const {
    const std::size_t len = v.mask.size();
    if (offset + len > cells.size()) return false;
    if (offset % dim + v.width > dim) return false;
    for (std::size_t k = 0; k < len; ++k) {
      if (v.mask[k] && (cells[offset + k] & (0x10u << player))) return false;
    }
    for (std::uint32_t k : v.offsets) {
      if (anchors[player].count(offset + k)) return true;
    }
    return false;
  }

  void place_tile(std::uint32_t tile, std::uint32_t player) {
    cells[tile] = static_cast<std::uint8_t>((player + 1) | 0xF0);
    const std::uint32_t c = tile % dim;
    for (auto& a : anchors) a.erase(tile);
    auto close = [&](std::uint32_t n) {
      cells[n] |= static_cast<std::uint8_t>(0x10u << player);
      anchors[player].erase(n);
    };
    if (c > 0) close(tile - 1);
    if (c < dim - 1) close(tile + 1);
    if (tile >= dim) close(tile - dim);
    if (tile < dim * (dim - 1)) close(tile + dim);
    const std::int32_t d = static_cast<std::int32_t>(dim);
    for (std::int32_t step : {d + 1, -(d + 1), -(d - 1), d - 1}) {
      const std::int32_t n = static_cast<std::int32_t>(tile) + step;
      if (n < 0 || n >= static_cast<std::int32_t>(dim * dim)) continue;
      const std::uint32_t nu = static_cast<std::uint32_t>(n);
      if (cells[nu] & (0x10u << player)) continue;
      if ((c == 0 && nu % dim == dim - 1) || (c == dim - 1 && nu % dim == 0)) continue;
      anchors[player].insert(nu);
    }
  }

  std::array<std::int32_t, 4> get_scores(const std::array<std::uint32_t, 4>& lps) const {
    std::array<std::int32_t, 4> count{};
    for (std::uint8_t b : cells) {
      if ((b & 0x0F) >= 1 && (b & 0x0F) <= 4) ++count[(b & 0x0F) - 1];
    }
    for (std::uint32_t p = 0; p < 4; ++p) {
      if (!pieces[p].empty()) {
        count[p] -= 89;
      } else {
        count[p] -= lps[p] == 1 ? 69 : 74;
      }
    }
    return count;
  }

  RefPlacement make(std::uint32_t player, std::uint32_t i, std::uint32_t v,
                    std::uint32_t offset) const {
    RefPlacement pl{i, v, offset, {}};
    for (std::uint32_t k : variant(player, i, v).offsets) pl.tiles.push_back(offset + k);
    return pl;
  }

  // Generation around anchors, deduplicated, sorted by (piece, variant, offset).
  std::vector<RefPlacement> tile_moves(std::uint32_t player) const {
    std::set<RefPlacement> found;
    for (std::uint32_t i = 0; i < pieces[player].size(); ++i) {
      const Piece& piece = table->pieces[pieces[player][i]];
      for (std::uint32_t a : anchors[player]) {
        for (std::uint32_t v = 0; v < piece.variants.size(); ++v) {
          for (std::uint32_t k : piece.variants[v].offsets) {
            if (a < k) continue;
            if (is_valid_move(player, piece.variants[v], a - k))
              found.insert(make(player, i, v, a - k));
          }
        }
      }
    }
    return {found.begin(), found.end()};
  }
};

// Every (piece index, variant, offset) on the board tested with `valid`: the
// rules' definition of a legal placement, with no cleverness about anchors.
template <typename Valid>
std::vector<RefPlacement> brute_force_placements(std::uint32_t dim,
                                                 const std::vector<std::uint8_t>& piece_ids,
                                                 Valid valid) {
  const Catalogue& table = catalogue(dim);
  std::vector<RefPlacement> out;
  for (std::uint32_t i = 0; i < piece_ids.size(); ++i) {
    const Piece& piece = table.pieces[piece_ids[i]];
    for (std::uint32_t v = 0; v < piece.variants.size(); ++v) {
      for (std::uint32_t offset = 0; offset < dim * dim; ++offset) {
        if (!valid(piece.variants[v], offset)) continue;
        RefPlacement pl{i, v, offset, {}};
        for (std::uint32_t k : piece.variants[v].offsets) pl.tiles.push_back(offset + k);
        out.push_back(pl);
      }
    }
  }
  return out;
}

// Brute force with the engine's own legality test.
inline std::vector<RefPlacement> brute_force_placements(const Board& board, std::uint32_t player) {
  return brute_force_placements(board.dim, board.get_pieces(player),
                                [&](const PieceVariant& v, std::uint32_t offset) {
                                  return board.is_valid_move(player, v, offset);
                                });
}

inline std::vector<std::uint32_t> covered_tiles(const std::vector<RefPlacement>& placements) {
  std::set<std::uint32_t> tiles;
  for (const RefPlacement& p : placements) tiles.insert(p.tiles.begin(), p.tiles.end());
  return {tiles.begin(), tiles.end()};
}

struct RefGame {
  RefBoard board;
  std::vector<Move> history;
  std::array<bool, 4> finished{};
  std::uint32_t current_player = 0;
  std::array<std::uint32_t, 4> last_piece_size{};
  std::vector<RefPlacement> live;     // turn-start placements covering every chosen tile
  std::vector<std::uint32_t> chosen;  // tiles of the turn so far

  explicit RefGame(std::uint32_t dim) : board(dim), live(board.tile_moves(0)) {}

  bool is_terminal() const { return finished[0] && finished[1] && finished[2] && finished[3]; }

  std::vector<std::uint32_t> legal_tiles() const {
    std::set<std::uint32_t> tiles;
    for (const RefPlacement& p : live) tiles.insert(p.tiles.begin(), p.tiles.end());
    for (std::uint32_t t : chosen) tiles.erase(t);
    return {tiles.begin(), tiles.end()};
  }

  // True when the turn passed. Only legal tiles may be given.
  bool apply(std::uint32_t tile) {
    board.place_tile(tile, current_player);
    history.push_back({static_cast<std::int32_t>(current_player), static_cast<std::int32_t>(tile)});
    chosen.push_back(tile);
    std::erase_if(live, [&](const RefPlacement& p) {
      return !std::binary_search(p.tiles.begin(), p.tiles.end(), tile);
    });
    if (!legal_tiles().empty()) return false;
    const std::uint32_t i = live.front().piece_index;
    last_piece_size[current_player] =
        static_cast<std::uint32_t>(board.table->pieces[board.pieces[current_player][i]].size);
    board.pieces[current_player].erase(board.pieces[current_player].begin() + i);
    advance_player();
    return true;
  }

  void advance_player() {
    chosen.clear();
    live.clear();
    while (!is_terminal()) {
      current_player = (current_player + 1) % 4;
      live = board.tile_moves(current_player);
      if (!finished[current_player] && !live.empty()) return;
      finished[current_player] = true;
    }
  }

  std::array<float, 4> get_payoff() const {
    const auto scores = board.get_scores(last_piece_size);
    std::int32_t best = scores[0];
    std::vector<std::uint32_t> winners{0};
    for (std::uint32_t p = 1; p < 4; ++p) {
      if (scores[p] == best) {
        winners.push_back(p);
      } else if (scores[p] > best) {
        best = scores[p];
        winners = {p};
      }
    }
    std::array<float, 4> payoff{};
    for (std::uint32_t p : winners) payoff[p] = 1.0f / static_cast<float>(winners.size());
    return payoff;
  }
};

// Picks legal[(step * 37 + 11) % size] from the ascending legal tiles: a fixed
// policy that spreads over the board without depending on any generator.
inline std::uint32_t fixed_policy_tile(const std::vector<std::uint32_t>& legal, std::size_t step) {
  return legal[(step * 37 + 11) % legal.size()];
}

// Plays `moves` tiles (or until the game ends) with fixed_policy_tile.
inline Game play_fixed(std::uint32_t dim, std::size_t moves) {
  Game game = Game::reset(dim);
  for (std::size_t step = 0; step < moves && !game.is_terminal(); ++step) {
    game.apply(fixed_policy_tile(game.get_legal_tiles(), step));
  }
  return game;
}

inline std::string tiles_text(const std::vector<std::uint32_t>& tiles) {
  std::string s;
  for (std::uint32_t t : tiles) s += std::to_string(t) + " ";
  return s;
}

}  // namespace korvex::test
