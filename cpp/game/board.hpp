// The position of a four-player game on a square board of side dim.
//
// Tiles are row-major cell indices, tile = row * dim + column, row 0 on top.
// Players 0..3 start in the corners clockwise from the top-left: tiles 0,
// dim - 1, dim * dim - 1 and dim * (dim - 1).
//
// Representation: per player, three row bitboards (bit c of row r is tile
// r * dim + c): the player's own squares, the tiles closed to the player, and
// the player's anchors. The tile byte of the rules (owner in bits 0..3, closed
// bit 4 + p for player p) is derived from them by `cell`. A board is a plain
// value of fixed size (about 1.6 KB); copying it copies everything but the
// read-only piece catalogue it points to.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "game/pieces.hpp"

namespace korvex {

using Rows = std::array<std::uint32_t, kMaxDim>;

// Sets out[r * dim + c] = 1 for every set bit c of rows[r] (r, c < dim),
// eight bytes at a time: a group of eight columns that holds a set bit has
// its clear ones written as 0, the bytes of the other groups are left as
// they are (the caller clears out first). out holds at least dim * dim.
void mark_rows(const Rows& rows, std::uint32_t dim, std::span<std::uint8_t> out);

struct Board {
  std::uint32_t dim;
  // +(dim + 1), -(dim + 1), -(dim - 1), +(dim - 1): down-right, up-left,
  // up-right, down-left.
  std::array<std::int32_t, 4> diagonals;
  const Catalogue* pieces_table;  // shared, never owned

  // Remaining pieces per player as a bit set of piece ids. The remaining-piece
  // list of the rules is this set in ascending id order (removal keeps the
  // order of the rest), so a piece index is the rank of its id in the set.
  std::array<std::uint32_t, 4> pieces;

  // Invariants, for every player p and every row r < dim (rows >= dim and
  // bits >= dim are always 0):
  //  * own[p] bits are p's squares; the four own[] sets are disjoint.
  //  * closed[p] is every occupied tile plus every edge neighbour of a square
  //    of p. Bits are only ever added.
  //  * anchors[p] never holds a tile of closed[p]. Before p's first square it
  //    holds p's start tile unless that tile was taken; afterwards the free
  //    diagonal neighbours of p's squares (as accumulated by place_tile).
  std::array<Rows, 4> own;
  std::array<Rows, 4> closed;
  std::array<Rows, 4> anchors;

  // Board::new. dim outside [5, 32] throws EngineError naming dim and the range.
  explicit Board(std::uint32_t dim);

  std::uint32_t tile_count() const { return dim * dim; }

  // The tile byte: owner (0 empty, p + 1 for player p) | closed bits << 4.
  // tile >= dim * dim throws the index error.
  std::uint8_t cell(std::uint32_t tile) const;
  // Every tile byte, index = tile.
  std::vector<std::uint8_t> cells() const;

  bool is_anchor(std::uint32_t player, std::uint32_t tile) const;
  // The anchor set of a player, ascending.
  std::vector<std::uint32_t> anchor_tiles(std::uint32_t player) const;

  // May this orientation be placed by player with its bounding box's top-left
  // on tile offset? In order: offset + mask length <= dim * dim; (offset mod
  // dim) + width <= dim; no square on a tile closed to player; at least one
  // square on an anchor of player. A player above 3 throws the index error
  // (length 4) once the first two tests pass.
  bool is_valid_move(std::uint32_t player, const PieceVariant& variant, std::uint32_t offset) const;

  // Writes a square of player on tile and updates closed bits and anchors:
  // the tile is closed to everyone and leaves every anchor set; its edge
  // neighbours are closed to player and leave its anchors; its free diagonal
  // neighbours (not closed to player, not across a side edge) become anchors
  // of player. Rules are not checked. tile >= dim * dim or player > 3 throws
  // the index error before anything changes.
  void place_tile(std::uint32_t tile, std::uint32_t player);

  // count[p] - 89; a player without pieces gets count[p] - 74, or
  // count[p] - 69 when its last completed piece was the monomino.
  std::array<std::int32_t, 4> get_scores(const std::array<std::uint32_t, 4>& last_piece_size) const;

  // dim lines of dim symbols (red, blue, yellow, green squares for players 0..3,
  // white for empty), then one empty line: the whole text at once.
  std::string board_text() const;
  // Writes board_text() to out in one write.
  void print_board(std::ostream& out) const;

  // The remaining-piece list of player: piece ids in list order (ascending).
  // player > 3 throws the index error (length 4).
  std::vector<std::uint8_t> get_pieces(std::uint32_t player) const;
  std::uint32_t piece_count(std::uint32_t player) const;
  // Removes the piece at index of player's list. player > 3 throws the index
  // error; index >= length throws "removal index (is i) should be < len (is n)".
  void remove_piece(std::uint32_t player, std::uint32_t index);

  // The four occupancy planes seen from player: plane c marks the squares of
  // player (player + c) mod 4. Writes 0/1 bytes for planes 0..3 of a
  // `planes`-plane encoding (planes >= 4) into out, of size planes * dim * dim:
  // planes first, out[c * dim * dim + tile]; with channels_last,
  // out[tile * planes + c]. Bytes of planes 4 and up are left as they are.
  // player > 3 throws the index error; a short out throws EngineError.
  void get_rep(bool channels_last, std::uint32_t player, std::span<std::uint8_t> out,
               std::uint32_t planes = 4) const;
  // get_rep without clearing: sets the bytes of occupied squares only. The
  // caller guarantees player <= 3 and out large enough.
  void mark_owners(bool channels_last, std::uint32_t player, std::span<std::uint8_t> out,
                   std::uint32_t planes) const;
};

}  // namespace korvex
