// The search tree node and the normalisations of the network's outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvex {

// One position of a search tree. Owns its subtree.
//
// `children` holds one entry per tile that received a prior above 0 when the
// node was expanded, in an order drawn from the thread's generator (a shuffle
// of the legal tiles), so that no tile is favoured by the tie-breaks that
// follow that order. The order never changes once the node is expanded.
struct Node {
  std::vector<Node> children;  // empty: the node is a leaf
  std::uint32_t tile = 0;      // the tile that leads from the parent here
  std::uint32_t to_play = 0;   // current player at the last network evaluation; 0 before
  float value_sum = 0.0f;
  std::uint32_t visit_count = 0;
  float prior = 0.0f;
  // The network's value of the position for to_play, kept by drivers whose
  // root search needs it (left 0 by the others). Fits the padding after the
  // fields above: a node takes no more room for it.
  float value = 0.0f;

  Node() = default;
  Node(std::uint32_t tile, float prior) : tile(tile), prior(prior) {}

  bool is_leaf() const { return children.empty(); }
  // The child under tile, or nullptr.
  Node* child(std::uint32_t tile);
};

// What one evaluation of a position gives the search: a value per player in
// absolute order, finite, or the failure of a host call, of reading its
// reply or of its values.
struct Evaluation {
  std::vector<float> values;         // meaningful only without error
  std::optional<std::string> error;  // the Python exception's debug rendering, or the refusal

  bool ok() const { return !error.has_value(); }
};

// exp(x_i - m) / sum, in 32-bit floats, m the largest non-NaN element
// (negative infinity when there is none). Empty in, empty out.
std::vector<float> softmax(std::span<const float> x);
void softmax_in_place(std::span<float> x);

// softmax over logits[legal[j]], scattered back into a vector as long as
// logits; zeros elsewhere (a repeated tile keeps the last write). A legal
// tile not below logits.size() throws RuntimeFailure.
std::vector<float> masked_softmax(std::span<const float> logits,
                                  std::span<const std::uint32_t> legal);
// The same into a caller's buffers, for the hot path: out (resized to
// logits.size()) gets what the function above returns and gathered the
// softmax of the legal tiles' logits in legal's order. Throws the same, with
// neither buffer's contents meaningful then.
void masked_softmax(std::span<const float> logits, std::span<const std::uint32_t> legal,
                    std::vector<float>& gathered, std::vector<float>& out);

// Writes to_play and replaces the children by one per tile of `order` whose
// prior is above 0 (NaN and 0 get no child), in the order given. `order` is
// the legal tiles shuffled by the caller; priors is indexed by tile.
void expand(Node& node, std::uint32_t to_play, std::span<const float> priors,
            std::span<const std::uint32_t> order);

}  // namespace korvex
