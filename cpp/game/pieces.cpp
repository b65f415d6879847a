#include "game/pieces.hpp"

#include <memory>
#include <mutex>  // std::call_once
#include <string>
#include <string_view>

#include "game/error.hpp"

namespace korvex {
namespace {

// Base grids of the piece table, rows separated by '/', X a square.
constexpr std::string_view kBaseGrids[kPieceCount] = {
    "X",            // 0 monomino
    "XX",           // 1 domino
    "XX/.X",        // 2 bent tromino
    "XXX",          // 3 straight tromino
    "XXXX",         // 4 I tetromino
    "XX/X./X.",     // 5 L tetromino
    "XXX/.X.",      // 6 T tetromino
    "XX/XX",        // 7 square tetromino
    "XX./.XX",      // 8 skew tetromino
    "XXXXX",        // 9 I pentomino
    "XXXX/X...",    // 10 L pentomino
    "XXX./..XX",    // 11 N pentomino
    "XXX/XX.",      // 12 P pentomino
    "XXX/X../X..",  // 13 V pentomino
    "XX./.XX/..X",  // 14 W pentomino
    "XX./.X./.XX",  // 15 Z pentomino
    "XXX/X.X",      // 16 U pentomino
    "XXXX/.X..",    // 17 Y pentomino
    ".X./XXX/.X.",  // 18 X pentomino
    ".X./XXX/X..",  // 19 F pentomino
    "XXX/.X./.X.",  // 20 T pentomino
};

Grid parse_grid(std::string_view text) {
  Grid grid(1);
  for (char ch : text) {
    if (ch == '/') {
      grid.emplace_back();
    } else {
      grid.back().push_back(ch == 'X');
    }
  }
  return grid;
}

VariantBits to_bits(const PieceVariant& v, std::uint8_t piece, std::uint8_t index,
                    std::uint32_t dim) {
  VariantBits b{};
  b.piece = piece;
  b.variant = index;
  b.height = static_cast<std::uint8_t>(v.shape.size());
  b.width = static_cast<std::uint8_t>(v.width);
  b.size = static_cast<std::uint8_t>(v.offsets.size());
  for (std::size_t s = 0; s < v.offsets.size(); ++s) {
    std::uint32_t r = v.offsets[s] / dim;
    std::uint32_t c = v.offsets[s] % dim;
    b.sq_row[s] = static_cast<std::uint8_t>(r);
    b.sq_col[s] = static_cast<std::uint8_t>(c);
    b.rows[r] |= 1u << c;
    b.mirrored[r] |= 1u << (31 - c);
  }
  return b;
}

std::unique_ptr<Catalogue> build_catalogue(std::uint32_t dim) {
  auto cat = std::make_unique<Catalogue>();
  cat->dim = dim;
  std::size_t next = 0;
  for (std::uint32_t id = 0; id < kPieceCount; ++id) {
    cat->first_variant[id] = static_cast<std::uint8_t>(next);
    Piece& piece = cat->pieces.emplace_back(static_cast<std::uint8_t>(id), dim);
    for (std::size_t v = 0; v < piece.variants.size(); ++v) {
      cat->variants[next++] = to_bits(piece.variants[v], static_cast<std::uint8_t>(id),
                                      static_cast<std::uint8_t>(v), dim);
    }
  }
  cat->first_variant[kPieceCount] = static_cast<std::uint8_t>(next);
  if (next != kVariantCount) throw EngineError("piece table does not have 91 variants");
  return cat;
}

}  // namespace

void check_dim(std::uint32_t dim) {
  if (dim < kMinDim || dim > kMaxDim) {
    throw EngineError("dim must be between " + std::to_string(kMinDim) + " and " +
                      std::to_string(kMaxDim) + " (is " + std::to_string(dim) + ")");
  }
}

PieceVariant::PieceVariant(Grid grid, std::uint32_t dim) {
  if (grid.empty()) throw_index_error(0, 0);
  for (std::size_t r = 0; r < grid.size(); ++r) {
    mask.insert(mask.end(), grid[r].begin(), grid[r].end());
    if (r + 1 < grid.size()) {
      // Rows wider than the stride would need negative filler: outside the
      // data model, refused rather than wrapped.
      if (grid[r].size() > dim) throw EngineError("grid row is wider than the board side");
      mask.insert(mask.end(), dim - grid[r].size(), false);
    }
  }
  for (std::uint32_t k = 0; k < mask.size(); ++k) {
    if (mask[k]) offsets.push_back(k);
  }
  width = static_cast<std::uint32_t>(grid[0].size());
  shape = std::move(grid);
}

Piece::Piece(std::uint8_t piece_id, std::uint32_t dim) {
  if (piece_id >= kPieceCount) throw_index_error(kPieceCount, piece_id);
  shape = parse_grid(kBaseGrids[piece_id]);
  id = piece_id;
  for (const auto& row : shape) {
    for (bool cell : row) size += cell ? 1 : 0;
  }
  auto try_add = [&](const Grid& g) {
    PieceVariant candidate(g, dim);
    for (const PieceVariant& kept : variants) {
      if (kept.mask == candidate.mask) return;
    }
    variants.push_back(std::move(candidate));
  };
  Grid current = shape;
  for (int i = 0; i < 4; ++i) {
    try_add(current);
    current = rotate(std::move(current));
  }
  current = flip(shape);
  for (int i = 0; i < 4; ++i) {
    try_add(current);
    current = rotate(std::move(current));
  }
}

Grid Piece::rotate(Grid grid) {
  if (grid.empty()) throw_index_error(0, 0);
  const std::size_t rows = grid.size();
  const std::size_t cols = grid[0].size();
  Grid out(cols, std::vector<bool>(rows));
  for (std::size_t c = 0; c < cols; ++c) {
    for (std::size_t i = 0; i < rows; ++i) {
      const auto& src = grid[rows - 1 - i];
      if (c >= src.size()) throw_index_error(src.size(), c);
      out[c][i] = src[c];
    }
  }
  return out;
}

Grid Piece::flip(Grid grid) {
  for (auto& row : grid) {
    std::vector<bool> reversed(row.rbegin(), row.rend());
    row = std::move(reversed);
  }
  return grid;
}

const Catalogue& catalogue(std::uint32_t dim) {
  check_dim(dim);
  static std::unique_ptr<Catalogue> tables[kMaxDim + 1];
  static std::once_flag flags[kMaxDim + 1];
  std::call_once(flags[dim], [dim] { tables[dim] = build_catalogue(dim); });
  return *tables[dim];
}

}  // namespace korvex
