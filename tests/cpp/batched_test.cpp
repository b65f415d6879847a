#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "game/game.hpp"
#include "game/random.hpp"
#include "search/answer.hpp"
#include "search/batched/cache.hpp"
#include "search/batched/run.hpp"
#include "search/batched/workers.hpp"
#include "search/config.hpp"
#include "search/gumbel.hpp"
#include "search/node.hpp"
#include "search/search.hpp"
#include "search/training_game.hpp"

namespace korvex::batched {
namespace {

Config small_config(std::uint32_t dim, std::uint32_t sims, std::uint32_t rep = 1) {
  Config config;
  config.dim = dim;
  config.rep = rep;
  config.sims_per_move = sims;
  config.sample_moves = 8;
  config.c_base = 19652.0f;
  config.c_init = 1.25f;
  config.dirichlet_alpha = 0.3f;
  config.exploration_fraction = 0.25f;
  return config;
}

// A network that is a pure function of the encoded position: logits drawn
// from a generator seeded by the position's hash.
struct HashNet {
  std::uint32_t tiles;
  void operator()(std::span<const std::uint8_t> state, float* policy, float* values) const {
    const PositionKey key = position_key(state);
    Rng rng(key.hi ^ key.lo);
    for (std::uint32_t t = 0; t < tiles; ++t) policy[t] = rng.uniform_float() * 6.0f - 3.0f;
    for (int p = 0; p < 4; ++p) values[p] = rng.uniform_float() * 4.0f - 2.0f;
  }
};

// One game played the way the single-game module plays it (run_search with
// an evaluator that asks the network at once), drawing from rng.
FinishedGame reference_game(const Config& config, std::int64_t id, Rng rng) {
  const HashNet net{config.dim * config.dim};
  TrainingGame game(config.dim);
  const auto evaluate = [&](Node& node, const Game& position) {
    Evaluation result;
    if (position.is_terminal()) {
      const auto payoff = position.get_payoff();
      result.values.assign(payoff.begin(), payoff.end());
      return result;
    }
    std::vector<float> policy(net.tiles);
    std::vector<float> logits(4);
    net(position.get_game_state(config.rep == 2), policy.data(), logits.data());
    std::vector<std::uint32_t> legal = position.get_legal_tiles();
    const std::vector<float> priors = masked_softmax(policy, legal);
    result.values = softmax(logits);
    rotate_to_absolute(result.values, position.current_player);
    expand_shuffled(node, position.current_player, priors, legal, rng);
    return result;
  };
  while (!game.over()) {
    SearchResult searched = run_search(game.root, game.game, config, evaluate, rng);
    game.play(std::move(searched), config.sample_moves, rng);
  }
  return {id, game.game.history, game.search_policies, game.payoff(), {}, {}};
}

// Answers the batch awaiting the network.
void answer_round(SelfPlayRun& run, const HashNet& net) {
  const auto batch = run.batch();
  std::vector<float> policy(batch->rows * net.tiles);
  std::vector<float> values(batch->rows * 4);
  for (std::size_t r = 0; r < batch->rows; ++r) {
    net(std::span<const std::uint8_t>(batch->bytes.data() + r * run.state_size(), run.state_size()),
        policy.data() + r * net.tiles, values.data() + r * 4);
  }
  EXPECT_EQ(run.check_answer(policy, values), "");
  run.answer(policy, values);
}

// Plays a whole run with the network answering every batch; games_later
// are started once the first game has finished.
std::vector<FinishedGame> batched_games(const Config& config, const RunOptions& options,
                                        const std::vector<std::int64_t>& ids,
                                        const std::vector<std::int64_t>& games_later = {}) {
  const HashNet net{config.dim * config.dim};
  SelfPlayRun run(config, options);
  run.start(ids);
  std::vector<FinishedGame> games;
  bool started_later = false;
  run.settle();
  while (!run.done()) {
    answer_round(run, net);
    for (FinishedGame& game : std::vector<FinishedGame>(run.finished())) {
      games.push_back(std::move(game));
    }
    run.drop_finished(run.finished().size());
    if (!games.empty() && !started_later) {
      run.start(games_later);
      started_later = true;
      run.settle();
    }
  }
  std::sort(games.begin(), games.end(),
            [](const FinishedGame& a, const FinishedGame& b) { return a.id < b.id; });
  return games;
}

// Equal records, a NaN fraction equal to a NaN (sims 0 gives 0 / 0).
void expect_same_record(const FinishedGame& a, const FinishedGame& b) {
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.history, b.history);
  EXPECT_EQ(a.payoff, b.payoff);
  ASSERT_EQ(a.search_policies.size(), b.search_policies.size());
  for (std::size_t i = 0; i < a.search_policies.size(); ++i) {
    const auto& pa = a.search_policies[i];
    const auto& pb = b.search_policies[i];
    ASSERT_EQ(pa.size(), pb.size()) << "move " << i;
    for (std::size_t j = 0; j < pa.size(); ++j) {
      EXPECT_EQ(pa[j].tile, pb[j].tile) << "move " << i;
      EXPECT_EQ(std::memcmp(&pa[j].fraction, &pb[j].fraction, sizeof(float)), 0) << "move " << i;
    }
  }
}

struct Case {
  std::uint32_t dim, sims, rep, threads;
  std::size_t cache;
};

TEST(BatchedRun, PlaysTheGamesTheSingleGameDriverPlays) {
  // Same seeds, same network: the batched driver must make the same draws
  // in the same order, whatever the threads, the cache and the batches.
  const std::vector<Case> cases = {
      {5, 1, 1, 1, 0},  {6, 6, 2, 3, 0},     {7, 12, 1, 2, 4096},
      {6, 0, 1, 2, 64}, {7, 12, 2, 4, 1000}, {5, 20, 1, 1, 7},
  };
  const std::uint64_t seed = 99;
  for (const Case& c : cases) {
    SCOPED_TRACE("dim " + std::to_string(c.dim) + " sims " + std::to_string(c.sims) + " cache " +
                 std::to_string(c.cache));
    const Config config = small_config(c.dim, c.sims, c.rep);
    const std::vector<std::int64_t> ids = {3, -7, 12, 40};
    const std::vector<std::int64_t> later = {100, 5};
    const auto games = batched_games(config, {c.threads, c.cache, seed}, ids, later);
    std::vector<std::int64_t> all = {-7, 3, 5, 12, 40, 100};
    ASSERT_EQ(games.size(), all.size());
    for (std::size_t i = 0; i < games.size(); ++i) {
      expect_same_record(games[i], reference_game(config, all[i], Rng(game_seed(seed, all[i]))));
    }
  }
}

TEST(BatchedRun, SearchValuesAreKeptWithoutChangingTheGames) {
  // sims 0 has no simulation to average: such a move's value is uniform.
  for (const std::uint32_t sims : {0u, 1u, 9u}) {
    SCOPED_TRACE("sims " + std::to_string(sims));
    const Config config = small_config(6, sims);
    RunOptions plain{2, 256, 5};
    RunOptions kept = plain;
    kept.search_values = true;
    const std::vector<std::int64_t> ids = {1, 2, 3};
    const auto without = batched_games(config, plain, ids);
    const auto with = batched_games(config, kept, ids);
    ASSERT_EQ(with.size(), without.size());
    for (std::size_t g = 0; g < with.size(); ++g) {
      expect_same_record(with[g], without[g]);
      EXPECT_TRUE(without[g].search_values.empty());
      ASSERT_EQ(with[g].search_values.size(), with[g].history.size());
      for (const auto& value : with[g].search_values) {
        float sum = 0.0f;
        for (const float v : value) {
          EXPECT_GE(v, 0.0f);
          sum += v;
        }
        EXPECT_NEAR(sum, 1.0f, 1e-5f);
        if (sims == 0) {
          EXPECT_EQ(value, (std::array<float, 4>{0.25f, 0.25f, 0.25f, 0.25f}));
        }
      }
    }
  }
}

TEST(BatchedRun, ASearchValueIsInTheMoversOrder) {
  // With one simulation a move, each move's search evaluates the child it
  // then plays, where the next move's player is to move: the network's
  // values in that player's order come back turned into the mover's. The
  // same player places every square of a piece, so both turns are seen.
  const Config config = small_config(7, 1);
  RunOptions options{1, 0, 11};
  options.search_values = true;
  SelfPlayRun run(config, options);
  run.start(std::vector<std::int64_t>{0});
  run.settle();
  const std::array<float, 4> shares = {0.4f, 0.3f, 0.2f, 0.1f};
  while (!run.done()) {
    std::vector<float> policy(run.rows() * run.policy_size(), 0.0f);
    std::vector<float> values;
    for (std::size_t r = 0; r < run.rows(); ++r) {
      for (const float share : shares) values.push_back(std::log(share));
    }
    run.answer(policy, values);
  }
  ASSERT_EQ(run.finished().size(), 1u);
  const FinishedGame& game = run.finished()[0];
  ASSERT_EQ(game.search_values.size(), game.history.size());
  std::set<int> turns;
  for (std::size_t i = 0; i + 1 < game.history.size(); ++i) {
    const int turn = (game.history[i + 1].player - game.history[i].player + 4) % 4;
    turns.insert(turn);
    for (int p = 0; p < 4; ++p) {
      EXPECT_NEAR(game.search_values[i][p], shares[(p - turn + 4) % 4], 1e-6f)
          << "move " << i << " seat " << p;
    }
  }
  EXPECT_TRUE(turns.count(0) && turns.count(1));
}

TEST(BatchedRun, CacheAnswersRepeatedPositionsAndCountsThem) {
  const Config config = small_config(6, 30);
  const HashNet net{36};
  SelfPlayRun run(config, {2, 1 << 16, 5});
  const std::vector<std::int64_t> ids = {0, 1, 2};
  run.start(ids);
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::uint64_t repeated_rows = 0;
  run.settle();
  while (!run.done()) {
    const auto batch = run.batch();
    std::vector<float> policy(batch->rows * 36);
    std::vector<float> values(batch->rows * 4);
    for (std::size_t r = 0; r < batch->rows; ++r) {
      const std::span<const std::uint8_t> state(batch->bytes.data() + r * run.state_size(),
                                                run.state_size());
      // Plane 4 (the legal tiles) is never empty: no terminal leaf is sent.
      EXPECT_TRUE(std::any_of(state.begin() + 4 * 36, state.end(), [](auto b) { return b; }));
      const PositionKey key = position_key(state);
      repeated_rows += !seen.insert({key.hi, key.lo}).second;
      net(state, policy.data() + r * 36, values.data() + r * 4);
    }
    run.answer(policy, values);
  }
  const RunStats stats = run.stats();
  EXPECT_GT(stats.cache_hits, 0u);
  EXPECT_EQ(stats.network_rows + stats.cache_hits, stats.leaves);
  // Only positions asked for twice in one round reach the network twice.
  EXPECT_LT(repeated_rows, stats.cache_hits);
  EXPECT_EQ(stats.games_finished, 3u);
  EXPECT_LE(run.cache_size(), run.cache_capacity());
}

TEST(BatchedRun, RefusesUnusableConfigsAndRepeatedIds) {
  const std::vector<std::pair<Config, std::string>> bad = [] {
    std::vector<std::pair<Config, std::string>> out;
    Config c = small_config(4, 1);
    out.push_back({c, "dim must be from 5 to 32, got 4"});
    c = small_config(6, 1, 3);
    out.push_back({c, "rep must be 1 or 2, got 3"});
    c = small_config(6, 1);
    c.c_base = 0.0f;
    out.push_back({c, "c_base must be a finite number above 0, got 0"});
    c = small_config(6, 1);
    c.dirichlet_alpha = std::nanf("");
    out.push_back({c, "dirichlet_alpha must be a finite number above 0, got nan"});
    c = small_config(6, 1);
    c.exploration_fraction = 1.5f;
    out.push_back({c, "exploration_fraction must be from 0 to 1, got 1.5"});
    c = small_config(6, 1);
    c.c_init = INFINITY;
    out.push_back({c, "c_init must be finite, got inf"});
    return out;
  }();
  for (const auto& [config, message] : bad) EXPECT_EQ(SelfPlayRun::check_config(config), message);

  SelfPlayRun run(small_config(5, 2), {1, 0, 1});
  const std::vector<std::int64_t> first = {1, 2};
  run.start(first);
  const std::vector<std::int64_t> again = {3, 2};
  try {
    run.start(again);
    FAIL() << "an id started twice was accepted";
  } catch (const RuntimeFailure& refused) {
    EXPECT_STREQ(refused.what(), "game id 2 was started already");
  }
  EXPECT_EQ(run.running(), 2u);  // 3 was not added either
}

TEST(BatchedRun, RefusedAnswersChangeNothing) {
  const Config config = small_config(5, 3);
  SelfPlayRun run(config, {1, 0, 8});
  const std::vector<std::int64_t> ids = {0, 1};
  run.start(ids);
  run.settle();
  ASSERT_EQ(run.rows(), 2u);
  std::vector<float> policy(2 * 25, 0.0f);
  std::vector<float> values(2 * 4, 0.0f);
  EXPECT_EQ(run.check_answer(std::span(policy).first(25), values),
            "policy_logits must hold 2 x 25 values, got 25");
  values[6] = -INFINITY;
  EXPECT_EQ(run.check_answer(policy, values),
            "value_logits row 1 holds an infinity at column 2: every logit must be finite");
  values[6] = 0.0f;
  EXPECT_THROW(run.answer(std::span(policy).first(25), values), RuntimeFailure);
  EXPECT_TRUE(run.awaiting_answer());
  run.answer(policy, values);
  // Both roots expanded; each game now waits for its first leaf.
  EXPECT_EQ(run.stats().rounds, 2u);
  EXPECT_EQ(run.stats().leaves, 4u);
  EXPECT_EQ(run.rows(), 2u);
}

RunOptions gumbel_options(unsigned threads, std::size_t cache, std::uint32_t actions) {
  RunOptions options;
  options.threads = threads;
  options.cache_entries = cache;
  options.seed = 42;
  options.search = RootSearch::Gumbel;
  options.gumbel.actions = actions;
  return options;
}

TEST(BatchedGumbel, RecordsAreTargetsOverTheLegalTilesOfPlayedGames) {
  // Every simulation is counted: n for each move with two tiles or more to
  // consider, none for the others.
  for (const std::uint32_t actions : {1u, 4u, 16u}) {
    SCOPED_TRACE("actions " + std::to_string(actions));
    const Config config = small_config(6, 10);
    SelfPlayRun run(config, gumbel_options(2, 0, actions));
    const HashNet net{36};
    const std::vector<std::int64_t> ids = {0, 1, 2};
    run.start(ids);
    run.settle();
    while (!run.done()) answer_round(run, net);
    std::uint64_t searched = 0;
    ASSERT_EQ(run.finished().size(), 3u);
    for (const FinishedGame& game : run.finished()) {
      Game replay = Game::reset(6);
      ASSERT_EQ(game.history.size(), game.search_policies.size());
      for (std::size_t i = 0; i < game.history.size(); ++i) {
        const std::vector<std::uint32_t> legal = replay.get_legal_tiles();
        std::vector<std::uint32_t> tiles;
        double total = 0.0;
        for (const PolicyEntry& entry : game.search_policies[i]) {
          tiles.push_back(static_cast<std::uint32_t>(entry.tile));
          total += entry.fraction;
          EXPECT_GE(entry.fraction, 0.0f);
        }
        std::sort(tiles.begin(), tiles.end());
        ASSERT_EQ(tiles, legal) << "move " << i;
        EXPECT_NEAR(total, 1.0, 1e-5) << "move " << i;
        searched += std::min<std::size_t>(actions, legal.size()) >= 2;
        ASSERT_EQ(game.history[i].player, static_cast<std::int32_t>(replay.current_player));
        ASSERT_FALSE(replay.apply(static_cast<std::uint32_t>(game.history[i].tile)));
      }
      EXPECT_TRUE(replay.is_terminal());
      EXPECT_EQ(game.payoff, replay.get_payoff());
    }
    EXPECT_EQ(run.stats().simulations, 10 * searched);
  }
}

TEST(BatchedGumbel, GamesDependOnTheSeedAndIdAlone) {
  const std::vector<Case> cases = {
      {6, 12, 1, 1, 0}, {6, 12, 1, 3, 0}, {6, 12, 1, 2, 4096}, {6, 12, 1, 4, 7}};
  const std::vector<std::int64_t> ids = {3, -7, 12, 40};
  const std::vector<std::int64_t> later = {100, 5};
  const Config config = small_config(6, 12);
  std::vector<FinishedGame> first;
  for (const Case& c : cases) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + " cache " + std::to_string(c.cache));
    // Alone in a run, or with others started before and after it.
    auto games = batched_games(config, gumbel_options(c.threads, c.cache, 8), ids, later);
    ASSERT_EQ(games.size(), 6u);
    if (first.empty()) {
      first = games;
      const auto alone = batched_games(config, gumbel_options(1, 0, 8), {12});
      expect_same_record(alone[0], games[3]);
    }
    for (std::size_t i = 0; i < games.size(); ++i) expect_same_record(games[i], first[i]);
  }
  // The search is really another one.
  const auto puct = batched_games(config, {1, 0, 42}, ids, later);
  EXPECT_NE(puct[0].search_policies, first[0].search_policies);
}

