// The engine's hot paths: move generation, whole random games, copying and
// encoding a position. The mid-game position is fixed (a seeded random game
// stopped at the first turn start with at least 40 pieces on the board), so
// figures compare from run to run.
//
//   ./build/<dir>/engine_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "game/game.hpp"
#include "game/random.hpp"

namespace korvex {
namespace {

constexpr std::uint32_t kDim = 20;
constexpr std::uint32_t kMidgamePieces = 40;

std::uint32_t pieces_on_board(const Game& game) {
  std::uint32_t n = 0;
  for (std::uint32_t p = 0; p < 4; ++p) n += kPieceCount - game.board.piece_count(p);
  return n;
}

// Uniform random legal tiles from a fixed seed until a turn starts with at
// least kMidgamePieces pieces placed.
const Game& midgame() {
  static const Game game = [] {
    Rng rng(20240601);
    Game g = Game::reset(kDim);
    std::vector<std::uint32_t> legal;
    while (!(g.chosen_count == 0 && pieces_on_board(g) >= kMidgamePieces)) {
      g.legal_tiles(legal);
      if (legal.empty()) break;
      g.apply(legal[rng.below(static_cast<std::uint32_t>(legal.size()))]);
    }
    return g;
  }();
  return game;
}

void describe(benchmark::State& state, const Game& game) {
  state.counters["pieces"] = pieces_on_board(game);
  state.counters["placements"] = count_placements(game.board, game.current_player);
}

void BM_TileMovesMidgame(benchmark::State& state) {
  const Game& game = midgame();
  for (auto _ : state) {
    TileMoves moves = get_tile_moves(game.board, game.current_player);
    benchmark::DoNotOptimize(moves);
  }
  describe(state, game);
}
BENCHMARK(BM_TileMovesMidgame);

void BM_CountPlacementsMidgame(benchmark::State& state) {
  const Game& game = midgame();
  for (auto _ : state) {
    benchmark::DoNotOptimize(count_placements(game.board, game.current_player));
  }
  describe(state, game);
}
BENCHMARK(BM_CountPlacementsMidgame);

void BM_RandomGame(benchmark::State& state) {
  Rng& rng = thread_rng();
  std::vector<std::uint32_t> legal;
  std::uint64_t moves = 0;
  for (auto _ : state) {
    Game game = Game::reset(kDim);
    while (!game.is_terminal()) {
      game.legal_tiles(legal);
      game.apply(legal[rng.below(static_cast<std::uint32_t>(legal.size()))]);
    }
    moves += game.history.size();
    benchmark::DoNotOptimize(game);
  }
  state.counters["tiles_per_game"] =
      benchmark::Counter(static_cast<double>(moves), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RandomGame)->Unit(benchmark::kMicrosecond);

void BM_GameCopyMidgame(benchmark::State& state) {
  const Game& game = midgame();
  for (auto _ : state) {
    Game copy = game;
    benchmark::DoNotOptimize(copy);
    benchmark::ClobberMemory();
  }
  state.counters["history"] = static_cast<double>(game.history.size());
}
BENCHMARK(BM_GameCopyMidgame);

void BM_GameStateMidgame(benchmark::State& state) {
  const Game& game = midgame();
  const bool channels_last = state.range(0) != 0;
  std::vector<std::uint8_t> buffer(game.state_size());
  for (auto _ : state) {
    game.get_game_state(channels_last, buffer);
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GameStateMidgame)->ArgName("channels_last")->Arg(0)->Arg(1);

// One tile of a piece that does not complete it; includes copying the game
// (BM_GameCopyMidgame) since the position must be the same every time.
void BM_ApplyMidturn(benchmark::State& state) {
  const Game& game = midgame();
  std::uint32_t tile = game.get_legal_tiles().front();
  for (std::uint32_t t : game.get_legal_tiles()) {
    Game probe = game;
    probe.apply(t);
    if (probe.current_player == game.current_player && probe.chosen_count == 1) {
      tile = t;
      break;
    }
  }
  for (auto _ : state) {
    Game copy = game;
    benchmark::DoNotOptimize(copy.apply(tile));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ApplyMidturn);

}  // namespace
}  // namespace korvex

BENCHMARK_MAIN();
