// Baseline players: each picks one legal tile for the player to move of a
// game that is not over, drawing its randomness from the caller's Rng. They
// keep no state of their own between moves, so one player can serve any
// number of games in any order.
#pragma once

#include <cstdint>

#include "game/game.hpp"
#include "game/random.hpp"

namespace korvex {

// A uniformly random legal tile. A game that is over throws EngineError.
std::uint32_t random_tile(const Game& game, Rng& rng);

// The greedy value of laying placement for player on board: the player's
// anchors once every tile of the placement is on the board, minus the
// opponents' anchors those tiles remove. Tiles of the placement the player
// already holds count as laid (so a placement can be valued mid-turn).
std::int32_t placement_score(const Board& board, std::uint32_t player, const Placement& placement);

// The greedy player. Among the live placements of the turn (those that cover
// every tile chosen so far this turn) it takes the largest pieces, among
// those the highest placement_score, and among those, preferably, the ones
// whose lowest tiles are exactly the tiles chosen so far; ties are broken
// uniformly at random, and it returns the lowest tile of the placement not
// chosen yet. At a turn's start that picks a whole placement uniformly among
// the best; later in the turn that placement is still live, still scores
// the maximum (every live placement holds the chosen tiles, so valuing them
// on the current board shifts all scores alike) and is among the preferred,
// so without keeping any state the turn lays it or another best placement
// with the same chance, and each best placement is laid with equal chance.
// A game that is over throws EngineError.
std::uint32_t greedy_tile(const Game& game, Rng& rng);

// The mobility of laying placement for player on board: the number of legal
// placements player has once every tile of the placement is on the board and
// its piece is off player's list. Tiles of the placement the player already
// holds count as laid, as for placement_score, so the value of a placement
// is the same at any point of the turn that lays it.
std::uint32_t placement_mobility(const Board& board, std::uint32_t player,
                                 const Placement& placement);

// The mobility player, a one-ply rule over whole placements like greedy's.
// Its choices are the live placements of the turn that a turn can end on:
// those no other live placement strictly contains (the largest pieces
// greedy takes always are). Among them it takes those of the highest
// placement_mobility, among those the largest pieces, then the highest
// placement_score, then, preferably, the ones whose lowest tiles are exactly
// the tiles chosen so far; ties are broken uniformly at random, and it
// returns the lowest tile of the placement not chosen yet. As with greedy,
// the values of a placement stay as they were through the turn (mobility
// exactly, the score up to a shift common to every live placement), so
// without any state the turn lays a best placement, each with equal chance.
// A game that is over throws EngineError.
std::uint32_t mobility_tile(const Game& game, Rng& rng);

// The greedy-mobility player: mobility's keys with the first two swapped.
// Among the live placements of the largest piece it takes those of the
// highest placement_mobility, then the highest placement_score, then,
// preferably, the ones whose lowest tiles are the tiles chosen so far; ties
// uniformly at random, the lowest tile not chosen yet. Its values stay as
// they were through the turn, as mobility's do. A game that is over throws
// EngineError.
std::uint32_t greedy_mobility_tile(const Game& game, Rng& rng);

}  // namespace korvex
