#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "game/error.hpp"
#include "game/game.hpp"
#include "game/random.hpp"
#include "test_util.hpp"

namespace korvex {
namespace {

using test::RefGame;
using test::RefPlacement;
using test::rows_to_tiles;
using test::start_tile;
using test::to_ref;
using Tiles = std::vector<std::uint32_t>;

// The first-turn tiles of each corner: row + column <= 4, seen from that corner.
Tiles corner_tiles(std::uint32_t dim, std::uint32_t player) {
  Tiles out;
  for (std::uint32_t r = 0; r < 5; ++r) {
    for (std::uint32_t c = 0; r + c < 5; ++c) {
      const std::uint32_t row = player >= 2 ? dim - 1 - r : r;
      const std::uint32_t col = player == 1 || player == 2 ? dim - 1 - c : c;
      out.push_back(row * dim + col);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Everything observable about a game, for "nothing changed" comparisons.
struct Snapshot {
  std::vector<std::uint8_t> cells;
  std::array<Tiles, 4> anchors;
  std::array<std::vector<std::uint8_t>, 4> pieces;
  std::vector<Move> history;
  Tiles legal;
  std::uint32_t current_player;
  std::array<bool, 4> finished;
  std::array<std::uint32_t, 4> last_piece_size;
  std::vector<RefPlacement> live;
  std::vector<std::uint8_t> state;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const Game& g) {
  Snapshot s{g.board.cells(),
             {},
             {},
             g.history,
             g.get_legal_tiles(),
             g.current_player,
             g.finished,
             g.last_piece_size,
             to_ref(g.tile_moves()),
             g.get_game_state(false)};
  for (std::uint32_t p = 0; p < 4; ++p) {
    s.anchors[p] = g.board.anchor_tiles(p);
    s.pieces[p] = g.board.get_pieces(p);
  }
  return s;
}

std::uint32_t placed_pieces(const Game& g) {
  std::uint32_t n = 0;
  for (std::uint32_t p = 0; p < 4; ++p) n += 21 - g.board.piece_count(p);
  return n;
}

// ---- Checks against definitions recomputed from scratch -------------------

// closed[p] = occupied + edge neighbours of p's squares; anchors[p] = (start
// tile + diagonal neighbours of p's squares) - closed[p]; never across a side.
void check_bitboards(const Board& b) {
  const std::uint32_t dim = b.dim, n = dim * dim;
  std::vector<int> owner(n, -1);
  for (std::uint32_t p = 0; p < 4; ++p) {
    for (std::uint32_t t : rows_to_tiles(b.own[p], dim)) {
      ASSERT_LT(t, n) << "stray bit in own[" << p << "]";
      ASSERT_EQ(owner[t], -1) << "tile " << t << " owned twice";
      owner[t] = static_cast<int>(p);
    }
  }
  for (std::uint32_t p = 0; p < 4; ++p) {
    std::set<std::uint32_t> closed, anchors{start_tile(dim, p)};
    for (std::uint32_t t = 0; t < n; ++t) {
      if (owner[t] >= 0) closed.insert(t);
      if (owner[t] != static_cast<int>(p)) continue;
      const std::uint32_t r = t / dim, c = t % dim;
      if (c > 0) closed.insert(t - 1);
      if (c + 1 < dim) closed.insert(t + 1);
      if (r > 0) closed.insert(t - dim);
      if (r + 1 < dim) closed.insert(t + dim);
      for (int dr : {-1, 1}) {
        for (int dc : {-1, 1}) {
          const int nr = static_cast<int>(r) + dr, nc = static_cast<int>(c) + dc;
          if (nr >= 0 && nc >= 0 && nr < static_cast<int>(dim) && nc < static_cast<int>(dim)) {
            anchors.insert(static_cast<std::uint32_t>(nr) * dim + static_cast<std::uint32_t>(nc));
          }
        }
      }
    }
    for (std::uint32_t t : closed) anchors.erase(t);
    ASSERT_EQ(rows_to_tiles(b.closed[p], dim), Tiles(closed.begin(), closed.end()))
        << "closed of player " << p;
    ASSERT_EQ(rows_to_tiles(b.anchors[p], dim), Tiles(anchors.begin(), anchors.end()))
        << "anchors of player " << p;
    ASSERT_EQ(b.anchor_tiles(p), Tiles(anchors.begin(), anchors.end()));
  }
  for (std::uint32_t t = 0; t < n; ++t) {
    std::uint8_t byte = static_cast<std::uint8_t>(owner[t] + 1);
    for (std::uint32_t p = 0; p < 4; ++p) {
      if ((b.closed[p][t / dim] >> (t % dim)) & 1u) byte |= static_cast<std::uint8_t>(0x10 << p);
    }
    ASSERT_EQ(b.cell(t), byte) << "tile " << t;
  }
}

// Planes 0-3 partition the occupied squares by (owner - mover) mod 4, plane 4
// is the legal tiles, and the two layouts hold the same values.
void check_encoding(const Game& g) {
  const std::uint32_t n = g.board.tile_count();
  const std::vector<std::uint8_t> first = g.get_game_state(false);
  const std::vector<std::uint8_t> last = g.get_game_state(true);
  ASSERT_EQ(first.size(), 5 * n);
  ASSERT_EQ(last.size(), 5 * n);
  ASSERT_EQ(g.state_size(), 5 * n);
  const std::set<std::uint32_t> legal = [&] {
    const Tiles l = g.get_legal_tiles();
    return std::set<std::uint32_t>(l.begin(), l.end());
  }();
  for (std::uint32_t t = 0; t < n; ++t) {
    const std::uint32_t owner = g.board.cell(t) & 0x0F;
    int planes_set = 0;
    for (std::uint32_t c = 0; c < 5; ++c) {
      const std::uint8_t v = first[c * n + t];
      ASSERT_LE(v, 1);
      ASSERT_EQ(last[t * 5 + c], v) << "layouts differ at plane " << c << " tile " << t;
      if (c < 4) {
        planes_set += v;
        const bool want = owner != 0 && (owner - 1 - g.current_player + 4) % 4 == c;
        ASSERT_EQ(v, want ? 1 : 0) << "plane " << c << " tile " << t;
      } else {
        ASSERT_EQ(v, legal.count(t)) << "plane 4 tile " << t;
      }
    }
    ASSERT_EQ(planes_set, owner != 0 ? 1 : 0) << "tile " << t;
  }
  // The span form writes every byte, whatever the buffer held, and none past it.
  for (const bool channels_last : {false, true}) {
    std::vector<std::uint8_t> buffer(5 * n + 9, 0xAB);
    g.get_game_state(channels_last, std::span(buffer).first(5 * n));
    const std::vector<std::uint8_t>& want = channels_last ? last : first;
    ASSERT_TRUE(std::equal(want.begin(), want.end(), buffer.begin())) << channels_last;
    ASSERT_TRUE(
        std::all_of(buffer.begin() + 5 * n, buffer.end(), [](auto b) { return b == 0xAB; }));
  }
}

// The engine game equals the literal model in everything observable.
void check_same(const Game& g, const RefGame& ref) {
  ASSERT_EQ(g.current_player, ref.current_player);
  ASSERT_EQ(g.finished, ref.finished);
  ASSERT_EQ(g.is_terminal(), ref.is_terminal());
  ASSERT_EQ(g.last_piece_size, ref.last_piece_size);
  ASSERT_EQ(g.history, ref.history);
  ASSERT_EQ(g.board.cells(), ref.board.cells);
  for (std::uint32_t p = 0; p < 4; ++p) {
    ASSERT_EQ(g.board.anchor_tiles(p),
              Tiles(ref.board.anchors[p].begin(), ref.board.anchors[p].end()));
    ASSERT_EQ(g.board.get_pieces(p), ref.board.pieces[p]);
  }
  const Tiles legal = ref.legal_tiles();
  ASSERT_EQ(g.get_legal_tiles(), legal);
  Tiles buffer = {12345};
  g.legal_tiles(buffer);
  ASSERT_EQ(buffer, legal);
  ASSERT_EQ(g.legal_count, legal.size());
  for (std::uint32_t t = 0; t < g.board.tile_count() + 2; ++t) {
    ASSERT_EQ(g.is_legal(t), std::binary_search(legal.begin(), legal.end(), t)) << "tile " << t;
  }
  ASSERT_EQ(to_ref(g.tile_moves()), ref.live);
  ASSERT_EQ(g.board.get_scores(g.last_piece_size), ref.board.get_scores(ref.last_piece_size));
  ASSERT_EQ(g.get_payoff(), ref.get_payoff());
}

// Applies every legal tile on a copy: each succeeds, and the turn passes
// exactly when the chosen tiles are one turn-start placement that no other
// turn-start placement contains.
void check_every_legal_tile(const Game& g, const std::vector<RefPlacement>& turn_start,
                            const Tiles& chosen_before) {
  for (std::uint32_t t : g.get_legal_tiles()) {
    Game copy = g;
    ASSERT_EQ(copy.apply(t), std::nullopt) << "tile " << t;
    ASSERT_EQ(copy.history.size(), g.history.size() + 1);
    ASSERT_EQ(copy.history.back(),
              (Move{static_cast<std::int32_t>(g.current_player), static_cast<std::int32_t>(t)}));
    Tiles chosen = chosen_before;
    chosen.push_back(t);
    std::sort(chosen.begin(), chosen.end());
    std::vector<RefPlacement> containing;
    for (const RefPlacement& p : turn_start) {
      if (std::includes(p.tiles.begin(), p.tiles.end(), chosen.begin(), chosen.end())) {
        containing.push_back(p);
      }
    }
    ASSERT_FALSE(containing.empty()) << "tile " << t << " extends no placement";
    const bool passed =
        copy.board.piece_count(g.current_player) + 1 == g.board.piece_count(g.current_player);
    const bool complete = containing.size() == 1 && containing[0].tiles == chosen;
    ASSERT_EQ(passed, complete) << "tile " << t << " after " << test::tiles_text(chosen_before);
    if (passed) {
      const std::uint8_t id = g.board.get_pieces(g.current_player)[containing[0].piece_index];
      const auto after = copy.board.get_pieces(g.current_player);
      ASSERT_EQ(std::count(after.begin(), after.end(), id), 0);
      ASSERT_EQ(copy.last_piece_size[g.current_player], chosen.size());
    } else {
      ASSERT_EQ(copy.current_player, g.current_player);
      ASSERT_FALSE(copy.get_legal_tiles().empty());
    }
  }
}

struct GameOptions {
  std::uint32_t dim;
  std::uint64_t seed;
  bool brute_force = false;
};

// One seeded random game, checked against the model at every step.
void play_checked(const GameOptions& opt) {
  SCOPED_TRACE("dim " + std::to_string(opt.dim) + " seed " + std::to_string(opt.seed));
  Rng rng(opt.seed);
  Game game = Game::reset(opt.dim);
  RefGame ref(opt.dim);
  const std::uint32_t n = opt.dim * opt.dim;
  std::optional<Game> copy;
  std::optional<Snapshot> copy_snapshot;
  std::vector<RefPlacement> turn_start;
  Tiles chosen;
  for (std::size_t step = 0;; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    ASSERT_NO_FATAL_FAILURE(check_same(game, ref));
    ASSERT_NO_FATAL_FAILURE(check_bitboards(game.board));
    ASSERT_NO_FATAL_FAILURE(check_encoding(game));
    if (game.is_terminal()) break;
    if (chosen.empty()) {
      turn_start = ref.live;
      ASSERT_FALSE(turn_start.empty());
      ASSERT_EQ(count_placements(game.board, game.current_player), turn_start.size());
      ASSERT_EQ(to_ref(get_tile_moves(game.board, game.current_player)), turn_start);
      if (opt.brute_force) {
        ASSERT_EQ(test::brute_force_placements(game.board, game.current_player), turn_start);
        ASSERT_EQ(test::brute_force_placements(opt.dim, ref.board.pieces[ref.current_player],
                                               [&](const PieceVariant& v, std::uint32_t offset) {
                                                 return ref.board.is_valid_move(ref.current_player,
                                                                                v, offset);
                                               }),
                  turn_start);
      }
    }
    ASSERT_NO_FATAL_FAILURE(check_every_legal_tile(game, turn_start, chosen));

    // A tile that is not legal is refused with the exact text and no change.
    std::uint32_t bad = rng.below(n + 8);
    while (game.is_legal(bad)) bad = rng.below(n + 8);
    const Snapshot before = snapshot(game);
    ASSERT_EQ(game.apply(bad), "Invalid move - Player " + std::to_string(game.current_player) +
                                   ", Tile " + std::to_string(bad));
    ASSERT_EQ(snapshot(game), before);

    const Tiles legal = game.get_legal_tiles();
    const std::uint32_t tile = legal[rng.below(static_cast<std::uint32_t>(legal.size()))];
    ASSERT_EQ(game.apply(tile), std::nullopt);
    chosen.push_back(tile);
    if (ref.apply(tile)) chosen.clear();

    // A copy taken mid-turn in the middle of the game must not follow the original.
    if (!copy && placed_pieces(game) >= 20 && game.chosen_count == 1) {
      copy = game;
      copy_snapshot = snapshot(game);
    }
  }
  ASSERT_TRUE(game.get_legal_tiles().empty());
  ASSERT_TRUE(game.tile_moves().empty());
  ASSERT_EQ(game.legal_count, 0u);
  if (copy) {
    EXPECT_EQ(snapshot(*copy), *copy_snapshot);
    // ... nor the original the copy.
    const Snapshot end = snapshot(game);
    while (!copy->is_terminal()) copy->apply(copy->get_legal_tiles().back());
    EXPECT_EQ(snapshot(game), end);
  }
}

// ---- Fresh game and first turn -------------------------------------------

TEST(TileMoves, FreshBoardEveryCorner) {
  for (std::uint32_t dim : {5u, 6u, 20u, 32u}) {
    for (std::uint32_t p = 0; p < 4; ++p) {
      SCOPED_TRACE("dim " + std::to_string(dim) + " player " + std::to_string(p));
      const Board board(dim);
      const TileMoves moves = get_tile_moves(board, p);
      EXPECT_EQ(moves.placements.size(), 58u);
      EXPECT_EQ(count_placements(board, p), 58u);
      EXPECT_EQ(moves.tiles(), corner_tiles(dim, p));
      EXPECT_EQ(to_ref(moves), test::brute_force_placements(board, p));
    }
  }
  // Player 0 on the fresh 20 x 20 board: offset 0 only.
  const TileMoves moves = get_tile_moves(Board(20), 0);
  EXPECT_EQ(moves.tiles(), (Tiles{0, 1, 2, 3, 4, 20, 21, 22, 23, 40, 41, 42, 60, 61, 80}));
  for (const Placement& p : moves.placements) EXPECT_EQ(p.offset, 0u);
}

TEST(TileMoves, ShapeOfTheList) {
  // A crowded position with placements that touch several anchors at once.
  const Game game = test::play_fixed(20, 200);
  for (std::uint32_t p = 0; p < 4; ++p) {
    SCOPED_TRACE("player " + std::to_string(p));
    const TileMoves moves = get_tile_moves(game.board, p);
    const auto ids = game.board.get_pieces(p);
    std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> seen;
    for (std::size_t i = 0; i < moves.placements.size(); ++i) {
      const Placement& pl = moves.placements[i];
      ASSERT_LT(pl.piece_index, ids.size());
      const PieceVariant& v =
          catalogue(20).pieces[ids[pl.piece_index]].variants.at(pl.variant_index);
      ASSERT_EQ(pl.size, v.offsets.size());
      for (std::uint32_t s = 0; s < pl.size; ++s) EXPECT_EQ(pl.tiles[s], pl.offset + v.offsets[s]);
      EXPECT_TRUE(seen.insert({pl.piece_index, pl.variant_index, pl.offset}).second)
          << "placement listed twice";
      if (i > 0) {
        const Placement& prev = moves.placements[i - 1];
        EXPECT_LT(std::tie(prev.piece_index, prev.variant_index, prev.offset),
                  std::tie(pl.piece_index, pl.variant_index, pl.offset));
      }
    }
    EXPECT_EQ(to_ref(moves), test::brute_force_placements(game.board, p));
    for (std::uint32_t t : moves.tiles()) {
      const auto covering = moves.covering(t);
      ASSERT_FALSE(covering.empty());
      std::size_t expected = 0;
      for (const Placement& pl : moves.placements) {
        expected += std::count(pl.tiles.begin(), pl.tiles.begin() + pl.size, t);
      }
      EXPECT_EQ(covering.size(), expected);
      for (const Placement& pl : covering) {
        EXPECT_NE(std::find(pl.tiles.begin(), pl.tiles.begin() + pl.size, t),
                  pl.tiles.begin() + pl.size);
      }
    }
  }
}

TEST(Game, FreshGame) {
  const Game game = Game::reset(20);
  EXPECT_EQ(game.dim(), 20u);
  EXPECT_EQ(game.current_player, 0u);
  EXPECT_FALSE(game.is_terminal());
  EXPECT_TRUE(game.history.empty());
  EXPECT_EQ(game.finished, (std::array<bool, 4>{}));
  EXPECT_EQ(game.last_piece_size, (std::array<std::uint32_t, 4>{}));
  EXPECT_EQ(game.get_legal_tiles(), corner_tiles(20, 0));
  EXPECT_EQ(game.tile_moves().placements.size(), 58u);
  EXPECT_EQ(game.get_payoff(), (std::array<float, 4>{0.25f, 0.25f, 0.25f, 0.25f}));
}

TEST(Game, FirstTurnTileByTile) {
  Game game = Game::reset(20);
  ASSERT_EQ(game.apply(0), std::nullopt);
  EXPECT_EQ(game.current_player, 0u);
  EXPECT_EQ(game.history, (std::vector<Move>{{0, 0}}));
  EXPECT_EQ(game.board.piece_count(0), 21u);
  Tiles after_zero = corner_tiles(20, 0);
  after_zero.erase(after_zero.begin());
  EXPECT_EQ(game.get_legal_tiles(), after_zero);
  EXPECT_EQ(game.tile_moves().placements.size(), 58u);

  for (std::uint32_t t : {1u, 2u, 3u}) {
    ASSERT_EQ(game.apply(t), std::nullopt);
    EXPECT_EQ(game.current_player, 0u);
  }
  // I pentomino or L/Y pentominoes along the top row; tile 4 completes one.
  ASSERT_EQ(game.apply(4), std::nullopt);
  EXPECT_EQ(game.board.piece_count(0), 20u);
  EXPECT_EQ(game.board.get_pieces(0)[9], 10u);  // id 9 is gone
  EXPECT_EQ(game.last_piece_size[0], 5u);
  EXPECT_EQ(game.current_player, 1u);
  EXPECT_EQ(game.get_legal_tiles(), corner_tiles(20, 1));
  EXPECT_EQ(game.history.size(), 5u);
}

TEST(Game, EveryFirstPieceIsAPentomino) {
  // Applying the tiles of any first placement in ascending order: a
  // pentomino completes on its fifth tile; a smaller piece never completes,
  // because a larger piece covers the same squares and more.
  const Game fresh = Game::reset(20);
  for (const Placement& pl : fresh.tile_moves().placements) {
    Game game = fresh;
    for (std::uint32_t s = 0; s < pl.size; ++s) {
      ASSERT_EQ(game.apply(pl.tiles[s]), std::nullopt);
      EXPECT_EQ(game.current_player, s + 1 == pl.size && pl.size == 5 ? 1u : 0u);
    }
    if (pl.size == 5) {
      EXPECT_EQ(game.last_piece_size[0], 5u);
      EXPECT_EQ(game.board.piece_count(0), 20u);
    } else {
      EXPECT_FALSE(game.get_legal_tiles().empty());
      EXPECT_EQ(game.board.piece_count(0), 21u);
    }
  }
}

TEST(Game, IllegalTilesAreRefusedWithoutChange) {
  Game game = Game::reset(20);
  const Snapshot fresh = snapshot(game);
  EXPECT_EQ(game.apply(399), "Invalid move - Player 0, Tile 399");
  EXPECT_EQ(game.apply(400), "Invalid move - Player 0, Tile 400");
  EXPECT_EQ(game.apply(4294967295u), "Invalid move - Player 0, Tile 4294967295");
  EXPECT_EQ(snapshot(game), fresh);

  ASSERT_EQ(game.apply(0), std::nullopt);
  const Snapshot mid = snapshot(game);
  EXPECT_EQ(game.apply(0), "Invalid move - Player 0, Tile 0");  // already chosen
  EXPECT_EQ(game.apply(5), "Invalid move - Player 0, Tile 5");
  EXPECT_EQ(snapshot(game), mid);

  for (std::uint32_t t : {1u, 2u, 3u, 4u}) game.apply(t);
  EXPECT_EQ(game.apply(0), "Invalid move - Player 1, Tile 0");
}

TEST(Game, TerminalGameRefusesEveryTile) {
  Game game = test::play_fixed(7, 100000);
  ASSERT_TRUE(game.is_terminal());
  EXPECT_TRUE(game.get_legal_tiles().empty());
  EXPECT_TRUE(game.tile_moves().empty());
  const Snapshot end = snapshot(game);
  for (std::uint32_t t = 0; t < 49 + 2; ++t) {
    EXPECT_EQ(game.apply(t), "Invalid move - Player " + std::to_string(game.current_player) +
                                 ", Tile " + std::to_string(t));
  }
  EXPECT_EQ(snapshot(game), end);
}

TEST(Game, PlayerWithoutPlacementIsSkippedForGood) {
  Game game = Game::reset(20);
  game.board.place_tile(19, 3);  // player 3 takes player 1's corner
  for (std::uint32_t t : {0u, 1u, 2u, 3u, 4u}) ASSERT_EQ(game.apply(t), std::nullopt);
  EXPECT_TRUE(game.finished[1]);
  EXPECT_EQ(game.current_player, 2u);
  std::size_t marked_at = game.history.size();
  for (std::size_t step = 0; !game.is_terminal(); ++step) {
    game.apply(test::fixed_policy_tile(game.get_legal_tiles(), step));
    ASSERT_TRUE(game.finished[1]);
  }
  for (std::size_t i = marked_at; i < game.history.size(); ++i) {
    EXPECT_NE(game.history[i].player, 1);
  }
  EXPECT_EQ(game.board.piece_count(1), 21u);
  EXPECT_EQ(game.board.get_scores(game.last_piece_size)[1], -89);
}

TEST(Game, PayoffTies) {
  struct Case {
    Tiles owners;  // one square per entry, for that player
    std::array<float, 4> payoff;
  };
  const float third = 1.0f / 3.0f;
  const Case cases[] = {
      {{}, {0.25f, 0.25f, 0.25f, 0.25f}},
      {{0, 1, 2, 3}, {0.25f, 0.25f, 0.25f, 0.25f}},
      {{0, 1, 2}, {third, third, third, 0.0f}},
      {{1, 2, 3}, {0.0f, third, third, third}},
      {{0, 3}, {0.5f, 0.0f, 0.0f, 0.5f}},
      {{1, 2}, {0.0f, 0.5f, 0.5f, 0.0f}},
      {{3}, {0.0f, 0.0f, 0.0f, 1.0f}},
      {{0, 0, 1}, {1.0f, 0.0f, 0.0f, 0.0f}},
      {{2, 1, 2, 1, 0}, {0.0f, 0.5f, 0.5f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::tiles_text(c.owners));
    Game game = Game::reset(20);
    for (std::size_t i = 0; i < c.owners.size(); ++i) {
      game.board.place_tile(static_cast<std::uint32_t>(100 + 3 * i), c.owners[i]);
    }
    EXPECT_EQ(game.get_payoff(), c.payoff);
  }
  EXPECT_EQ(third, 0.333333343f);

  // The bonus decides: a player with all pieces placed beats any count.
  Game game = Game::reset(20);
  game.board.pieces[2] = 0;
  game.last_piece_size = {0, 0, 1, 0};
  for (std::uint32_t t = 0; t < 40; ++t) game.board.place_tile(t, 0);
  EXPECT_EQ(game.board.get_scores(game.last_piece_size),
            (std::array<std::int32_t, 4>{-49, -89, -69, -89}));
  EXPECT_EQ(game.get_payoff(), (std::array<float, 4>{1.0f, 0.0f, 0.0f, 0.0f}));
  for (std::uint32_t t = 100; t < 190; ++t) game.board.place_tile(t, 2);
  EXPECT_EQ(game.get_payoff(), (std::array<float, 4>{0.0f, 0.0f, 1.0f, 0.0f}));
}

TEST(Encoding, EdgeCases) {
  Game game = Game::reset(20);
  std::vector<std::uint8_t> first = game.get_game_state(false);
  ASSERT_EQ(first.size(), 2000u);
  for (std::uint32_t t = 0; t < 400; ++t) {
    for (std::uint32_t c = 0; c < 4; ++c) EXPECT_EQ(first[c * 400 + t], 0);
    const Tiles corner = corner_tiles(20, 0);
    EXPECT_EQ(first[4 * 400 + t], std::count(corner.begin(), corner.end(), t));
  }

  // Mid-turn: the unfinished piece counts as the mover's.
  ASSERT_EQ(game.apply(0), std::nullopt);
  first = game.get_game_state(false);
  EXPECT_EQ(first[0], 1);
  EXPECT_EQ(std::count(first.begin(), first.begin() + 400, 1), 1);
  EXPECT_EQ(first[4 * 400 + 0], 0);
  EXPECT_EQ(std::count(first.begin() + 1600, first.end(), 1), 14);
  // Tiles 1 and 20 are closed to player 0 but empty: false everywhere.
  for (std::uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(first[c * 400 + 1], 0);
    EXPECT_EQ(first[c * 400 + 20], 0);
  }

  for (std::uint32_t t : {1u, 2u, 3u, 4u}) game.apply(t);
  ASSERT_EQ(game.current_player, 1u);
  first = game.get_game_state(false);
  const std::vector<std::uint8_t> last = game.get_game_state(true);
  for (std::uint32_t t = 0; t < 400; ++t) {
    EXPECT_EQ(first[3 * 400 + t], t < 5 ? 1 : 0) << t;
    EXPECT_EQ(first[0 * 400 + t], 0);
    EXPECT_EQ(last[t * 5 + 3], t < 5 ? 1 : 0) << t;
    const Tiles corner = corner_tiles(20, 1);
    EXPECT_EQ(first[4 * 400 + t], std::count(corner.begin(), corner.end(), t));
  }
  // The same squares are plane 0 from player 0's own point of view.
  std::vector<std::uint8_t> rep(4 * 400);
  game.board.get_rep(false, 0, rep);
  for (std::uint32_t t = 0; t < 400; ++t) EXPECT_EQ(rep[t], t < 5 ? 1 : 0);

  std::vector<std::uint8_t> short_buffer(1999);
  for (bool channels_last : {false, true}) {
    try {
      game.get_game_state(channels_last, short_buffer);
      ADD_FAILURE() << "accepted a short buffer";
    } catch (const EngineError& e) {
      EXPECT_STREQ(e.what(), "encoding buffer too small");
    }
  }

  const Game done = test::play_fixed(5, 100000);
  ASSERT_TRUE(done.is_terminal());
  ASSERT_NO_FATAL_FAILURE(check_encoding(done));
}

// ---- Golden counts ---------------------------------------------------------

struct Counts {
  std::uint32_t player;
  std::uint32_t placements;
  std::uint32_t tiles;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "{" << c.player << ", " << c.placements << ", " << c.tiles << "}";
}

// Every placement of player on the literal model, by brute force.
std::vector<RefPlacement> literal_placements(const RefGame& ref, std::uint32_t player) {
  return test::brute_force_placements(ref.board.dim, ref.board.pieces[player],
                                      [&](const PieceVariant& v, std::uint32_t offset) {
                                        return ref.board.is_valid_move(player, v, offset);
                                      });
}

RefGame replay(const Game& g) {
  RefGame ref(g.dim());
  for (const Move& m : g.history) ref.apply(static_cast<std::uint32_t>(m.tile));
  return ref;
}

Counts counts_now(const Game& g) {
  return {g.current_player, count_placements(g.board, g.current_player),
          static_cast<std::uint32_t>(g.get_legal_tiles().size())};
}

TEST(GoldenCounts, AfterGivenTileSequences) {
  struct Case {
    const char* what;
    Tiles tiles;
    Counts expected;
  };
  const std::vector<Case> cases = {
      {"fresh", {}, {0, 58, 15}},
      {"I pentomino in the corner", {0, 1, 2, 3, 4}, {1, 58, 15}},
      {"one I pentomino per corner",
       {0, 1, 2, 3, 4, 19, 39, 59, 79, 99, 399, 398, 397, 396, 395, 380, 360, 340, 320, 300},
       {0, 114, 22}},
      {"V pentomino, then a P pentomino in the next corner",
       {0, 1, 2, 20, 40, 19, 18, 17, 39, 38},
       {2, 58, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Game game = Game::reset(20);
    for (std::uint32_t t : c.tiles) ASSERT_EQ(game.apply(t), std::nullopt) << "tile " << t;
    ASSERT_EQ(game.chosen_count, 0u);
    EXPECT_EQ(counts_now(game), c.expected);
    const auto literal = literal_placements(replay(game), game.current_player);
    EXPECT_EQ(test::brute_force_placements(game.board, game.current_player), literal);
    EXPECT_EQ(count_placements(game.board, game.current_player), literal.size());
    EXPECT_EQ(test::covered_tiles(literal), game.get_legal_tiles());
  }
}

TEST(GoldenCounts, CrowdedLateGame) {
  // A fixed policy for a fixed number of tiles, then the turn in progress
  // finished the same way. The counts are pinned, and re-derived by brute
  // force over every offset both with the engine's legality test and on the
  // literal model replayed from the history.
  struct Case {
    std::uint32_t dim;
    std::size_t moves;
    std::uint32_t pieces_placed;
    std::array<std::uint32_t, 4> placements;  // per player
    Counts mover;
  };
  const Case cases[] = {
      {20, 200, 42, {19, 8, 40, 24}, {2, 40, 27}},
      {20, 220, 48, {14, 0, 15, 11}, {0, 14, 13}},
      {20, 230, 53, {0, 0, 3, 4}, {3, 4, 7}},
      {13, 120, 28, {1, 2, 23, 0}, {1, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("dim " + std::to_string(c.dim) + " moves " + std::to_string(c.moves));
    Game game = test::play_fixed(c.dim, c.moves);
    for (std::size_t step = c.moves; game.chosen_count != 0; ++step) {
      game.apply(test::fixed_policy_tile(game.get_legal_tiles(), step));
    }
    const RefGame ref = replay(game);
    ASSERT_EQ(ref.board.cells, game.board.cells());
    std::array<std::uint32_t, 4> brute{}, engine{};
    for (std::uint32_t p = 0; p < 4; ++p) {
      const auto all = test::brute_force_placements(game.board, p);
      const auto literal = literal_placements(ref, p);
      EXPECT_EQ(all, literal);
      brute[p] = static_cast<std::uint32_t>(literal.size());
      engine[p] = count_placements(game.board, p);
      EXPECT_EQ(to_ref(get_tile_moves(game.board, p)), literal);
      if (p == game.current_player) {
        EXPECT_EQ(test::covered_tiles(literal), game.get_legal_tiles());
      }
    }
    EXPECT_EQ(engine, brute);
    EXPECT_EQ(placed_pieces(game), c.pieces_placed);
    EXPECT_EQ(engine, c.placements);
    EXPECT_EQ(counts_now(game), c.mover);
    EXPECT_EQ(game.finished, ref.finished);
  }
}

// ---- Whole random games ----------------------------------------------------

TEST(RandomGames, AgreeWithTheRulesAtEveryStep) {
  const GameOptions games[] = {
      {5, 1, true}, {5, 2},   {5, 3},         {5, 4},   {5, 5},   {5, 6},
      {6, 7, true}, {6, 8},   {7, 9, true},   {7, 10},  {7, 11},  {10, 12, true},
      {10, 13},     {13, 14}, {20, 15, true}, {20, 16}, {32, 17}, {32, 18},
  };
  for (const GameOptions& g : games) ASSERT_NO_FATAL_FAILURE(play_checked(g));
}

}  // namespace
}  // namespace korvex
