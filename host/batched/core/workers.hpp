// A fixed set of native threads that run one parallel loop at a time.
//
// `run(n, task)` calls task(i) once for every i in [0, n), spread over the
// calling thread and the helper threads, and returns when all calls are done.
// The task must not throw (a driver catches its own failures per item). The
// threads touch nothing but what the task does; they sleep between loops and
// are joined by the destructor. Every helper takes part in every loop, and a
// loop returns only once each has left it, so no helper can still be
// claiming items of a loop when the next one starts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  void helper_loop();
  void work();

  std::vector<std::thread> helpers_;
  int owner_pid_;  // the process the helpers run in
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::uint64_t generation_ = 0;  // bumped once per loop
  std::size_t finished_ = 0;      // helpers done with the current loop
  bool stopping_ = false;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
};

}  // namespace korvex::batched
