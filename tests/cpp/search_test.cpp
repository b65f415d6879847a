#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "game/game.hpp"
#include "game/random.hpp"
#include "search/config.hpp"
#include "search/node.hpp"
#include "search/search.hpp"

namespace korvex {

std::atomic<std::size_t> live_bytes{0};  // see operator new below

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The values a fake network gives a non-terminal position, absolute order.
using ValueFn = std::function<std::vector<float>(const Game&)>;

std::vector<float> uniform_values(const Game&) {
  return {0.25f, 0.25f, 0.25f, 0.25f};
}

// Stands in for the host exchange: expands the node like the module does
// (shuffled legal tiles, masked softmax of the policy logits) and answers
// terminal positions with their payoff.
struct FakeNet {
  Rng rng{7};
  ValueFn values = uniform_values;
  // Policy logits per tile; empty means uniform.
  std::function<std::vector<float>(const Game&)> logits;
  std::uint32_t calls = 0;
  std::uint32_t network_calls = 0;
  std::optional<std::string> fail_after;  // error text once calls exceed fail_at
  std::uint32_t fail_at = 0;

  Evaluation operator()(Node& node, const Game& game) {
    ++calls;
    if (fail_after && calls > fail_at) return {{}, *fail_after};
    if (game.is_terminal()) {
      const auto payoff = game.get_payoff();
      return {{payoff.begin(), payoff.end()}, std::nullopt};
    }
    ++network_calls;
    std::vector<std::uint32_t> legal = game.get_legal_tiles();
    rng.shuffle(std::span(legal));
    const std::vector<float> l =
        logits ? logits(game) : std::vector<float>(game.dim() * game.dim(), 0.0f);
    expand(node, game.current_player, masked_softmax(l, legal), legal);
    return {values(game), std::nullopt};
  }
};

Config search_config(std::uint32_t sims) {
  Config config;
  config.dim = 7;
  config.sims_per_move = sims;
  config.c_base = 19652.0f;
  config.c_init = 1.25f;
  config.dirichlet_alpha = 0.3f;
  config.exploration_fraction = 0.25f;
  return config;
}

Node make_child(std::uint32_t tile, float prior, std::uint32_t visits, float value_sum) {
  Node child(tile, prior);
  child.visit_count = visits;
  child.value_sum = value_sum;
  return child;
}

template <typename F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const RuntimeFailure& e) {
    return e.what();
  }
  return "no RuntimeFailure";
}

std::uint32_t child_visits(const Node& node) {
  std::uint32_t total = 0;
  for (const Node& c : node.children) total += c.visit_count;
  return total;
}

std::size_t count_nodes(const Node& node) {
  std::size_t n = 1;
  for (const Node& c : node.children) n += count_nodes(c);
  return n;
}

TEST(Normalisation, Softmax) {
  EXPECT_TRUE(softmax(std::vector<float>{}).empty());
  EXPECT_EQ(softmax(std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}),
            (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f}));
  // The largest element is taken off first, so huge logits stay finite.
  EXPECT_EQ(softmax(std::vector<float>{1000.0f, 1000.0f}), (std::vector<float>{0.5f, 0.5f}));
  // 32-bit exp of x - max, summed in index order, each share divided by the sum.
  const float e0 = std::exp(1.0f - 3.0f);
  const float e2 = std::exp(2.0f - 3.0f);
  const float sum = (e0 + 1.0f) + e2;
  EXPECT_EQ(softmax(std::vector<float>{1.0f, 3.0f, 2.0f}),
            (std::vector<float>{e0 / sum, 1.0f / sum, e2 / sum}));
  // A NaN element spoils the sum, and so every share.
  for (float share : softmax(std::vector<float>{kNaN, 0.0f, 1.0f})) EXPECT_TRUE(std::isnan(share));
}

TEST(Normalisation, MaskedSoftmax) {
  struct Case {
    std::vector<float> logits;
    std::vector<std::uint32_t> legal;
    std::vector<float> priors;
  };
  const std::vector<Case> cases = {
      // The largest logit is not legal: it gets nothing.
      {{0.0f, 5.0f, 1.0f, 1.0f}, {2, 3}, {0.0f, 0.0f, 0.5f, 0.5f}},
      {{0.0f, 5.0f, 1.0f, 1.0f}, {}, {0.0f, 0.0f, 0.0f, 0.0f}},
      // A repeated tile takes part in the sum twice.
      {{0.0f, 0.0f, 7.0f}, {1, 1}, {0.0f, 0.5f, 0.0f}},
  };
  for (const Case& c : cases) EXPECT_EQ(masked_softmax(c.logits, c.legal), c.priors);
  EXPECT_EQ(failure_of([] {
              masked_softmax(std::vector<float>{0.0f, 0.0f}, std::vector<std::uint32_t>{0, 2});
            }),
            "index out of bounds: the len is 2 but the index is 2");
}

