// What one agent of the environment sees of a game: the network's five planes
// as its seat sees them, and the tiles it may play.
//
// The planes of the seat to move are get_game_state's (planes first), so an
// agent sees exactly what the network is given in its place.
#pragma once

#include <cstdint>
#include <span>

#include "game/game.hpp"

namespace korvex {

// Writes 5 * dim * dim 0/1 bytes, planes first (out[c * dim * dim + tile]):
// plane c marks the squares of seat (seat + c) mod 4, plane 4 the legal tiles
// while seat is to move (none once the game is over). Every byte of the
// 5 * dim * dim is written. seat > 3 or an out shorter than that throws
// EngineError.
void write_observation(const Game& game, std::uint32_t seat, std::span<std::uint8_t> out);

// Writes dim * dim bytes: 1 for each legal tile while seat is to move, else 0.
// seat > 3 or an out shorter than dim * dim throws EngineError.
void write_action_mask(const Game& game, std::uint32_t seat, std::span<std::uint8_t> out);

}  // namespace korvex
