#include "search/batched/workers.hpp"

#include <unistd.h>

#include <algorithm>

#include "search/config.hpp"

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

constexpr std::uint64_t pack(std::uint64_t front, std::uint64_t back) {
  return front | back << 32;
}
constexpr std::uint64_t front_of(std::uint64_t span) {
  return span & 0xffffffffu;
}
constexpr std::uint64_t back_of(std::uint64_t span) {
  return span >> 32;
}

// Claims the block's first unclaimed item (its last with from_back) into
// item; false once none is left.
bool claim(std::atomic<std::uint64_t>& span, bool from_back, std::size_t& item) {
  std::uint64_t seen = span.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t front = front_of(seen);
    const std::uint64_t back = back_of(seen);
    if (front >= back) return false;
    const std::uint64_t rest = from_back ? pack(front, back - 1) : pack(front + 1, back);
    if (span.compare_exchange_weak(seen, rest, std::memory_order_relaxed)) {
      item = from_back ? back - 1 : front;
      return true;
    }
  }
}

}  // namespace

Workers::Workers(unsigned threads) : owner_pid_(static_cast<int>(getpid())) {
  const unsigned helpers = threads > 1 ? threads - 1 : 0;
  blocks_ = std::make_unique<Block[]>(helpers + 1);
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

// The claims need no ordering of their own: the blocks are written before the
// loop's generation is published and read after it is seen, and the items'
// work is handed back through finished_.
void Workers::work(std::size_t part) {
  const std::size_t parts = helpers_.size() + 1;
  std::size_t item = 0;
  while (claim(blocks_[part].span, false, item)) (*task_)(base_ + item);
  for (std::size_t k = 1; k < parts; ++k) {
    std::atomic<std::uint64_t>& other = blocks_[(part + k) % parts].span;
    while (claim(other, true, item)) (*task_)(base_ + item);
  }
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
  task_ = &task;
  // A block's bounds are 32-bit: a larger loop runs as several.
  for (std::size_t base = 0; base < n; base += kMaxItems) {
    run_items(base, std::min(n - base, kMaxItems));
  }
}

void Workers::run_items(std::size_t base, std::size_t n) {
  const std::size_t parts = helpers_.size() + 1;
  {
    std::lock_guard<std::mutex> held(lock_);
    base_ = base;
    for (std::size_t part = 0; part < parts; ++part) {
      blocks_[part].span.store(pack(n * part / parts, n * (part + 1) / parts),
                               std::memory_order_relaxed);
    }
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