TEST(Normalisation, ExpandKeepsPositivePriorsInTheGivenOrder) {
  Node node;
  const std::vector<float> priors = {0.0f, 0.5f, kNaN, 0.25f, 0.25f};
  expand(node, 3, priors, std::vector<std::uint32_t>{4, 2, 0, 1, 3});
  EXPECT_EQ(node.to_play, 3u);
  ASSERT_EQ(node.children.size(), 3u);
  const std::vector<std::pair<std::uint32_t, float>> expected = {{4, 0.25f}, {1, 0.5f}, {3, 0.25f}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(node.children[i].tile, expected[i].first);
    EXPECT_EQ(node.children[i].prior, expected[i].second);
    EXPECT_EQ(node.children[i].visit_count, 0u);
    EXPECT_EQ(node.children[i].value_sum, 0.0f);
    EXPECT_TRUE(node.children[i].is_leaf());
  }
  // No prior above 0: still a leaf, but the player to move is written.
  Node barren;
  expand(barren, 2, std::vector<float>{kNaN, 0.0f}, std::vector<std::uint32_t>{0, 1});
  EXPECT_TRUE(barren.is_leaf());
  EXPECT_EQ(barren.to_play, 2u);
}

TEST(Selection, ScoreOfTheWorkedExample) {
  const float e = exploration_factor(3, 100.0f, 1.0f);
  EXPECT_NEAR(e, 1.79998f, 1e-5f);
  EXPECT_NEAR(selection_score(e, make_child(0, 0.5f, 1, 0.6f)), 1.05000f, 1e-5f);
  // Exactly the 32-bit operations in their order.
  const float expected_e = (std::log(((100.0f + 3.0f) + 1.0f) / 100.0f) + 1.0f) * std::sqrt(3.0f);
  EXPECT_EQ(e, expected_e);
  EXPECT_EQ(selection_score(e, make_child(0, 0.5f, 1, 0.6f)), (e / 2.0f) * 0.5f + 0.6f / 1.0f);
  // An unvisited child has Q 0, and a node never visited explores nothing.
  EXPECT_EQ(selection_score(e, make_child(0, 0.5f, 0, 0.0f)), e * 0.5f);
  EXPECT_EQ(exploration_factor(0, 19652.0f, 1.25f), 0.0f);
}

TEST(Selection, RoundsInTheOrderOfTheFormula) {
  // At c_base 2^24, c_base + N and then + 1 both round back to c_base, so the
  // logarithm is 0 and the factor is exactly c_init; adding N + 1 in one step
  // would give ln(1 + 2^-23) > 0.
  EXPECT_EQ(exploration_factor(1, 16777216.0f, 1.25f), 1.25f);
  // (E / (n + 1)) * prior + Q. Multiplying by the prior before dividing,
  // dividing the prior first, or fusing the multiply and the add each give a
  // neighbouring float here.
  EXPECT_EQ(selection_score(3.1f, make_child(0, 0.9f, 2, 1.1f)), 0x1.7ae148p+0f);
}

TEST(Selection, TieBreaksAndNaN) {
  struct Case {
    const char* name;
    std::vector<Node> children;
    std::uint32_t parent_visits;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"equal scores: the last wins",
       {make_child(1, 0.5f, 0, 0.0f), make_child(2, 0.5f, 0, 0.0f), make_child(3, 0.5f, 0, 0.0f)},
       4,
       2},
      {"unvisited root: every score 0, the last wins",
       {make_child(1, 0.9f, 0, 0.0f), make_child(2, 0.1f, 0, 0.0f)},
       0,
       1},
      {"a better score earlier is kept",
       {make_child(1, 0.9f, 0, 0.0f), make_child(2, 0.1f, 0, 0.0f)},
       4,
       0},
      {"NaN last never wins", {make_child(1, 0.5f, 1, 0.2f), make_child(2, 0.5f, 1, kNaN)}, 2, 0},
      {"NaN first never wins", {make_child(1, 0.5f, 1, kNaN), make_child(2, 0.5f, 1, 0.2f)}, 2, 1},
      {"negative infinity still wins over nothing",
       {make_child(1, 0.5f, 1, kNaN), make_child(2, 0.5f, 1, -kInf)},
       2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    node.children = c.children;
    node.visit_count = c.parent_visits;
    EXPECT_EQ(select_child(node, 100.0f, 1.0f), c.expected);
  }
}

