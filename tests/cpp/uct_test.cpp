/*
 * Tests the tree search by setting its answers against the rules of the game. A test makes a
 * position with played or midgame, runs choose on it with a seeded Rng, and then reads what the
 * search left behind through nodes() or root_children(). Two recursions do the heavy checking:
 * forced_win plays out each line that matters to prove which tile wins, and check_subtree replays
 * tiles from the root to hold each node against its real position. The remaining tests cover
 * repeatability, tie-breaking, refused input, an only tile and a stop flag.
 */
#include "search/uct.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "game/game.hpp"
#include "game/players.hpp"
#include "game/random.hpp"
#include "test_util.hpp"

namespace korvex {
namespace {

using test::error_of;

// Applies the tiles in order to a fresh game. A refused tile marks the test as failed but does not
// end the loop, so the game returned after a failure is not the intended position.
Game played(std::uint32_t dim, const std::vector<std::uint32_t>& tiles) {
  Game game = Game::reset(dim);
  for (std::uint32_t t : tiles) {
    if (auto failure = game.apply(t)) ADD_FAILURE() << *failure;
  }
  return game;
}

// A position some way into a random game, with a choice to make.
Game midgame(std::uint32_t dim, std::uint64_t seed, std::size_t moves) {
  Game game = Game::reset(dim);
  // The move count is a minimum: the loop plays on while fewer than two tiles are legal, because
  // choose answers an only tile without running a simulation.
  Rng rng(seed);
  while (game.history.size() < moves || game.legal_count < 2) game.apply(random_tile(game, rng));
  return game;
}

// Whether player can make sure of a payoff of 1 from game on: some tile of
// its own leads there whatever the others play.
bool forced_win(const Game& game, std::uint32_t player) {
  // A shared win pays each winner less than 1, for example 0.5 between two, and so does not count
  // as forced. The recursion has no depth limit, which suits only positions near their end.
  if (game.is_terminal()) return game.get_payoff()[player] == 1.0f;
  const bool mine = game.current_player == player;
  for (std::uint32_t t : game.get_legal_tiles()) {
    Game next = game;
    next.apply(t);
    // One test serves both sides. On player's own turn a single tile that forces the win settles
    // the answer as true; on another's turn a single tile that avoids it settles the answer as
    // false.
    if (forced_win(next, player) == mine) return mine;
  }
  return !mine;
}

// A random game on a 6x6 board near its end: green (player 3) to move, and
// of its five legal tiles only 20 wins whatever the others play.
constexpr std::uint32_t kForcedDim = 6;
// The order matters, as each tile is applied for whoever is then to move.
const std::vector<std::uint32_t> kForcedHistory = {9,  3,  2,  0,  1,  23, 16, 11, 17, 5,
                                                   26, 32, 35, 33, 34, 18, 19, 30, 24};
constexpr std::uint32_t kForcedTile = 20;

TEST(Uct, FindsTheOneTileThatWinsByForce) {
  const Game position = played(kForcedDim, kForcedHistory);
  const std::uint32_t mover = position.current_player;
  // The fixture is what it claims: exactly kForcedTile leads to a forced win.
  std::vector<std::uint32_t> winning;
  for (std::uint32_t t : position.get_legal_tiles()) {
    Game next = position;
    next.apply(t);
    if (forced_win(next, mover)) winning.push_back(t);
  }
  ASSERT_EQ(winning, std::vector<std::uint32_t>{kForcedTile});
  ASSERT_GE(position.legal_count, 3u);
  UctSearch search(2000);
  // With five legal tiles, blind guessing would pass one seed in 1 of 5 cases and all five seeds
  // in 1 of 3125.
  for (std::uint64_t seed = 0; seed < 5; ++seed) {
    Rng rng(seed);
    EXPECT_EQ(search.choose(position, rng), kForcedTile) << "seed " << seed;
  }
}

// Replays the tiles from the root down to every node, checking that each
// node is the position it stands for and that its statistics are the sums
// of its finished games seen from every seat.
void check_subtree(const UctSearch& search, std::uint32_t index, const Game& position, bool is_root,
                   std::uint32_t& reached) {
  const UctNode& node = search.nodes()[index];
  // The caller compares this count with the size of nodes(), so a node that no parent links to, or
  // that two parents share, shows up as a mismatch.
  ++reached;
  const float total =
      node.payoff_sum[0] + node.payoff_sum[1] + node.payoff_sum[2] + node.payoff_sum[3];
  // The four payoffs of a finished game add up to 1, so the seats together hold one point a visit.
  // The tolerance grows with the visits to allow for float rounding: 300 visits allow 0.3, none
  // allow nothing.
  EXPECT_NEAR(total, static_cast<float>(node.visits), 1e-3f * node.visits);
  if (position.is_terminal()) {
    // A finished position must carry this mark even before its first visit, whereas the mover of
    // an unfinished one is checked only once it has been visited.
    EXPECT_EQ(node.mover, UctNode::kOver);
    const auto payoff = position.get_payoff();
    for (std::size_t s = 0; s < 4; ++s) {
      EXPECT_NEAR(node.payoff_sum[s], payoff[s] * node.visits, 1e-3f * node.visits);
    }
    EXPECT_FALSE(node.expanded);
    return;
  }
  if (node.visits > 0) {
    EXPECT_EQ(node.mover, position.current_player);
  }
  if (!node.expanded) {
    // A leaf gets one rollout and must be expanded by its second visit. The root is expanded
    // before its first game, so an unexpanded root has no visits at all.
    EXPECT_LE(node.visits, is_root ? 0u : 1u);
    return;
  }
  std::vector<std::uint32_t> tiles;
  std::array<float, 4> children_sum{};
  std::uint32_t children_visits = 0;
  for (std::uint32_t i = 0; i < node.child_count; ++i) {
    const UctNode& child = search.nodes()[node.first_child + i];
    tiles.push_back(child.tile);
    // Children are tried in array order: with tried at 3 of 5, children 0 to 2 have visits and 3
    // and 4 have none.
    EXPECT_EQ(child.visits > 0, i < node.tried);
    children_visits += child.visits;
    for (std::size_t s = 0; s < 4; ++s) children_sum[s] += child.payoff_sum[s];
    Game next = position;
    next.apply(child.tile);
    check_subtree(search, node.first_child + i, next, false, reached);
  }
  // Sorted first because the children may be stored in any order, while the legal tiles come in
  // ascending order.
  std::sort(tiles.begin(), tiles.end());
  EXPECT_EQ(tiles, position.get_legal_tiles());
  // What a node holds beyond its children is the one rollout made from it
  // when it was a leaf: a payoff shared equally by its winners.
  EXPECT_EQ(node.visits - children_visits, is_root ? 0u : 1u);
  std::vector<float> own;
  for (std::size_t s = 0; s < 4; ++s) own.push_back(node.payoff_sum[s] - children_sum[s]);
  if (is_root) {
    for (float x : own) EXPECT_NEAR(x, 0.0f, 1e-2f);
    return;
  }
  const float best = *std::max_element(own.begin(), own.end());
  // Own payoffs of 0.5, 0.5, 0 and 0 give two winners, so each seat must hold about 0 or 1/2. The
  // margin absorbs the rounding left by subtracting float sums.
  const auto winners =
      std::count_if(own.begin(), own.end(), [&](float x) { return std::abs(x - best) < 1e-2f; });
  for (float x : own) {
    EXPECT_TRUE(std::abs(x) < 1e-2f || std::abs(x - 1.0f / winners) < 1e-2f) << x;
  }
}

TEST(Uct, BacksUpEverySeatsPayoffAlongThePath) {
  for (const auto& [dim, seed, moves] :
       {std::tuple{7u, 1u, 4u}, std::tuple{7u, 2u, 30u}, std::tuple{10u, 3u, 25u}}) {
    const Game position = midgame(dim, seed, moves);
    UctSearch search(300);
    Rng rng(seed);
    search.choose(position, rng);
    ASSERT_EQ(search.nodes()[0].visits, 300u);
    std::uint32_t reached = 0;
    check_subtree(search, 0, position, true, reached);
    EXPECT_EQ(reached, search.nodes().size());
  }
}

TEST(Uct, RepeatsItselfWithASeed) {
  const Game position = midgame(10, 7, 12);
  UctSearch first(200);
  UctSearch second(200);
  std::vector<std::uint32_t> tiles[2];
  std::vector<std::vector<std::uint32_t>> visits[2];
  for (int run = 0; run < 2; ++run) {
    UctSearch& search = run == 0 ? first : second;
    // One generator lasts the whole run, so the three searches draw on from each other, and the
    // comparison also covers a search object that is used again.
    Rng rng(99);
    for (int move = 0; move < 3; ++move) {
      tiles[run].push_back(search.choose(position, rng));
      std::vector<std::uint32_t> v;
      for (const UctChoice& c : search.root_children()) v.push_back(c.visits);
      visits[run].push_back(v);
    }
  }
  EXPECT_EQ(tiles[0], tiles[1]);
  EXPECT_EQ(visits[0], visits[1]);
  // The same generator drawn on gives other searches.
  EXPECT_NE(visits[0][0], visits[0][1]);
}

TEST(Uct, PlaysTheMostVisitedChild) {
  const Game position = midgame(10, 5, 20);
  UctSearch search(150);
  Rng rng(3);
  const std::uint32_t tile = search.choose(position, rng);
  const std::vector<UctChoice> children = search.root_children();
  ASSERT_EQ(children.size(), position.legal_count);
  const auto most =
      std::max_element(children.begin(), children.end(),
                       [](const UctChoice& a, const UctChoice& b) { return a.visits < b.visits; });
  // Compares visits and not tiles: on a tie max_element gives the first child, which need not be
  // the one chosen.
  EXPECT_EQ(std::find_if(children.begin(), children.end(),
                         [&](const UctChoice& c) { return c.tile == tile; })
                ->visits,
            most->visits);
}

TEST(MostVisited, BreaksTiesByMeanThenByTile) {
  struct Case {
    std::vector<UctChoice> children;
    std::uint32_t tile;
  };
  // Each child reads tile, visits, mean. In the first row tile 2 wins with 30 visits although tile
  // 9 has the far better mean of 0.9.
  const Case cases[] = {
      {{{4, 10, 0.1f}, {2, 30, 0.0f}, {9, 20, 0.9f}}, 2},  // visits first
      {{{4, 30, 0.2f}, {2, 30, 0.5f}, {9, 30, 0.4f}}, 2},  // then the mean
      {{{9, 30, 0.5f}, {4, 30, 0.5f}, {7, 30, 0.5f}}, 4},  // then the lower tile
      {{{5, 0, 0.0f}}, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(most_visited(c.children), c.tile);
  EXPECT_EQ(error_of([] { most_visited({}); }), "a search root without children");
}

TEST(Uct, RefusesWhatItCannotSearch) {
  EXPECT_EQ(error_of([] { UctSearch(0); }), "a UCT search needs at least 1 simulation");
  Game over = Game::reset(5);
  while (!over.is_terminal()) over.apply(over.get_legal_tiles().front());
  UctSearch search(10);
  Rng rng(1);
  EXPECT_EQ(error_of([&] { search.choose(over, rng); }), "the game is over");
}

TEST(Uct, AnswersAnOnlyTileWithoutSearching) {
  Game game = Game::reset(7);
  Rng rng(4);
  while (game.legal_count != 1) game.apply(random_tile(game, rng));
  UctSearch search(100);
  // Copied before choose, so equal next values afterwards show that choose drew nothing from rng.
  Rng untouched = rng;
  const std::uint32_t only = game.get_legal_tiles().front();
  EXPECT_EQ(search.choose(game, rng), only);
  EXPECT_EQ(rng.next(), untouched.next());
  // What a page shows of it: the one tile, never visited.
  const std::vector<UctChoice> children = search.root_children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].tile, only);
  EXPECT_EQ(children[0].visits, 0u);
  EXPECT_EQ(search.nodes()[0].visits, 0u);
}

TEST(Uct, RootChildrenAreEveryLegalTileAndEverySimulation) {
  EXPECT_TRUE(UctSearch(5).root_children().empty());
  // With 1 simulation and at least two legal tiles some child stays unvisited, yet it must still
  // be listed.
  for (const auto& [dim, seed, moves, sims] :
       {std::tuple{7u, 11u, 6u, 1u}, std::tuple{7u, 12u, 3u, 2u},
        std::tuple{10u, 13u, 16u, 250u}}) {
    const Game position = midgame(dim, seed, moves);
    UctSearch search(sims);
    Rng rng(seed);
    const std::uint32_t tile = search.choose(position, rng);
    const std::vector<UctChoice> children = search.root_children();
    std::vector<std::uint32_t> tiles;
    std::uint32_t total = 0;
    std::uint32_t most = 0;
    for (const UctChoice& c : children) {
      tiles.push_back(c.tile);
      total += c.visits;
      most = std::max(most, c.visits);
    }
    EXPECT_EQ(tiles, position.get_legal_tiles()) << "ascending, each legal tile once";
    EXPECT_EQ(total, sims);
    const auto chosen = std::find_if(children.begin(), children.end(),
                                     [&](const UctChoice& c) { return c.tile == tile; });
    ASSERT_NE(chosen, children.end());
    EXPECT_EQ(chosen->visits, most);
  }
}

TEST(Uct, AStopEndsTheSearchWithALegalTile) {
  const Game position = midgame(10, 14, 12);
  UctSearch search(1'000'000);
  Rng rng(3);
  // Raised before the search starts, so no simulation is counted and the tile has to come from
  // children without visits.
  const std::atomic<bool> raised(true);
  const std::uint32_t tile = search.choose(position, rng, &raised);
  const std::vector<std::uint32_t> legal = position.get_legal_tiles();
  EXPECT_NE(std::find(legal.begin(), legal.end(), tile), legal.end());
  std::uint32_t total = 0;
  for (const UctChoice& c : search.root_children()) total += c.visits;
  EXPECT_EQ(total, 0u);
  const std::atomic<bool> lowered(false);
  UctSearch few(40);
  few.choose(position, rng, &lowered);
  total = 0;
  for (const UctChoice& c : few.root_children()) total += c.visits;
  EXPECT_EQ(total, 40u) << "a stop never set changes nothing";
}

}  // namespace
}  // namespace korvex
