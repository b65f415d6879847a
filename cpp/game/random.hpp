// Per-thread pseudo-random generator and the samplers the runtime draws from.
//
// One generator per thread (`thread_rng()`), seeded from the operating system
// the first time the thread asks for it, and seeded again in a forked child
// (which would otherwise draw its parent's numbers); nothing is reproducible
// from run to run. `Rng` itself is a plain value (xoshiro256**) so tests can build one from
// a fixed seed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace korvex {

struct Rng {
  std::uint64_t s[4];

  // Seeds the four words by splitmix64 from `seed`.
  explicit Rng(std::uint64_t seed);

  std::uint64_t next();

  // Unbiased integer in [0, n); n must be > 0 (0 throws EngineError).
  std::uint32_t below(std::uint32_t n);

  // Uniform float in [0, 1): 24 random mantissa bits, so 1.0 is never returned.
  float uniform_float();

  // Symmetric Dirichlet sample with n components of concentration alpha,
  // written into `out` (out.size() components). Valid for small alpha: the
  // gamma draws are made in log space and normalised there, so the shares are
  // finite and sum to 1 even when every plain gamma draw would underflow to 0.
  // alpha not above 0, NaN or infinite throws EngineError.
  void dirichlet(float alpha, std::span<float> out);
  std::vector<float> dirichlet(float alpha, std::size_t n);

  // Fisher-Yates shuffle.
  template <typename T>
  void shuffle(std::span<T> items) {
    for (std::size_t i = items.size(); i > 1; --i) {
      std::size_t j = below(static_cast<std::uint32_t>(i));
      std::swap(items[i - 1], items[j]);
    }
  }

 private:
  double standard_normal();
  double log_gamma_sample(double alpha);
};

// The calling thread's generator, seeded from the operating system; after a
// fork the child's first call reseeds it in place (the reference stays valid).
// Cost on the hot path: one relaxed atomic load and a compare.
Rng& thread_rng();

}  // namespace korvex
