#include "search/search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

// The selection score and the root noise are defined operation by operation
// in 32-bit floats: (E / (n + 1)) * prior + Q rounds after the product and
// again after the sum. The build forbids fused multiply-adds (-ffp-contract=off),
// which would round once.

namespace korvex {

namespace {

[[noreturn]] void throw_range_failure(std::size_t len, std::size_t index) {
  throw RuntimeFailure("index out of bounds: the len is " + std::to_string(len) +
                       " but the index is " + std::to_string(index));
}

std::string format_float(float x) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(x));
  return text;
}

}  // namespace

float exploration_factor(std::uint32_t visit_count, float c_base, float c_init) {
  const float n = static_cast<float>(visit_count);
  float schedule = c_base + n;
  schedule = schedule + 1.0f;
  schedule = schedule / c_base;
  schedule = std::log(schedule);
  schedule = schedule + c_init;
  return schedule * std::sqrt(n);
}

float selection_score(float e, const Node& child) {
  const float n = static_cast<float>(child.visit_count);
  const float q = child.visit_count != 0 ? child.value_sum / n : 0.0f;
  return (e / (n + 1.0f)) * child.prior + q;
}

namespace {

[[noreturn]] void throw_no_child(const Node& node, float e, float c_base, float c_init) {
  if (std::isnan(e)) {
    throw RuntimeFailure(
        "tree search cannot select a child: the exploration factor sqrt(N) * (ln((c_base + N + "
        "1) / c_base) + c_init) is NaN for c_base " +
        format_float(c_base) + ", c_init " + format_float(c_init) + " and N " +
        std::to_string(node.visit_count));
  }
  throw RuntimeFailure(
      "tree search cannot select a child: the selection score of every one of the " +
      std::to_string(node.children.size()) + " children is NaN (NaN priors or values)");
}

// The best child when an unvisited one's Q is unvisited_q (its score then
// e * prior + unvisited_q); the children's size when every score is NaN.
// With WithQ false the Q is 0 and not added, which spares the additions and
// gives the very floats of the module's selection.
template <bool WithQ>
std::size_t best_child(const Node& node, float e, float unvisited_q) {
  float best = -std::numeric_limits<float>::infinity();
  std::size_t chosen = node.children.size();
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    const Node& child = node.children[i];
    // An unvisited child's score is (e / 1) * prior + 0 = e * prior, but for
    // the sign of a zero, which no comparison sees: most children of a node
    // have no visits, and this spares their divisions.
    float score;
    if (child.visit_count != 0) {
      score = selection_score(e, child);
    } else if constexpr (WithQ) {
      score = e * child.prior + unvisited_q;
    } else {
      score = e * child.prior;
    }
    if (score >= best) {  // false for NaN
      best = score;
      chosen = i;
    }
  }
  return chosen;
}

}  // namespace

std::size_t select_child(const Node& node, float c_base, float c_init) {
  const float e = exploration_factor(node.visit_count, c_base, c_init);
  const std::size_t chosen = best_child<false>(node, e, 0.0f);
  if (chosen == node.children.size()) throw_no_child(node, e, c_base, c_init);
  return chosen;
}

float first_play_value(const Node& node, float fpu_reduction) {
  float visited_prior = 0.0f;
  for (const Node& child : node.children) {
    if (child.visit_count != 0) visited_prior += child.prior;
  }
  return node.value - fpu_reduction * std::sqrt(visited_prior);
}

std::size_t select_child(const Node& node, const Selection& selection) {
  const float e = exploration_factor(node.visit_count, selection.c_base, selection.c_init);
  const std::size_t chosen =
      selection.fpu ? best_child<true>(node, e, first_play_value(node, selection.fpu_reduction))
                    : best_child<false>(node, e, 0.0f);
  if (chosen == node.children.size()) {
    throw_no_child(node, e, selection.c_base, selection.c_init);
  }
  return chosen;
}

std::size_t Descent::home(std::uintptr_t node) const {
  // Nodes are at least 8-byte aligned; the multiplier spreads the rest.
  const std::uint64_t mixed = (static_cast<std::uint64_t>(node) >> 3) * 0x9e3779b97f4a7c15ULL;
  return static_cast<std::size_t>(mixed >> 32) & (table_.size() - 1);
}

void Descent::insert(std::uintptr_t node, std::uint32_t slot) {
  if (2 * (used_ + 1) > table_.size()) {
    std::vector<Entry> old(std::max<std::size_t>(64, 2 * table_.size()));
    old.swap(table_);
    used_ = 0;
    for (const Entry& e : old) {
      if (e.node != 0) insert(e.node, e.slot);
    }
  }
  std::size_t i = home(node);
  while (table_[i].node != 0) i = (i + 1) & (table_.size() - 1);
  table_[i] = {node, slot};
  ++used_;
}

