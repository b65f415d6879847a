#include "search/batched/run.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "game/random.hpp"
#include "search/answer.hpp"
#include "search/forced_playouts.hpp"
#include "search/node.hpp"
#include "search/training_game.hpp"

namespace korvex::batched {

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

bool is_finite(float x) {
  return std::isfinite(x);
}

std::string text(float x) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(x));
  return buffer;
}

// Scans without a branch per value, so that the common all-finite answer
// costs a pass over memory; the rare bad one is then located.
bool all_finite(std::span<const float> values) {
  std::uint32_t bad = 0;
  for (float value : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    bad |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
  }
  return bad == 0;
}

std::string first_non_finite(const char* name, std::span<const float> values, std::size_t width) {
  if (all_finite(values)) return {};
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!is_finite(values[i])) {
      return std::string(name) + " row " + std::to_string(i / width) + " holds " +
             (std::isnan(values[i]) ? "NaN" : "an infinity") + " at column " +
             std::to_string(i % width) + ": every logit must be finite";
    }
  }
  return {};
}

}  // namespace

std::uint64_t game_seed(const std::optional<std::uint64_t>& run_seed, std::int64_t id) {
  if (!run_seed) return thread_rng().next();
  return splitmix64(*run_seed ^ splitmix64(static_cast<std::uint64_t>(id)));
}

struct SelfPlayRun::Slot {
  enum class Phase : std::uint8_t { Move, Search, Over };

  std::int64_t id;
  Rng rng;
  TrainingGame play;
  Descent sim;        // the simulation in flight, or scratch
  GumbelRoot gumbel;  // the Gumbel search of the move, when that is the root search
  Phase phase = Phase::Move;
  Wait wait = Wait::None;
  std::uint32_t sims_done = 0;        // of the search in progress
  std::uint32_t budget = 0;           // its simulations
  bool full = true;                   // a full search (a policy target) or a fast one
  std::vector<std::uint8_t> targets;  // with the playout cap: one per move made
  // With search values: the values backed up through the root in the search
  // under way (absolute order), and one mean per move made (the mover's order).
  std::array<double, 4> root_sum{};
  std::vector<std::array<float, 4>> search_values;
  std::size_t row = 0;  // in the batch, while waiting
  PositionKey key;      // of the position waiting, when the cache is on
  // The row this game's position goes into in the pass under way: the
  // cache's key is hashed from it, and it is the batch's row if the game
  // then waits.
  std::uint8_t* out = nullptr;
  std::vector<std::uint32_t> legal;
  std::vector<float> priors;
  std::vector<float> compact;
  RunStats counts;  // since the last gather

  Slot(std::int64_t id, std::uint64_t seed, std::uint32_t dim)
      : id(id), rng(seed), play(dim), sim(play.game) {}

  const korvex::Game& waiting_position() const {
    return wait == Wait::Root ? play.game : sim.position();
  }
  Node& waiting_node() { return wait == Wait::Root ? play.root : sim.leaf(); }
};

std::string SelfPlayRun::check_config(const Config& c) {
  if (c.dim < kMinDim || c.dim > kMaxDim) {
    return "dim must be from " + std::to_string(kMinDim) + " to " + std::to_string(kMaxDim) +
           ", got " + std::to_string(c.dim);
  }
  if (c.rep != 1 && c.rep != 2) return "rep must be 1 or 2, got " + std::to_string(c.rep);
  if (!is_finite(c.c_base) || !(c.c_base > 0.0f)) {
    return "c_base must be a finite number above 0, got " + text(c.c_base);
  }
  if (!is_finite(c.c_init)) return "c_init must be finite, got " + text(c.c_init);
  if (!is_finite(c.dirichlet_alpha) || !(c.dirichlet_alpha > 0.0f)) {
    return "dirichlet_alpha must be a finite number above 0, got " + text(c.dirichlet_alpha);
  }
  if (!(c.exploration_fraction >= 0.0f && c.exploration_fraction <= 1.0f)) {
    return "exploration_fraction must be from 0 to 1, got " + text(c.exploration_fraction);
  }
  return {};
}

std::string check_levers(const SearchLevers& l, const Config& config, RootSearch search) {
  if (!(l.playout_cap > 0.0f && l.playout_cap <= 1.0f)) {
    return "playout_cap must be above 0 and at most 1, got " + text(l.playout_cap);
  }
  if (l.capped() && (l.fast_sims < 1 || l.fast_sims > config.sims_per_move)) {
    return "fast_sims must be from 1 to sims_per_move (" + std::to_string(config.sims_per_move) +
           "), got " + std::to_string(l.fast_sims);
  }
  if (!is_finite(l.forced_k) || !(l.forced_k >= 0.0f)) {
    return "forced_playouts must be a finite number, at least 0, got " + text(l.forced_k);
  }
  if (l.forced_k > 0.0f && search != RootSearch::Puct) {
    return "forced_playouts applies to the puct search only";
  }
  if (l.fpu && (!is_finite(l.fpu_reduction) || !(l.fpu_reduction >= 0.0f))) {
    return "fpu_reduction must be a finite number, at least 0, got " + text(l.fpu_reduction);
  }
  return {};
}

