#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "game/error.hpp"
#include "game/pieces.hpp"
#include "test_util.hpp"

namespace korvex {
namespace {

using test::error_of;

// "XX/.X": rows from the top separated by '/', X a square.
Grid grid(const std::string& text) {
  Grid g(1);
  for (char ch : text) {
    if (ch == '/') {
      g.emplace_back();
    } else {
      g.back().push_back(ch == 'X');
    }
  }
  return g;
}

std::string text(const Grid& g) {
  std::string s;
  for (std::size_t r = 0; r < g.size(); ++r) {
    if (r) s += '/';
    for (bool b : g[r]) s += b ? 'X' : '.';
  }
  return s;
}

struct TableRow {
  const char* base;
  std::uint32_t size;
  // Candidates that survive, in order: 0..3 are R0..R3, 4..7 are F, F.R1..F.R3.
  std::vector<int> kept;
};

const std::vector<int> kAll = {0, 1, 2, 3, 4, 5, 6, 7};
const std::vector<int> kRotations = {0, 1, 2, 3};

const std::vector<TableRow>& table() {
  static const std::vector<TableRow> rows = {
      {"X", 1, {0}},
      {"XX", 2, {0, 1}},
      {"XX/.X", 3, kRotations},
      {"XXX", 3, {0, 1}},
      {"XXXX", 4, {0, 1}},
      {"XX/X./X.", 4, kAll},
      {"XXX/.X.", 4, kRotations},
      {"XX/XX", 4, {0}},
      {"XX./.XX", 4, {0, 1, 4, 5}},
      {"XXXXX", 5, {0, 1}},
      {"XXXX/X...", 5, kAll},
      {"XXX./..XX", 5, kAll},
      {"XXX/XX.", 5, kAll},
      {"XXX/X../X..", 5, kRotations},
      {"XX./.XX/..X", 5, kRotations},
      {"XX./.X./.XX", 5, {0, 1, 4, 5}},
      {"XXX/X.X", 5, kRotations},
      {"XXXX/.X..", 5, kAll},
      {".X./XXX/.X.", 5, {0}},
      {".X./XXX/X..", 5, kAll},
      {"XXX/.X./.X.", 5, kRotations},
  };
  return rows;
}

Grid candidate(const Grid& base, int k) {
  Grid g = k < 4 ? base : Piece::flip(base);
  for (int i = 0; i < k % 4; ++i) g = Piece::rotate(g);
  return g;
}

const std::uint32_t kDims[] = {5, 6, 7, 10, 13, 20, 31, 32};

TEST(PieceTable, MatchesTheTableForEveryDim) {
  const std::vector<std::uint32_t> expected_counts = {1, 2, 4, 2, 2, 8, 4, 1, 4, 2, 8,
                                                      8, 8, 4, 4, 4, 4, 8, 1, 8, 4};
  for (std::uint32_t dim : kDims) {
    SCOPED_TRACE("dim " + std::to_string(dim));
    const Catalogue& cat = catalogue(dim);
    EXPECT_EQ(cat.dim, dim);
    ASSERT_EQ(cat.pieces.size(), 21u);
    std::uint32_t squares = 0, variants = 0;
    for (std::uint32_t id = 0; id < 21; ++id) {
      const Piece& piece = cat.pieces[id];
      SCOPED_TRACE("id " + std::to_string(id));
      EXPECT_EQ(piece.id, id);
      EXPECT_EQ(text(piece.shape), table()[id].base);
      EXPECT_EQ(piece.size, table()[id].size);
      EXPECT_EQ(piece.variants.size(), expected_counts[id]);
      squares += piece.size;
      variants += static_cast<std::uint32_t>(piece.variants.size());
      // The kept candidates, in generation order.
      ASSERT_EQ(piece.variants.size(), table()[id].kept.size());
      for (std::size_t v = 0; v < piece.variants.size(); ++v) {
        EXPECT_EQ(text(piece.variants[v].shape), text(candidate(piece.shape, table()[id].kept[v])))
            << "variant " << v;
      }
    }
    EXPECT_EQ(squares, kSquaresInSet);
    EXPECT_EQ(variants, kVariantCount);
  }
}

TEST(PieceTable, VariantMasksAreTheirShapesFlattenedWithTheRowStride) {
  for (std::uint32_t dim : kDims) {
    SCOPED_TRACE("dim " + std::to_string(dim));
    for (const Piece& piece : catalogue(dim).pieces) {
      std::set<std::vector<bool>> masks;
      for (const PieceVariant& v : piece.variants) {
        SCOPED_TRACE("id " + std::to_string(piece.id) + " " + text(v.shape));
        const std::size_t rows = v.shape.size();
        ASSERT_GT(rows, 0u);
        EXPECT_EQ(v.width, v.shape[0].size());
        ASSERT_EQ(v.mask.size(), (rows - 1) * dim + v.width);
        std::vector<std::uint32_t> offsets;
        std::vector<bool> col_used(v.width, false), row_used(rows, false);
        for (std::size_t r = 0; r < rows; ++r) {
          ASSERT_EQ(v.shape[r].size(), v.width) << "not a rectangle";
          for (std::size_t c = 0; c < v.width; ++c) {
            EXPECT_EQ(v.mask[r * dim + c], v.shape[r][c]);
            if (v.shape[r][c]) {
              offsets.push_back(static_cast<std::uint32_t>(r * dim + c));
              col_used[c] = row_used[r] = true;
            }
          }
          // Filler after every row but the last.
          if (r + 1 < rows) {
            for (std::size_t c = v.width; c < dim; ++c) EXPECT_FALSE(v.mask[r * dim + c]);
          }
        }
        EXPECT_EQ(v.offsets, offsets);
        EXPECT_EQ(v.offsets.size(), piece.size);
        EXPECT_TRUE(std::all_of(col_used.begin(), col_used.end(), [](bool b) { return b; }));
        EXPECT_TRUE(std::all_of(row_used.begin(), row_used.end(), [](bool b) { return b; }));
        EXPECT_TRUE(masks.insert(v.mask).second) << "duplicate orientation kept";
      }
    }
  }
}

TEST(PieceTable, WorkedExamplesForDim20) {
  const Catalogue& cat = catalogue(20);
  struct Expected {
    std::uint32_t id;
    std::vector<std::string> shapes;
    std::vector<std::vector<std::uint32_t>> offsets;
  };
  const std::vector<Expected> cases = {
      {2, {"XX/.X", ".X/XX", "X./XX", "XX/X."}, {{0, 1, 21}, {1, 20, 21}, {0, 20, 21}, {0, 1, 20}}},
      {5,
       {"XX/X./X.", "XXX/..X", ".X/.X/XX", "X../XXX", "XX/.X/.X", "..X/XXX", "X./X./XX", "XXX/X.."},
       {{0, 1, 20, 40},
        {0, 1, 2, 22},
        {1, 21, 40, 41},
        {0, 20, 21, 22},
        {0, 1, 21, 41},
        {2, 20, 21, 22},
        {0, 20, 40, 41},
        {0, 1, 2, 20}}},
      // Skew tetromino and Z pentomino: R2, R3 repeat R0, R1, so F comes third.
      {8, {"XX./.XX", ".X/XX/X.", ".XX/XX.", "X./XX/.X"}, {}},
      {15, {"XX./.X./.XX", "..X/XXX/X..", ".XX/.X./XX.", "X../XXX/..X"}, {}},
  };
  for (const Expected& e : cases) {
    SCOPED_TRACE("id " + std::to_string(e.id));
    const Piece& piece = cat.pieces[e.id];
    ASSERT_EQ(piece.variants.size(), e.shapes.size());
    for (std::size_t v = 0; v < e.shapes.size(); ++v) {
      EXPECT_EQ(text(piece.variants[v].shape), e.shapes[v]);
      if (!e.offsets.empty()) {
        EXPECT_EQ(piece.variants[v].offsets, e.offsets[v]);
      }
    }
  }

  std::vector<bool> bent(22, false);
  bent[0] = bent[1] = bent[21] = true;
  EXPECT_EQ(cat.pieces[2].variants[0].mask, bent);
  EXPECT_EQ(cat.pieces[2].variants[0].width, 2u);

  // One-row orientations carry no filler; the vertical domino has one run of it.
  EXPECT_EQ(cat.pieces[3].variants[0].mask, std::vector<bool>(3, true));
  std::vector<bool> vertical_domino(21, false);
  vertical_domino[0] = vertical_domino[20] = true;
  EXPECT_EQ(cat.pieces[1].variants[1].mask, vertical_domino);
  EXPECT_EQ(cat.pieces[1].variants[1].offsets, (std::vector<std::uint32_t>{0, 20}));
  EXPECT_EQ(cat.pieces[1].variants[1].width, 1u);
}

TEST(PieceTable, SameOrientationsInTheSameOrderForEveryDim) {
  const Catalogue& ref = catalogue(20);
  for (std::uint32_t dim : kDims) {
    const Catalogue& cat = catalogue(dim);
    for (std::uint32_t id = 0; id < 21; ++id) {
      ASSERT_EQ(cat.pieces[id].variants.size(), ref.pieces[id].variants.size());
      for (std::size_t v = 0; v < ref.pieces[id].variants.size(); ++v) {
        EXPECT_EQ(cat.pieces[id].variants[v].shape, ref.pieces[id].variants[v].shape)
            << "dim " << dim << " id " << id << " variant " << v;
      }
    }
  }
  // Multi-row masks depend on the stride.
  EXPECT_EQ(catalogue(5).pieces[2].variants[0].offsets, (std::vector<std::uint32_t>{0, 1, 6}));
  EXPECT_EQ(catalogue(5).pieces[2].variants[0].mask.size(), 7u);
}

TEST(PieceTransforms, RotateAndFlip) {
  struct Case {
    const char* in;
    const char* rotated;
    const char* flipped;
  };
  const Case cases[] = {
      {"XXX/X..", "XX/.X/.X", "XXX/..X"},
      {"XX/X./X.", "XXX/..X", "XX/.X/.X"},
      {"XXXX", "X/X/X/X", "XXXX"},
      {"X/X", "XX", "X/X"},
      {"XXX./..XX", ".X/.X/XX/X.", ".XXX/XX.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text(Piece::rotate(grid(c.in))), c.rotated);
    EXPECT_EQ(text(Piece::flip(grid(c.in))), c.flipped);
    Grid g = grid(c.in);
    for (int i = 0; i < 4; ++i) g = Piece::rotate(g);
    EXPECT_EQ(text(g), c.in);
  }
}

TEST(PieceTransforms, MalformedGridsAreIndexErrors) {
  EXPECT_EQ(error_of([] { PieceVariant(Grid{}, 20); }),
            "index out of bounds: the len is 0 but the index is 0");
  EXPECT_EQ(error_of([] { Piece::rotate(Grid{}); }),
            "index out of bounds: the len is 0 but the index is 0");
  // Row 1 is shorter than row 0.
  EXPECT_EQ(error_of([] { Piece::rotate(Grid{{true, true}, {true}}); }),
            "index out of bounds: the len is 1 but the index is 1");
  EXPECT_EQ(error_of([] { Piece(21, 20); }),
            "index out of bounds: the len is 21 but the index is 21");
  EXPECT_EQ(error_of([] { Piece(255, 20); }),
            "index out of bounds: the len is 21 but the index is 255");
  // A row wider than the stride would need negative filler.
  EXPECT_EQ(error_of([] { PieceVariant(grid("XXXXXX/X....."), 5); }),
            "grid row is wider than the board side");
  EXPECT_EQ(PieceVariant(grid("XXXXX/X...."), 5).offsets,
            (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST(Catalogue, VariantBitsAgreeWithTheMasks) {
  for (std::uint32_t dim : kDims) {
    SCOPED_TRACE("dim " + std::to_string(dim));
    const Catalogue& cat = catalogue(dim);
    EXPECT_EQ(cat.first_variant[0], 0u);
    EXPECT_EQ(cat.first_variant[21], kVariantCount);
    for (std::uint32_t id = 0; id < 21; ++id) {
      const Piece& piece = cat.pieces[id];
      ASSERT_EQ(cat.first_variant[id + 1] - cat.first_variant[id], piece.variants.size());
      for (std::uint32_t v = 0; v < piece.variants.size(); ++v) {
        const PieceVariant& pv = piece.variants[v];
        const VariantBits& bits = cat.variants[cat.first_variant[id] + v];
        SCOPED_TRACE("id " + std::to_string(id) + " variant " + std::to_string(v));
        EXPECT_EQ(bits.piece, id);
        EXPECT_EQ(bits.variant, v);
        EXPECT_EQ(bits.height, pv.shape.size());
        EXPECT_EQ(bits.width, pv.width);
        ASSERT_EQ(bits.size, piece.size);
        std::vector<std::uint32_t> from_rows, from_squares;
        for (std::uint32_t r = 0; r < 5; ++r) {
          if (r >= bits.height) {
            EXPECT_EQ(bits.rows[r], 0u);
          }
          EXPECT_EQ(bits.rows[r] >> bits.width, 0u);
          for (std::uint32_t c = 0; c < 32; ++c) {
            if ((bits.rows[r] >> c) & 1u) from_rows.push_back(r * dim + c);
          }
        }
        for (std::uint32_t s = 0; s < bits.size; ++s) {
          from_squares.push_back(bits.sq_row[s] * dim + bits.sq_col[s]);
        }
        EXPECT_EQ(from_rows, pv.offsets);
        EXPECT_EQ(from_squares, pv.offsets);
      }
    }
  }
}

TEST(Catalogue, SharedPerDimAndBuiltOnceUnderConcurrency) {
  std::vector<const Catalogue*> seen[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t dim = kMinDim; dim <= kMaxDim; ++dim) seen[t].push_back(&catalogue(dim));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t], seen[0]);
  for (std::uint32_t dim = kMinDim; dim <= kMaxDim; ++dim) {
    EXPECT_EQ(seen[0][dim - kMinDim]->dim, dim);
  }
}

TEST(Catalogue, RefusesSidesOutsideTheRange) {
  for (std::uint32_t dim : {0u, 1u, 4u, 33u, 400u, 4294967295u}) {
    SCOPED_TRACE("dim " + std::to_string(dim));
    const std::string expected = "dim must be between 5 and 32 (is " + std::to_string(dim) + ")";
    EXPECT_EQ(error_of([&] { catalogue(dim); }), expected);
    EXPECT_EQ(error_of([&] { check_dim(dim); }), expected);
  }
  for (std::uint32_t dim : {5u, 32u}) EXPECT_NO_THROW(check_dim(dim));
}

}  // namespace
}  // namespace korvex
