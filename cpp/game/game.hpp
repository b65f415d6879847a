// One game in progress, and legal-move generation.
//
// A move is one tile. A player lays a piece one square per move and keeps the
// turn until the chosen squares form a complete legal placement that no other
// legal placement (as of the turn's start) strictly contains; then the turn
// passes to the next player who still has a legal placement. The game is over
// when all four players are finished.
//
// Representation: the rules keep a tile move map (tile -> placements covering
// it) and narrow it after every move. A Game keeps only what that map is
// derived from: the mover's closed tiles and anchors as of the turn's start
// and the tiles chosen so far this turn. The map's keys, the legal tiles, are
// cached as a bitboard. Live placements are regenerated from that state when
// needed, so a Game is a fixed-size value plus its history, cheap to copy and
// independent of the game it was copied from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "game/board.hpp"

namespace korvex {

// One legal placement: piece index (position in the player's remaining-piece
// list, valid for the turn), variant index, offset (tile under the top-left of
// the variant's bounding box) and the covered tiles, ascending.
struct Placement {
  std::uint32_t piece_index;
  std::uint32_t variant_index;
  std::uint32_t offset;
  std::uint32_t size;
  std::array<std::uint32_t, 5> tiles;  // first `size` entries used

  bool operator==(const Placement&) const = default;
};

// The legal placements of one player, each exactly once, in generation order:
// by piece index, then by variant index, then by offset ascending.
struct TileMoves {
  std::vector<Placement> placements;

  // The tiles covered by at least one placement (the map's keys), ascending.
  std::vector<std::uint32_t> tiles() const;
  // The placements covering tile (the map's set for that key).
  std::vector<Placement> covering(std::uint32_t tile) const;
  bool empty() const { return placements.empty(); }
};

// Every legal placement of player on board. player > 3 throws the index error.
TileMoves get_tile_moves(const Board& board, std::uint32_t player);

// Number of legal placements of player on board (without listing them).
std::uint32_t count_placements(const Board& board, std::uint32_t player);

// A set of catalogue variant numbers (0..90), one bit each.
using VariantSet = std::array<std::uint64_t, 2>;

struct Move {
  std::int32_t player;
  std::int32_t tile;
  bool operator==(const Move&) const = default;
};

// What a position is, without the moves that led to it: a value of fixed
// size. Game adds the history and the rules.
struct Position {
  Board board;
  std::array<bool, 4> finished{};
  std::uint32_t current_player = 0;
  std::array<std::uint32_t, 4> last_piece_size{};  // 0 until a piece completes

  // Turn state. Invariants while the game is not over: turn_closed and
  // turn_anchors are current_player's closed and anchor rows as they were
  // when its turn began; chosen[0..chosen_count) are the tiles applied this
  // turn, in order; legal is the union of the tiles of every placement legal
  // at the turn's start that covers all chosen tiles, minus the chosen tiles,
  // and is non-empty; live_variants holds (at least) every catalogue variant
  // with such a placement, so narrowing tries no other. Once the game is over
  // legal is empty.
  Rows turn_closed{};
  Rows turn_anchors{};
  std::array<std::uint16_t, 5> chosen{};
  std::uint32_t chosen_count = 0;
  Rows legal{};
  std::uint32_t legal_count = 0;
  VariantSet live_variants{};

 protected:
  explicit Position(Board b) : board(b) {}
};

struct Game : Position {
  std::vector<Move> history;  // one entry per applied tile

  // Game::reset: a fresh game on a board of side dim, player 0 to move.
  // dim outside [5, 32] throws EngineError.
  static Game reset(std::uint32_t dim);

  std::uint32_t dim() const { return board.dim; }

  // The legal tiles, ascending (the order favours low tiles: a consumer that
  // breaks ties by this order should shuffle it with its thread's Rng). Empty
  // exactly when the game is over.
  std::vector<std::uint32_t> get_legal_tiles() const;
  // The same into a caller's buffer (cleared first), for the hot path.
  void legal_tiles(std::vector<std::uint32_t>& out) const;
  bool is_legal(std::uint32_t tile) const;

  // The live placements of the turn in progress (the narrowed tile move map),
  // in generation order. Empty once the game is over.
  TileMoves tile_moves() const;

  // Applies one tile of current_player. A tile that is not legal returns
  // "Invalid move - Player <current_player>, Tile <tile>" and changes nothing.
  std::optional<std::string> apply(std::uint32_t tile);

  bool is_terminal() const { return finished[0] && finished[1] && finished[2] && finished[3]; }

  // The players with the best score share 1.0 equally (32-bit float
  // division); the others get 0.
  std::array<float, 4> get_payoff() const;

  std::uint32_t state_size() const { return 5 * board.dim * board.dim; }
  // The network input seen from current_player, as 0/1 bytes (state_size()):
  // planes 0..3 are the squares of players current, +1, +2, +3 (mod 4),
  // plane 4 the legal tiles. Planes first: out[c * dim * dim + tile]; with
  // channels_last: out[tile * 5 + c]. A short out throws EngineError.
  void get_game_state(bool channels_last, std::span<std::uint8_t> out) const;
  std::vector<std::uint8_t> get_game_state(bool channels_last) const;

  // Passes the turn to the next player with a legal placement, marking the
  // players without one finished, and starts that player's turn. Internal:
  // apply calls it when a piece is complete.
  void advance_player();

 private:
  explicit Game(Board b) : Position(b) {}
  void begin_turn();
};

}  // namespace korvex