SelfPlayRun::SelfPlayRun(const Config& config, const RunOptions& options)
    : config_(config),
      seed_(options.seed),
      search_(options.search),
      gumbel_(options.gumbel),
      levers_(options.levers),
      search_values_(options.search_values),
      selection_{config.c_base, config.c_init, options.levers.fpu, options.levers.fpu_reduction},
      workers_(options.threads),
      cache_(options.cache_entries) {
  if (std::string why = check_config(config); !why.empty()) throw RuntimeFailure(why);
  if (std::string why = check_gumbel(gumbel_); !why.empty()) throw RuntimeFailure(why);
  if (std::string why = check_levers(levers_, config, search_); !why.empty()) {
    throw RuntimeFailure(why);
  }
}

SelfPlayRun::~SelfPlayRun() = default;

void SelfPlayRun::throw_if_failed() const {
  if (failure_) throw RuntimeFailure("the run failed earlier: " + *failure_);
}

void SelfPlayRun::start(std::span<const std::int64_t> ids) {
  throw_if_failed();
  std::unordered_set<std::int64_t> fresh;
  for (std::int64_t id : ids) {
    if (started_.contains(id) || !fresh.insert(id).second) {
      throw RuntimeFailure("game id " + std::to_string(id) + " was started already");
    }
  }
  std::vector<std::unique_ptr<Slot>> slots;
  slots.reserve(ids.size());
  for (std::int64_t id : ids) {
    slots.push_back(std::make_unique<Slot>(id, game_seed(seed_, id), config_.dim));
  }
  running_.reserve(running_.size() + slots.size());
  started_.reserve(started_.size() + slots.size());
  // Nothing below allocates: either every game is added or none.
  for (auto& slot : slots) {
    started_.insert(slot->id);
    running_.push_back(std::move(slot));
  }
  stats_.games_started += ids.size();
  if (!ids.empty()) unsettled_ = true;
}

void SelfPlayRun::begin_search(Slot& s) {
  // Drawn only with the cap on, so that a run without it draws what it drew before.
  s.full = !levers_.capped() || s.rng.uniform_float() < levers_.playout_cap;
  s.budget = s.full ? config_.sims_per_move : levers_.fast_sims;
  if (search_ == RootSearch::Gumbel) {
    s.gumbel.begin(s.play.root, gumbel_, s.budget, s.rng);
  } else if (s.full) {
    // The noise diversifies the policy targets; a fast move is none.
    add_root_noise(s.play.root, config_.dirichlet_alpha, config_.exploration_fraction, s.rng);
  }
  // The root is either the first or the child the last move went to.
  s.sim.rebase(s.play.root);
  s.sims_done = 0;
  s.root_sum = {};
  s.phase = Slot::Phase::Search;
}

bool SelfPlayRun::evaluate(Slot& s, Node& node, const korvex::Game& position, Wait wait) {
  ++s.counts.leaves;
  if (cache_.enabled()) {
    const std::span<std::uint8_t> encoded(s.out, state_size());
    position.get_game_state(config_.rep == 2, encoded);
    s.key = position_key(encoded);
    std::array<float, 4> relative;
    position.legal_tiles(s.legal);
    // An entry of another size can only be a hash collision: treated as a miss.
    if (cache_.find(s.key, s.compact, relative) && s.compact.size() == s.legal.size()) {
      ++s.counts.cache_hits;
      s.priors.assign(policy_size(), 0.0f);
      for (std::size_t j = 0; j < s.legal.size(); ++j) s.priors[s.legal[j]] = s.compact[j];
      node.value = relative[0];
      rotate_to_absolute(relative, position.current_player);
      expand_shuffled(node, position.current_player, s.priors, s.legal, s.rng);
      if (wait == Wait::Root) {
        begin_search(s);
      } else {
        back_up(s, relative);
      }
      return true;
    }
  }
  ++s.counts.network_rows;
  s.wait = wait;
  return false;
}

// The mean of root_sum in the order of the move just played's mover.
std::array<float, 4> SelfPlayRun::search_value(const Slot& s) {
  std::array<float, 4> mean{0.25f, 0.25f, 0.25f, 0.25f};
  const double total = s.root_sum[0] + s.root_sum[1] + s.root_sum[2] + s.root_sum[3];
  if (s.sims_done == 0 || !(total > 0.0)) return mean;
  const auto mover = static_cast<std::uint32_t>(s.play.game.history.back().player);
  for (std::size_t p = 0; p < 4; ++p) {
    mean[p] = static_cast<float>(s.root_sum[(mover + p) % 4] / total);
  }
  return mean;
}

