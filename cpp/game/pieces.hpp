// The piece set: 21 polyominoes, 89 squares, 91 distinct orientations.
//
// Two views of the same tables:
//  * `Piece` / `PieceVariant` describe a piece and its orientations the way
//    the rules state them: grids, and masks flattened with the board's row
//    stride. They are built once per board side and kept read-only in a
//    `Catalogue`.
//  * `Catalogue::variants` holds the same 91 orientations as row bitmasks,
//    which is what move generation actually runs on.
//
// A catalogue is built once per board side for the process and never freed;
// boards hold a plain pointer to it, so copying a board copies no piece.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace korvex {

// Row 0 on top; always a full rectangle that is the piece's bounding box.
using Grid = std::vector<std::vector<bool>>;

inline constexpr std::uint32_t kPieceCount = 21;
inline constexpr std::uint32_t kVariantCount = 91;
inline constexpr std::uint32_t kSquaresInSet = 89;
inline constexpr std::uint32_t kMinDim = 5;   // the widest orientation
inline constexpr std::uint32_t kMaxDim = 32;  // one board row fits a uint32_t

struct PieceVariant {
  // Indices k of `mask` that are true, ascending; a placement with its
  // bounding box's top-left on tile t covers exactly the tiles t + k.
  std::vector<std::uint32_t> offsets;
  // `shape` flattened row by row with row stride dim; dim - width false
  // fillers after every row but the last. Length (rows - 1) * dim + width.
  std::vector<bool> mask;
  Grid shape;
  std::uint32_t width = 0;

  // Throws the index error on a grid with no rows.
  PieceVariant(Grid grid, std::uint32_t dim);
};

struct Piece {
  Grid shape;                          // base orientation, as in the table
  std::vector<PieceVariant> variants;  // distinct orientations, generation order
  std::uint32_t id = 0;                // 0..20
  std::uint32_t size = 0;              // squares, 1..5

  // Candidates R0..R3 then F, F.R1..F.R3, keeping the first of each distinct
  // mask. `id` above 20 throws EngineError.
  Piece(std::uint8_t id, std::uint32_t dim);

  // Clockwise quarter turn: result row c, position i = input row R-1-i, column c.
  static Grid rotate(Grid grid);
  // Left-right mirror: every row reversed.
  static Grid flip(Grid grid);
};

// One orientation as row bitmasks: bit j of rows[i] is column j of row i.
struct VariantBits {
  std::uint8_t piece;    // piece id 0..20
  std::uint8_t variant;  // index in that piece's `variants`
  std::uint8_t height;
  std::uint8_t width;
  std::uint8_t size;
  std::uint8_t sq_row[5];  // squares in ascending mask order
  std::uint8_t sq_col[5];
  std::uint32_t rows[5];
  // rows[i] reversed: bit 31 - j set for each bit j of rows[i]. Shifted right
  // by 31 - c it marks the columns c - j at which square j covers column c.
  std::uint32_t mirrored[5];
};

struct Catalogue {
  std::uint32_t dim;
  std::vector<Piece> pieces;  // ids 0..20 in order
  // All 91 orientations, grouped by piece id in order, each piece's in
  // variant order; first_variant[id] .. first_variant[id + 1] are piece id's.
  std::array<VariantBits, kVariantCount> variants;
  std::array<std::uint8_t, kPieceCount + 1> first_variant;
};

// The catalogue for board side dim, built on first use (thread-safe) and kept
// for the life of the process. dim outside [kMinDim, kMaxDim] throws
// EngineError naming dim and the range.
const Catalogue& catalogue(std::uint32_t dim);

// Throws the EngineError above when dim is outside [kMinDim, kMaxDim].
void check_dim(std::uint32_t dim);

}  // namespace korvex
