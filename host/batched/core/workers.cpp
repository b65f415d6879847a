#include "workers.hpp"

#include <unistd.h>

#include "config.hpp"

namespace korvex::batched {

Workers::Workers(unsigned threads) : owner_pid_(static_cast<int>(getpid())) {
  const unsigned helpers = threads > 1 ? threads - 1 : 0;
  helpers_.reserve(helpers);
  try {
    for (unsigned i = 0; i < helpers; ++i) helpers_.emplace_back([this] { helper_loop(); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> held(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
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
  {
    std::lock_guard<std::mutex> held(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void Workers::work() {
  for (;;) {
    const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_) return;
    (*task_)(i);
  }
}

void Workers::helper_loop() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> held(lock_);
      wake_.wait(held, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    work();
    bool last;
    {
      std::lock_guard<std::mutex> held(lock_);
      last = ++finished_ == helpers_.size();
    }
    if (last) idle_.notify_one();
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
    finished_ = 0;
    next_.store(0, std::memory_order_relaxed);
    ++generation_;
  }
  wake_.notify_all();
  work();
  std::unique_lock<std::mutex> held(lock_);
  idle_.wait(held, [&] { return finished_ == helpers_.size(); });
}

}  // namespace korvex::batched
