// The search levers of the batched engine: first-play urgency, forced
// playouts with target pruning, and playout-cap randomisation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "game/game.hpp"
#include "game/random.hpp"
#include "search/answer.hpp"
#include "search/batched/cache.hpp"
#include "search/batched/run.hpp"
#include "search/config.hpp"
#include "search/forced_playouts.hpp"
#include "search/node.hpp"
#include "search/search.hpp"

namespace korvex::batched {
namespace {

constexpr float kBase = 19652.0f;
constexpr float kInit = 1.25f;

struct Child {
  float prior;
  std::uint32_t visits;
  float value_sum;
};

Node root_of(const std::vector<Child>& children, float value = 0.0f) {
  Node root;
  root.value = value;
  std::uint32_t visits = 0;
  for (std::size_t i = 0; i < children.size(); ++i) {
    Node& child = root.children.emplace_back(static_cast<std::uint32_t>(20 + i), children[i].prior);
    child.visit_count = children[i].visits;
    child.value_sum = children[i].value_sum;
    visits += children[i].visits;
  }
  root.visit_count = visits + 1;  // the root's own evaluation
  return root;
}

TEST(FirstPlayUrgency, ValuesAnUnvisitedChildBelowTheParent) {
  // Priors 0.5, 0.3 visited: 0.4 - 0.25 * sqrt(0.8) = 0.176393.
  const Node root = root_of({{0.5f, 3, 0.9f}, {0.3f, 1, 0.2f}, {0.2f, 0, 0.0f}}, 0.4f);
  EXPECT_NEAR(first_play_value(root, 0.25f), 0.176393f, 1e-6f);
  EXPECT_EQ(first_play_value(root, 0.0f), 0.4f);
  // Nothing visited: the parent's value itself.
  EXPECT_EQ(first_play_value(root_of({{0.6f, 0, 0.0f}, {0.4f, 0, 0.0f}}, 0.3f), 0.25f), 0.3f);
}

TEST(FirstPlayUrgency, ChangesWhichChildIsTriedOnlyWhenOn) {
  // Q 0.3 and 0.2 for the visited children; with an unvisited Q of 0 the
  // selection keeps to them, valued at the parent's 0.5 the new child wins.
  const Node root = root_of({{0.5f, 3, 0.9f}, {0.3f, 1, 0.2f}, {0.2f, 0, 0.0f}}, 0.5f);
  const Selection off{kBase, kInit};
  const Selection on{kBase, kInit, true, 0.2f};
  EXPECT_EQ(select_child(root, off), select_child(root, kBase, kInit));
  EXPECT_EQ(select_child(root, off), 0u);
  EXPECT_EQ(select_child(root, on), 2u);
  // A large reduction brings the old choice back.
  EXPECT_EQ(select_child(root, Selection{kBase, kInit, true, 5.0f}), 0u);
}

TEST(FirstPlayUrgency, OffIsTheModuleSelectionOnRandomTrees) {
  Rng rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<Child> children;
    const std::uint32_t n = 1 + rng.below(12);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t visits = rng.below(3) == 0 ? 0 : rng.below(20);
      children.push_back({rng.uniform_float(), visits, visits * rng.uniform_float()});
    }
    const Node root = root_of(children, rng.uniform_float());
    EXPECT_EQ(select_child(root, Selection{kBase, kInit}), select_child(root, kBase, kInit));
  }
}

TEST(ForcedPlayouts, ForcesATriedChildBelowItsShare) {
  // N = 20, k = 2: owed sqrt(20) = 4.47, sqrt(12) = 3.46, sqrt(6) = 2.45 and
  // sqrt(2) = 1.41. Only the last child, tried once, is below its share.
  Node root = root_of({{0.5f, 10, 5.0f}, {0.3f, 6, 2.7f}, {0.15f, 3, 0.9f}, {0.05f, 1, 0.2f}});
  EXPECT_NEAR(forced_playouts(root, root.children[1], 2.0f), std::sqrt(12.0), 1e-6);
  EXPECT_EQ(forced_child(root, 2.0f, kBase, kInit), std::optional<std::size_t>(3));
  // Once it has two visits nobody is owed any.
  root.children[3].visit_count = 2;
  EXPECT_EQ(forced_child(root, 2.0f, kBase, kInit), std::nullopt);
  // A child never tried is not forced, however large its prior.
  const Node untried = root_of({{0.1f, 9, 4.0f}, {0.9f, 0, 0.0f}});
  EXPECT_EQ(forced_child(untried, 2.0f, kBase, kInit), std::nullopt);
}

