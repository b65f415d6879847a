// A batched self-play run: many training games played at once, their leaves
// handed to the network together.
//
// Each game is driven by the same search steps as a single game (descend,
// evaluate, backup, root noise, move choice, subtree reuse), one leaf at a
// time: a round gives every running game at most one position to evaluate.
// Rounds alternate between the caller and the run:
//
//   settle()    runs every game that waits for nothing until it needs the
//               network or is over; its position becomes a row of the batch
//   rows()      the batch: one encoded position per waiting game
//   answer()    gives every row its policy and value logits, then settles
//
// Leaves that are terminal positions never reach the network, nor do those
// found in the evaluation cache. Games are played by the worker threads, each
// game by one thread at a time; the calls above are made by one thread at a
// time and never touch Python.
//
// Reproducibility: every game draws from its own generator, seeded from the
// run's seed and the game's id when a seed is given (from the operating
// system otherwise). Given a network whose answer depends on the position
// alone, a game's record then depends on its seed and id only: not on the
// thread count, the other games, the batch it was in or the cache.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "game/game.hpp"
#include "search/batched/cache.hpp"
#include "search/batched/workers.hpp"
#include "search/config.hpp"
#include "search/gumbel.hpp"
#include "search/search.hpp"

namespace korvex::batched {

// The seed of game id's generator in a run seeded with run_seed; a new draw
// from the calling thread's generator without one.
std::uint64_t game_seed(const std::optional<std::uint64_t>& run_seed, std::int64_t id);

// What searches the root of each move: PUCT with root noise, the visits
// giving the move and the policy (search/search.hpp), or the Gumbel search
// (search/gumbel.hpp). Below the root both descend by PUCT's selection.
enum class RootSearch : std::uint8_t { Puct, Gumbel };

// Levers of the search that training may use, each off by default: a run
// with the defaults plays exactly the games it played before they existed.
//
// Playout-cap randomisation: each move, a draw from the game's generator
// makes it a full search (config.sims_per_move simulations, a policy target)
// with probability playout_cap, or else a fast one (fast_sims simulations,
// no root noise, not a target: the record marks it, see FinishedGame). Both
// kinds are played alike, the move chosen as the root search chooses it.
// With playout_cap 1 nothing is drawn and every move is a full one.
//
// Forced playouts with policy-target pruning (forced_playouts.hpp) at the
// PUCT root of full moves, with k = forced_k; 0 is off. Not with the Gumbel
// search, whose sequential halving shares the root's simulations itself.
//
// First-play urgency (Selection in search.hpp) in every descent of the run,
// the Gumbel search's below its root included; fpu false is off.
struct SearchLevers {
  float playout_cap = 1.0f;     // in (0, 1]
  std::uint32_t fast_sims = 0;  // with playout_cap < 1: from 1 to sims_per_move
  float forced_k = 0.0f;        // finite, at least 0
  bool fpu = false;
  float fpu_reduction = 0.0f;  // finite, at least 0

  bool capped() const { return playout_cap < 1.0f; }
};

// Why the levers cannot be used with config and search, or empty.
std::string check_levers(const SearchLevers& levers, const Config& config, RootSearch search);

// The settings of a run beyond the search's own.
struct RunOptions {
  unsigned threads = 1;
  std::size_t cache_entries = 0;  // 0: no cache
  std::optional<std::uint64_t> seed;
  RootSearch search = RootSearch::Puct;
  GumbelSettings gumbel{};  // checked whatever the search
  SearchLevers levers{};
  // Records each move's search value in FinishedGame::search_values. Changes
  // no game: it only keeps what the searches back up.
  bool search_values = false;
};

// What a finished game leaves: its training record. With the playout cap
// on, targets holds one entry per move, 1 for a full search (a policy
// target) and 0 for a fast one, whose search policy is its search's all the
// same; without it targets is empty (every move is a target).
//
// With RunOptions::search_values, search_values holds one entry per move: the
// mean of the four seats' values that the move's simulations backed up
// through the root, in the mover's order (entry 0 the player who moved), a
// share of the payoff summing to 1 (uniform for a move that had no
// simulation). The subtree's visits from earlier moves are not in it: it is
// what this move's search saw. Empty without the option.
struct FinishedGame {
  std::int64_t id = 0;
  std::vector<Move> history;
  std::vector<std::vector<PolicyEntry>> search_policies;
  std::array<float, 4> payoff{};
  std::vector<std::uint8_t> targets;
  std::vector<std::array<float, 4>> search_values;
};

// Totals over the run so far.
struct RunStats {
  std::uint64_t leaves = 0;        // non-terminal positions the searches needed evaluated
  std::uint64_t cache_hits = 0;    // of those, answered by the cache
  std::uint64_t network_rows = 0;  // of those, handed to the network
  std::uint64_t simulations = 0;
  std::uint64_t moves = 0;
  std::uint64_t games_started = 0;
  std::uint64_t games_finished = 0;
  std::uint64_t rounds = 0;  // batches handed out
};

// The encoded positions of one round, rows of state_size() bytes each. Shared
// with whoever reads them (a Python view); a run never writes to a batch it
// has handed out while another holder keeps it.
struct Batch {
  std::vector<std::uint8_t> bytes;
  std::size_t rows = 0;
};

// Why these logits cannot answer a batch of rows positions, or empty: policy
// must hold rows * policy_size values and values rows * 4, all finite.
std::string check_logits(std::span<const float> policy, std::span<const float> values,
                         std::size_t rows, std::size_t policy_size);

// Row `row` of a batch's answer for position: the priors of its legal tiles
// (legal gets the tiles ascending, compact their priors in that order, priors
// the same scattered by tile) and the softmax of its value logits, in the
// mover's order (entry 0 the player to move).
std::array<float, 4> answer_row(const Game& position, const float* policy, const float* values,
                                std::size_t row, std::size_t policy_size,
                                std::vector<std::uint32_t>& legal, std::vector<float>& compact,
                                std::vector<float>& priors);

class SelfPlayRun {
 public:
  // The config must be usable: check_config(config) empty, and so must the
  // Gumbel settings and the levers: check_gumbel(options.gumbel) and
  // check_levers(options.levers, config, options.search) empty. Throws
  // RuntimeFailure for unusable ones. With the Gumbel search, sample_moves,
  // dirichlet_alpha and exploration_fraction are not used.
  SelfPlayRun(const Config& config, const RunOptions& options);
  ~SelfPlayRun();
  SelfPlayRun(const SelfPlayRun&) = delete;
  SelfPlayRun& operator=(const SelfPlayRun&) = delete;

