// Monte Carlo tree search over `Node` trees and the choice of a move.
//
// A simulation is three steps that callers may also run one by one: `descend`
// from the root to a leaf on a scratch copy of the game, evaluate that leaf
// (the only way the search reaches the network), `backup` the leaf's values
// along the path. `run_search` strings them together for one evaluator that
// answers at once; a caller that gathers leaves of many trees and evaluates
// them together drives the same three steps itself.
//
// Counting: every backup adds one visit to each node of its path, the root
// included, so the N of the exploration factor at a root counts the
// simulations of its current search. Each child on the path is credited with
// the value of its parent's `to_play`, the player who chose the tile leading
// to it (a child's own player differs from that one after a tile that
// completes a piece, and is 0 at a terminal leaf).
//
// Python-free: evaluators are plain callables returning an `Evaluation`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "game/game.hpp"
#include "game/random.hpp"
#include "search/config.hpp"
#include "search/node.hpp"

namespace korvex {

// One child of a searched root: its share of the root's children's visits.
struct PolicyEntry {
  std::int32_t tile;
  float fraction;
  bool operator==(const PolicyEntry&) const = default;
};

// One child of a searched root: its visit count.
struct VisitEntry {
  std::uint32_t tile;
  std::uint32_t visit_count;
  bool operator==(const VisitEntry&) const = default;
};

// The statistics of a finished search, both in the root's children order, or
// the failure of the root's own evaluation (then both lists are empty and the
// tree is as it was).
struct SearchResult {
  std::vector<PolicyEntry> search_policy;
  std::vector<VisitEntry> visit_dist;
  std::optional<std::string> error;

  bool ok() const { return !error.has_value(); }
};

// sqrt(N) * (ln((c_base + N + 1) / c_base) + c_init) in 32-bit floats, with
// the operations in exactly that order.
float exploration_factor(std::uint32_t visit_count, float c_base, float c_init);

// (e / (n + 1)) * prior + Q, with Q = value_sum / n, or 0 for an unvisited child.
float selection_score(float e, const Node& child);

// The index in node.children of the child with the best selection score:
// greater or equal replaces, so the last of equal scores wins; a NaN score
// never wins. Throws RuntimeFailure naming the cause (a NaN exploration
// factor, or NaN priors or values) when every score is NaN, and when node has
// no children: there is no child to go to.
std::size_t select_child(const Node& node, float c_base, float c_init);

// The selection of a host engine's descent: the exploration schedule and how
// an unvisited child is valued (first-play urgency).
//
// Without fpu an unvisited child's Q is 0, as in select_child above, which is
// exactly what every descent without a Selection does. With it, the Q of an
// unvisited child of node is first_play_value(node, fpu_reduction):
//   node.value - fpu_reduction * sqrt(sum of the priors of node's visited children)
// node.value being the network's value of node's position for node.to_play,
// the player choosing among these children, on the same scale as the
// children's Q (a payoff share in [0, 1]). It needs a driver that keeps
// Node::value; a reduction of 0 values an unvisited child at the parent's
// value itself. Priors as the selection reads them (root noise included).
struct Selection {
  float c_base = 0.0f;
  float c_init = 0.0f;
  bool fpu = false;
  float fpu_reduction = 0.0f;  // finite, at least 0; read only with fpu
};

float first_play_value(const Node& node, float fpu_reduction);

// select_child with the selection's valuation of unvisited children; the
// same failures. Without fpu it is select_child(node, c_base, c_init).
std::size_t select_child(const Node& node, const Selection& selection);

// One simulation between its descent and its backup. `path` points into the
// tree: path[0] is the root, path.back() the leaf. The pointers stay valid
// while no node of the path is re-expanded other than the leaf and the root
// is not advanced.
//
// A Descent serves the descents of one search: it keeps the position of each
// node its descents went through (but finished ones), so that a later descent
// applies only the tiles below the deepest kept one. Those are valid while no
// node of the tree is freed, which a search never does. A driver that keeps
// one Descent across searches calls `rebase` after advancing the root to a
// child (advance_root) and `restart` whenever the root changes otherwise.
struct Descent {
  std::vector<Node*> path;  // never empty after descend

  explicit Descent(const Game& g) : scratch_(g) { scratch_.history.clear(); }
  Node& leaf() const { return *path.back(); }
  // The leaf's position after descend: the root's with the path's tiles
  // applied. Valid until the next descend. Kept positions carry no history
  // (it is left empty, and copying it would cost as much as the rest of the
  // position late in a game): the search and its evaluators read where a
  // game stands, never how it got there.
  const Game& position() const { return leaf_ == kScratch ? scratch_ : positions[leaf_]; }

  // Forgets the kept positions (their storage stays for reuse).
  void restart();
  // For a root just advanced to one of its children: advance_root moves the
  // child's subtree without moving its nodes, and their positions are the
  // same game states, so the positions kept for nodes below root stay and
  // every other one is forgotten. The nodes are read, never changed.
  void rebase(const Node& root);

  // The kept position of node, or nullptr.
  const Game* kept(const Node* node) const;
  std::size_t kept_count() const { return used_; }

