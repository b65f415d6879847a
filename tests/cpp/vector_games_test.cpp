/*
 * Tests the batched games by running them beside plain Game objects that receive the same actions.
 * Outputs owns the arrays that reset and step fill, and random_actions reads the masks in them to
 * pick the next actions, so each step depends on the output of the one before. A game that has
 * ended spends its next step on a reset, and its action is then ignored. The last tests cover
 * illegal actions, wrong sizes and the bounds of the observation writers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "game/error.hpp"
#include "game/game.hpp"
#include "game/observation.hpp"
#include "game/pieces.hpp"
#include "game/random.hpp"
#include "game/vector_games.hpp"
#include "test_util.hpp"

namespace korvex {
namespace {

using test::error_of;

// Output arrays sized exactly for count games, so that the sanitized build
// sees any write past a row of the last game.
struct Outputs {
  std::vector<std::uint8_t> observations, masks, pieces, terminations;
  std::vector<double> rewards, seat_rewards;
  std::vector<std::int64_t> players;

  // The fills are values that a correct mask, piece, termination, reward or player cell does not
  // hold, so a cell never written stands out from a written 0 or 1.
  Outputs(std::size_t count, std::uint32_t dim)
      : observations(count * 5 * dim * dim, 0xab),
        masks(count * dim * dim, 0xab),
        pieces(count * 4 * kPieceCount, 0xab),
        terminations(count, 0xab),
        rewards(count, -7.0),
        seat_rewards(count * 4, -7.0),
        players(count, -7) {}

  // The pointers borrow from the vectors and hold only while this object lives and its vectors
  // keep their size. Their order has to follow the members of VectorOutputs.
  VectorOutputs view() {
    return {observations.data(), masks.data(),        pieces.data(), rewards.data(),
            seat_rewards.data(), terminations.data(), players.data()};
  }
  bool operator==(const Outputs&) const = default;
};

// A random legal tile of every game from its mask (tile 0 where none is legal).
std::vector<std::int64_t> random_actions(const Outputs& out, std::size_t count, std::uint32_t dim,
                                         Rng& rng) {
  std::vector<std::int64_t> actions(count, 0);
  const std::size_t n = dim * dim;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::int64_t> legal;
    for (std::size_t t = 0; t < n; ++t) {
      // Rows lie one game after another: on a 7x7 board tile 3 of game 2 is at 2 * 49 + 3 = 101.
      if (out.masks[i * n + t]) legal.push_back(static_cast<std::int64_t>(t));
    }
    // A game without a legal tile keeps action 0 and draws nothing from rng.
    if (!legal.empty()) actions[i] = legal[rng.below(static_cast<std::uint32_t>(legal.size()))];
  }
  return actions;
}

// Steps a vector of games and, beside it, each game as a plain Game; every
// output row must be what the plain game shows, whatever the thread count.
TEST(VectorGames, EveryThreadCountGivesEachGameItsOwnPlainGame) {
  constexpr std::uint32_t kDim = 7;
  for (const unsigned threads : {1u, 2u, 3u, 8u}) {
    constexpr std::size_t kCount = 5;  // fewer games than threads at 8
    VectorGames games(kCount, kDim);
    Outputs out(kCount, kDim);
    games.reset(out.view());
    std::vector<Game> plain(kCount, Game::reset(kDim));
    std::vector<bool> ended(kCount, false);
    Rng rng(threads);
    std::size_t resets = 0;
    for (int step = 0; step < 400; ++step) {
      auto actions = random_actions(out, kCount, kDim, rng);
      ASSERT_FALSE(games.first_illegal(actions).has_value());
      games.step(actions, out.view(), threads);
      for (std::size_t i = 0; i < kCount; ++i) {
        // Read before apply, which passes the turn on; the reward checked below belongs to the
        // player who moved, not to the one now to move.
        std::uint32_t mover = plain[i].current_player;
        // The plain game has to be reset by hand here, in the same step in which the vector resets
        // its own.
        if (ended[i]) {
          plain[i] = Game::reset(kDim);
          ended[i] = false;
          ++resets;
          mover = 4;  // nobody moved
        } else {
          ASSERT_FALSE(plain[i].apply(static_cast<std::uint32_t>(actions[i])).has_value());
          ended[i] = plain[i].is_terminal();
        }
        const Game& g = plain[i];
        std::vector<std::uint8_t> planes(5 * kDim * kDim), mask(kDim * kDim);
        write_observation(g, g.current_player, planes);
        write_action_mask(g, g.current_player, mask);
        const std::size_t n = kDim * kDim;
        EXPECT_TRUE(std::equal(planes.begin(), planes.end(), out.observations.begin() + i * 5 * n));
        EXPECT_TRUE(std::equal(mask.begin(), mask.end(), out.masks.begin() + i * n));
        EXPECT_EQ(out.players[i], g.current_player);
        for (std::uint32_t k = 0; k < 4; ++k) {
          std::vector<std::uint8_t> held(kPieceCount, 0);
          // Piece rows start from the player to move and wrap round the table: with player 3 to
          // move, row 2 shows seat (3 + 2) & 3 = 1.
          for (const auto id : g.board.get_pieces((g.current_player + k) & 3)) held[id] = 1;
          EXPECT_TRUE(
              std::equal(held.begin(), held.end(), out.pieces.begin() + (i * 4 + k) * kPieceCount));
        }
        EXPECT_EQ(out.terminations[i], ended[i] ? 1 : 0);
        const auto payoff = g.get_payoff();
        for (std::size_t p = 0; p < 4; ++p) {
          EXPECT_EQ(out.seat_rewards[i * 4 + p], ended[i] ? double{payoff[p]} : 0.0);
        }
        // The mover < 4 test comes before the index, which keeps the 4 set on a reset from reading
        // past the four payoffs.
        EXPECT_EQ(out.rewards[i], ended[i] && mover < 4 ? double{payoff[mover]} : 0.0);
      }
    }
    // Makes sure the reset branch was really taken. The count is summed over the games, not kept
    // for each one.
    EXPECT_GE(resets, kCount) << threads << " threads";
  }
}

TEST(VectorGames, FirstIllegalSkipsGamesAwaitingTheirResetAndNamesTheFirstBadAction) {
  VectorGames games(3, 5);
  Outputs out(3, 5);
  games.reset(out.view());
  const std::vector<std::int64_t> legal = {0, 0, 0};
  EXPECT_FALSE(games.first_illegal(legal).has_value());
  // Tiles on a 5x5 board run from 0 to 24, so -1 and 25 fall just outside. Tile 24 is on the board
  // but not legal at the start.
  for (const auto& [actions, bad] : std::vector<std::pair<std::vector<std::int64_t>, std::size_t>>{
           {{0, -1, 0}, 1}, {{0, 0, 25}, 2}, {{1 << 20, 0, 0}, 0}, {{0, 24, 0}, 1}}) {
    EXPECT_EQ(games.first_illegal(actions), bad);
  }
  // Once game 0 has ended, its action is ignored, whatever it is.
  Rng rng(3);
  while (!out.terminations[0]) games.step(random_actions(out, 3, 5, rng), out.view(), 1);
  const auto left = random_actions(out, 3, 5, rng);
  // The -5 would be named as game 0's bad action if that game were still running. The other two
  // actions come from the current masks, so they cannot trigger a report.
  EXPECT_FALSE(games.first_illegal(std::vector<std::int64_t>{-5, left[1], left[2]}).has_value());
}

TEST(VectorGames, RefusesNoGamesAndAWrongActionCount) {
  EXPECT_EQ(error_of([] { VectorGames(0, 7); }), "a vector of games holds at least one game");
  EXPECT_EQ(error_of([] { VectorGames(1, 4); }), "dim must be between 5 and 32 (is 4)");
  VectorGames games(2, 7);
  Outputs out(2, 7);
  EXPECT_EQ(error_of([&] { games.step(std::vector<std::int64_t>{0}, out.view(), 1); }),
            "one action a game");
}

TEST(Observation, RefusesASeatOffTheTableAndAShortBuffer) {
  const Game game = Game::reset(6);
  // A 6x6 board needs 5 * 36 = 180 observation bytes and 36 mask bytes, so the spans of 179 and 35
  // below are each one short.
  std::vector<std::uint8_t> planes(5 * 36), mask(36);
  EXPECT_EQ(error_of([&] { write_observation(game, 4, planes); }), "seat must be 0 to 3");
  EXPECT_EQ(error_of([&] { write_action_mask(game, 4, mask); }), "seat must be 0 to 3");
  EXPECT_EQ(error_of([&] { write_observation(game, 0, std::span(planes).first(179)); }),
            "observation buffer too small");
  EXPECT_EQ(error_of([&] { write_action_mask(game, 0, std::span(mask).first(35)); }),
            "action mask buffer too small");
}

}  // namespace
}  // namespace korvex
