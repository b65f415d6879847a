#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "game/game.hpp"
#include "game/random.hpp"
#include "search/config.hpp"
#include "search/gumbel.hpp"
#include "search/node.hpp"
#include "search/search.hpp"

namespace korvex::batched {
namespace {

Node root_with(const std::vector<float>& priors, float value) {
  Node root;
  root.value = value;
  for (std::size_t i = 0; i < priors.size(); ++i) {
    root.children.emplace_back(static_cast<std::uint32_t>(10 + i), priors[i]);
  }
  return root;
}

TEST(HalvingSchedule, SpendsTheBudgetPhaseByPhase) {
  struct Case {
    std::uint32_t m, n;
    std::vector<std::uint32_t> phases;
  };
  const std::vector<Case> cases = {
      {0, 10, {}},
      {1, 32, {}},  // one tile: nothing to compare
      {16, 0, {}},  // no budget
      {2, 1, {1}},  // one phase, the last, takes everything
      {2, 32, {32}},
      {3, 10, {3, 7}},          // 10 / (2 * 3) = 1 each, then the rest
      {4, 7, {4, 3}},           // at least one each even when n / (phases * r) is 0
      {16, 32, {16, 8, 8, 0}},  // spent before the last phase
      {16, 5, {5, 0, 0, 0}},    // not even one round: cut at the budget
      {16, 100, {16, 24, 24, 36}},
      {5, 64, {20, 21, 23}},
      {1000, 4, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("m " + std::to_string(c.m) + " n " + std::to_string(c.n));
    const std::vector<std::uint32_t> phases = halving_schedule(c.m, c.n);
    EXPECT_EQ(phases, c.phases);
    if (!phases.empty()) {
      EXPECT_EQ(std::accumulate(phases.begin(), phases.end(), 0u), c.n);
    }
  }
}

// Runs a whole search on root with every simulation crediting the forced
// child with the fixed value q[child]; returns the simulations run.
std::uint32_t simulate(GumbelRoot& search, Node& root, const std::vector<float>& q) {
  std::uint32_t sims = 0;
  while (const auto child = search.next(root)) {
    ++root.visit_count;
    root.children[*child].visit_count += 1;
    root.children[*child].value_sum += q[*child];
    ++sims;
  }
  return sims;
}

TEST(GumbelRoot, HalvesAmongTheConsideredTilesAndPicksOneOfThem) {
  // Eight children of equal prior; the considered four get 4 and 3
  // simulations (phases of 4 and 3: 1 each, then 2 and 1 among the kept two).
  const std::vector<float> q = {0.1f, 0.9f, 0.3f, 0.5f, 0.2f, 0.8f, 0.4f, 0.6f};
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    Node root = root_with(std::vector<float>(8, 0.125f), 0.5f);
    GumbelRoot search;
    Rng rng(seed);
    search.begin(root, {4, 50.0f, 4.0f}, 7, rng);
    const std::vector<std::size_t> considered = search.remaining();
    ASSERT_EQ(considered.size(), 4u);
    EXPECT_EQ(search.schedule(), (std::vector<std::uint32_t>{4, 3}));
    EXPECT_EQ(simulate(search, root, q), 7u);
    std::vector<std::uint32_t> visits;
    for (std::size_t i = 0; i < 8; ++i) {
      if (std::count(considered.begin(), considered.end(), i) == 1) {
        visits.push_back(root.children[i].visit_count);
      } else {
        EXPECT_EQ(root.children[i].visit_count, 0u) << "child " << i;
      }
    }
    std::sort(visits.begin(), visits.end());
    EXPECT_EQ(visits, (std::vector<std::uint32_t>{1, 1, 2, 3}));
    // The two kept are the two best values among the considered: a value
    // step of 0.1, at least 1/8 once rescaled, is worth 25 or more in the
    // score with c_scale 4, beyond any Gumbel difference these seeds draw.
    std::vector<std::size_t> by_value = considered;
    std::sort(by_value.begin(), by_value.end(),
              [&](std::size_t a, std::size_t b) { return q[a] > q[b]; });
    const std::size_t chosen = search.chosen(root);
    EXPECT_EQ(chosen, by_value[0]);
    EXPECT_GE(root.children[by_value[0]].visit_count, 2u);
    EXPECT_GE(root.children[by_value[1]].visit_count, 2u);
  }
}

TEST(GumbelRoot, NoBudgetOrOneTilePlaysTheBestNoisyPrior) {
  // One prior dominates: with nothing simulated it is the move whatever
  // the Gumbel draw (a draw would need to beat log(0.97 / 0.01) = 4.6 by
  // more than the other draws).
  for (const auto& [actions, budget] :
       std::vector<std::pair<std::uint32_t, std::uint32_t>>{{16, 0}, {1, 20}}) {
    Node root = root_with({0.01f, 0.97f, 0.01f, 0.01f}, 0.3f);
    GumbelRoot search;
    Rng rng(7);
    search.begin(root, {actions, 50.0f, 1.0f}, budget, rng);
    EXPECT_TRUE(search.schedule().empty());
    EXPECT_EQ(simulate(search, root, {0.0f, 0.0f, 0.0f, 0.0f}), 0u);
    EXPECT_EQ(search.chosen(root), 1u);
  }
  Node leaf;
  GumbelRoot search;
  Rng rng(1);
  EXPECT_THROW(search.begin(leaf, {}, 4, rng), RuntimeFailure);
}

TEST(CompletedQ, MixesTheValueForUnvisitedChildrenAndRescales) {
  // p = (0.5, 0.3, 0.2), visits (2, 1, 0), q = (0.6, 0.2, -), v = 0.4:
  // v_mix = (0.4 + 3 * (0.5 * 0.6 + 0.3 * 0.2) / 0.8) / 4 = 0.4375;
  // completed (0.6, 0.2, 0.4375) rescaled by min 0.2, span 0.4: (1, 0, 0.59375).
  Node root = root_with({0.5f, 0.3f, 0.2f}, 0.4f);
  root.children[0].visit_count = 2;
  root.children[0].value_sum = 1.2f;
  root.children[1].visit_count = 1;
  root.children[1].value_sum = 0.2f;
  const std::vector<double> cq = completed_q(root);
  ASSERT_EQ(cq.size(), 3u);
  EXPECT_NEAR(cq[0], 1.0, 1e-6);
  EXPECT_NEAR(cq[1], 0.0, 1e-6);
  EXPECT_NEAR(cq[2], 0.59375, 1e-6);

  // sigma = (c_visit + max N) * c_scale = (2 + 2) * 0.5 = 2: the target is
  // proportional to (0.5 e^2, 0.3 e^0, 0.2 e^1.1875).
  const GumbelSettings settings{16, 2.0f, 0.5f};
  EXPECT_DOUBLE_EQ(sigma_weight(root, settings), 2.0);
  const std::vector<PolicyEntry> policy = improved_policy(root, settings);
  const double a = 0.5 * std::exp(2.0), b = 0.3, c = 0.2 * std::exp(1.1875);
  ASSERT_EQ(policy.size(), 3u);
  EXPECT_EQ(policy[0].tile, 10);
  EXPECT_EQ(policy[2].tile, 12);
  EXPECT_NEAR(policy[0].fraction, a / (a + b + c), 1e-6);
  EXPECT_NEAR(policy[1].fraction, b / (a + b + c), 1e-6);
  EXPECT_NEAR(policy[2].fraction, c / (a + b + c), 1e-6);

  // Nothing visited: every completed Q is v, nothing to rescale, and the
  // target is the prior.
  Node fresh = root_with({0.5f, 0.3f, 0.2f}, 0.4f);
  EXPECT_EQ(completed_q(fresh), (std::vector<double>(3, static_cast<double>(0.4f))));
  const std::vector<PolicyEntry> prior = improved_policy(fresh, {});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(prior[i].fraction, fresh.children[i].prior, 1e-6);
}

TEST(GumbelSample, IsTheStandardGumbel) {
  // Mean: the Euler-Mascheroni constant; P(g <= 0) = exp(-1).
  Rng rng(3);
  const int n = 40000;
  double sum = 0.0;
  int below_zero = 0;
  for (int i = 0; i < n; ++i) {
    const double g = gumbel_sample(rng);
    ASSERT_TRUE(std::isfinite(g));
    sum += g;
    below_zero += g <= 0.0;
  }
  EXPECT_NEAR(sum / n, 0.5772, 0.03);
  EXPECT_NEAR(static_cast<double>(below_zero) / n, std::exp(-1.0), 0.01);
}

TEST(GumbelSettings, RefusesUnusableValues) {
  const std::vector<std::pair<GumbelSettings, std::string>> cases = {
      {{}, ""},
      {{1, 0.0f, 1e-3f}, ""},
      {{0, 50.0f, 1.0f}, "gumbel_actions must be at least 1, got 0"},
      {{16, -1.0f, 1.0f}, "c_visit must be a finite number, at least 0, got -1"},
      {{16, NAN, 1.0f}, "c_visit must be a finite number, at least 0, got nan"},
      {{16, INFINITY, 1.0f}, "c_visit must be a finite number, at least 0, got inf"},
      {{16, 50.0f, 0.0f}, "c_scale must be a finite number above 0, got 0"},
      {{16, 50.0f, -INFINITY}, "c_scale must be a finite number above 0, got -inf"},
  };
  for (const auto& [settings, message] : cases) EXPECT_EQ(check_gumbel(settings), message);
}

TEST(DescendThrough, ForcesTheFirstStepOnly) {
  Game game = Game::reset(5);
  Node root;
  const std::vector<std::uint32_t> legal = game.get_legal_tiles();
  std::vector<float> priors(25, 0.0f);
  for (std::uint32_t t : legal) priors[t] = 1.0f / static_cast<float>(legal.size());
  expand(root, game.current_player, priors, legal);
  ASSERT_GE(root.children.size(), 2u);
  Descent sim(game);
  const std::size_t last = root.children.size() - 1;
  descend_through(root, last, game, 19652.0f, 1.25f, sim);
  ASSERT_EQ(sim.path.size(), 2u);
  EXPECT_EQ(sim.path[1], &root.children[last]);
  Game expected = game;
  ASSERT_FALSE(expected.apply(root.children[last].tile));
  EXPECT_EQ(sim.position().get_legal_tiles(), expected.get_legal_tiles());
  EXPECT_THROW(descend_through(root, root.children.size(), game, 19652.0f, 1.25f, sim),
               RuntimeFailure);
}

}  // namespace
}  // namespace korvex::batched