void Descent::restart() {
  std::fill(table_.begin(), table_.end(), Entry{});
  used_ = 0;
  spare_.clear();
  for (std::uint32_t slot = static_cast<std::uint32_t>(positions.size()); slot-- > 0;) {
    spare_.push_back(slot);
  }
}

void Descent::rebase(const Node& root) {
  carried_.clear();
  stack_.clear();
  if (used_ > 0) stack_.push_back(&root);
  // Only expanded nodes have positions kept; the walk goes through those.
  while (!stack_.empty()) {
    const Node* node = stack_.back();
    stack_.pop_back();
    for (const Node& child : node->children) {
      if (child.is_leaf()) continue;
      if (const Game* position = kept(&child)) {
        carried_.push_back({reinterpret_cast<std::uintptr_t>(&child),
                            static_cast<std::uint32_t>(position - positions.data())});
      }
      stack_.push_back(&child);
    }
  }
  restart();
  if (carried_.empty()) return;
  std::vector<bool> taken(positions.size());
  for (const Entry& e : carried_) {
    insert(e.node, e.slot);
    taken[e.slot] = true;
  }
  spare_.clear();
  for (std::uint32_t slot = static_cast<std::uint32_t>(positions.size()); slot-- > 0;) {
    if (!taken[slot]) spare_.push_back(slot);
  }
}

const Descent::Entry* Descent::find(std::uintptr_t node) const {
  if (used_ == 0) return nullptr;
  for (std::size_t i = home(node);; i = (i + 1) & (table_.size() - 1)) {
    if (table_[i].node == node) return &table_[i];
    if (table_[i].node == 0) return nullptr;
  }
}

Descent::Entry* Descent::find(std::uintptr_t node) {
  return const_cast<Entry*>(std::as_const(*this).find(node));
}

const Game* Descent::kept(const Node* node) const {
  const Entry* entry = find(reinterpret_cast<std::uintptr_t>(node));
  return entry == nullptr ? nullptr : &positions[entry->slot];
}

void Descent::assign(Game& to, const Position& from) {
  static_cast<Position&>(to) = from;
  to.history.clear();
}

std::uint32_t Descent::copy_to_spare(const Position& position) {
  if (spare_.empty()) {
    // position may be an element: it is copied before any element moves.
    Game copy = scratch_;
    assign(copy, position);
    positions.push_back(std::move(copy));
    const auto slot = static_cast<std::uint32_t>(positions.size() - 1);
    spare_.push_back(slot);
    return slot;
  }
  assign(positions[spare_.back()], position);
  return spare_.back();
}

void Descent::follow(const Game& start, std::size_t from) {
  if (from + 1 >= path.size()) {
    assign(scratch_, start);
    leaf_ = kScratch;
    return;
  }
  const Game* at = &start;
  for (std::size_t d = from + 1; d < path.size(); ++d) {
    const std::uint32_t slot = copy_to_spare(*at);
    Game& position = positions[slot];
    // Only tiles that were legal children of this position are applied, so
    // the result needs no look.
    (void)position.apply(path[d]->tile);
    position.history.clear();
    leaf_ = slot;
    at = &position;
    // The leaf too: once expanded it is the inner node the next descents
    // through it start from. A finished position is never expanded; its
    // slot stays spare.
    if (d + 1 == path.size() && position.is_terminal()) return;
    const auto key = reinterpret_cast<std::uintptr_t>(path[d]);
    if (Entry* entry = find(key)) {
      // A leaf whose expansion gave it no children, reached again: its old
      // slot is given up for the new one.
      std::swap(entry->slot, spare_.back());
    } else {
      insert(key, slot);
      spare_.pop_back();
    }
  }
}