  // descend's second half: the positions of path[from + 1 ..] from start,
  // the position of path[from] (the root's for from 0), one tile each; all
  // but a finished leaf's are kept.
  void follow(const Game& start, std::size_t from);

 private:
  static constexpr std::uint32_t kScratch = ~std::uint32_t{0};
  // Node address -> index into positions, open addressing with linear
  // probing; address 0 marks a free entry. A power of two in size, at most
  // half full. Addresses are held as integers: those of freed nodes are
  // only ever compared, and only until the next restart or rebase.
  struct Entry {
    std::uintptr_t node = 0;
    std::uint32_t slot = 0;
  };
  std::size_t home(std::uintptr_t node) const;
  const Entry* find(std::uintptr_t node) const;
  Entry* find(std::uintptr_t node);
  void insert(std::uintptr_t node, std::uint32_t slot);
  // A slot no entry names, holding a copy of position (without history).
  std::uint32_t copy_to_spare(const Position& position);
  static void assign(Game& to, const Position& from);

  Game scratch_;                   // the leaf's position when it is the root
  std::uint32_t leaf_ = kScratch;  // where position() is
  std::vector<Entry> table_;
  std::size_t used_ = 0;
  std::vector<Game> positions;        // in use: the slots the table names
  std::vector<std::uint32_t> spare_;  // slots of positions no entry names
  std::vector<const Node*> stack_;    // rebase's walk
  std::vector<Entry> carried_;        // rebase's entries kept
};

// Walks from root by the selection score until a node without children and
// makes that leaf's position out.position(): game (root's position) with the
// path's tiles applied, starting from the deepest position out keeps.
void descend(Node& root, const Game& game, float c_base, float c_init, Descent& out);
void descend(Node& root, const Game& game, const Selection& selection, Descent& out);
// The same with the first step forced: into root.children[child], and by the
// selection score below it. A child index past the children throws
// RuntimeFailure before anything is changed.
void descend_through(Node& root, std::size_t child, const Game& game, float c_base, float c_init,
                     Descent& out);
void descend_through(Node& root, std::size_t child, const Game& game, const Selection& selection,
                     Descent& out);

// Adds one visit to every node of path and, to each node after the first,
// values[its parent's to_play]. A to_play not below values.size() throws
// RuntimeFailure before anything is changed.
void backup(std::span<Node* const> path, std::span<const float> values);

// Mixes one symmetric Dirichlet sample into the priors of root's children, in
// their order: prior = noise * fraction + prior * (1 - fraction). Draws only
// when root has at least two children. An alpha that is not a finite number
// above 0 throws RuntimeFailure before anything is changed.
void add_root_noise(Node& root, float alpha, float fraction, Rng& rng);

// search_policy and visit_dist of root's children. A root without children
// throws RuntimeFailure "assertion failed: visit_dist.len() > 0".
SearchResult root_statistics(const Node& root);

// The tile to play from visit_dist (in the root's children order). While
// k < sample_moves: drawn in proportion to the visit counts (the last pair
// when float rounding or a zero total leaves the draw unmatched); otherwise
// the most visited, the last of equal counts. k counts the positions searched
// so far, the current one included. An empty visit_dist throws RuntimeFailure.
std::uint32_t choose_move(std::span<const VisitEntry> visit_dist, std::uint32_t k,
                          std::uint32_t sample_moves, Rng& rng);

// Makes root's child under tile the root, with its subtree and statistics,
// and releases the rest of the old tree at once. A tile that is not a child
// throws RuntimeFailure and leaves the tree as it was.
void advance_root(Node& root, std::uint32_t tile);

// The message of the failure that a leaf evaluation error ends the call with.
std::string leaf_failure_message(const std::string& error);

// The search for one move: expands root through evaluate if it has no
// children (a failure there is returned, nothing changed), adds root noise,
// runs config.sims_per_move simulations and returns the root's statistics.
// evaluate(Node&, const Game&) -> Evaluation expands the node for a position
// that is not terminal and returns the values in absolute player order; a
// failure at a leaf throws RuntimeFailure. game must not be terminal.
template <typename Evaluate>
SearchResult run_search(Node& root, const Game& game, const Config& config, Evaluate&& evaluate,
                        Rng& rng) {
  if (root.is_leaf()) {
    Evaluation root_eval = evaluate(root, game);
    if (!root_eval.ok()) {
      SearchResult failed;
      failed.error = std::move(root_eval.error);
      return failed;
    }
  }
  add_root_noise(root, config.dirichlet_alpha, config.exploration_fraction, rng);
  if (config.sims_per_move > 0) {
    Descent sim(game);
    for (std::uint32_t i = 0; i < config.sims_per_move; ++i) {
      descend(root, game, config.c_base, config.c_init, sim);
      Evaluation leaf_eval = evaluate(sim.leaf(), sim.position());
      if (!leaf_eval.ok()) throw RuntimeFailure(leaf_failure_message(*leaf_eval.error));
      backup(sim.path, leaf_eval.values);
    }
  }
  return root_statistics(root);
}

}  // namespace korvex
