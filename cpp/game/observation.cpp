#include "game/observation.hpp"

#include <cstring>

#include "game/error.hpp"

namespace korvex {
namespace {

void check_seat(std::uint32_t seat) {
  if (seat > 3) throw EngineError("seat must be 0 to 3");
}

}  // namespace

void write_observation(const Game& game, std::uint32_t seat, std::span<std::uint8_t> out) {
  check_seat(seat);
  const std::uint32_t n = game.board.tile_count();
  if (out.size() < 5 * std::size_t{n}) throw EngineError("observation buffer too small");
  std::memset(out.data(), 0, 5 * std::size_t{n});
  for (std::uint32_t c = 0; c < 4; ++c) {
    mark_rows(game.board.own[(seat + c) & 3], game.dim(), out.subspan(c * n, n));
  }
  if (game.current_player == seat) mark_rows(game.legal, game.dim(), out.subspan(4 * n, n));
}

void write_action_mask(const Game& game, std::uint32_t seat, std::span<std::uint8_t> out) {
  check_seat(seat);
  const std::uint32_t n = game.board.tile_count();
  if (out.size() < n) throw EngineError("action mask buffer too small");
  std::memset(out.data(), 0, n);
  if (game.current_player == seat) mark_rows(game.legal, game.dim(), out);
}

}  // namespace korvex
