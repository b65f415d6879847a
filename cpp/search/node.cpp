#include "search/node.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "search/config.hpp"

namespace korvex {

Node* Node::child(std::uint32_t t) {
  for (Node& c : children) {
    if (c.tile == t) return &c;
  }
  return nullptr;
}

void softmax_in_place(std::span<float> x) {
  float m = -std::numeric_limits<float>::infinity();
  for (float v : x) {
    if (v > m) m = v;  // NaN never compares greater
  }
  float s = 0.0f;
  for (float& v : x) {
    v = std::exp(v - m);
    s += v;
  }
  for (float& v : x) v = v / s;
}

std::vector<float> softmax(std::span<const float> x) {
  std::vector<float> out(x.begin(), x.end());
  softmax_in_place(out);
  return out;
}

std::vector<float> masked_softmax(std::span<const float> logits,
                                  std::span<const std::uint32_t> legal) {
  std::vector<float> gathered;
  std::vector<float> out;
  masked_softmax(logits, legal, gathered, out);
  return out;
}

void masked_softmax(std::span<const float> logits, std::span<const std::uint32_t> legal,
                    std::vector<float>& gathered, std::vector<float>& out) {
  gathered.clear();
  gathered.reserve(legal.size());
  for (std::uint32_t t : legal) {
    if (t >= logits.size()) {
      throw RuntimeFailure("index out of bounds: the len is " + std::to_string(logits.size()) +
                           " but the index is " + std::to_string(t));
    }
    gathered.push_back(logits[t]);
  }
  softmax_in_place(gathered);
  out.assign(logits.size(), 0.0f);
  for (std::size_t j = 0; j < legal.size(); ++j) out[legal[j]] = gathered[j];
}

void expand(Node& node, std::uint32_t to_play, std::span<const float> priors,
            std::span<const std::uint32_t> order) {
  node.to_play = to_play;
  node.children.clear();
  node.children.reserve(order.size());
  for (std::uint32_t t : order) {
    if (t < priors.size() && priors[t] > 0.0f) node.children.emplace_back(t, priors[t]);
  }
}

}  // namespace korvex