void SelfPlayRun::back_up(Slot& s, std::span<const float> values) {
  backup(s.sim.path, values);
  if (search_values_) {
    for (std::size_t p = 0; p < 4; ++p) s.root_sum[p] += values[p];
  }
  ++s.sims_done;
  ++s.counts.simulations;
}

bool SelfPlayRun::next_simulation(Slot& s) {
  Node& root = s.play.root;
  const bool forcing = s.full && levers_.forced_k > 0.0f;
  if (search_ == RootSearch::Gumbel) {
    if (const std::optional<std::size_t> child = s.gumbel.next(root)) {
      descend_through(root, *child, s.play.game, selection_, s.sim);
      return true;
    }
    const std::uint32_t tile = root.children[s.gumbel.chosen(root)].tile;
    s.play.play_tile(improved_policy(root, gumbel_), tile);
  } else if (s.sims_done == s.budget) {
    s.play.play(forcing ? pruned_statistics(root, levers_.forced_k, config_.c_base, config_.c_init)
                        : root_statistics(root),
                config_.sample_moves, s.rng);
  } else {
    const std::optional<std::size_t> forced =
        forcing ? forced_child(root, levers_.forced_k, config_.c_base, config_.c_init)
                : std::nullopt;
    if (forced) {
      descend_through(root, *forced, s.play.game, selection_, s.sim);
    } else {
      descend(root, s.play.game, selection_, s.sim);
    }
    return true;
  }
  if (levers_.capped()) s.targets.push_back(s.full ? 1 : 0);
  if (search_values_) s.search_values.push_back(search_value(s));
  return false;
}

void SelfPlayRun::play(Slot& s) {
  for (;;) {
    if (s.phase == Slot::Phase::Move) {
      if (s.play.over()) {
        s.phase = Slot::Phase::Over;
        return;
      }
      if (!s.play.root.is_leaf()) {
        begin_search(s);
      } else if (!evaluate(s, s.play.root, s.play.game, Wait::Root)) {
        return;
      }
    }
    if (!next_simulation(s)) {
      ++s.counts.moves;
      s.phase = Slot::Phase::Move;
      continue;
    }
    if (s.sim.position().is_terminal()) {
      back_up(s, s.sim.position().get_payoff());
      continue;
    }
    if (!evaluate(s, s.sim.leaf(), s.sim.position(), Wait::Leaf)) return;
  }
}

void SelfPlayRun::take_answer(Slot& s, const float* policy, const float* values) {
  const korvex::Game& position = s.waiting_position();
  Node& node = s.waiting_node();
  std::array<float, 4> relative =
      answer_row(position, policy, values, s.row, policy_size(), s.legal, s.compact, s.priors);
  // s.compact holds the priors of the legal tiles in ascending order.
  if (cache_.enabled()) cache_.insert(s.key, s.compact, relative);
  node.value = relative[0];
  rotate_to_absolute(relative, position.current_player);
  expand_shuffled(node, position.current_player, s.priors, s.legal, s.rng);
  if (s.wait == Wait::Root) {
    begin_search(s);
  } else {
    back_up(s, relative);
  }
  s.wait = Wait::None;
}

void SelfPlayRun::pass(const float* policy, const float* values) {
  // Every game that ends the pass waiting has its row encoded by the thread
  // that played it, at its index among the running games; the rows of games
  // that finish are closed up afterwards.
  std::shared_ptr<Batch> target = take_batch(running_.size());
  std::uint8_t* const bytes = target->bytes.data();
  const std::size_t size = state_size();
  const bool encoded = cache_.enabled();  // the cache encodes what it looks up
  const bool channels_last = config_.rep == 2;
  std::mutex failure_lock;
  const auto play_one = [&](std::size_t i) {
    Slot& s = *running_[i];
    try {
      s.out = bytes + i * size;
      const bool plays = s.wait == Wait::None || policy != nullptr;
      if (plays) {
        if (s.wait != Wait::None) take_answer(s, policy, values);
        play(s);
      }
      // A game that played and waits with the cache on was encoded by its lookup.
      if (s.wait != Wait::None && !(plays && encoded)) {
        s.waiting_position().get_game_state(channels_last, std::span<std::uint8_t>(s.out, size));
      }
    } catch (const std::bad_alloc&) {
      std::lock_guard<std::mutex> held(failure_lock);
      if (!failure_) failure_ = "out of memory in game " + std::to_string(s.id);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> held(failure_lock);
      if (!failure_) failure_ = "game " + std::to_string(s.id) + ": " + e.what();
    }
  };
  try {
    workers_.run(running_.size(), play_one);
  } catch (const RuntimeFailure& e) {
    failure_ = e.what();
  }
  if (failure_) throw RuntimeFailure(*failure_);
  gather(*target);
  batch_ = std::move(target);
  awaiting_ = batch_->rows > 0;
  if (awaiting_) ++stats_.rounds;
  unsettled_ = false;
}