TEST(ForcedPlayouts, PrunesTheForcedVisitsFromTheTarget) {
  // E = exploration_factor(21) = 5.7333; the most visited child scores
  // E * 0.5 / 11 + 0.5 = 0.7606. The second may give up 3 visits but only
  // one keeps it below that (E * 0.3 / 6 + 0.45 = 0.7367, then 0.7940 at 4);
  // the third falls to one visit (0.7300 < 0.7606) and is dropped, and the
  // fourth, tried once, is dropped as well.
  const Node root =
      root_of({{0.5f, 10, 5.0f}, {0.3f, 6, 2.7f}, {0.15f, 3, 0.9f}, {0.05f, 1, 0.2f}});
  EXPECT_EQ(pruned_visits(root, 2.0f, kBase, kInit), (std::vector<std::uint32_t>{10, 5, 0, 0}));
  const SearchResult target = pruned_statistics(root, 2.0f, kBase, kInit);
  ASSERT_EQ(target.search_policy.size(), 4u);
  EXPECT_FLOAT_EQ(target.search_policy[0].fraction, 10.0f / 15.0f);
  EXPECT_FLOAT_EQ(target.search_policy[1].fraction, 5.0f / 15.0f);
  EXPECT_EQ(target.search_policy[2].fraction, 0.0f);
  EXPECT_EQ(target.search_policy[3].tile, 23);
  EXPECT_EQ(target.visit_dist[1].visit_count, 5u);
  // A child whose score stays above the best one's keeps every visit.
  const Node strong = root_of({{0.2f, 8, 2.0f}, {0.1f, 7, 6.3f}});
  EXPECT_EQ(pruned_visits(strong, 2.0f, kBase, kInit), (std::vector<std::uint32_t>{8, 7}));
}

Config small_config(std::uint32_t sims) {
  Config config;
  config.dim = 6;
  config.rep = 1;
  config.sims_per_move = sims;
  config.sample_moves = 8;
  config.c_base = kBase;
  config.c_init = kInit;
  config.dirichlet_alpha = 0.3f;
  config.exploration_fraction = 0.25f;
  return config;
}

// Logits drawn from a generator seeded by the position's hash.
void hash_net(std::span<const std::uint8_t> state, std::size_t tiles, float* policy,
              float* values) {
  const PositionKey key = position_key(state);
  Rng rng(key.hi ^ key.lo);
  for (std::size_t t = 0; t < tiles; ++t) policy[t] = rng.uniform_float() * 6.0f - 3.0f;
  for (int p = 0; p < 4; ++p) values[p] = rng.uniform_float() * 4.0f - 2.0f;
}

struct Played {
  std::vector<FinishedGame> games;
  RunStats stats;
};

Played play(const Config& config, const RunOptions& options, std::int64_t games) {
  SelfPlayRun run(config, options);
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 0; id < games; ++id) ids.push_back(id);
  run.start(ids);
  run.settle();
  const std::size_t tiles = run.policy_size();
  while (!run.done()) {
    const auto batch = run.batch();
    std::vector<float> policy(batch->rows * tiles);
    std::vector<float> values(batch->rows * 4);
    for (std::size_t r = 0; r < batch->rows; ++r) {
      hash_net({batch->bytes.data() + r * run.state_size(), run.state_size()}, tiles,
               policy.data() + r * tiles, values.data() + r * 4);
    }
    run.answer(policy, values);
  }
  Played played{run.finished(), run.stats()};
  std::sort(played.games.begin(), played.games.end(),
            [](const FinishedGame& a, const FinishedGame& b) { return a.id < b.id; });
  return played;
}

RunOptions with(const SearchLevers& levers, unsigned threads = 1, std::size_t cache = 0) {
  RunOptions options;
  options.threads = threads;
  options.cache_entries = cache;
  options.seed = 11;
  options.levers = levers;
  return options;
}

// Valid records: a target over the root's children summing to 1 per move.
void expect_valid(const FinishedGame& game) {
  ASSERT_EQ(game.history.size(), game.search_policies.size());
  for (std::size_t i = 0; i < game.search_policies.size(); ++i) {
    double total = 0.0;
    for (const PolicyEntry& entry : game.search_policies[i]) total += entry.fraction;
    EXPECT_NEAR(total, 1.0, 1e-5) << "game " << game.id << " move " << i;
  }
}

TEST(PlayoutCap, MarksTheFullSearchesAndSpendsEachMoveItsBudget) {
  SearchLevers levers;
  levers.playout_cap = 0.25f;
  levers.fast_sims = 2;
  const Played played = play(small_config(8), with(levers), 6);
  std::uint64_t full = 0;
  std::uint64_t moves = 0;
  for (const FinishedGame& game : played.games) {
    expect_valid(game);
    ASSERT_EQ(game.targets.size(), game.history.size());
    for (std::uint8_t target : game.targets) {
      ASSERT_LE(target, 1);
      full += target;
    }
    moves += game.targets.size();
  }
  // Every simulation is counted: 8 for each full move, 2 for each fast one.
  EXPECT_EQ(played.stats.simulations, 8 * full + 2 * (moves - full));
  // About a quarter full (four standard deviations).
  const double expected = 0.25 * static_cast<double>(moves);
  EXPECT_NEAR(static_cast<double>(full), expected, 4.0 * std::sqrt(expected * 0.75));
  // The split belongs to the seed and the game: the same with more threads
  // and the cache on, another with another seed.
  RunOptions other = with(levers, 3, 4096);
  const Played again = play(small_config(8), other, 6);
  for (std::size_t i = 0; i < played.games.size(); ++i) {
    EXPECT_EQ(again.games[i].targets, played.games[i].targets);
    EXPECT_EQ(again.games[i].history, played.games[i].history);
  }
  other.seed = 12;
  EXPECT_NE(play(small_config(8), other, 6).games[0].targets, played.games[0].targets);
}

