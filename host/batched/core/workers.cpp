#include "workers.hpp"

#include <unistd.h>

#include "config.hpp"

namespace korvex::batched {

namespace {

// How long a thread polls before it sleeps: a loop of the batched run takes
// tens to hundreds of microseconds, and waking a sleeping thread costs about
// as much, so a thread that is about to be needed again should not sleep.
constexpr int kSpins = 4000;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

Workers::Workers(unsigned threads) : owner_pid_(static_cast<int>(getpid())) {
  const unsigned helpers = threads > 1 ? threads - 1 : 0;
  helpers_.reserve(helpers);
  try {
    for (unsigned i = 0; i < helpers; ++i) {
      helpers_.emplace_back([this, i] { helper_loop(i + 1); });
    }
  } catch (...) {
    stop();
    throw;
  }
}

Workers::~Workers() {
  if (static_cast<int>(getpid()) != owner_pid_) {
    // A forked child has copies of the handles but none of the threads: they
    // cannot be joined, and destroying a joinable handle ends the process.
    new std::vector<std::thread>(std::move(helpers_));  // handles only; never freed
    return;
  }
  stop();
}

void Workers::stop() {
  {
    std::lock_guard<std::mutex> held(lock_);
    stopping_.store(true);
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void Workers::work(std::size_t part) {
  const std::size_t parts = helpers_.size() + 1;
  const std::size_t end = count_ * (part + 1) / parts;
  for (std::size_t i = count_ * part / parts; i < end; ++i) (*task_)(i);
}

void Workers::helper_loop(std::size_t part) {
  std::uint64_t seen = 0;
  for (;;) {
    const auto started = [&] {
      return stopping_.load(std::memory_order_acquire) ||
             generation_.load(std::memory_order_acquire) != seen;
    };
    for (int spin = 0; spin < kSpins && !started(); ++spin) pause();
    if (!started()) {
      std::unique_lock<std::mutex> held(lock_);
      wake_.wait(held, started);
    }
    if (stopping_.load(std::memory_order_acquire)) return;
    seen = generation_.load(std::memory_order_acquire);
    work(part);
    if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == helpers_.size()) {
      // The caller may be asleep: it checks the count under the lock.
      std::lock_guard<std::mutex> held(lock_);
      idle_.notify_one();
    }
  }
}

void Workers::run(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  if (helpers_.empty() || n == 1) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  if (static_cast<int>(getpid()) != owner_pid_) {
    throw RuntimeFailure("a run's threads do not survive a fork: start a new run in the child");
  }
  {
    std::lock_guard<std::mutex> held(lock_);
    task_ = &task;
    count_ = n;
    finished_.store(0, std::memory_order_relaxed);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  wake_.notify_all();
  work(0);
  const auto all_done = [&] {
    return finished_.load(std::memory_order_acquire) == helpers_.size();
  };
  for (int spin = 0; spin < kSpins && !all_done(); ++spin) pause();
  if (!all_done()) {
    std::unique_lock<std::mutex> held(lock_);
    idle_.wait(held, all_done);
  }
}

}  // namespace korvex::batched
