// A network's answer for one position turned into what the search keeps: the
// values in absolute player order and the expansion of the position's node.
// Shared by every driver that talks to a network, whatever carries the answer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "game/random.hpp"
#include "search/node.hpp"

namespace korvex {

// Throws RuntimeFailure when count values are too few to rotate by player
// (player above count).
void check_rotation(std::size_t count, std::uint32_t player);

// Rotates values given in the mover's order (entry 0 the player to move) into
// absolute order: entry i moves to (i + player) mod size. A player above
// values.size() throws RuntimeFailure, values unchanged; empty stays empty.
void rotate_to_absolute(std::vector<float>& values, std::uint32_t player);
void rotate_to_absolute(std::span<float> values, std::uint32_t player);

// Shuffles legal (the position's legal tiles) with rng, then expands node
// for the player to move from priors indexed by tile. The shuffle is the
// children's order, so no tile is favoured by the ties broken along it.
void expand_shuffled(Node& node, std::uint32_t player, std::span<const float> priors,
                     std::vector<std::uint32_t>& legal, Rng& rng);

}  // namespace korvex