TEST(BatchedGumbel, RefusesUnusableSettingsBeforeAnythingStarts) {
  RunOptions options = gumbel_options(1, 0, 0);
  try {
    SelfPlayRun run(small_config(6, 4), options);
    FAIL() << "gumbel_actions 0 was accepted";
  } catch (const RuntimeFailure& refused) {
    EXPECT_STREQ(refused.what(), "gumbel_actions must be at least 1, got 0");
  }
}

TEST(EvaluationCache, KeepsAtMostItsEntriesAndDropsTheOldest) {
  EvaluationCache off(0);
  std::vector<float> priors;
  std::array<float, 4> values{};
  off.insert({1, 2}, std::vector<float>{0.5f}, {1, 2, 3, 4});
  EXPECT_FALSE(off.find({1, 2}, priors, values));

  // One shard per entry below 64: key.hi picks the shard.
  EvaluationCache cache(3);
  cache.insert({0, 1}, std::vector<float>{0.25f, 0.75f}, {0.1f, 0.2f, 0.3f, 0.4f});
  ASSERT_TRUE(cache.find({0, 1}, priors, values));
  EXPECT_EQ(priors, (std::vector<float>{0.25f, 0.75f}));
  EXPECT_EQ(values, (std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.4f}));
  cache.insert({3, 2}, std::vector<float>{1.0f}, {});  // same shard as {0, 1}: replaces it
  EXPECT_FALSE(cache.find({0, 1}, priors, values));
  EXPECT_TRUE(cache.find({3, 2}, priors, values));
  EXPECT_FALSE(cache.find({3, 3}, priors, values));
  for (std::uint64_t i = 0; i < 100; ++i) cache.insert({i, i}, std::vector<float>{1.0f}, {});
  EXPECT_EQ(cache.size(), 3u);

  EvaluationCache large(1000);
  for (std::uint64_t i = 0; i < 5000; ++i) {
    large.insert({i * 7919, i}, std::vector<float>(3, 0.5f), {});
    ASSERT_LE(large.size(), 1000u);
  }
  EXPECT_EQ(large.size(), 1000u);
  EXPECT_TRUE(large.find({4999 * 7919, 4999}, priors, values));
  EXPECT_FALSE(large.find({0, 0}, priors, values));
}

