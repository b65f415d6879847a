// Plain UCT over tiles with random rollouts: a player that needs no network.
//
// A move is one tile, so the tree is over tiles: a node is a position, its
// children the position's legal tiles, and the player to move at a node (its
// `mover`) keeps the move through the tiles of a piece. A simulation walks
// from the root by UCB1 until it reaches a node visited for the first time
// (or a finished game), plays that position out with uniformly random legal
// tiles to the end of the game, and adds the finished game's four payoffs
// (the matches' payoff: a first place shared by k counts 1/k) to every node
// of its path, the root included. At each node the choice is made for its
// mover: UCB1 on the children's mean payoff for that mover.
//
//   UCB1(child) = payoff_sum[mover] / visits + c * sqrt(ln(parent visits) / visits)
//
// with c = kUctExploration (2) on mean payoffs in [0, 1]. Unvisited children
// come first, in an order shuffled at expansion. The tile played is the most
// visited child of the root; among equal counts the higher mean payoff for
// the root's mover, then the lower tile.
//
// A node is expanded (all its legal tiles become children) the second time a
// simulation reaches it, so every simulation adds one node to the tree. The
// tree is built afresh for every move. Everything random is drawn from the
// caller's Rng: with a seeded one the choice repeats exactly.
//
// Python-free.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "game/game.hpp"
#include "game/random.hpp"

namespace korvex {

inline constexpr double kUctExploration = 2.0;

// One position of a UCT tree, in UctSearch::nodes(). Invariants, for every
// node n: the children of an expanded node are nodes[first_child ..
// first_child + child_count), one per legal tile of its position, and the
// first `tried` of them are the ones visited so far; payoff_sum[s] is the sum
// of seat s's payoffs over the visits' finished games, so the four sums add
// up to visits (up to float rounding).
struct UctNode {
  std::array<float, 4> payoff_sum{};
  std::uint32_t visits = 0;
  std::uint32_t first_child = 0;
  std::uint16_t child_count = 0;
  std::uint16_t tried = 0;
  std::uint16_t tile = 0;  // the tile that leads here from the parent
  std::uint8_t mover = 0;  // the player to move here; kOver once the game is over
  bool expanded = false;

  static constexpr std::uint8_t kOver = 4;
};

// One child of a searched root.
struct UctChoice {
  std::uint32_t tile;
  std::uint32_t visits;
  float mean;  // the root mover's mean payoff through it (0 when unvisited)
};

// The most visited of children; ties to the higher mean, then the lower
// tile. An empty list throws EngineError.
std::uint32_t most_visited(std::span<const UctChoice> children);

class UctSearch {
 public:
  // simulations of at least 1 (0 throws EngineError).
  explicit UctSearch(std::uint32_t simulations, double exploration = kUctExploration);

  // Searches game (not over: EngineError otherwise) afresh and returns the
  // tile to play. A position with one legal tile returns it without a
  // simulation (and without drawing from rng): its tree is the root and that
  // tile's child, neither visited. A `stop` that another thread sets ends the
  // search before its next simulation, with the tile of the simulations so far
  // (a legal tile even after none).
  std::uint32_t choose(const Game& game, Rng& rng, const std::atomic<bool>* stop = nullptr);

  // The tree of the last search: nodes()[0] is the root.
  std::span<const UctNode> nodes() const { return nodes_; }
  // The root's children of the last search, in tile order: one per legal
  // tile of its position, and the tile choose() returned is among the most
  // visited. Their visits add up to the simulations (fewer for a search
  // stopped early), or to 0 after a position with one legal tile. Empty before the first search.
  std::vector<UctChoice> root_children() const;
  std::uint32_t simulations() const { return simulations_; }

 private:
  void expand(std::uint32_t node, const Game& position, Rng& rng);
  std::uint32_t select(const UctNode& node) const;
  void simulate(const Game& root, Rng& rng);

  std::uint32_t simulations_;
  double exploration_;
  std::vector<UctNode> nodes_;
  std::vector<std::uint32_t> path_;
  std::vector<std::uint32_t> legal_;
  Game scratch_;
};

}  // namespace korvex
