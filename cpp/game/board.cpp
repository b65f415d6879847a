#include "game/board.hpp"

#include <bit>
#include <cstring>
#include <ostream>

#include "game/error.hpp"

namespace korvex {
namespace {

constexpr std::uint32_t bit(std::uint32_t column) {
  return 1u << column;
}

void check_player(std::uint32_t player) {
  if (player > 3) throw_index_error(4, player);
}

// kSpread[b]: byte j is bit j of b, for the eight bits of b.
constexpr std::array<std::uint64_t, 256> kSpread = [] {
  std::array<std::uint64_t, 256> table{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    for (std::uint32_t j = 0; j < 8; ++j) table[b] |= std::uint64_t{(b >> j) & 1u} << (8 * j);
  }
  return table;
}();

}  // namespace

void mark_rows(const Rows& rows, std::uint32_t dim, std::span<std::uint8_t> out) {
  std::uint8_t* row_out = out.data();
  if (dim < 8) {
    for (std::uint32_t r = 0; r < dim; ++r, row_out += dim) {
      for (std::uint32_t bits = rows[r]; bits; bits &= bits - 1)
        row_out[std::countr_zero(bits)] = 1;
    }
    return;
  }
  // The last group of a row ends at the row's end (overlapping the one
  // before it, with the same bits), so that no store leaves the row.
  const std::uint32_t last = dim - 8;
  for (std::uint32_t r = 0; r < dim; ++r, row_out += dim) {
    const std::uint32_t bits = rows[r];
    if (bits == 0) continue;
    for (std::uint32_t c = 0; c < last; c += 8) {
      const std::uint32_t group = (bits >> c) & 0xffu;
      if (group != 0) std::memcpy(row_out + c, &kSpread[group], 8);
    }
    const std::uint32_t group = (bits >> last) & 0xffu;
    if (group != 0) std::memcpy(row_out + last, &kSpread[group], 8);
  }
}

Board::Board(std::uint32_t side) : dim(side), pieces_table(&catalogue(side)) {
  const auto d = static_cast<std::int32_t>(dim);
  diagonals = {d + 1, -(d + 1), 1 - d, d - 1};
  pieces.fill((1u << kPieceCount) - 1);
  for (auto* rows : {&own, &closed, &anchors}) {
    for (Rows& r : *rows) r.fill(0);
  }
  anchors[0][0] |= bit(0);
  anchors[1][0] |= bit(dim - 1);
  anchors[2][dim - 1] |= bit(dim - 1);
  anchors[3][dim - 1] |= bit(0);
}

std::uint8_t Board::cell(std::uint32_t tile) const {
  if (tile >= tile_count()) throw_index_error(tile_count(), tile);
  const std::uint32_t r = tile / dim;
  const std::uint32_t b = bit(tile % dim);
  std::uint8_t byte = 0;
  for (std::uint32_t p = 0; p < 4; ++p) {
    if (own[p][r] & b) byte |= static_cast<std::uint8_t>(p + 1);
    if (closed[p][r] & b) byte |= static_cast<std::uint8_t>(0x10u << p);
  }
  return byte;
}

std::vector<std::uint8_t> Board::cells() const {
  std::vector<std::uint8_t> out(tile_count());
  for (std::uint32_t t = 0; t < tile_count(); ++t) out[t] = cell(t);
  return out;
}

bool Board::is_anchor(std::uint32_t player, std::uint32_t tile) const {
  check_player(player);
  if (tile >= tile_count()) return false;
  return (anchors[player][tile / dim] & bit(tile % dim)) != 0;
}

std::vector<std::uint32_t> Board::anchor_tiles(std::uint32_t player) const {
  check_player(player);
  std::vector<std::uint32_t> out;
  for (std::uint32_t r = 0; r < dim; ++r) {
    for (std::uint32_t bits = anchors[player][r]; bits; bits &= bits - 1) {
      out.push_back(r * dim + static_cast<std::uint32_t>(std::countr_zero(bits)));
    }
  }
  return out;
}

bool Board::is_valid_move(std::uint32_t player, const PieceVariant& variant,
                          std::uint32_t offset) const {
  const std::uint64_t length = variant.mask.size();
  if (offset + length > tile_count()) return false;
  if (offset % dim + static_cast<std::uint64_t>(variant.width) > dim) return false;
  check_player(player);
  for (std::uint32_t k = 0; k < length; ++k) {
    if (!variant.mask[k]) continue;
    const std::uint32_t t = offset + k;
    if (closed[player][t / dim] & bit(t % dim)) return false;
  }
  for (std::uint32_t k : variant.offsets) {
    const std::uint32_t t = offset + k;
    if (anchors[player][t / dim] & bit(t % dim)) return true;
  }
  return false;
}

void Board::place_tile(std::uint32_t tile, std::uint32_t player) {
  if (tile >= tile_count()) throw_index_error(tile_count(), tile);
  check_player(player);
  const std::uint32_t r = tile / dim;
  const std::uint32_t c = tile % dim;
  const std::uint32_t b = bit(c);
  own[player][r] |= b;
  for (std::uint32_t p = 0; p < 4; ++p) {
    closed[p][r] |= b;
    anchors[p][r] &= ~b;
  }
  auto close = [&](std::uint32_t row, std::uint32_t mask) {
    closed[player][row] |= mask;
    anchors[player][row] &= ~mask;
  };
  if (c > 0) close(r, bit(c - 1));
  if (c + 1 < dim) close(r, bit(c + 1));
  if (r > 0) close(r - 1, b);
  if (r + 1 < dim) close(r + 1, b);
  // Same order as `diagonals`: down-right, up-left, up-right, down-left.
  static constexpr int kSteps[4][2] = {{1, 1}, {-1, -1}, {-1, 1}, {1, -1}};
  for (const auto& step : kSteps) {
    const std::int64_t nr = static_cast<std::int64_t>(r) + step[0];
    const std::int64_t nc = static_cast<std::int64_t>(c) + step[1];
    if (nr < 0 || nc < 0 || nr >= dim || nc >= dim) continue;
    const auto row = static_cast<std::uint32_t>(nr);
    const std::uint32_t mask = bit(static_cast<std::uint32_t>(nc));
    if (!(closed[player][row] & mask)) anchors[player][row] |= mask;
  }
}

std::array<std::int32_t, 4> Board::get_scores(
    const std::array<std::uint32_t, 4>& last_piece_size) const {
  std::array<std::int32_t, 4> scores{};
  for (std::uint32_t p = 0; p < 4; ++p) {
    std::int32_t count = 0;
    for (std::uint32_t r = 0; r < dim; ++r) count += std::popcount(own[p][r]);
    if (pieces[p] != 0) {
      scores[p] = count - 89;
    } else {
      scores[p] = count - (last_piece_size[p] == 1 ? 69 : 74);
    }
  }
  return scores;
}

std::string Board::board_text() const {
  static constexpr const char* kSymbols[5] = {"\u2B1C", "\U0001F7E5", "\U0001F7E6", "\U0001F7E8",
                                              "\U0001F7E9"};
  std::string text;
  text.reserve(static_cast<std::size_t>(dim) * (dim * 4 + 1) + 1);
  for (std::uint32_t r = 0; r < dim; ++r) {
    for (std::uint32_t c = 0; c < dim; ++c) {
      std::uint32_t owner = 0;
      for (std::uint32_t p = 0; p < 4; ++p) {
        if (own[p][r] & bit(c)) owner = p + 1;
      }
      text += kSymbols[owner];
    }
    text += '\n';
  }
  text += '\n';
  return text;
}

void Board::print_board(std::ostream& out) const {
  const std::string text = board_text();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<std::uint8_t> Board::get_pieces(std::uint32_t player) const {
  check_player(player);
  std::vector<std::uint8_t> ids;
  for (std::uint32_t bits = pieces[player]; bits; bits &= bits - 1) {
    ids.push_back(static_cast<std::uint8_t>(std::countr_zero(bits)));
  }
  return ids;
}

std::uint32_t Board::piece_count(std::uint32_t player) const {
  check_player(player);
  return static_cast<std::uint32_t>(std::popcount(pieces[player]));
}

void Board::remove_piece(std::uint32_t player, std::uint32_t index) {
  check_player(player);
  const std::uint32_t length = piece_count(player);
  if (index >= length) {
    throw EngineError("removal index (is " + std::to_string(index) + ") should be < len (is " +
                      std::to_string(length) + ")");
  }
  std::uint32_t bits = pieces[player];
  for (std::uint32_t i = 0; i < index; ++i) bits &= bits - 1;
  pieces[player] &= ~(bits & (~bits + 1));
}

void Board::get_rep(bool channels_last, std::uint32_t player, std::span<std::uint8_t> out,
                    std::uint32_t planes) const {
  check_player(player);
  const std::uint32_t n = tile_count();
  if (planes < 4 || out.size() < static_cast<std::size_t>(planes) * n) {
    throw EngineError("encoding buffer too small");
  }
  if (channels_last) {
    for (std::uint32_t t = 0; t < n; ++t) std::memset(&out[t * planes], 0, 4);
  } else {
    std::memset(out.data(), 0, static_cast<std::size_t>(4) * n);
  }
  mark_owners(channels_last, player, out, planes);
}

void Board::mark_owners(bool channels_last, std::uint32_t player, std::span<std::uint8_t> out,
                        std::uint32_t planes) const {
  const std::uint32_t n = tile_count();
  for (std::uint32_t c = 0; c < 4; ++c) {
    const Rows& rows = own[(player + c) & 3];
    for (std::uint32_t r = 0; r < dim; ++r) {
      for (std::uint32_t bits = rows[r]; bits; bits &= bits - 1) {
        const std::uint32_t t = r * dim + static_cast<std::uint32_t>(std::countr_zero(bits));
        out[channels_last ? t * planes + c : c * n + t] = 1;
      }
    }
  }
}

}  // namespace korvex
