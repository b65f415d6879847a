#include "search/forced_playouts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "search/config.hpp"

namespace korvex::batched {

namespace {

std::uint64_t children_visits(const Node& root) {
  std::uint64_t visits = 0;
  for (const Node& child : root.children) visits += child.visit_count;
  return visits;
}

double owed(const Node& child, float k, std::uint64_t visits) {
  return std::sqrt(static_cast<double>(k) * static_cast<double>(child.prior) *
                   static_cast<double>(visits));
}

// The selection score with the child's Q and a visit count of its own.
float score_with(float e, const Node& child, std::uint32_t visits) {
  const float q =
      child.visit_count != 0 ? child.value_sum / static_cast<float>(child.visit_count) : 0.0f;
  return (e / (static_cast<float>(visits) + 1.0f)) * child.prior + q;
}

}  // namespace

double forced_playouts(const Node& root, const Node& child, float k) {
  return owed(child, k, children_visits(root));
}

std::optional<std::size_t> forced_child(const Node& root, float k, float c_base, float c_init) {
  const std::uint64_t visits = children_visits(root);
  const float e = exploration_factor(root.visit_count, c_base, c_init);
  std::optional<std::size_t> chosen;
  float best = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < root.children.size(); ++i) {
    const Node& child = root.children[i];
    if (child.visit_count == 0 || !(child.visit_count < owed(child, k, visits))) continue;
    const float score = selection_score(e, child);
    if (!chosen || score >= best) {
      best = score;
      chosen = i;
    }
  }
  return chosen;
}

std::vector<std::uint32_t> pruned_visits(const Node& root, float k, float c_base, float c_init) {
  if (root.children.empty()) throw RuntimeFailure("pruning needs a root with children");
  const std::uint64_t visits = children_visits(root);
  std::size_t top = 0;
  for (std::size_t i = 1; i < root.children.size(); ++i) {
    if (root.children[i].visit_count >= root.children[top].visit_count) top = i;
  }
  const float e = exploration_factor(root.visit_count, c_base, c_init);
  const Node& best = root.children[top];
  const float bar = score_with(e, best, best.visit_count);
  std::vector<std::uint32_t> kept;
  kept.reserve(root.children.size());
  for (std::size_t i = 0; i < root.children.size(); ++i) {
    const Node& child = root.children[i];
    std::uint32_t n = child.visit_count;
    if (i != top && n > 0) {
      const double most = std::floor(owed(child, k, visits));
      const std::uint32_t floor_n =
          most >= n ? 0u : n - static_cast<std::uint32_t>(most);  // most < n here
      // The score grows as visits are taken away: give them up one by one.
      while (n > floor_n && score_with(e, child, n - 1) < bar) --n;
      if (n <= 1) n = 0;
    }
    kept.push_back(n);
  }
  return kept;
}

SearchResult pruned_statistics(const Node& root, float k, float c_base, float c_init) {
  const std::vector<std::uint32_t> kept = pruned_visits(root, k, c_base, c_init);
  std::uint64_t total = 0;
  for (std::uint32_t n : kept) total += n;
  // No visits at all (no simulation ran): nothing was forced or pruned.
  if (total == 0) return root_statistics(root);
  SearchResult result;
  result.search_policy.reserve(kept.size());
  result.visit_dist.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const std::uint32_t tile = root.children[i].tile;
    result.search_policy.push_back(
        {static_cast<std::int32_t>(tile), static_cast<float>(kept[i]) / static_cast<float>(total)});
    result.visit_dist.push_back({tile, kept[i]});
  }
  return result;
}

}  // namespace korvex::batched