TEST(Selection, EveryScoreNaNFailsNamingTheCause) {
  // c_base 0 at an unvisited node: ln(1 / 0) * sqrt(0) is NaN for every child.
  Node node;
  node.children = {make_child(4, 0.5f, 0, 0.0f), make_child(9, 0.5f, 0, 0.0f)};
  EXPECT_EQ(failure_of([&] { select_child(node, 0.0f, 1.0f); }),
            "tree search cannot select a child: the exploration factor sqrt(N) * (ln((c_base + N "
            "+ 1) / c_base) + c_init) is NaN for c_base 0, c_init 1 and N 0");
  // A finite factor, but nothing to add it to.
  node.children = {make_child(4, kNaN, 0, 0.0f), make_child(9, 0.5f, 2, kNaN)};
  node.visit_count = 2;
  EXPECT_EQ(failure_of([&] { select_child(node, 100.0f, 1.0f); }),
            "tree search cannot select a child: the selection score of every one of the 2 "
            "children is NaN (NaN priors or values)");

  // The same through a whole search: the call fails, nothing outside the
  // children is ever selected.
  FakeNet net;
  Config config = search_config(3);
  config.c_base = 0.0f;
  Node root;
  Rng rng(1);
  EXPECT_EQ(failure_of([&] { run_search(root, Game::reset(7), config, net, rng); }).substr(0, 59),
            "tree search cannot select a child: the exploration factor s");
}

TEST(ChooseMove, SamplingAndGreedy) {
  Rng rng(3);
  const std::vector<VisitEntry> zero_then_ten = {{5, 0}, {9, 10}};
  const std::vector<VisitEntry> equal = {{3, 2}, {4, 2}};
  const std::vector<VisitEntry> unvisited = {{1, 0}, {2, 0}, {6, 0}};
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(choose_move(zero_then_ten, 1, 30, rng), 9u);  // acc 0.0 then 1.0 > r
    EXPECT_EQ(choose_move(zero_then_ten, 30, 30, rng), 9u);
    EXPECT_EQ(choose_move(equal, 5, 5, rng), 4u);      // greedy: the last of equal counts
    EXPECT_EQ(choose_move(equal, 7, 0, rng), 4u);      // sample_moves 0: always greedy
    EXPECT_EQ(choose_move(unvisited, 1, 5, rng), 6u);  // total 0: nothing matched, the last
    EXPECT_EQ(choose_move(unvisited, 5, 5, rng), 6u);
  }

  // k < sample_moves samples in proportion to the visits; k == sample_moves
  // is already greedy.
  const std::vector<VisitEntry> skewed = {{10, 1}, {11, 3}};
  int first = 0;
  const int draws = 20000;
  for (int i = 0; i < draws; ++i) first += choose_move(skewed, 4, 5, rng) == 10u;
  EXPECT_NEAR(first / double(draws), 0.25, 0.02);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(choose_move(skewed, 5, 5, rng), 11u);

  EXPECT_EQ(failure_of([&] { choose_move({}, 1, 5, rng); }),
            "assertion failed: visit_dist.len() > 0");
}

TEST(RunSearch, CountsEverySimulationAtTheRoot) {
  FakeNet net;
  Rng rng(11);
  const Config config = search_config(40);
  Game game = Game::reset(7);
  Node root;
  const SearchResult first = run_search(root, game, config, net, rng);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(root.visit_count, 40u);
  EXPECT_EQ(child_visits(root), 40u);
  EXPECT_EQ(net.calls, 41u);  // the root's expansion, then one per simulation

  // The first search spreads its visits: at N = 0 only the first simulation
  // is a blind tie-break.
  std::size_t visited = 0;
  float fractions = 0.0f;
  for (const PolicyEntry& entry : first.search_policy) {
    visited += entry.fraction > 0.0f;
    fractions += entry.fraction;
  }
  EXPECT_GE(visited, 3u);
  EXPECT_NEAR(fractions, 1.0f, 1e-5f);

  // A reused root starts from the count it gathered as a child and grows by
  // one per simulation of its own search.
  const std::uint32_t tile = choose_move(first.visit_dist, 30, 30, rng);
  const std::uint32_t carried = root.child(tile)->visit_count;
  ASSERT_GT(carried, 0u);
  game.apply(tile);
  advance_root(root, tile);
  EXPECT_EQ(root.visit_count, carried);
  ASSERT_TRUE(run_search(root, game, config, net, rng).ok());
  EXPECT_EQ(root.visit_count, carried + 40u);
  EXPECT_EQ(child_visits(root), carried - 1 + 40u);  // the visit that expanded it went no further
}

