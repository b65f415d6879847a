#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "game/board.hpp"
#include "game/error.hpp"
#include "game/game.hpp"
#include "test_util.hpp"

namespace korvex {
namespace {

using test::error_of;
using test::rows_to_tiles;
using test::start_tile;
using Tiles = std::vector<std::uint32_t>;

const PieceVariant& variant(std::uint32_t dim, std::uint32_t id, std::uint32_t v) {
  return catalogue(dim).pieces[id].variants[v];
}

TEST(Board, FreshBoard) {
  for (std::uint32_t dim : {5u, 20u, 32u}) {
    SCOPED_TRACE("dim " + std::to_string(dim));
    const Board board(dim);
    EXPECT_EQ(board.dim, dim);
    EXPECT_EQ(board.tile_count(), dim * dim);
    const std::int32_t d = static_cast<std::int32_t>(dim);
    EXPECT_EQ(board.diagonals, (std::array<std::int32_t, 4>{d + 1, -(d + 1), -(d - 1), d - 1}));
    EXPECT_EQ(board.pieces_table, &catalogue(dim));
    EXPECT_EQ(board.cells(), std::vector<std::uint8_t>(dim * dim, 0));
    for (std::uint32_t p = 0; p < 4; ++p) {
      EXPECT_EQ(board.anchor_tiles(p), Tiles{start_tile(dim, p)});
      EXPECT_EQ(board.piece_count(p), 21u);
      std::vector<std::uint8_t> ids(21);
      for (std::uint8_t i = 0; i < 21; ++i) ids[i] = i;
      EXPECT_EQ(board.get_pieces(p), ids);
    }
  }
  EXPECT_EQ(Board(20).anchor_tiles(1), Tiles{19});
  EXPECT_EQ(Board(20).anchor_tiles(2), Tiles{399});
  EXPECT_EQ(Board(20).anchor_tiles(3), Tiles{380});
}

TEST(Board, PlaceTileSetsOwnerClosedBitsAndAnchors) {
  Board board(20);
  board.place_tile(0, 0);
  EXPECT_EQ(board.cell(0), 0xF1);
  EXPECT_EQ(board.cell(1), 0x10);
  EXPECT_EQ(board.cell(20), 0x10);
  EXPECT_EQ(board.cell(21), 0x00);
  EXPECT_EQ(board.anchor_tiles(0), Tiles{21});
  for (std::uint32_t p = 1; p < 4; ++p) EXPECT_EQ(board.anchor_tiles(p), Tiles{start_tile(20, p)});

  // Another player's square is closed to all, and its neighbours only to it.
  board.place_tile(22, 1);
  EXPECT_EQ(board.cell(22), 0xF2);
  EXPECT_EQ(board.cell(21), 0x20);
  EXPECT_EQ(board.cell(2), 0x20);
  EXPECT_EQ(board.cell(1), 0x10);
  EXPECT_EQ(board.cell(42), 0x20);
  EXPECT_EQ(board.anchor_tiles(0), Tiles{21});
  EXPECT_EQ(board.anchor_tiles(1), (Tiles{1, 3, 19, 41, 43}));

  // Taking an anchor of another player removes it from that player's set.
  board.place_tile(21, 2);
  EXPECT_EQ(board.cell(21), 0xF3);
  EXPECT_TRUE(board.anchor_tiles(0).empty());
  EXPECT_EQ(board.anchor_tiles(1), (Tiles{1, 3, 19, 41, 43}));
  EXPECT_EQ(board.anchor_tiles(2), (Tiles{2, 40, 42, 399}));
  EXPECT_EQ(board.cell(1), 0x50);
  EXPECT_EQ(board.cell(22), 0xF2);
}

TEST(Board, AnchorsNeverWrapAcrossEdges) {
  struct Case {
    std::uint32_t tile, player;
    Tiles anchors;
  };
  const Case cases[] = {
      {40, 0, {0, 21, 61}},       // column 0: nothing in column 19
      {59, 1, {19, 38, 78}},      // column 19: nothing in column 0
      {5, 0, {0, 24, 26}},        // top row: nothing above
      {385, 3, {364, 366, 380}},  // bottom row: nothing below
      {399, 2, {378}},            // own corner
      {0, 0, {21}},               // own corner
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tile " + std::to_string(c.tile));
    Board board(20);
    board.place_tile(c.tile, c.player);
    EXPECT_EQ(board.anchor_tiles(c.player), c.anchors);
    for (std::uint32_t t = 0; t < 400; ++t) {
      EXPECT_EQ(board.is_anchor(c.player, t),
                std::find(c.anchors.begin(), c.anchors.end(), t) != c.anchors.end());
    }
  }
}

TEST(Board, SquaresOfOnePieceGiveTheSameStateInAnyOrder) {
  // The L pentomino XXXX / X... at the corner, placed in two orders.
  const Tiles order_a = {0, 1, 2, 3, 20};
  const Tiles order_b = {20, 3, 0, 2, 1};
  Board a(20), b(20);
  for (std::uint32_t t : order_a) a.place_tile(t, 0);
  for (std::uint32_t t : order_b) b.place_tile(t, 0);
  EXPECT_EQ(a.cells(), b.cells());
  EXPECT_EQ(a.anchor_tiles(0), b.anchor_tiles(0));
  EXPECT_EQ(a.anchor_tiles(0), (Tiles{24, 41}));
}

TEST(Board, IsValidMoveFirstMoveAndContact) {
  Board board(20);
  const PieceVariant& mono = variant(20, 0, 0);
  const PieceVariant& domino_h = variant(20, 1, 0);
  EXPECT_TRUE(board.is_valid_move(0, mono, 0));
  EXPECT_FALSE(board.is_valid_move(1, mono, 0));
  EXPECT_FALSE(board.is_valid_move(0, mono, 1));
  EXPECT_TRUE(board.is_valid_move(1, mono, 19));
  EXPECT_TRUE(board.is_valid_move(1, domino_h, 18));
  // 19 + mask length 2 fits in the cells, but the domino would wrap into row 1.
  EXPECT_FALSE(board.is_valid_move(1, domino_h, 19));
  // Past the end of the cells.
  EXPECT_FALSE(board.is_valid_move(2, domino_h, 399));
  EXPECT_FALSE(board.is_valid_move(2, variant(20, 1, 1), 399));
  EXPECT_FALSE(board.is_valid_move(2, mono, 400));
  EXPECT_FALSE(board.is_valid_move(2, mono, 4294967295u));

  board.place_tile(0, 0);
  EXPECT_FALSE(board.is_valid_move(0, mono, 0));   // occupied
  EXPECT_FALSE(board.is_valid_move(0, mono, 1));   // edge contact with own square
  EXPECT_TRUE(board.is_valid_move(0, mono, 21));   // corner contact
  EXPECT_FALSE(board.is_valid_move(0, mono, 42));  // no contact
  EXPECT_TRUE(board.is_valid_move(0, domino_h, 21));
  EXPECT_FALSE(board.is_valid_move(0, domino_h, 20));  // covers 21 but 20 is closed

  // Edge contact with another player's square is allowed.
  board.place_tile(22, 1);
  EXPECT_TRUE(board.is_valid_move(0, mono, 21));
  EXPECT_TRUE(board.is_valid_move(0, variant(20, 1, 1), 21));
}

TEST(Board, OpponentOnTheStartTileKillsEveryMove) {
  Board board(20);
  board.place_tile(0, 1);
  EXPECT_TRUE(board.anchor_tiles(0).empty());
  EXPECT_EQ(count_placements(board, 0), 0u);
  EXPECT_TRUE(get_tile_moves(board, 0).empty());
  EXPECT_TRUE(test::brute_force_placements(board, 0).empty());
  // The other players are untouched.
  EXPECT_EQ(count_placements(board, 2), 58u);
}

TEST(Board, IsValidMoveAgreesWithTheLiteralTestEverywhere) {
  // A position with squares of all four players near each other and near the
  // edges, then every orientation at every offset for every player.
  for (std::uint32_t dim : {5u, 7u, 20u, 32u}) {
    SCOPED_TRACE("dim " + std::to_string(dim));
    Board board(dim);
    test::RefBoard ref(dim);
    const Tiles sequence = {0,
                            dim + 1,
                            dim - 1,
                            2 * dim - 2,
                            dim * dim - 1,
                            dim * dim - dim - 2,
                            dim * (dim - 1),
                            dim * (dim - 2) + 1,
                            2 * dim + 2};
    for (std::size_t i = 0; i <= sequence.size(); ++i) {
      // The large boards only in their final position, to keep the suite quick.
      const bool check = dim < 20 || i == sequence.size();
      for (std::uint32_t p = 0; p < 4 && check; ++p) {
        for (const Piece& piece : catalogue(dim).pieces) {
          for (const PieceVariant& v : piece.variants) {
            for (std::uint32_t off = 0; off < dim * dim + 3; ++off) {
              const bool engine = board.is_valid_move(p, v, off);
              if (engine != ref.is_valid_move(p, v, off)) {
                FAIL() << "engine says " << engine << " for player " << p << " id " << piece.id
                       << " " << v.offsets.size() << "-square variant at offset " << off
                       << ", step " << i;
              }
            }
          }
        }
      }
      if (i < sequence.size()) {
        board.place_tile(sequence[i], static_cast<std::uint32_t>(i % 4));
        ref.place_tile(sequence[i], static_cast<std::uint32_t>(i % 4));
        ASSERT_EQ(board.cells(), ref.cells);
      }
    }
  }
}

TEST(Board, Scores) {
  Board board(20);
  // All 89 squares of player 0 on the board and no piece left.
  for (std::uint32_t r = 0; r < 4; ++r) board.own[0][r] = (1u << 20) - 1;
  board.own[0][4] = (1u << 9) - 1;
  board.pieces[0] = 0;
  // Player 1: the same count of squares, no pieces, last piece of five.
  for (std::uint32_t r = 10; r < 14; ++r) board.own[1][r] = (1u << 20) - 1;
  board.own[1][14] = (1u << 9) - 1;
  board.pieces[1] = 0;
  EXPECT_EQ(board.get_scores({1, 5, 0, 0}), (std::array<std::int32_t, 4>{20, 15, -89, -89}));
  // With pieces in hand the last size gives no bonus.
  EXPECT_EQ(board.get_scores({5, 1, 1, 1}), (std::array<std::int32_t, 4>{15, 20, -89, -89}));

  // Only the monomino and the domino placed.
  Board b(20);
  b.place_tile(0, 2);
  b.place_tile(21, 2);
  b.place_tile(22, 2);
  b.remove_piece(2, 0);
  b.remove_piece(2, 0);
  EXPECT_EQ(b.piece_count(2), 19u);
  EXPECT_EQ(b.get_scores({0, 0, 2, 0}), (std::array<std::int32_t, 4>{-89, -89, -86, -89}));
}

TEST(Board, RemovePieceKeepsTheOrderOfTheRest) {
  Board board(20);
  board.remove_piece(3, 5);
  board.remove_piece(3, 0);
  board.remove_piece(3, 18);  // the last one, id 20
  const std::vector<std::uint8_t> expected = {1,  2,  3,  4,  6,  7,  8,  9,  10,
                                              11, 12, 13, 14, 15, 16, 17, 18, 19};
  EXPECT_EQ(board.get_pieces(3), expected);
  EXPECT_EQ(board.piece_count(3), 18u);
  EXPECT_EQ(board.piece_count(0), 21u);
}

TEST(Board, IndexErrors) {
  Board board(20);
  const PieceVariant& mono = variant(20, 0, 0);
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  std::vector<std::uint8_t> out(4 * 400);
  const std::vector<Case> cases = {
      {"get_pieces", [&] { board.get_pieces(7); },
       "index out of bounds: the len is 4 but the index is 7"},
      {"piece_count", [&] { board.piece_count(4); },
       "index out of bounds: the len is 4 but the index is 4"},
      {"remove_piece player", [&] { board.remove_piece(7, 0); },
       "index out of bounds: the len is 4 but the index is 7"},
      {"remove_piece index", [&] { board.remove_piece(0, 21); },
       "removal index (is 21) should be < len (is 21)"},
      {"place_tile tile", [&] { board.place_tile(400, 0); },
       "index out of bounds: the len is 400 but the index is 400"},
      {"place_tile huge tile", [&] { board.place_tile(4294967295u, 0); },
       "index out of bounds: the len is 400 but the index is 4294967295"},
      {"place_tile player", [&] { board.place_tile(0, 4); },
       "index out of bounds: the len is 4 but the index is 4"},
      {"cell", [&] { board.cell(400); },
       "index out of bounds: the len is 400 but the index is 400"},
      {"is_valid_move player", [&] { board.is_valid_move(7, mono, 0); },
       "index out of bounds: the len is 4 but the index is 7"},
      {"get_rep player", [&] { board.get_rep(false, 4, out); },
       "index out of bounds: the len is 4 but the index is 4"},
      {"get_tile_moves player", [&] { get_tile_moves(board, 4); },
       "index out of bounds: the len is 4 but the index is 4"},
      {"count_placements player", [&] { count_placements(board, 9); },
       "index out of bounds: the len is 4 but the index is 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.message) << c.what;
  // A failed placement changes nothing.
  EXPECT_EQ(board.cells(), std::vector<std::uint8_t>(400, 0));
  for (std::uint32_t p = 0; p < 4; ++p) EXPECT_EQ(board.anchor_tiles(p), Tiles{start_tile(20, p)});
  EXPECT_EQ(board.piece_count(0), 21u);

  // The player is only checked once the placement lies on the board.
  EXPECT_FALSE(board.is_valid_move(7, mono, 400));
  EXPECT_FALSE(board.is_valid_move(7, variant(20, 1, 0), 19));

  std::vector<std::uint8_t> short_out(4 * 400 - 1);
  EXPECT_EQ(error_of([&] { board.get_rep(false, 0, short_out); }), "encoding buffer too small");
  EXPECT_EQ(error_of([&] { board.get_rep(true, 0, short_out); }), "encoding buffer too small");
  std::vector<std::uint8_t> five_planes(5 * 400 - 1);
  EXPECT_EQ(error_of([&] { board.get_rep(false, 0, five_planes, 5); }),
            "encoding buffer too small");

  Board empty(20);
  for (int i = 0; i < 21; ++i) empty.remove_piece(1, 0);
  EXPECT_EQ(error_of([&] { empty.remove_piece(1, 0); }),
            "removal index (is 0) should be < len (is 0)");
  EXPECT_TRUE(get_tile_moves(empty, 1).empty());
}

TEST(Board, RefusesSidesOutsideTheRange) {
  EXPECT_EQ(error_of([] { Board(4); }), "dim must be between 5 and 32 (is 4)");
  EXPECT_EQ(error_of([] { Board(33); }), "dim must be between 5 and 32 (is 33)");
  EXPECT_EQ(error_of([] { Board(0); }), "dim must be between 5 and 32 (is 0)");
  EXPECT_EQ(error_of([] { Game::reset(4); }), "dim must be between 5 and 32 (is 4)");
  EXPECT_EQ(error_of([] { Game::reset(33); }), "dim must be between 5 and 32 (is 33)");
}

const std::string kRed = "\U0001F7E5", kBlue = "\U0001F7E6", kYellow = "\U0001F7E8",
                  kGreen = "\U0001F7E9", kWhite = "\u2B1C";

TEST(Board, PrintBoard) {
  Board board(20);
  std::string expected;
  for (int r = 0; r < 20; ++r) {
    for (int c = 0; c < 20; ++c) expected += kWhite;
    expected += "\n";
  }
  expected += "\n";
  EXPECT_EQ(board.board_text(), expected);
  std::ostringstream out;
  board.print_board(out);
  EXPECT_EQ(out.str(), expected);

  Board small(5);
  small.place_tile(0, 0);
  small.place_tile(4, 1);
  small.place_tile(24, 2);
  small.place_tile(20, 3);
  small.place_tile(6, 0);  // closed bits alone print as empty
  const std::string w = kWhite;
  const std::string expected_small = kRed + w + w + w + kBlue + "\n" +  //
                                     w + kRed + w + w + w + "\n" +      //
                                     w + w + w + w + w + "\n" +         //
                                     w + w + w + w + w + "\n" +         //
                                     kGreen + w + w + w + kYellow + "\n\n";
  EXPECT_EQ(small.board_text(), expected_small);
  std::ostringstream out_small;
  small.print_board(out_small);
  EXPECT_EQ(out_small.str(), expected_small);
}

TEST(Board, GetRepBothLayouts) {
  Board board(5);
  board.place_tile(0, 0);
  board.place_tile(6, 0);
  board.place_tile(4, 1);
  board.place_tile(24, 2);
  board.place_tile(20, 3);
  board.place_tile(18, 3);
  const std::uint32_t n = 25;
  // owner of each tile, -1 for empty (tile 1 is closed to player 0 but empty).
  std::vector<int> owner(n, -1);
  owner[0] = owner[6] = 0;
  owner[4] = 1;
  owner[24] = 2;
  owner[20] = owner[18] = 3;
  for (std::uint32_t viewer = 0; viewer < 4; ++viewer) {
    SCOPED_TRACE("viewer " + std::to_string(viewer));
    std::vector<std::uint8_t> first(4 * n, 7), last(4 * n, 7);
    board.get_rep(false, viewer, first);
    board.get_rep(true, viewer, last);
    for (std::uint32_t c = 0; c < 4; ++c) {
      for (std::uint32_t t = 0; t < n; ++t) {
        const bool want = owner[t] >= 0 && static_cast<std::uint32_t>(owner[t]) == (viewer + c) % 4;
        EXPECT_EQ(first[c * n + t], want ? 1 : 0) << "plane " << c << " tile " << t;
        EXPECT_EQ(last[t * 4 + c], want ? 1 : 0) << "plane " << c << " tile " << t;
      }
    }
  }
  // A five-plane buffer: planes 4 and up are left alone.
  std::vector<std::uint8_t> five(5 * n, 9);
  board.get_rep(false, 2, five, 5);
  for (std::uint32_t t = 0; t < n; ++t) EXPECT_EQ(five[4 * n + t], 9);
  EXPECT_EQ(five[0 * n + 24], 1);
  EXPECT_EQ(five[1 * n + 20], 1);
  EXPECT_EQ(five[2 * n + 0], 1);
  EXPECT_EQ(five[3 * n + 4], 1);
  std::vector<std::uint8_t> five_last(5 * n, 9);
  board.get_rep(true, 2, five_last, 5);
  for (std::uint32_t t = 0; t < n; ++t) {
    EXPECT_EQ(five_last[t * 5 + 4], 9);
    for (std::uint32_t c = 0; c < 4; ++c) EXPECT_EQ(five_last[t * 5 + c], five[c * n + t]);
  }
}

TEST(Board, CopiesAreIndependent) {
  Board a(20);
  a.place_tile(0, 0);
  Board b = a;
  b.place_tile(21, 0);
  b.remove_piece(0, 3);
  EXPECT_EQ(a.cell(21), 0x00);
  EXPECT_EQ(a.anchor_tiles(0), Tiles{21});
  EXPECT_EQ(a.piece_count(0), 21u);
  EXPECT_EQ(b.cell(21), 0xF1);
  EXPECT_EQ(rows_to_tiles(a.own[0], 20), Tiles{0});
  EXPECT_EQ(rows_to_tiles(b.own[0], 20), (Tiles{0, 21}));
}

}  // namespace
}  // namespace korvex
