// Forced playouts with policy-target pruning at a PUCT root: children the
// selection has tried get a minimum of simulations, so that a tile the root
// noise favours is looked at more than once, and those forced simulations are
// taken out of the policy target again, so that the target does not learn
// the noise.
//
// With k > 0, a child c of the root is owed
//   n_forced(c) = sqrt(k * P(c) * N)
// simulations, P(c) its prior as the selection reads it (root noise
// included) and N the visits of the root's children in all.
//
// Forcing: the next simulation goes to a child that has at least one visit
// and fewer than n_forced(c), the one of them with the best selection score
// (the last of equal scores); with none such, the selection chooses as
// always. A child the selection never tried is never forced.
//
// Pruning, of the target only: c* is the most visited child (the last of
// equal counts, as the move's choice). Every other child c gives up visits,
// at most floor(n_forced(c)), as long as its selection score with the
// reduced count (its Q and the root's exploration factor held) stays below
// c*'s: it keeps the fewest visits n' >= N(c) - floor(n_forced(c)) with
//   (E / (n' + 1)) * P(c) + Q(c) < (E / (N(c*) + 1)) * P(c*) + Q(c*)
// and all N(c) when not even that holds. A child left with one visit or
// none gets 0. The target is the kept visits over their sum, and the move is
// drawn from the kept visits as from the visits without forcing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "search/node.hpp"
#include "search/search.hpp"

namespace korvex::batched {

// n_forced(c) for a child of root.
double forced_playouts(const Node& root, const Node& child, float k);

// The index in root.children of the child the next simulation is forced
// into, or empty.
std::optional<std::size_t> forced_child(const Node& root, float k, float c_base, float c_init);

// The children's visits after pruning, in the children's order. root must
// have children.
std::vector<std::uint32_t> pruned_visits(const Node& root, float k, float c_base, float c_init);

// root_statistics with the pruned visits: the policy target and the visits
// the move is drawn from.
SearchResult pruned_statistics(const Node& root, float k, float c_base, float c_init);

}  // namespace korvex::batched
