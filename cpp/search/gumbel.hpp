// The Gumbel root search: an alternative to PUCT at the root that improves
// on the network's policy even with few simulations.
//
// At a root with children a, priors p(a) (logit(a) = log p(a): the priors are
// a softmax, and nothing below depends on the constant) and the network's
// value v of the root for its player to move:
//
//   1. g(a) ~ Gumbel(0, 1), one draw per child in the children's order, from
//      the game's own generator. No Dirichlet noise.
//   2. The considered tiles: the m = min(actions, children) with the largest
//      g(a) + logit(a).
//   3. Sequential halving over the budget n (the move's simulations): phases
//      of simulations forced into the remaining considered children (below
//      them the descent is PUCT's), after each but the last the better half
//      (ceil(r / 2) of r) kept by score(a) = g(a) + logit(a) + sigma(cq(a)).
//   4. The move: the remaining child of the largest score.
//   5. The training target: softmax(logit(a) + sigma(cq(a))) over all
//      children.
//
// cq is the completed Q: q(a) = value_sum / visits (as the backup credits it,
// for the root's player) for visited children, v_mix for the others, with
//   v_mix = (v + N * (sum_{b visited} p(b) q(b)) / (sum_{b visited} p(b))) / (1 + N),
// N the children's visits in all (v_mix = v when none is visited); the
// completed Q of all children is then rescaled to [0, 1] by its minimum and
// maximum when they differ. sigma(q) = (c_visit + max_b N(b)) * c_scale * q.
//
// The schedule (halving_schedule): phases = ceil(log2 m). Phase k with r
// tiles remaining gives each max(1, floor(n / (phases * r))) simulations,
// one round of the remaining tiles after another, never past the budget; the
// last phase takes whatever budget is left, spread the same way. So a search
// with m >= 2 spends exactly n simulations, and the tiles of one phase differ
// by at most one simulation. With m = 1 or n = 0 nothing is simulated and the
// move is the argmax of g + logit. The last phase always has r = 2 tiles.
//
// Subtree reuse: a root reached by the last move keeps its subtree and
// statistics; q and the visit counts include them, while the schedule counts
// only this move's simulations.
//
// Sampling moves by visit counts does not apply: the Gumbel draw is the
// exploration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "game/random.hpp"
#include "search/node.hpp"
#include "search/search.hpp"

namespace korvex::batched {

struct GumbelSettings {
  std::uint32_t actions = 16;  // the considered tiles at most; at least 1
  float c_visit = 50.0f;       // finite, at least 0
  float c_scale = 0.1f;        // finite, above 0
};

// Why the settings cannot be used, or empty.
std::string check_gumbel(const GumbelSettings& settings);

// The simulations of each phase of sequential halving among considered tiles
// with budget n; empty when nothing is simulated (considered <= 1 or n = 0).
std::vector<std::uint32_t> halving_schedule(std::uint32_t considered, std::uint32_t n);

// One sample of the standard Gumbel distribution, finite for every draw.
double gumbel_sample(Rng& rng);

// The completed Q of every child of root (expanded, its value set), in the
// children's order, rescaled as above.
std::vector<double> completed_q(const Node& root);

// sigma(q) for root's children's visits.
double sigma_weight(const Node& root, const GumbelSettings& settings);

// The training target softmax(logit + sigma(cq)) over root's children, in
// their order, summing to 1 (up to float rounding).
std::vector<PolicyEntry> improved_policy(const Node& root, const GumbelSettings& settings);

// One move's Gumbel search at an expanded root, driven a simulation at a
// time: the driver asks `next` for the child to force the next simulation
// into, runs that simulation to its backup, and asks again; `next` empty
// means the search is over and `chosen` names the move.
class GumbelRoot {
 public:
  // Draws the Gumbel noise for root's children and picks the considered
  // ones. root must be expanded; rng is the game's generator.
  void begin(const Node& root, const GumbelSettings& settings, std::uint32_t budget, Rng& rng);

  // The index in root.children of the next simulation's first child, or
  // empty once the budget is spent. Halves between phases, reading the
  // statistics of every simulation handed out before (all backed up).
  std::optional<std::size_t> next(const Node& root);

  // The index in root.children of the move to play (next() empty first).
  std::size_t chosen(const Node& root) const;

  // The considered children still in the running, best first by the score
  // of the last halving (by g + logit before the first).
  const std::vector<std::size_t>& remaining() const { return remaining_; }
  const std::vector<std::uint32_t>& schedule() const { return schedule_; }

 private:
  // g(a) + logit(a) + sigma(cq(a)) for every child.
  std::vector<double> scores(const Node& root) const;
  void halve(const Node& root);

  GumbelSettings settings_;
  std::vector<double> noisy_logits_;     // g(a) + logit(a), in the children's order
  std::vector<std::size_t> remaining_;   // indices into root.children
  std::vector<std::uint32_t> schedule_;  // simulations per phase
  std::size_t phase_ = 0;
  std::uint32_t in_phase_ = 0;  // simulations handed out in the current phase
};

}  // namespace korvex::batched