  // Why the config cannot be played, or empty: dim in [5, 32], rep 1 or 2,
  // finite c_base above 0, finite c_init, finite dirichlet_alpha above 0,
  // exploration_fraction in [0, 1].
  static std::string check_config(const Config& config);

  const Config& config() const { return config_; }
  std::size_t state_size() const { return 5 * static_cast<std::size_t>(config_.dim) * config_.dim; }
  std::size_t policy_size() const { return static_cast<std::size_t>(config_.dim) * config_.dim; }

  // Adds games (they join at the next settle). An id already started in this
  // run, or repeated in ids, throws RuntimeFailure naming it; then no game
  // of ids is added.
  void start(std::span<const std::int64_t> ids);

  // Plays until every running game waits for the network or is over, then
  // fills the batch. Does nothing while a batch with rows awaits its answer
  // (games started meanwhile join after it).
  void settle();
  bool awaiting_answer() const { return awaiting_; }

  // The current batch (settle first). Its rows belong to the waiting games
  // in the order they were started.
  std::shared_ptr<const Batch> batch() const { return batch_; }
  std::size_t rows() const { return batch_ ? batch_->rows : 0; }

  // Why these logits cannot answer the batch, or empty: policy must hold
  // rows() * policy_size() values and values rows() * 4, all finite.
  std::string check_answer(std::span<const float> policy, std::span<const float> values) const;
  // Applies the answer and settles. The caller has checked it (check_answer
  // empty); a batch must await it, and sizes that do not fit it throw
  // RuntimeFailure with nothing changed.
  void answer(std::span<const float> policy, std::span<const float> values);

  // No game running (every one started has finished).
  bool done() const { return running_.empty(); }
  std::size_t running() const { return running_.size(); }

  // The games finished and not yet dropped, in the order they finished.
  const std::vector<FinishedGame>& finished() const { return finished_; }
  // Drops the first count of them (once delivered).
  void drop_finished(std::size_t count);

  RunStats stats() const { return stats_; }
  std::size_t cache_size() const { return cache_.size(); }
  std::size_t cache_capacity() const { return cache_.capacity(); }

  // A failure inside a game (a broken invariant) ends the run: every later
  // settle or answer throws RuntimeFailure with this text.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  enum class Wait : std::uint8_t { None, Root, Leaf };  // what a game's row evaluates
  struct Slot;
  // Plays one pass: every running game that waits for nothing is played on,
  // and with an answer, every waiting one first takes its row.
  void pass(const float* policy, const float* values);
  void play(Slot& slot);
  bool evaluate(Slot& slot, Node& node, const korvex::Game& position, Wait wait);
  // Backs the simulation in flight up with values (absolute order) and counts it.
  void back_up(Slot& slot, std::span<const float> values);
  // The move just played's search value (FinishedGame::search_values).
  static std::array<float, 4> search_value(const Slot& slot);
  void take_answer(Slot& slot, const float* policy, const float* values);
  void begin_search(Slot& slot);
  // Starts the game's next simulation at its root (descends to its leaf), or
  // plays the move once the search is over; false then.
  bool next_simulation(Slot& slot);
  // Collects the pass's counts and finished games and closes up the rows of
  // batch (encoded at the games' indices before) for the games still running.
  void gather(Batch& batch);
  // A batch no reader holds, of room for rows (with no rows yet).
  std::shared_ptr<Batch> take_batch(std::size_t rows);
  void throw_if_failed() const;

  Config config_;
  std::optional<std::uint64_t> seed_;
  RootSearch search_;
  GumbelSettings gumbel_;
  SearchLevers levers_;
  bool search_values_;
  Selection selection_;
  Workers workers_;
  EvaluationCache cache_;
  std::vector<std::unique_ptr<Slot>> running_;  // in start order
  std::unordered_set<std::int64_t> started_;
  std::vector<FinishedGame> finished_;
  std::shared_ptr<Batch> batch_;
  std::vector<std::shared_ptr<Batch>> spare_;  // batches no reader holds any more
  bool unsettled_ = false;
  bool awaiting_ = false;  // the batch has rows and no answer yet
  RunStats stats_;
  std::optional<std::string> failure_;
};

}  // namespace korvex::batched
