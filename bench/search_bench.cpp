// The native parts of a training game's simulations, without Python: what a
// simulation costs before the host exchange (copying the game, descending,
// listing the legal tiles, encoding the leaf), and whole searches and games
// with an evaluator that answers at once.
//
//   cmake -S . -B build/bench -G Ninja -DKORVEX_BENCH=ON && cmake --build build/bench
//   ./build/bench/search_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "game/game.hpp"
#include "game/random.hpp"
#include "search/config.hpp"
#include "search/node.hpp"
#include "search/search.hpp"

namespace korvex {
namespace {

constexpr std::uint32_t kDim = 20;

Config bench_config(std::uint32_t sims) {
  Config config;
  config.dim = kDim;
  config.rep = 1;
  config.sims_per_move = sims;
  config.sample_moves = 30;
  config.c_base = 19652.0f;
  config.c_init = 1.25f;
  config.dirichlet_alpha = 0.3f;
  config.exploration_fraction = 0.25f;
  return config;
}

// Does on the native side what the host exchange does around the network:
// encodes the position, turns random policy logits into priors over the
// shuffled legal tiles and expands the node; random values.
struct InstantNet {
  Rng rng{12345};
  std::vector<std::uint8_t> state;
  std::vector<float> logits;
  std::vector<std::uint32_t> legal;

  Evaluation operator()(Node& node, const Game& game) {
    if (game.is_terminal()) {
      const auto payoff = game.get_payoff();
      return {{payoff.begin(), payoff.end()}, std::nullopt};
    }
    state.resize(game.state_size());
    game.get_game_state(false, state);
    benchmark::DoNotOptimize(state.data());
    logits.resize(game.dim() * game.dim());
    for (float& l : logits) l = rng.uniform_float() * 4.0f - 2.0f;
    game.legal_tiles(legal);
    rng.shuffle(std::span(legal));
    expand(node, game.current_player, masked_softmax(logits, legal), legal);
    std::vector<float> values = {rng.uniform_float(), rng.uniform_float(), rng.uniform_float(),
                                 rng.uniform_float()};
    softmax_in_place(values);
    return {std::move(values), std::nullopt};
  }
};

// A position `moves` tiles into a game of random play.
Game position_after(std::uint32_t moves) {
  Rng rng(99);
  Game game = Game::reset(kDim);
  std::vector<std::uint32_t> legal;
  for (std::uint32_t i = 0; i < moves && !game.is_terminal(); ++i) {
    game.legal_tiles(legal);
    game.apply(legal[rng.below(static_cast<std::uint32_t>(legal.size()))]);
  }
  return game;
}

void BM_GameCopy(benchmark::State& state) {
  const Game game = position_after(static_cast<std::uint32_t>(state.range(0)));
  Game scratch = game;
  for (auto _ : state) {
    scratch = game;
    benchmark::DoNotOptimize(&scratch);
  }
}
BENCHMARK(BM_GameCopy)->Arg(0)->Arg(80)->Arg(160);

void BM_LegalTiles(benchmark::State& state) {
  const Game game = position_after(static_cast<std::uint32_t>(state.range(0)));
  std::vector<std::uint32_t> legal;
  for (auto _ : state) {
    game.legal_tiles(legal);
    benchmark::DoNotOptimize(legal.data());
  }
}
BENCHMARK(BM_LegalTiles)->Arg(0)->Arg(80)->Arg(160);

void BM_Encoding(benchmark::State& state) {
  const Game game = position_after(static_cast<std::uint32_t>(state.range(0)));
  std::vector<std::uint8_t> out(game.state_size());
  for (auto _ : state) {
    game.get_game_state(false, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Encoding)->Arg(0)->Arg(80)->Arg(160);

// Copy plus one tile applied: a tile in the middle of a turn, and a tile that
// completes a piece and generates the next player's placements.
void BM_CopyAndApply(benchmark::State& state) {
  Game game = position_after(static_cast<std::uint32_t>(state.range(0)));
  while (game.chosen_count != 0) game.apply(game.get_legal_tiles().front());
  Rng rng(5);
  const std::vector<std::uint32_t> legal = game.get_legal_tiles();
  Game scratch = game;
  for (auto _ : state) {
    scratch = game;
    scratch.apply(legal[rng.below(static_cast<std::uint32_t>(legal.size()))]);
    benchmark::DoNotOptimize(&scratch);
  }
}
BENCHMARK(BM_CopyAndApply)->Arg(0)->Arg(80)->Arg(160);

// The descents of a 100-simulation search already made, repeated: selection
// and the tiles applied to the scratch copy, no evaluation.
void BM_Descent(benchmark::State& state) {
  const Game game = position_after(static_cast<std::uint32_t>(state.range(0)));
  InstantNet net;
  Rng rng(3);
  Node root;
  (void)run_search(root, game, bench_config(100), net, rng);
  Descent sim(game);
  for (auto _ : state) {
    descend(root, game, 19652.0f, 1.25f, sim);
    benchmark::DoNotOptimize(sim.path.data());
  }
}
BENCHMARK(BM_Descent)->Arg(0)->Arg(80)->Arg(160);

// The evaluator's native work on one leaf: encoding, priors, expansion.
void BM_InstantEvaluation(benchmark::State& state) {
  const Game game = position_after(static_cast<std::uint32_t>(state.range(0)));
  InstantNet net;
  for (auto _ : state) {
    Node node;
    benchmark::DoNotOptimize(net(node, game));
  }
}
BENCHMARK(BM_InstantEvaluation)->Arg(0)->Arg(80)->Arg(160);

// Whole training games, native evaluator; counters are per simulation.
void BM_TrainingGame(benchmark::State& state) {
  const auto sims = static_cast<std::uint32_t>(state.range(0));
  const Config config = bench_config(sims);
  InstantNet net;
  Rng& rng = thread_rng();
  std::int64_t simulations = 0;
  for (auto _ : state) {
    Game game = Game::reset(kDim);
    Node root;
    std::uint32_t k = 0;
    while (!game.is_terminal()) {
      const SearchResult result = run_search(root, game, config, net, rng);
      const std::uint32_t tile = choose_move(result.visit_dist, ++k, config.sample_moves, rng);
      game.apply(tile);
      advance_root(root, tile);
      simulations += sims;
    }
  }
  state.counters["sims_per_s"] =
      benchmark::Counter(static_cast<double>(simulations), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TrainingGame)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace korvex

BENCHMARK_MAIN();
