#include "search/answer.hpp"

#include <algorithm>
#include <string>

#include "search/config.hpp"

namespace korvex {

void check_rotation(std::size_t count, std::uint32_t player) {
  if (player > count) {
    throw RuntimeFailure("the network answered " + std::to_string(count) +
                         " value logits, too few to rotate by the player to move, " +
                         std::to_string(player));
  }
}

void rotate_to_absolute(std::vector<float>& values, std::uint32_t player) {
  rotate_to_absolute(std::span<float>(values), player);
}

void rotate_to_absolute(std::span<float> values, std::uint32_t player) {
  check_rotation(values.size(), player);
  if (values.empty()) return;
  // Rotating right by the mover brings its entry 0 to index player.
  std::rotate(values.begin(), values.end() - (player % values.size()), values.end());
}

void expand_shuffled(Node& node, std::uint32_t player, std::span<const float> priors,
                     std::vector<std::uint32_t>& legal, Rng& rng) {
  rng.shuffle(std::span<std::uint32_t>(legal));
  expand(node, player, priors, legal);
}

}  // namespace korvex
