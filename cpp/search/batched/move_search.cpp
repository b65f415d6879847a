#include "search/batched/move_search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <new>
#include <utility>

#include "search/answer.hpp"
#include "search/node.hpp"
#include "search/search.hpp"

namespace korvex::batched {

struct MoveSearch::Slot {
  enum class Wait : std::uint8_t { None, Root, Leaf };

  Game game;
  Node root;
  Descent sim;
  Wait wait = Wait::None;
  bool done = false;
  std::uint32_t sims_done = 0;
  std::uint32_t tile = 0;
  std::size_t row = 0;  // in the batch, while waiting
  std::vector<std::uint32_t> legal;
  std::vector<float> priors;
  std::vector<float> compact;
  std::uint64_t simulations = 0;  // since the last pass
  // Each seat's sum of the values backed up by the sims_done simulations.
  std::array<double, 4> value_sum{};

  void add_value(std::span<const float> values) {
    for (std::size_t p = 0; p < 4; ++p) value_sum[p] += values[p];
  }

  explicit Slot(const Game& position) : game(position), sim(position) { game.history.clear(); }

  const Game& waiting_position() const { return wait == Wait::Root ? game : sim.position(); }
  Node& waiting_node() { return wait == Wait::Root ? root : sim.leaf(); }
};

std::string MoveSearch::check_config(const Config& config, std::optional<float> fpu_reduction) {
  Config usable = config;
  // Root noise is never added here: any valid values stand in for it.
  usable.dirichlet_alpha = 1.0f;
  usable.exploration_fraction = 0.0f;
  if (std::string why = SelfPlayRun::check_config(usable); !why.empty()) return why;
  if (config.sims_per_move == 0) return "sims_per_move must be at least 1";
  SearchLevers levers;
  levers.fpu = fpu_reduction.has_value();
  levers.fpu_reduction = fpu_reduction.value_or(0.0f);
  return check_levers(levers, config, RootSearch::Puct);
}

MoveSearch::MoveSearch(const Config& config, unsigned threads, std::optional<float> fpu_reduction)
    : config_(config),
      selection_{config.c_base, config.c_init, fpu_reduction.has_value(),
                 fpu_reduction.value_or(0.0f)},
      workers_(threads) {
  if (std::string why = check_config(config, fpu_reduction); !why.empty()) {
    throw RuntimeFailure(why);
  }
}

MoveSearch::~MoveSearch() = default;

void MoveSearch::begin(std::span<const Game> positions) {
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const Game& g = positions[i];
    if (g.dim() != config_.dim) {
      throw RuntimeFailure("position " + std::to_string(i) + " is on a board of side " +
                           std::to_string(g.dim()) + ", not " + std::to_string(config_.dim));
    }
    if (g.is_terminal()) throw RuntimeFailure("position " + std::to_string(i) + " is over");
  }
  std::vector<std::unique_ptr<Slot>> slots;
  slots.reserve(positions.size());
  for (const Game& g : positions) slots.push_back(std::make_unique<Slot>(g));
  slots_ = std::move(slots);
  batch_.reset();
  awaiting_ = false;
  unsettled_ = true;
}

void MoveSearch::play(Slot& s) {
  if (s.done || s.wait != Slot::Wait::None) return;
  if (s.root.is_leaf()) {
    if (s.game.legal_count == 1) {
      s.game.legal_tiles(s.legal);
      s.tile = s.legal[0];
      s.done = true;
      return;
    }
    s.wait = Slot::Wait::Root;
    return;
  }
  while (s.sims_done < config_.sims_per_move) {
    descend(s.root, s.game, selection_, s.sim);
    if (!s.sim.position().is_terminal()) {
      s.wait = Slot::Wait::Leaf;
      return;
    }
    const std::array<float, 4> payoff = s.sim.position().get_payoff();
    backup(s.sim.path, payoff);
    s.add_value(payoff);
    ++s.sims_done;
    ++s.simulations;
  }
  // The most visited; among equal counts the higher prior, then the lower tile.
  const Node* best = nullptr;
  for (const Node& child : s.root.children) {
    if (!best || child.visit_count > best->visit_count ||
        (child.visit_count == best->visit_count &&
         (child.prior > best->prior || (child.prior == best->prior && child.tile < best->tile)))) {
      best = &child;
    }
  }
  if (!best) throw RuntimeFailure("a searched position without children");
  s.tile = best->tile;
  s.done = true;
}