TEST(Descend, KeptPositionsAreThePositionsThePathLeadsTo) {
  // One Descent over several searches, as a driver that keeps it does: every
  // leaf position equals the root's with the path's tiles applied afresh,
  // whether the positions below the new root were carried over or forgotten.
  for (const bool carry : {false, true}) {
    SCOPED_TRACE(carry ? "rebase" : "restart");
    FakeNet net;
    Rng rng(4);
    Game game = Game::reset(7);
    Node root;
    Descent sim(game);
    std::size_t deepest = 0;
    std::size_t carried = 0;
    for (int move = 0; move < 8; ++move) {
      if (root.is_leaf()) {
        ASSERT_TRUE(net(root, game).ok());
      }
      if (carry) {
        sim.rebase(root);
        carried += sim.kept_count();
      } else {
        sim.restart();
        ASSERT_EQ(sim.kept_count(), 0u);
      }
      for (int i = 0; i < 120; ++i) {
        descend(root, game, 19652.0f, 1.25f, sim);
        Game fresh = game;
        for (std::size_t d = 1; d < sim.path.size(); ++d)
          ASSERT_FALSE(fresh.apply(sim.path[d]->tile));
        ASSERT_TRUE(sim.position().history.empty());
        ASSERT_EQ(sim.position().get_game_state(false), fresh.get_game_state(false));
        ASSERT_EQ(sim.position().chosen_count, fresh.chosen_count);
        deepest = std::max(deepest, sim.path.size());
        const Evaluation leaf = net(sim.leaf(), sim.position());
        backup(sim.path, leaf.values);
      }
      const std::uint32_t tile = choose_move(root_statistics(root).visit_dist, 1, 0, rng);
      game.apply(tile);
      advance_root(root, tile);
    }
    EXPECT_GE(deepest, 4u);  // paths long enough to start below the root
    if (carry) {
      EXPECT_GT(carried, 0u);
    }
  }
}

TEST(RunSearch, StatisticsFollowTheChildrenOrder) {
  Node root;
  root.children = {make_child(8, 0.2f, 3, 0.6f), make_child(2, 0.5f, 0, 0.0f),
                   make_child(5, 0.3f, 1, 0.1f)};
  const SearchResult stats = root_statistics(root);
  EXPECT_EQ(stats.visit_dist, (std::vector<VisitEntry>{{8, 3}, {2, 0}, {5, 1}}));
  EXPECT_EQ(stats.search_policy, (std::vector<PolicyEntry>{{8, 0.75f}, {2, 0.0f}, {5, 0.25f}}));
}

TEST(RunSearch, NoSimulations) {
  // A fresh root: every fraction is 0 / 0 and greedy choice takes the last child.
  FakeNet net;
  Rng rng(5);
  Node root;
  const SearchResult stats = run_search(root, Game::reset(7), search_config(0), net, rng);
  ASSERT_TRUE(stats.ok());
  ASSERT_GE(stats.search_policy.size(), 2u);
  for (const PolicyEntry& entry : stats.search_policy) EXPECT_TRUE(std::isnan(entry.fraction));
  EXPECT_EQ(choose_move(stats.visit_dist, 1, 0, rng), root.children.back().tile);
  EXPECT_EQ(choose_move(stats.visit_dist, 1, 5, rng), root.children.back().tile);
  EXPECT_EQ(root.visit_count, 0u);
  EXPECT_EQ(net.calls, 1u);
}

