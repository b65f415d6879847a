#include "search/batched/move_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "game/game.hpp"
#include "game/players.hpp"
#include "game/random.hpp"
#include "search/config.hpp"

namespace korvex::batched {
namespace {

Config search_config(std::uint32_t dim, std::uint32_t sims) {
  Config config;
  config.dim = dim;
  config.rep = 1;
  config.sims_per_move = sims;
  config.c_base = 19652.0f;
  config.c_init = 1.25f;
  return config;
}

std::vector<Game> positions(std::uint32_t dim, std::uint64_t seed, std::size_t count) {
  std::vector<Game> out;
  Rng rng(seed);
  for (std::size_t i = 0; i < count; ++i) {
    Game game = Game::reset(dim);
    for (std::size_t m = 0; m < 3 * i && !game.is_terminal(); ++m) {
      game.apply(random_tile(game, rng));
    }
    while (game.legal_count < 2) game.apply(random_tile(game, rng));
    out.push_back(game);
  }
  return out;
}

// Plays the searches to the end with a network that favours `favoured`
// wherever it is legal (kEven: no tile) and values every position alike;
// returns the rounds.
constexpr std::uint32_t kEven = ~std::uint32_t{0};

std::size_t answer_all(MoveSearch& search, std::uint32_t favoured) {
  std::size_t rounds = 0;
  search.settle();
  while (!search.done()) {
    const std::size_t rows = search.rows();
    std::vector<float> policy(rows * search.policy_size(), 0.0f);
    for (std::size_t r = 0; r < rows && favoured != kEven; ++r) {
      policy[r * search.policy_size() + favoured] = 4.0f;
    }
    const std::vector<float> values(rows * 4, 0.0f);
    EXPECT_EQ(search.check_answer(policy, values), "");
    search.answer(policy, values);
    ++rounds;
  }
  return rounds;
}

TEST(MoveSearch, PlaysTheMostVisitedTileAfterItsSimulations) {
  const std::vector<Game> games = positions(7, 3, 4);
  MoveSearch search(search_config(7, 40), 2);
  search.begin(games);
  // Tile 8 is legal on a fresh board only for player 0's first piece.
  const std::size_t rounds = answer_all(search, 8);
  EXPECT_LE(rounds, 41u);
  EXPECT_EQ(search.simulations(), 4u * 40u);
  const std::vector<std::uint32_t> tiles = search.tiles();
  ASSERT_EQ(tiles.size(), games.size());
  for (std::size_t i = 0; i < games.size(); ++i) {
    EXPECT_TRUE(games[i].is_legal(tiles[i])) << i;
    if (games[i].is_legal(8)) {
      EXPECT_EQ(tiles[i], 8u) << i;
    }
  }
}

TEST(MoveSearch, RootsHoldTheVisitsTheTileWasChosenFrom) {
  const std::vector<Game> games = positions(7, 4, 5);
  MoveSearch search(search_config(7, 30), 2);
  search.begin(games);
  search.settle();
  try {
    search.roots();
    ADD_FAILURE() << "roots of searches not over";
  } catch (const RuntimeFailure& e) {
    EXPECT_EQ(std::string(e.what()), "the searches are not over");
  }
  answer_all(search, 8);
  const std::vector<std::uint32_t> tiles = search.tiles();
  const std::vector<RootVisits> roots = search.roots();
  ASSERT_EQ(roots.size(), games.size());
  for (std::size_t i = 0; i < games.size(); ++i) {
    const RootVisits& root = roots[i];
    EXPECT_TRUE(root.searched);
    // Finite logits leave no legal tile without a prior here.
    EXPECT_EQ(root.tiles, games[i].get_legal_tiles()) << i;
    ASSERT_EQ(root.visits.size(), root.tiles.size());
    std::uint32_t total = 0;
    std::uint32_t most = 0;
    std::uint32_t chosen = 0;
    for (std::size_t j = 0; j < root.tiles.size(); ++j) {
      total += root.visits[j];
      most = std::max(most, root.visits[j]);
      if (root.tiles[j] == tiles[i]) chosen = root.visits[j];
    }
    EXPECT_EQ(total, 30u) << i;
    EXPECT_EQ(chosen, most) << i;
    // Even value logits: every leaf worth a quarter to each seat, unless the
    // game ended below it.
    float sum = 0.0f;
    for (float v : root.value) {
      EXPECT_GE(v, 0.0f);
      EXPECT_LE(v, 1.0f);
      sum += v;
    }
    EXPECT_NEAR(sum, 1.0f, 1e-5f) << i;
  }
}

TEST(MoveSearch, RootValuesAreBySeatNotByMover) {
  // A network sure that the player to move at every leaf wins, and one
  // simulation: the root's value is all its leaf's mover's, a seat other
  // than 0 (so values kept in the mover's order would show).
  Game game = Game::reset(7);
  Rng rng(21);
  while (game.current_player != 2 || game.legal_count < 2) game.apply(random_tile(game, rng));
  MoveSearch search(search_config(7, 1), 1);
  search.begin(std::vector<Game>{game});
  search.settle();
  while (!search.done()) {
    std::vector<float> policy(search.rows() * search.policy_size(), 0.0f);
    std::vector<float> values(search.rows() * 4, -30.0f);
    for (std::size_t r = 0; r < search.rows(); ++r) values[r * 4] = 30.0f;
    search.answer(policy, values);
  }
  const RootVisits root = search.roots()[0];
  Game leaf = game;
  leaf.apply(search.tiles()[0]);
  ASSERT_NE(leaf.current_player, 0u);
  for (std::uint32_t p = 0; p < 4; ++p) {
    EXPECT_NEAR(root.value[p], p == leaf.current_player ? 1.0f : 0.0f, 1e-6f) << p;
  }
}

TEST(MoveSearch, ChoosesAlikeEveryTimeAndWithAnyThreads) {
  const std::vector<Game> games = positions(7, 9, 6);
  std::vector<std::vector<std::uint32_t>> chosen;
  for (unsigned threads : {1u, 1u, 3u}) {
    MoveSearch search(search_config(7, 25), threads);
    search.begin(games);
    answer_all(search, 10);
    chosen.push_back(search.tiles());
  }
  EXPECT_EQ(chosen[0], chosen[1]);
  EXPECT_EQ(chosen[0], chosen[2]);
}

TEST(MoveSearch, FirstPlayUrgencyTriesMoreTiles) {
  // Even priors, every leaf worth a quarter to each seat: without first-play
  // urgency an untried tile is worth 0 against a tried one's quarter, with a
  // reduction of 0 it is worth its parent's quarter, so fewer simulations
  // than tiles try more of them.
  std::vector<Game> games;
  for (const Game& g : positions(7, 12, 12)) {
    if (g.legal_count >= 8) games.push_back(g);
  }
  ASSERT_GE(games.size(), 3u);
  std::vector<std::size_t> tried[2];
  const std::optional<float> urgency[2] = {std::nullopt, 0.0f};
  for (int k = 0; k < 2; ++k) {
    MoveSearch search(search_config(7, 6), 2, urgency[k]);
    search.begin(games);
    answer_all(search, kEven);
    for (const RootVisits& root : search.roots()) {
      tried[k].push_back(static_cast<std::size_t>(
          std::count_if(root.visits.begin(), root.visits.end(), [](auto v) { return v > 0; })));
    }
  }
  for (std::size_t i = 0; i < games.size(); ++i) EXPECT_GT(tried[1][i], tried[0][i]) << i;
}

TEST(MoveSearch, AnOnlyTileNeedsNoNetwork) {
  Game game = Game::reset(7);
  Rng rng(5);
  while (game.legal_count != 1) game.apply(random_tile(game, rng));
  MoveSearch search(search_config(7, 30), 1);
  search.begin(std::vector<Game>{game});
  search.settle();
  EXPECT_TRUE(search.done());
  EXPECT_EQ(search.rows(), 0u);
  EXPECT_EQ(search.tiles(), game.get_legal_tiles());
  const RootVisits root = search.roots()[0];
  EXPECT_EQ(root.tiles, game.get_legal_tiles());
  EXPECT_EQ(root.visits, std::vector<std::uint32_t>{0});
  EXPECT_FALSE(root.searched);
  EXPECT_EQ(root.value, (std::array<float, 4>{}));
}

TEST(MoveSearch, RefusesWhatItCannotSearch) {
  Config no_sims = search_config(7, 0);
  EXPECT_EQ(MoveSearch::check_config(no_sims), "sims_per_move must be at least 1");
  EXPECT_EQ(MoveSearch::check_config(search_config(4, 1)), "dim must be from 5 to 32, got 4");
  EXPECT_EQ(MoveSearch::check_config(search_config(7, 1), -0.5f),
            "fpu_reduction must be a finite number, at least 0, got -0.5");
  EXPECT_EQ(MoveSearch::check_config(search_config(7, 1), std::nanf("")),
            "fpu_reduction must be a finite number, at least 0, got nan");
  EXPECT_THROW(MoveSearch(search_config(7, 1), 1, -1.0f), RuntimeFailure);
  MoveSearch search(search_config(7, 5), 1);
  Game over = Game::reset(7);
  while (!over.is_terminal()) over.apply(over.get_legal_tiles().front());
  const std::vector<Game> bad[] = {{Game::reset(7), over}, {Game::reset(8)}};
  const std::string messages[] = {"position 1 is over",
                                  "position 0 is on a board of side 8, not 7"};
  for (int i = 0; i < 2; ++i) {
    try {
      search.begin(bad[i]);
      ADD_FAILURE() << "accepted";
    } catch (const RuntimeFailure& e) {
      EXPECT_EQ(std::string(e.what()), messages[i]);
    }
  }
  EXPECT_TRUE(search.done());  // nothing begun
  search.settle();
  EXPECT_THROW(search.answer({}, {}), RuntimeFailure);
}

}  // namespace
}  // namespace korvex::batched