TEST(PositionKey, SeparatesNearbyInputs) {
  std::vector<std::uint8_t> state(5 * 20 * 20, 0);
  std::set<std::pair<std::uint64_t, std::uint64_t>> keys;
  const auto add = [&](std::span<const std::uint8_t> bytes) {
    const PositionKey key = position_key(bytes);
    keys.insert({key.hi, key.lo});
  };
  add(state);
  add(std::span(state).first(state.size() - 1));  // the length counts, zeros or not
  for (std::size_t i = 0; i < state.size(); ++i) {
    state[i] = 1;
    add(state);
    state[i] = 0;
  }
  EXPECT_EQ(keys.size(), state.size() + 2);
}

TEST(Workers, RunEveryItemOnceInEveryLoop) {
  for (unsigned threads : {1u, 2u, 4u}) {
    Workers workers(threads);
    EXPECT_EQ(workers.threads(), threads);
    for (std::size_t n : {0u, 1u, 3u, 257u, 2u, 1000u}) {
      std::vector<std::atomic<int>> hits(n);
      workers.run(n, [&](std::size_t i) { hits[i].fetch_add(1); });
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << n << " items";
    }
  }
}

TEST(Workers, ThreadsDoneWithTheirBlockTakeTheItemsLeftInAnother) {
  // The caller's first item holds it up: the helper, done with its own block,
  // must take the rest of the caller's rather than wait for it.
  Workers workers(2);
  const std::size_t n = 100;
  std::vector<std::atomic<int>> hits(n);
  std::vector<std::thread::id> by(n);
  workers.run(n, [&](std::size_t i) {
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    by[i] = std::this_thread::get_id();
    hits[i].fetch_add(1);
  });
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  const auto caller = std::this_thread::get_id();
  EXPECT_EQ(by[0], caller);
  EXPECT_NE(by[n / 2 - 1], caller);  // the caller's last item, taken from the back
}

}  // namespace
}  // namespace korvex::batched