TEST(RunSearch, OneChildRootDrawsNoNoise) {
  // Only tile 3 gets a prior above 0; dirichlet_alpha 0 is never looked at.
  FakeNet net;
  net.logits = [](const Game& g) {
    std::vector<float> l(g.dim() * g.dim(), -kInf);
    l[3] = 0.0f;
    return l;
  };
  Config config = search_config(6);
  config.dirichlet_alpha = 0.0f;
  Rng rng(5);
  Node root;
  const SearchResult stats = run_search(root, Game::reset(7), config, net, rng);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats.visit_dist, (std::vector<VisitEntry>{{3, 6}}));
  EXPECT_EQ(stats.search_policy, (std::vector<PolicyEntry>{{3, 1.0f}}));
  EXPECT_EQ(root.children[0].prior, 1.0f);
  EXPECT_EQ(choose_move(stats.visit_dist, 1, 10, rng), 3u);
}

TEST(RunSearch, RootNoise) {
  struct Case {
    float alpha;
    const char* failure;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {0.0f, "invalid dirichlet_alpha 0: the root noise needs a finite concentration above 0"},
      {-1.0f, "invalid dirichlet_alpha -1: the root noise needs a finite concentration above 0"},
      {kNaN, "invalid dirichlet_alpha nan: the root noise needs a finite concentration above 0"},
      {kInf, "invalid dirichlet_alpha inf: the root noise needs a finite concentration above 0"},
      {0.03f, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpha);
    FakeNet net;
    Config config = search_config(8);
    config.dirichlet_alpha = c.alpha;
    Rng rng(9);
    Node root;
    if (c.failure != nullptr) {
      // Before any simulation: only the root was evaluated.
      EXPECT_EQ(failure_of([&] { run_search(root, Game::reset(7), config, net, rng); }), c.failure);
      EXPECT_EQ(net.calls, 1u);
      for (const Node& child : root.children) EXPECT_EQ(child.prior, 1.0f / 15.0f);
      continue;
    }
    ASSERT_TRUE(run_search(root, Game::reset(7), config, net, rng).ok());
    float sum = 0.0f;
    std::size_t changed = 0;
    for (const Node& child : root.children) {
      sum += child.prior;
      changed += child.prior != 1.0f / 15.0f;
    }
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
    EXPECT_GT(changed, 0u);
  }

  // Exploration fraction 0 keeps the priors although the noise is drawn.
  Node root;
  root.children = {make_child(1, 0.25f, 0, 0.0f), make_child(2, 0.75f, 0, 0.0f)};
  Rng rng(2);
  add_root_noise(root, 0.3f, 0.0f, rng);
  EXPECT_EQ(root.children[0].prior, 0.25f);
  EXPECT_EQ(root.children[1].prior, 0.75f);

  // The i-th share of one sample goes to the i-th child, as
  // noise * fraction + prior * (1 - fraction) in 32-bit floats.
  const std::vector<float> priors = {0.1f, 0.2f, 0.3f, 0.4f};
  Node mixed;
  for (std::uint32_t i = 0; i < priors.size(); ++i) {
    mixed.children.push_back(make_child(10 + i, priors[i], 0, 0.0f));
  }
  Rng twin = rng;
  const std::vector<float> noise = twin.dirichlet(0.5f, priors.size());
  add_root_noise(mixed, 0.5f, 0.3f, rng);
  for (std::size_t i = 0; i < priors.size(); ++i) {
    EXPECT_EQ(mixed.children[i].prior, noise[i] * 0.3f + priors[i] * (1.0f - 0.3f)) << i;
  }
}

TEST(RunSearch, EvaluationFailures) {
  Rng rng(4);
  {
    // At the root: returned, nothing changed.
    FakeNet net;
    net.fail_after = "ConnectionError('pipe closed')";
    net.fail_at = 0;
    Node root;
    const SearchResult result = run_search(root, Game::reset(7), search_config(5), net, rng);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error, "ConnectionError('pipe closed')");
    EXPECT_TRUE(result.visit_dist.empty());
    EXPECT_TRUE(root.is_leaf());
    EXPECT_EQ(root.visit_count, 0u);
  }
  {
    // At a leaf: the call fails with the rendering.
    FakeNet net;
    net.fail_after = "ConnectionError('pipe closed')";
    net.fail_at = 3;
    Node root;
    EXPECT_EQ(failure_of([&] { run_search(root, Game::reset(7), search_config(5), net, rng); }),
              "Error evaluating leaf node: ConnectionError('pipe closed')");
  }
  {
    // A value list too short for a to_play on the path.
    FakeNet net;
    net.values = [](const Game&) { return std::vector<float>{0.5f}; };
    Node root;
    Game game = Game::reset(7);
    for (std::uint32_t t : {0u, 1u, 2u, 3u, 4u}) game.apply(t);  // player 1 to move
    ASSERT_EQ(game.current_player, 1u);
    Config config = search_config(50);
    EXPECT_EQ(failure_of([&] { run_search(root, game, config, net, rng); }),
              "index out of bounds: the len is 1 but the index is 1");
  }
  {
    // Expansion gives no child: every simulation evaluates the root again,
    // then the statistics have nothing to report.
    FakeNet net;
    net.logits = [](const Game& g) { return std::vector<float>(g.dim() * g.dim(), kNaN); };
    Node root;
    EXPECT_EQ(failure_of([&] { run_search(root, Game::reset(7), search_config(4), net, rng); }),
              "assertion failed: visit_dist.len() > 0");
    EXPECT_EQ(net.calls, 5u);
  }
}

