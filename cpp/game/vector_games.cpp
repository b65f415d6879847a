#include "game/vector_games.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "game/error.hpp"
#include "game/observation.hpp"
#include "game/pieces.hpp"

namespace korvex {

// Threads that each play one block of a step's games, started once and kept:
// at N = 64 a step is a few hundred microseconds, starting threads for each
// would cost a good part of it.
class BlockPool {
 public:
  // Starts up to `helpers` threads; fewer if the system refuses more.
  explicit BlockPool(std::size_t helpers) {
    for (std::size_t i = 0; i < helpers; ++i) {
      try {
        threads_.emplace_back([this, i] { work(i + 1); });
      } catch (...) {
        break;  // the threads started so far serve
      }
    }
  }

  ~BlockPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  std::size_t helpers() const { return threads_.size(); }

  // Runs job(k) for every k below blocks (at most helpers() + 1): block 0 on
  // the calling thread, block k on helper k. Returns once every block is
  // done; job must not throw.
  void run(std::size_t blocks, const std::function<void(std::size_t)>& job) {
    {
      std::lock_guard lock(mutex_);
      job_ = &job;
      blocks_ = blocks;
      pending_ = blocks - 1;
      ++generation_;
    }
    wake_.notify_all();
    job(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
  }

 private:
  void work(std::size_t block) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      if (block >= blocks_) continue;
      const auto* job = job_;
      lock.unlock();
      (*job)(block);
      lock.lock();
      if (--pending_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t blocks_ = 0;
  std::size_t pending_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

VectorGames::~VectorGames() = default;

VectorGames::VectorGames(std::size_t count, std::uint32_t dim)
    : dim_(dim), fresh_(Game::reset(dim)) {
  if (count == 0) throw EngineError("a vector of games holds at least one game");
  games_.assign(count, fresh_);
  ended_.assign(count, 0);
}

void VectorGames::write(std::size_t index, const VectorOutputs& out, std::int64_t mover) const {
  const Game& g = games_[index];
  const std::size_t n = g.board.tile_count();
  const std::uint32_t seat = g.current_player;
  write_observation(g, seat, std::span(out.observations + index * 5 * n, 5 * n));
  write_action_mask(g, seat, std::span(out.masks + index * n, n));
  std::uint8_t* hand = out.pieces + index * 4 * kPieceCount;
  for (std::uint32_t k = 0; k < 4; ++k) {
    const std::uint32_t held = g.board.pieces[(seat + k) & 3];
    for (std::uint32_t id = 0; id < kPieceCount; ++id) {
      hand[k * kPieceCount + id] = static_cast<std::uint8_t>((held >> id) & 1u);
    }
  }
  double* seats = out.seat_rewards + index * 4;
  const bool over = g.is_terminal();
  if (over) {
    const auto payoff = g.get_payoff();
    for (std::size_t p = 0; p < 4; ++p) seats[p] = static_cast<double>(payoff[p]);
  } else {
    std::fill(seats, seats + 4, 0.0);
  }
  out.rewards[index] = over && mover >= 0 ? seats[mover] : 0.0;
  out.terminations[index] = over ? 1 : 0;
  out.players[index] = seat;
}

void VectorGames::reset(const VectorOutputs& out) {
  for (std::size_t i = 0; i < games_.size(); ++i) {
    games_[i] = fresh_;
    ended_[i] = 0;
    write(i, out, -1);
  }
}

std::optional<std::size_t> VectorGames::first_illegal(std::span<const std::int64_t> actions) const {
  for (std::size_t i = 0; i < games_.size(); ++i) {
    if (ended_[i]) continue;
    const std::int64_t a = i < actions.size() ? actions[i] : -1;
    if (a < 0 || a >= static_cast<std::int64_t>(games_[i].board.tile_count()) ||
        !games_[i].is_legal(static_cast<std::uint32_t>(a))) {
      return i;
    }
  }
  return std::nullopt;
}

void VectorGames::step_block(std::span<const std::int64_t> actions, const VectorOutputs& out,
                             std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end; ++i) {
    Game& g = games_[i];
    if (ended_[i]) {
      g = fresh_;
      ended_[i] = 0;
      write(i, out, -1);
      continue;
    }
    const std::int64_t mover = g.current_player;
    if (auto failure = g.apply(static_cast<std::uint32_t>(actions[i]))) {
      throw EngineError(*failure);  // first_illegal let it through: a broken invariant
    }
    ended_[i] = g.is_terminal() ? 1 : 0;
    write(i, out, mover);
  }
}

void VectorGames::step(std::span<const std::int64_t> actions, const VectorOutputs& out,
                       unsigned threads) {
  if (actions.size() != games_.size()) throw EngineError("one action a game");
  const std::size_t count = games_.size();
  std::size_t blocks = std::clamp<std::size_t>(threads, 1, count);
  if (blocks > 1) {
    if (pool_ && pool_owner_ != getpid()) {
      // A forked child holds a copy of the pool without its threads: waiting
      // for them would hang, and destroying their handles would abort. The
      // copy is left as it is and the child starts threads of its own.
      static_cast<void>(pool_.release());
    }
    if (!pool_) {
      pool_ = std::make_unique<BlockPool>(blocks - 1);
      pool_owner_ = getpid();
    }
    blocks = std::min(blocks, pool_->helpers() + 1);
  }
  if (blocks == 1) {
    step_block(actions, out, 0, count);
    return;
  }
  // Block k holds games [k * count / blocks, (k + 1) * count / blocks). A
  // failure in any block is rethrown here once every block is done.
  std::vector<std::exception_ptr> failures(blocks);
  pool_->run(blocks, [&](std::size_t k) {
    try {
      step_block(actions, out, k * count / blocks, (k + 1) * count / blocks);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  });
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace korvex
