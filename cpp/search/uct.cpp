#include "search/uct.hpp"

#include <algorithm>
#include <cmath>

#include "game/error.hpp"
#include "game/players.hpp"

namespace korvex {

std::uint32_t most_visited(std::span<const UctChoice> children) {
  if (children.empty()) throw EngineError("a search root without children");
  const UctChoice* best = &children[0];
  for (const UctChoice& c : children.subspan(1)) {
    if (c.visits != best->visits ? c.visits > best->visits
        : c.mean != best->mean   ? c.mean > best->mean
                                 : c.tile < best->tile) {
      best = &c;
    }
  }
  return best->tile;
}

UctSearch::UctSearch(std::uint32_t simulations, double exploration)
    : simulations_(simulations), exploration_(exploration), scratch_(Game::reset(kMinDim)) {
  if (simulations == 0) throw EngineError("a UCT search needs at least 1 simulation");
  if (!std::isfinite(exploration) || exploration < 0) {
    throw EngineError("the UCT exploration constant must be a finite number of at least 0");
  }
}

void UctSearch::expand(std::uint32_t node, const Game& position, Rng& rng) {
  position.legal_tiles(legal_);
  rng.shuffle(std::span<std::uint32_t>(legal_));
  const auto first = static_cast<std::uint32_t>(nodes_.size());
  for (std::uint32_t tile : legal_) {
    UctNode& child = nodes_.emplace_back();
    child.tile = static_cast<std::uint16_t>(tile);
  }
  UctNode& n = nodes_[node];
  n.first_child = first;
  n.child_count = static_cast<std::uint16_t>(legal_.size());
  n.expanded = true;
}

std::uint32_t UctSearch::select(const UctNode& node) const {
  // Only called once every child is tried, so visits >= child_count >= 1.
  const double spread = exploration_ * std::sqrt(std::log(static_cast<double>(node.visits)));
  std::uint32_t best = node.first_child;
  double best_score = -1.0;
  for (std::uint32_t i = node.first_child; i < node.first_child + node.child_count; ++i) {
    const UctNode& child = nodes_[i];
    const double n = child.visits;
    const double score = child.payoff_sum[node.mover] / n + spread / std::sqrt(n);
    if (score > best_score) {
      best_score = score;
      best = i;
    }
  }
  return best;
}

void UctSearch::simulate(const Game& root, Rng& rng) {
  // The root's position without its history: the search reads where the game
  // stands, never how it got there, and the copy then allocates nothing.
  static_cast<Position&>(scratch_) = root;
  scratch_.history.clear();
  path_.assign(1, 0);
  std::uint32_t n = 0;
  for (;;) {
    if (nodes_[n].mover == UctNode::kOver) break;
    if (n != 0 && nodes_[n].visits == 0) {
      while (!scratch_.is_terminal()) scratch_.apply(random_tile(scratch_, rng));
      break;
    }
    if (!nodes_[n].expanded) expand(n, scratch_, rng);
    UctNode& node = nodes_[n];
    n = node.tried < node.child_count ? node.first_child + node.tried++ : select(node);
    scratch_.apply(nodes_[n].tile);
    path_.push_back(n);
    if (nodes_[n].visits == 0) {
      nodes_[n].mover = scratch_.is_terminal() ? UctNode::kOver
                                               : static_cast<std::uint8_t>(scratch_.current_player);
    }
  }
  const std::array<float, 4> payoff = scratch_.get_payoff();
  for (std::uint32_t i : path_) {
    UctNode& node = nodes_[i];
    ++node.visits;
    for (std::size_t s = 0; s < 4; ++s) node.payoff_sum[s] += payoff[s];
  }
}

std::uint32_t UctSearch::choose(const Game& game, Rng& rng, const std::atomic<bool>* stop) {
  if (game.is_terminal() || game.legal_count == 0) throw EngineError("the game is over");
  nodes_.clear();
  UctNode& root = nodes_.emplace_back();
  root.mover = static_cast<std::uint8_t>(game.current_player);
  if (game.legal_count == 1) {
    game.legal_tiles(legal_);
    UctNode& only = nodes_.emplace_back();
    only.tile = static_cast<std::uint16_t>(legal_[0]);
    nodes_[0].first_child = 1;
    nodes_[0].child_count = 1;
    nodes_[0].expanded = true;
    return legal_[0];
  }
  expand(0, game, rng);
  for (std::uint32_t i = 0; i < simulations_; ++i) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    simulate(game, rng);
  }
  const std::vector<UctChoice> children = root_children();
  return most_visited(children);
}

std::vector<UctChoice> UctSearch::root_children() const {
  std::vector<UctChoice> out;
  if (nodes_.empty()) return out;
  const UctNode& root = nodes_[0];
  for (std::uint32_t i = root.first_child; i < root.first_child + root.child_count; ++i) {
    const UctNode& c = nodes_[i];
    out.push_back({c.tile, c.visits, c.visits ? c.payoff_sum[root.mover] / c.visits : 0.0f});
  }
  std::sort(out.begin(), out.end(),
            [](const UctChoice& a, const UctChoice& b) { return a.tile < b.tile; });
  return out;
}

}  // namespace korvex
