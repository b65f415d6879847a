// Many games stepped at once, for a vectorised environment.
//
// Each game is seen by the player to move: after every step a game's
// observation (game/observation.hpp) and action mask are the mover's, its
// pieces the pieces every seat has in hand in the mover's order (row k seat
// mover + k mod 4, column the piece id; a piece being laid counts until it
// is complete), its player the seat of that view. A game that ended is started afresh at its
// next step, the action given for it then ignored (the "next step" autoreset
// of vectorised environments): that step reports the fresh game's first
// position, no reward and no termination.
//
// The outputs are the caller's arrays, one row a game; every step writes every
// row. Games are independent: a step may run its games on several threads,
// each thread a contiguous block of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "game/game.hpp"

namespace korvex {

struct VectorOutputs {
  std::uint8_t* observations;  // count x 5 x dim x dim, 0/1
  std::uint8_t* masks;         // count x dim x dim, 0/1
  std::uint8_t* pieces;        // count x 4 x kPieceCount, 0/1: the seats' pieces in hand
  double* rewards;             // count: the reward of the seat that moved
  double* seat_rewards;        // count x 4: every seat's reward, in seat order
  std::uint8_t* terminations;  // count, 0/1: the game ended at this step
  std::int64_t* players;       // count: the seat to move (the observation's view)
};

class BlockPool;

class VectorGames {
 public:
  // count games of side dim. count 0 or a dim outside [5, 32] throws
  // EngineError.
  VectorGames(std::size_t count, std::uint32_t dim);
  ~VectorGames();
  VectorGames(const VectorGames&) = delete;
  VectorGames& operator=(const VectorGames&) = delete;

  std::size_t count() const { return games_.size(); }
  std::uint32_t dim() const { return dim_; }
  const Game& game(std::size_t index) const { return games_[index]; }

  // Starts every game afresh and writes their first positions (no rewards, no
  // terminations).
  void reset(const VectorOutputs& out);

  // The first game whose action is neither ignored (the game awaits its
  // reset) nor a legal tile, if any. step requires none.
  std::optional<std::size_t> first_illegal(std::span<const std::int64_t> actions) const;

  // Plays actions[i] in game i (resetting the games that ended at their last
  // step instead) and writes every game's outputs, on up to `threads` threads:
  // the calling one and helpers started at the first step that needs them and
  // kept (fewer if the system starts fewer; a later step asking for more
  // threads gets no more). A process forked from the one that started them
  // starts its own. actions holds
  // count() entries that first_illegal accepts.
  void step(std::span<const std::int64_t> actions, const VectorOutputs& out, unsigned threads);

 private:
  void step_block(std::span<const std::int64_t> actions, const VectorOutputs& out,
                  std::size_t begin, std::size_t end);
  void write(std::size_t index, const VectorOutputs& out, std::int64_t mover) const;

  std::uint32_t dim_;
  Game fresh_;  // the first position, copied in at every reset
  std::vector<Game> games_;
  std::vector<std::uint8_t> ended_;  // 1 while a game awaits its reset
  std::unique_ptr<BlockPool> pool_;
  long pool_owner_ = 0;  // the process that started the pool's threads
};

}  // namespace korvex