TEST(PlayoutCap, OffRecordsNoMarksAndEveryMoveAtFullSimulations) {
  const Played played = play(small_config(5), with(SearchLevers{}), 3);
  std::uint64_t moves = 0;
  for (const FinishedGame& game : played.games) {
    EXPECT_TRUE(game.targets.empty());
    moves += game.history.size();
  }
  EXPECT_EQ(played.stats.simulations, 5 * moves);
}

TEST(SearchLeversInARun, ChangeTheGamesAndKeepThemReproducible) {
  SearchLevers forced;
  forced.forced_k = 2.0f;
  SearchLevers fpu;
  fpu.fpu = true;
  fpu.fpu_reduction = 0.2f;
  const Played plain = play(small_config(16), with(SearchLevers{}), 3);
  for (const SearchLevers& levers : {forced, fpu}) {
    SCOPED_TRACE(levers.fpu ? "fpu" : "forced playouts");
    const Played one = play(small_config(16), with(levers), 3);
    const Played two = play(small_config(16), with(levers, 2, 512), 3);
    for (std::size_t i = 0; i < one.games.size(); ++i) {
      expect_valid(one.games[i]);
      EXPECT_EQ(one.games[i].history, two.games[i].history);
      EXPECT_EQ(one.games[i].search_policies, two.games[i].search_policies);
    }
    EXPECT_NE(one.games[0].search_policies, plain.games[0].search_policies);
  }
}

TEST(SearchLeversInARun, ForcedPlayoutsPruneSomeTarget) {
  // With pruning some move's target has fewer visited tiles than its visits.
  SearchLevers forced;
  forced.forced_k = 2.0f;
  const Played played = play(small_config(32), with(forced), 2);
  std::size_t zeros = 0;
  for (const FinishedGame& game : played.games) {
    for (const auto& policy : game.search_policies) {
      for (const PolicyEntry& entry : policy) zeros += entry.fraction == 0.0f;
    }
  }
  EXPECT_GT(zeros, 0u);
}

TEST(SearchLeversInARun, RefusesUnusableLevers) {
  struct Case {
    SearchLevers levers;
    RootSearch search;
    std::string message;
  };
  const auto levers = [](float fraction, std::uint32_t fast, float k, bool fpu, float r) {
    SearchLevers l;
    l.playout_cap = fraction;
    l.fast_sims = fast;
    l.forced_k = k;
    l.fpu = fpu;
    l.fpu_reduction = r;
    return l;
  };
  const std::vector<Case> cases = {
      {levers(0.0f, 2, 0, false, 0), RootSearch::Puct,
       "playout_cap must be above 0 and at most 1, got 0"},
      {levers(1.5f, 2, 0, false, 0), RootSearch::Puct,
       "playout_cap must be above 0 and at most 1, got 1.5"},
      {levers(std::nanf(""), 2, 0, false, 0), RootSearch::Puct,
       "playout_cap must be above 0 and at most 1, got nan"},
      {levers(0.5f, 0, 0, false, 0), RootSearch::Puct,
       "fast_sims must be from 1 to sims_per_move (8), got 0"},
      {levers(0.5f, 9, 0, false, 0), RootSearch::Gumbel,
       "fast_sims must be from 1 to sims_per_move (8), got 9"},
      {levers(1.0f, 0, -1.0f, false, 0), RootSearch::Puct,
       "forced_playouts must be a finite number, at least 0, got -1"},
      {levers(1.0f, 0, 2.0f, false, 0), RootSearch::Gumbel,
       "forced_playouts applies to the puct search only"},
      {levers(1.0f, 0, 0, true, INFINITY), RootSearch::Puct,
       "fpu_reduction must be a finite number, at least 0, got inf"},
      {levers(1.0f, 0, 0, true, -0.5f), RootSearch::Gumbel,
       "fpu_reduction must be a finite number, at least 0, got -0.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_levers(c.levers, small_config(8), c.search), c.message);
  }
  // Off values are never read: a reduction without fpu, fast_sims without the cap.
  EXPECT_EQ(check_levers(levers(1.0f, 99, 0, false, -1.0f), small_config(8), RootSearch::Puct), "");
  RunOptions options = with(levers(0.5f, 0, 0, false, 0));
  try {
    SelfPlayRun run(small_config(8), options);
    FAIL() << "fast_sims 0 was accepted";
  } catch (const RuntimeFailure& refused) {
    EXPECT_STREQ(refused.what(), "fast_sims must be from 1 to sims_per_move (8), got 0");
  }
}

}  // namespace
}  // namespace korvex::batched
