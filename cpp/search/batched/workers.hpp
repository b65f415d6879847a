// A fixed set of native threads that run one parallel loop at a time.
//
// `run(n, task)` calls task(i) once for every i in [0, n), spread over the
// calling thread and the helper threads, and returns when all calls are done.
// The items are cut into one block per thread, in order (the caller takes the
// first), and each thread works through its own block from the front: a
// driver that keeps its items in a stable order keeps most of them on the same
// thread from loop to loop, with their memory in that thread's caches and
// allocator. A thread done with its block takes the items left in the others'
// from their back, one at a time, so that a loop waits for no thread longer
// than one item's work (items cost unequal amounts, and a thread may be late).
// The task must not throw (a driver catches its own failures per item). The
// threads touch nothing but what the task does; between loops they poll for a
// moment (a fraction of a millisecond), then sleep. They
// are joined by the destructor. Every helper takes part in every loop, and a
// loop returns only once each has left it, so no helper can still be
// claiming items of a loop when the next one starts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvex::batched {

class Workers {
 public:
  // threads counts the caller: threads - 1 helpers are started (none for 1).
  explicit Workers(unsigned threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  unsigned threads() const { return static_cast<unsigned>(helpers_.size()) + 1; }

  // Not reentrant, and called by one thread at a time. In a process forked
  // from the one that started the helpers (which the child does not have)
  // it throws RuntimeFailure rather than wait for them for ever.
  void run(std::size_t n, const std::function<void(std::size_t)>& task);

 private:
  // The items of one block not yet claimed: [front, back), packed into one
  // word so that the owner (from the front) and the others (from the back)
  // each claim an item with one compare-and-swap. Each on its own cache line:
  // the owner's claims do not disturb the other threads.
  struct alignas(64) Block {
    std::atomic<std::uint64_t> span{0};
  };
  static constexpr std::size_t kMaxItems = 0xffffffffu;  // per loop: a half of span

  void helper_loop(std::size_t part);
  void work(std::size_t part);
  void stop();
  void run_items(std::size_t base, std::size_t n);

  std::vector<std::thread> helpers_;
  int owner_pid_;  // the process the helpers run in
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  // Written under lock_ (so a sleeper cannot miss a change), read by
  // spinning threads without it.
  std::atomic<std::uint64_t> generation_{0};  // bumped once per loop
  std::atomic<std::size_t> finished_{0};      // helpers done with the current loop
  std::atomic<bool> stopping_{false};
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t base_ = 0;             // the task's index of the loop's item 0
  std::unique_ptr<Block[]> blocks_;  // one per thread, the caller's first
};

}  // namespace korvex::batched
