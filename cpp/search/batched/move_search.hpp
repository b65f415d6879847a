// One searched move for each of many positions, their leaves handed to the
// network together: a network playing matches with the tree search.
//
// Each position gets a fresh tree and config.sims_per_move PUCT simulations
// (the selection of search.hpp: c_base and c_init of config, first-play
// urgency when given one, no root noise), then its most visited root child:
// among equal counts the higher prior, then the lower tile. Children are
// expanded in ascending tile order and nothing is drawn at random, so the
// choice depends on the position and the network's answers alone. A position
// with one legal tile gets it without a search (and never reaches the
// network). Terminal leaves are valued by the game's payoff.
//
// Rounds alternate between the caller and the search, as in a SelfPlayRun
// (run.hpp): settle() plays every search until it waits for the network or
// is over, batch() holds one encoded position per waiting search, answer()
// gives them their logits and settles again; done() once every search has
// its tile. The searches are played by the worker threads, each by one
// thread at a time; the calls are made by one thread at a time and never
// touch Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "game/game.hpp"
#include "search/batched/run.hpp"
#include "search/batched/workers.hpp"
#include "search/config.hpp"
#include "search/search.hpp"

namespace korvex::batched {

// What one finished search of a MoveSearch found at its root. Invariants:
// children and visits are parallel and in ascending tile order, one entry per
// legal tile the network gave a prior above 0 (every legal tile, for a
// finite answer short of underflow); the chosen tile is among them with the
// most visits, and the visits add up to the simulations. A position with one
// legal tile is that tile with 0 visits and searched false.
struct RootVisits {
  std::vector<std::uint32_t> tiles;
  std::vector<std::uint32_t> visits;
  // Seat s's mean over the simulations of the value their leaves brought
  // back (the network's, softmaxed, or a finished game's payoff), seats in
  // absolute order: each adds up to 1 over the seats. All 0 unless searched.
  std::array<float, 4> value{};
  bool searched = false;
};

class MoveSearch {
 public:
  // Uses dim, rep, sims_per_move (at least 1), c_base and c_init of config;
  // an unvisited child is valued with first_play_value(fpu_reduction) if one
  // is given, else at 0. Unusable ones (check_config) throw RuntimeFailure.
  MoveSearch(const Config& config, unsigned threads,
             std::optional<float> fpu_reduction = std::nullopt);
  ~MoveSearch();
  MoveSearch(const MoveSearch&) = delete;
  MoveSearch& operator=(const MoveSearch&) = delete;

  // Why config cannot be searched, or empty: dim in [5, 32], rep 1 or 2,
  // sims_per_move at least 1, finite c_base above 0, finite c_init, and a
  // finite fpu_reduction of at least 0 if one is given.
  static std::string check_config(const Config& config,
                                  std::optional<float> fpu_reduction = std::nullopt);

  // Replaces the searches by one per position (the moves' history is not
  // read), in order. A position of another board side, or one that is over,
  // throws RuntimeFailure naming its index; then nothing changes.
  void begin(std::span<const Game> positions);

  void settle();
  std::shared_ptr<const Batch> batch() const { return batch_; }
  std::size_t rows() const { return batch_ ? batch_->rows : 0; }
  bool awaiting_answer() const { return awaiting_; }
  // Sizes and finiteness, as SelfPlayRun::check_answer.
  std::string check_answer(std::span<const float> policy, std::span<const float> values) const;
  // Applies a checked answer and settles; a batch must await it.
  void answer(std::span<const float> policy, std::span<const float> values);

  bool done() const;
  // The tile chosen for each position of begin, in order (once done).
  std::vector<std::uint32_t> tiles() const;
  // The root of each position's search, in the order of begin (once done:
  // RuntimeFailure otherwise).
  std::vector<RootVisits> roots() const;
  // The simulations and network rows of the searches so far.
  std::uint64_t simulations() const { return simulations_; }
  std::uint64_t network_rows() const { return network_rows_; }

  const Config& config() const { return config_; }
  std::size_t state_size() const { return 5 * static_cast<std::size_t>(config_.dim) * config_.dim; }
  std::size_t policy_size() const { return static_cast<std::size_t>(config_.dim) * config_.dim; }

 private:
  struct Slot;
  void pass(const float* policy, const float* values);
  void play(Slot& slot);
  void take_answer(Slot& slot, const float* policy, const float* values);

  Config config_;
  Selection selection_;
  Workers workers_;
  std::vector<std::unique_ptr<Slot>> slots_;  // in the order of begin
  std::shared_ptr<Batch> batch_;
  bool unsettled_ = false;
  bool awaiting_ = false;
  std::uint64_t simulations_ = 0;
  std::uint64_t network_rows_ = 0;
};

}  // namespace korvex::batched