namespace {

// Extends out.path, which ends at node, to a leaf by select(node) and makes
// the leaf's position.
template <typename Select>
void descend_below(Node* node, const Game& game, Select&& select, Descent& out) {
  while (!node->is_leaf()) {
    node = &node->children[select(*node)];
    out.path.push_back(node);
  }
  // Selection reads only the tree; the positions come after, from the
  // deepest inner node below the root whose position is kept.
  for (std::size_t d = out.path.size() - 1; d-- > 1;) {
    if (const Game* kept = out.kept(out.path[d])) {
      out.follow(*kept, d);
      return;
    }
  }
  out.follow(game, 0);
}

auto by_schedule(float c_base, float c_init) {
  return [=](const Node& node) { return select_child(node, c_base, c_init); };
}

auto by_selection(const Selection& selection) {
  return [&](const Node& node) { return select_child(node, selection); };
}

template <typename Select>
void descend_from(Node& root, const Game& game, Select&& select, Descent& out) {
  out.path.clear();
  out.path.push_back(&root);
  descend_below(&root, game, select, out);
}

template <typename Select>
void descend_through_child(Node& root, std::size_t child, const Game& game, Select&& select,
                           Descent& out) {
  if (child >= root.children.size()) throw_range_failure(root.children.size(), child);
  out.path.clear();
  out.path.push_back(&root);
  out.path.push_back(&root.children[child]);
  descend_below(&root.children[child], game, select, out);
}

}  // namespace

void descend(Node& root, const Game& game, float c_base, float c_init, Descent& out) {
  descend_from(root, game, by_schedule(c_base, c_init), out);
}

void descend(Node& root, const Game& game, const Selection& selection, Descent& out) {
  descend_from(root, game, by_selection(selection), out);
}

void descend_through(Node& root, std::size_t child, const Game& game, float c_base, float c_init,
                     Descent& out) {
  descend_through_child(root, child, game, by_schedule(c_base, c_init), out);
}

void descend_through(Node& root, std::size_t child, const Game& game, const Selection& selection,
                     Descent& out) {
  descend_through_child(root, child, game, by_selection(selection), out);
}

void backup(std::span<Node* const> path, std::span<const float> values) {
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (path[i]->to_play >= values.size()) throw_range_failure(values.size(), path[i]->to_play);
  }
  if (path.empty()) return;
  path[0]->visit_count += 1;
  for (std::size_t i = 1; i < path.size(); ++i) {
    Node& child = *path[i];
    child.visit_count += 1;
    child.value_sum += values[path[i - 1]->to_play];
  }
}

void add_root_noise(Node& root, float alpha, float fraction, Rng& rng) {
  if (root.children.size() < 2) return;
  if (!(alpha > 0.0f) || !std::isfinite(alpha)) {
    throw RuntimeFailure("invalid dirichlet_alpha " + format_float(alpha) +
                         ": the root noise needs a finite concentration above 0");
  }
  const std::vector<float> noise = rng.dirichlet(alpha, root.children.size());
  for (std::size_t i = 0; i < root.children.size(); ++i) {
    Node& child = root.children[i];
    child.prior = noise[i] * fraction + child.prior * (1.0f - fraction);
  }
}

SearchResult root_statistics(const Node& root) {
  if (root.children.empty()) throw RuntimeFailure("assertion failed: visit_dist.len() > 0");
  std::uint32_t total = 0;
  for (const Node& child : root.children) total += child.visit_count;
  SearchResult result;
  result.search_policy.reserve(root.children.size());
  result.visit_dist.reserve(root.children.size());
  for (const Node& child : root.children) {
    result.search_policy.push_back(
        {static_cast<std::int32_t>(child.tile),
         static_cast<float>(child.visit_count) / static_cast<float>(total)});
    result.visit_dist.push_back({child.tile, child.visit_count});
  }
  return result;
}

std::uint32_t choose_move(std::span<const VisitEntry> visit_dist, std::uint32_t k,
                          std::uint32_t sample_moves, Rng& rng) {
  if (visit_dist.empty()) throw RuntimeFailure("assertion failed: visit_dist.len() > 0");
  if (k < sample_moves) {
    std::uint32_t total = 0;
    for (const VisitEntry& entry : visit_dist) total += entry.visit_count;
    const float r = rng.uniform_float();
    float acc = 0.0f;
    for (const VisitEntry& entry : visit_dist) {
      acc += static_cast<float>(entry.visit_count) / static_cast<float>(total);
      if (acc > r) return entry.tile;
    }
    return visit_dist.back().tile;
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < visit_dist.size(); ++i) {
    if (visit_dist[i].visit_count >= visit_dist[best].visit_count) best = i;
  }
  return visit_dist[best].tile;
}

void advance_root(Node& root, std::uint32_t tile) {
  Node* chosen = root.child(tile);
  if (chosen == nullptr) {
    throw RuntimeFailure("root advance: tile " + std::to_string(tile) + " is not a child");
  }
  // Moved out first: assigning a member of root.children to root directly
  // would free the children's storage while reading from it.
  Node next = std::move(*chosen);
  root = std::move(next);
}

std::string leaf_failure_message(const std::string& error) {
  return "Error evaluating leaf node: " + error;
}

}  // namespace korvex