TEST(Backup, CreditsThePlayerWhoChoseTheTile) {
  Node root;
  root.to_play = 2;
  root.children = {make_child(1, 0.5f, 0, 0.0f)};
  Node& mid = root.children[0];
  mid.to_play = 3;  // a tile that completed player 2's piece
  mid.children = {make_child(7, 1.0f, 0, 0.0f)};
  Node& leaf = mid.children[0];
  const std::vector<Node*> path = {&root, &mid, &leaf};
  backup(path, std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f});
  EXPECT_EQ(root.visit_count, 1u);
  EXPECT_EQ(mid.visit_count, 1u);
  EXPECT_EQ(mid.value_sum, 0.3f);  // player 2 chose tile 1
  EXPECT_EQ(leaf.visit_count, 1u);
  EXPECT_EQ(leaf.value_sum, 0.4f);  // player 3 chose tile 7
  EXPECT_EQ(root.value_sum, 0.0f);

  // Too short for a to_play on the path: nothing is changed.
  EXPECT_EQ(failure_of([&] { backup(path, std::vector<float>{0.1f, 0.2f, 0.3f}); }),
            "index out of bounds: the len is 3 but the index is 3");
  EXPECT_EQ(root.visit_count, 1u);
  EXPECT_EQ(mid.visit_count, 1u);
  EXPECT_EQ(mid.value_sum, 0.3f);
}

TEST(Backup, CompletionIsJudgedByTheMover) {
  // Player 0 has laid tiles 0 to 3 of its first piece; every remaining tile
  // completes it and hands the turn to player 1. The network says that the
  // completion on `gift` is bad for player 0 and very good for player 1, and
  // every other completion the reverse. Crediting the child's own player
  // (player 1) would make the search play `gift`.
  Game game = Game::reset(7);
  for (std::uint32_t t : {0u, 1u, 2u, 3u}) game.apply(t);
  const std::vector<std::uint32_t> legal = game.get_legal_tiles();
  ASSERT_GE(legal.size(), 2u);
  const std::uint32_t gift = legal.back();

  FakeNet net;
  net.values = [gift](const Game& g) {
    if ((g.board.own[0][gift / 7] >> (gift % 7)) & 1u) {  // the piece was completed on gift
      return std::vector<float>{0.1f, 0.8f, 0.05f, 0.05f};
    }
    return std::vector<float>{0.6f, 0.1f, 0.15f, 0.15f};
  };
  Config config = search_config(60);
  config.exploration_fraction = 0.0f;
  Rng rng(21);
  Node root;
  const SearchResult stats = run_search(root, game, config, net, rng);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(root.to_play, 0u);
  for (const Node& child : root.children) {
    if (child.visit_count == 0) continue;
    ASSERT_EQ(child.to_play, 1u);  // every child completed the piece
    EXPECT_FLOAT_EQ(child.value_sum,
                    static_cast<float>(child.visit_count) * (child.tile == gift ? 0.1f : 0.6f));
  }
  EXPECT_NE(choose_move(stats.visit_dist, 1, 0, rng), gift);
  for (const Node& child : root.children) {
    if (child.tile != gift) {
      EXPECT_GT(child.visit_count, 3 * root.child(gift)->visit_count);
    }
  }
}