void SelfPlayRun::gather(Batch& batch) {
  const std::size_t size = state_size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < running_.size(); ++i) {
    Slot& s = *running_[i];
    stats_.leaves += s.counts.leaves;
    stats_.cache_hits += s.counts.cache_hits;
    stats_.network_rows += s.counts.network_rows;
    stats_.simulations += s.counts.simulations;
    stats_.moves += s.counts.moves;
    s.counts = RunStats{};
    s.out = nullptr;
    if (s.phase == Slot::Phase::Over) {
      FinishedGame done;
      done.id = s.id;
      done.history = std::move(s.play.game.history);
      done.search_policies = std::move(s.play.search_policies);
      done.payoff = s.play.payoff();
      done.targets = std::move(s.targets);
      done.search_values = std::move(s.search_values);
      finished_.push_back(std::move(done));
      ++stats_.games_finished;
      running_[i].reset();
    } else {
      if (kept != i) {
        running_[kept] = std::move(running_[i]);
        // Row kept belonged to a game that finished, or was moved down already.
        std::memcpy(batch.bytes.data() + kept * size, batch.bytes.data() + i * size, size);
      }
      running_[kept]->row = kept;
      ++kept;
    }
  }
  running_.resize(kept);
  batch.rows = kept;
  batch.bytes.resize(kept * size);
}

std::shared_ptr<Batch> SelfPlayRun::take_batch(std::size_t rows) {
  // A batch a reader still holds is never written again: a fresh one is
  // taken instead, and the held one lives as long as its reader.
  std::shared_ptr<Batch> target;
  if (batch_) spare_.push_back(std::move(batch_));
  for (auto it = spare_.begin(); it != spare_.end();) {
    if (it->use_count() > 1) {
      it = spare_.erase(it);
    } else if (!target) {
      target = std::move(*it);
      it = spare_.erase(it);
    } else {
      ++it;
    }
  }
  if (!target) target = std::make_shared<Batch>();
  target->bytes.resize(rows * state_size());
  target->rows = 0;
  return target;
}

void SelfPlayRun::settle() {
  throw_if_failed();
  if (awaiting_ || !unsettled_) return;
  pass(nullptr, nullptr);
}

std::string check_logits(std::span<const float> policy, std::span<const float> values,
                         std::size_t rows, std::size_t policy_size) {
  if (policy.size() != rows * policy_size) {
    return "policy_logits must hold " + std::to_string(rows) + " x " + std::to_string(policy_size) +
           " values, got " + std::to_string(policy.size());
  }
  if (values.size() != rows * 4) {
    return "value_logits must hold " + std::to_string(rows) + " x 4 values, got " +
           std::to_string(values.size());
  }
  if (std::string why = first_non_finite("policy_logits", policy, policy_size); !why.empty()) {
    return why;
  }
  return first_non_finite("value_logits", values, 4);
}

std::array<float, 4> answer_row(const Game& position, const float* policy, const float* values,
                                std::size_t row, std::size_t policy_size,
                                std::vector<std::uint32_t>& legal, std::vector<float>& compact,
                                std::vector<float>& priors) {
  position.legal_tiles(legal);
  masked_softmax(std::span<const float>(policy + row * policy_size, policy_size), legal, compact,
                 priors);
  std::array<float, 4> relative;
  std::copy_n(values + row * 4, 4, relative.begin());
  softmax_in_place(relative);
  return relative;
}

std::string SelfPlayRun::check_answer(std::span<const float> policy,
                                      std::span<const float> values) const {
  return check_logits(policy, values, rows(), policy_size());
}

void SelfPlayRun::answer(std::span<const float> policy, std::span<const float> values) {
  throw_if_failed();
  if (!awaiting_) throw RuntimeFailure("no batch awaits an answer");
  // The sizes guard the reads; the values were checked by the caller.
  if (policy.size() != rows() * policy_size() || values.size() != rows() * 4) {
    throw RuntimeFailure("the answer does not fit the batch");
  }
  awaiting_ = false;
  pass(policy.data(), values.data());
}

void SelfPlayRun::drop_finished(std::size_t count) {
  finished_.erase(finished_.begin(), finished_.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(count, finished_.size())));
}

}  // namespace korvex::batched
