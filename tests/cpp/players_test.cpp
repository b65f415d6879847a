#include "game/players.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "game/error.hpp"
#include "game/game.hpp"
#include "game/random.hpp"
#include "test_util.hpp"

namespace korvex {
namespace {

using test::error_of;
using Tiles = std::vector<std::uint32_t>;

Game finished_game(std::uint32_t dim) {
  Game game = Game::reset(dim);
  while (!game.is_terminal()) game.apply(game.get_legal_tiles().front());
  return game;
}

TEST(RandomTile, DrawsEveryLegalTileAboutEquallyOften) {
  Game game = Game::reset(7);
  game.apply(game.get_legal_tiles()[3]);
  const Tiles legal = game.get_legal_tiles();
  ASSERT_GT(legal.size(), 3u);
  Rng rng(11);
  std::map<std::uint32_t, int> counts;
  const int per_tile = 2000;
  for (std::size_t i = 0; i < legal.size() * per_tile; ++i) ++counts[random_tile(game, rng)];
  ASSERT_EQ(counts.size(), legal.size());
  for (std::uint32_t t : legal) {
    EXPECT_GT(counts[t], per_tile * 8 / 10) << t;
    EXPECT_LT(counts[t], per_tile * 12 / 10) << t;
  }
}

TEST(Players, RefuseAFinishedGame) {
  const Game game = finished_game(5);
  Rng rng(1);
  EXPECT_EQ(error_of([&] { random_tile(game, rng); }), "the game is over");
  EXPECT_EQ(error_of([&] { greedy_tile(game, rng); }), "the game is over");
  EXPECT_EQ(error_of([&] { mobility_tile(game, rng); }), "the game is over");
  EXPECT_EQ(error_of([&] { greedy_mobility_tile(game, rng); }), "the game is over");
}

TEST(PlacementScore, CountsOwnAnchorsAfterAndOpponentsAnchorsRemoved) {
  // Player 0's first monomino on its corner: one anchor (tile 8), nothing
  // taken from anyone.
  const Game fresh = Game::reset(7);
  EXPECT_EQ(placement_score(fresh.board, 0, Placement{0, 0, 0, 1, {0}}), 1);

  // Player 0 holds the centre of a 5x5 board (anchors 0, 6, 8, 16, 18).
  // Player 1 laying tile 18 keeps its start tile 4 and gains 14, 22, 24, and
  // takes anchor 18 from player 0: 4 - 1.
  Board board(5);
  board.place_tile(12, 0);
  EXPECT_EQ(placement_score(board, 1, Placement{0, 0, 18, 1, {18}}), 3);
  // The domino 17-18: anchors 4, 11, 14, 21, 24 (13, 22 and 23 are closed by
  // its edges); player 0 loses 18 only, since edges close tiles to the
  // placing player alone: 5 - 1.
  EXPECT_EQ(placement_score(board, 1, Placement{0, 0, 17, 2, {17, 18}}), 4);
  EXPECT_EQ(error_of([&] { placement_score(board, 4, Placement{0, 0, 0, 1, {0}}); }),
            "index out of bounds: the len is 4 but the index is 4");
}

// The tiles a player lays over one whole turn of the player to move.
template <typename Choose>
Tiles play_turn(Game& game, Rng& rng, Choose&& choose) {
  Tiles laid;
  do {
    const std::uint32_t tile = choose(game, rng);
    EXPECT_TRUE(game.is_legal(tile));
    EXPECT_FALSE(game.apply(tile).has_value());
    laid.push_back(tile);
  } while (game.chosen_count != 0 && !game.is_terminal());
  std::sort(laid.begin(), laid.end());
  return laid;
}

TEST(GreedyTile, EachTurnLaysALargestPieceOfTheBestScore) {
  Rng rng(20240601);
  int turns = 0;
  for (std::uint32_t dim : {5u, 7u, 10u, 20u}) {
    for (int round = 0; round < 6; ++round) {
      Game game = Game::reset(dim);
      while (!game.is_terminal()) {
        // A random prefix, then one greedy turn checked against every
        // placement of the turn's start.
        if (rng.below(3) != 0) {
          do game.apply(random_tile(game, rng));
          while (game.chosen_count != 0);
          continue;
        }
        const std::uint32_t player = game.current_player;
        const Board start = game.board;
        const TileMoves moves = get_tile_moves(start, player);
        std::uint32_t largest = 0;
        for (const Placement& p : moves.placements) largest = std::max(largest, p.size);
        std::int32_t best = -1000;
        for (const Placement& p : moves.placements) {
          if (p.size == largest) best = std::max(best, placement_score(start, player, p));
        }
        const Tiles laid = play_turn(game, rng, greedy_tile);
        const auto match =
            std::find_if(moves.placements.begin(), moves.placements.end(), [&](const Placement& p) {
              return Tiles(p.tiles.begin(), p.tiles.begin() + p.size) == laid;
            });
        ASSERT_NE(match, moves.placements.end()) << "not a placement of the turn's start";
        EXPECT_EQ(match->size, largest);
        EXPECT_EQ(placement_score(start, player, *match), best);
        ++turns;
      }
    }
  }
  EXPECT_GT(turns, 100);
}

TEST(GreedyTile, BreaksTiesAtRandom) {
  // The first turn on an empty board: several corner pentominoes tie for the
  // best score; each must come up about equally often.
  const Game game = Game::reset(20);
  std::map<Tiles, int> firsts;
  const int turns = 2000;
  for (int i = 0; i < turns; ++i) {
    Rng rng(static_cast<std::uint64_t>(i));
    Game copy = game;
    ++firsts[play_turn(copy, rng, greedy_tile)];
  }
  ASSERT_GT(firsts.size(), 1u);
  for (const auto& [laid, count] : firsts) {
    EXPECT_EQ(laid.size(), 5u);
    EXPECT_NEAR(count, turns / static_cast<double>(firsts.size()), turns * 0.1 / firsts.size());
  }
}

TEST(PlacementMobility, CountsThePlacementsLeftOnceThePieceIsLaid) {
  // Player 0 on an empty 5x5 board with the monomino and the domino left.
  Board board(5);
  board.pieces[0] = 0b11;
  // The monomino on the corner leaves anchor 6 and the domino: 6-7 and 6-11
  // (5-6 and 1-6 touch the monomino's edges).
  EXPECT_EQ(placement_mobility(board, 0, Placement{0, 0, 0, 1, {0}}), 2u);
  // The domino 0-1 leaves anchor 7 only (6 is closed by its edge) and the
  // monomino: one placement.
  EXPECT_EQ(placement_mobility(board, 0, Placement{1, 0, 0, 2, {0, 1}}), 1u);
  // A piece index counts the player's remaining pieces: with the domino and
  // the straight tromino, index 0 is the domino, and laying it on 0-1
  // leaves the tromino 7-8-9 and 7-12-17.
  board.pieces[0] = 0b1010;
  EXPECT_EQ(placement_mobility(board, 0, Placement{0, 0, 0, 2, {0, 1}}), 2u);
  // Tiles already laid count as laid: the domino's first square on the board.
  Board mid = board;
  mid.place_tile(0, 0);
  EXPECT_EQ(placement_mobility(mid, 0, Placement{0, 0, 0, 2, {0, 1}}), 2u);
  // The last piece leaves nothing.
  board.pieces[0] = 0b1;
  EXPECT_EQ(placement_mobility(board, 0, Placement{0, 0, 0, 1, {0}}), 0u);
  EXPECT_EQ(error_of([&] { placement_mobility(board, 0, Placement{1, 0, 0, 2, {0, 1}}); }),
            "the placement's piece is not on the player's list");
  EXPECT_EQ(error_of([&] { placement_mobility(board, 4, Placement{0, 0, 0, 1, {0}}); }),
            "index out of bounds: the len is 4 but the index is 4");
}

// (placements left after it, its size, greedy's score) of a placement that ends a turn.
using MobilityKey = std::tuple<std::uint32_t, std::uint32_t, std::int32_t>;

// Checked by the rules themselves: each placement of the turn's start is laid
// tile by tile on a copy, and what the player can place afterwards is counted
// on the board the rules leave (a placement inside a larger one never ends the
// turn and is no choice); every turn of `tile` lays a placement whose key,
// turned by `order`, is the highest.
template <class Order>
void expect_best_placements(std::uint32_t (*tile)(const Game&, Rng&), Order order) {
  Rng rng(77);
  int turns = 0;
  for (std::uint32_t dim : {5u, 7u, 10u}) {
    for (int round = 0; round < 8; ++round) {
      Game game = Game::reset(dim);
      while (!game.is_terminal()) {
        if (rng.below(3) != 0) {
          play_turn(game, rng, random_tile);
          continue;
        }
        const std::uint32_t player = game.current_player;
        using Key = decltype(order(MobilityKey{}));
        std::map<Tiles, Key> keys;
        for (const Placement& p : get_tile_moves(game.board, player).placements) {
          Game copy = game;
          for (std::uint32_t s = 0; s < p.size; ++s) copy.apply(p.tiles[s]);
          if (copy.current_player == player && copy.chosen_count != 0) continue;
          keys[Tiles(p.tiles.begin(), p.tiles.begin() + p.size)] =
              order(MobilityKey{count_placements(copy.board, player), p.size,
                                placement_score(game.board, player, p)});
        }
        ASSERT_FALSE(keys.empty());
        Key best{};
        for (const auto& [tiles, key] : keys) best = std::max(best, key);
        const Tiles laid = play_turn(game, rng, tile);
        ASSERT_TRUE(keys.contains(laid)) << "not a placement that ends the turn";
        EXPECT_EQ(keys[laid], best);
        ++turns;
      }
    }
  }
  EXPECT_GT(turns, 80);
}

TEST(MobilityTile, EachTurnLaysAPlacementOfTheMostPlacementsAfter) {
  expect_best_placements(mobility_tile, [](const MobilityKey& k) { return k; });
}

TEST(GreedyMobilityTile, EachTurnLaysTheLargestPieceOfTheMostPlacementsAfter) {
  expect_best_placements(greedy_mobility_tile, [](const MobilityKey& k) {
    return MobilityKey{std::get<1>(k), std::get<0>(k), std::get<2>(k)};
  });
}

}  // namespace
}  // namespace korvex