void MoveSearch::take_answer(Slot& s, const float* policy, const float* values) {
  const Game& position = s.waiting_position();
  Node& node = s.waiting_node();
  std::array<float, 4> relative =
      answer_row(position, policy, values, s.row, policy_size(), s.legal, s.compact, s.priors);
  node.value = relative[0];
  rotate_to_absolute(relative, position.current_player);
  // Ascending tile order: the search draws nothing at random.
  expand(node, position.current_player, s.priors, s.legal);
  if (s.wait == Slot::Wait::Leaf) {
    backup(s.sim.path, relative);
    s.add_value(relative);
    ++s.sims_done;
    ++s.simulations;
  }
  s.wait = Slot::Wait::None;
}

void MoveSearch::pass(const float* policy, const float* values) {
  std::mutex failure_lock;
  std::string failure;
  const auto play_one = [&](std::size_t i) {
    Slot& s = *slots_[i];
    try {
      if (policy != nullptr && s.wait != Slot::Wait::None) take_answer(s, policy, values);
      play(s);
    } catch (const std::bad_alloc&) {
      std::lock_guard<std::mutex> held(failure_lock);
      if (failure.empty()) failure = "out of memory in position " + std::to_string(i);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> held(failure_lock);
      if (failure.empty()) failure = "position " + std::to_string(i) + ": " + e.what();
    }
  };
  workers_.run(slots_.size(), play_one);
  if (!failure.empty()) {
    // Searches half-played are no use: the caller begins again.
    slots_.clear();
    batch_.reset();
    awaiting_ = false;
    unsettled_ = false;
    throw RuntimeFailure(failure);
  }
  // A batch a reader still holds is never written again.
  if (!batch_ || batch_.use_count() > 1) batch_ = std::make_shared<Batch>();
  std::size_t rows = 0;
  for (auto& slot : slots_) {
    simulations_ += std::exchange(slot->simulations, 0);
    if (slot->wait != Slot::Wait::None) slot->row = rows++;
  }
  const std::size_t size = state_size();
  batch_->bytes.resize(rows * size);
  batch_->rows = rows;
  const bool channels_last = config_.rep == 2;
  workers_.run(slots_.size(), [&](std::size_t i) {
    const Slot& s = *slots_[i];
    if (s.wait == Slot::Wait::None) return;
    s.waiting_position().get_game_state(
        channels_last, std::span<std::uint8_t>(batch_->bytes.data() + s.row * size, size));
  });
  network_rows_ += rows;
  awaiting_ = rows > 0;
  unsettled_ = false;
}

void MoveSearch::settle() {
  if (awaiting_ || !unsettled_) return;
  pass(nullptr, nullptr);
}

std::string MoveSearch::check_answer(std::span<const float> policy,
                                     std::span<const float> values) const {
  return check_logits(policy, values, rows(), policy_size());
}

void MoveSearch::answer(std::span<const float> policy, std::span<const float> values) {
  if (!awaiting_) throw RuntimeFailure("no batch awaits an answer");
  if (policy.size() != rows() * policy_size() || values.size() != rows() * 4) {
    throw RuntimeFailure("the answer does not fit the batch");
  }
  awaiting_ = false;
  pass(policy.data(), values.data());
}

bool MoveSearch::done() const {
  return std::all_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->done; });
}

std::vector<std::uint32_t> MoveSearch::tiles() const {
  if (!done()) throw RuntimeFailure("the searches are not over");
  std::vector<std::uint32_t> out;
  out.reserve(slots_.size());
  for (const auto& s : slots_) out.push_back(s->tile);
  return out;
}

std::vector<RootVisits> MoveSearch::roots() const {
  if (!done()) throw RuntimeFailure("the searches are not over");
  std::vector<RootVisits> out(slots_.size());
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = *slots_[i];
    RootVisits& root = out[i];
    if (s.root.is_leaf()) {
      root.tiles.push_back(s.tile);
      root.visits.push_back(0);
      continue;
    }
    std::vector<const Node*> children;
    children.reserve(s.root.children.size());
    for (const Node& child : s.root.children) children.push_back(&child);
    std::sort(children.begin(), children.end(),
              [](const Node* a, const Node* b) { return a->tile < b->tile; });
    for (const Node* child : children) {
      root.tiles.push_back(child->tile);
      root.visits.push_back(child->visit_count);
    }
    root.searched = true;
    for (std::size_t p = 0; p < 4; ++p) {
      root.value[p] = static_cast<float>(s.value_sum[p] / s.sims_done);
    }
  }
  return out;
}

}  // namespace korvex::batched