TEST(Backup, TerminalLeafIsCreditedToTheMover) {
  // Find, by random play, a position one tile before the end whose mover p is
  // not player 0 and whose final payoff differs for p and player 0.
  Rng play(31);
  std::optional<Game> before_end;
  for (int attempt = 0; attempt < 500 && !before_end; ++attempt) {
    Game game = Game::reset(5);
    while (!game.is_terminal()) {
      std::vector<std::uint32_t> legal = game.get_legal_tiles();
      const std::uint32_t tile = legal[play.below(static_cast<std::uint32_t>(legal.size()))];
      Game next = game;
      next.apply(tile);
      if (next.is_terminal()) {
        const auto payoff = next.get_payoff();
        if (game.current_player != 0 && payoff[game.current_player] != payoff[0]) {
          before_end = game;
        }
      }
      game = next;
    }
  }
  ASSERT_TRUE(before_end.has_value());
  const std::uint32_t mover = before_end->current_player;

  FakeNet net;
  Rng rng(8);
  Node root;
  ASSERT_TRUE(run_search(root, *before_end, search_config(30), net, rng).ok());
  ASSERT_EQ(root.to_play, mover);
  std::size_t terminal_children = 0;
  for (const Node& child : root.children) {
    Game after = *before_end;
    after.apply(child.tile);
    if (!after.is_terminal() || child.visit_count == 0) continue;
    ++terminal_children;
    EXPECT_EQ(child.to_play, 0u);  // never expanded
    EXPECT_FLOAT_EQ(child.value_sum,
                    static_cast<float>(child.visit_count) * after.get_payoff()[mover]);
  }
  EXPECT_GT(terminal_children, 0u);
}

std::size_t live_heap_bytes() {
  return live_bytes.load();
}

TEST(AdvanceRoot, ReleasesTheRestOfTheTreeAtOnce) {
  FakeNet net;
  Rng rng(13);
  Game game = Game::reset(7);
  Node root;
  const SearchResult stats = run_search(root, game, search_config(400), net, rng);
  ASSERT_TRUE(stats.ok());
  const std::uint32_t tile = choose_move(stats.visit_dist, 30, 30, rng);
  const Node& kept = *root.child(tile);
  const std::size_t kept_nodes = count_nodes(kept);
  const std::size_t dropped_nodes = count_nodes(root) - kept_nodes - 1;
  const std::uint32_t kept_visits = kept.visit_count;
  ASSERT_GT(dropped_nodes, 100u);

  const std::size_t before = live_heap_bytes();
  advance_root(root, tile);
  const std::size_t after = live_heap_bytes();
  EXPECT_EQ(root.tile, tile);
  EXPECT_EQ(root.visit_count, kept_visits);
  EXPECT_EQ(count_nodes(root), kept_nodes);
  ASSERT_LT(after, before);
  EXPECT_GE(before - after, dropped_nodes * sizeof(Node));

  EXPECT_EQ(failure_of([&] { advance_root(root, 1000); }),
            "root advance: tile 1000 is not a child");
  EXPECT_EQ(count_nodes(root), kept_nodes);
}

TEST(RunSearch, WholeGameOnReusedRoots) {
  // Search, choose, apply and advance until the end: every move is a legal
  // child and the tree never holds more than the current root's subtree.
  FakeNet net;
  Rng rng(17);
  Config config = search_config(12);
  config.sample_moves = 10;
  Game game = Game::reset(6);
  Node root;
  std::uint32_t k = 0;
  while (!game.is_terminal()) {
    const SearchResult stats = run_search(root, game, config, net, rng);
    ASSERT_TRUE(stats.ok());
    const std::vector<std::uint32_t> legal = game.get_legal_tiles();
    float sum = 0.0f;
    for (const PolicyEntry& entry : stats.search_policy) {
      EXPECT_TRUE(std::count(legal.begin(), legal.end(), static_cast<std::uint32_t>(entry.tile)));
      sum += entry.fraction;
    }
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
    const std::uint32_t tile = choose_move(stats.visit_dist, ++k, config.sample_moves, rng);
    ASSERT_FALSE(game.apply(tile).has_value());
    advance_root(root, tile);
  }
  EXPECT_EQ(game.history.size(), k);
}

}  // namespace
}  // namespace korvex

// Counts the bytes held through the global allocation functions of this test
// binary, so that a release shows at once (malloc's own statistics keep
// freed chunks of its per-thread caches as used).
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  korvex::live_bytes += malloc_usable_size(p);
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  korvex::live_bytes -= malloc_usable_size(p);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
