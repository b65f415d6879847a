#include "game/random.hpp"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "game/error.hpp"

namespace korvex {
namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) {
  return (x << k) | (x >> (64 - k));
}

std::uint64_t os_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Counts the forks this process descends from since the library was loaded.
// A child starts with a copy of its parent's generators; a generator that
// last saw another count is seeded anew before its next use.
std::atomic<std::uint64_t> fork_generation{0};

void on_fork_child() {
  fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// Registered when the library is loaded, before any generator exists. It
// fails only for want of memory at load time.
[[maybe_unused]] const int fork_handler = pthread_atfork(nullptr, nullptr, &on_fork_child);

}  // namespace

Rng::Rng(std::uint64_t seed) {
  for (auto& word : s) word = splitmix64(seed);
}

// xoshiro256** 1.0 (Blackman and Vigna).
std::uint64_t Rng::next() {
  const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
  const std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 45);
  return result;
}

// Lemire's multiply-and-reject: unbiased for every n.
std::uint32_t Rng::below(std::uint32_t n) {
  if (n == 0) throw EngineError("cannot draw an integer below 0");
  std::uint64_t m = (next() >> 32) * n;
  auto low = static_cast<std::uint32_t>(m);
  if (low < n) {
    const std::uint32_t threshold = static_cast<std::uint32_t>(-n) % n;
    while (low < threshold) {
      m = (next() >> 32) * n;
      low = static_cast<std::uint32_t>(m);
    }
  }
  return static_cast<std::uint32_t>(m >> 32);
}

float Rng::uniform_float() {
  return static_cast<float>(next() >> 40) * 0x1.0p-24f;
}

double Rng::standard_normal() {
  // Marsaglia polar method; one of the pair is discarded to keep Rng a plain value.
  double u, v, q;
  do {
    u = static_cast<double>(next() >> 11) * 0x1.0p-53 * 2.0 - 1.0;
    v = static_cast<double>(next() >> 11) * 0x1.0p-53 * 2.0 - 1.0;
    q = u * u + v * v;
  } while (q >= 1.0 || q == 0.0);
  return u * std::sqrt(-2.0 * std::log(q) / q);
}

// log of a Gamma(alpha, 1) draw. Marsaglia-Tsang for alpha >= 1; below 1 the
// boost Gamma(a) = Gamma(a + 1) * U^(1/a) is applied in log space, where
// log(U) / a stays finite however small a is.
double Rng::log_gamma_sample(double alpha) {
  const double a = alpha < 1.0 ? alpha + 1.0 : alpha;
  const double d = a - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  double log_g;
  for (;;) {
    double x = standard_normal();
    double v = 1.0 + c * x;
    if (v <= 0.0) continue;
    v = v * v * v;
    double u = (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53;
    if (std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v)) {
      log_g = std::log(d) + std::log(v);
      break;
    }
  }
  if (alpha < 1.0) {
    double u = (static_cast<double>(next() >> 11) + 0.5) * 0x1.0p-53;
    log_g += std::log(u) / alpha;
  }
  return log_g;
}

void Rng::dirichlet(float alpha, std::span<float> out) {
  if (!(alpha > 0.0f) || std::isinf(alpha)) {
    throw EngineError("Dirichlet concentration must be a finite value above 0 (is " +
                      std::to_string(alpha) + ")");
  }
  if (out.empty()) return;
  thread_local std::vector<double> logs;
  logs.resize(out.size());
  double top = -std::numeric_limits<double>::infinity();
  for (double& l : logs) {
    l = log_gamma_sample(alpha);
    if (l > top) top = l;
  }
  double sum = 0.0;
  for (double& l : logs) {
    l = std::exp(l - top);  // the largest share's term is exactly 1
    sum += l;
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(logs[i] / sum);
}

std::vector<float> Rng::dirichlet(float alpha, std::size_t n) {
  std::vector<float> out(n);
  dirichlet(alpha, out);
  return out;
}

Rng& thread_rng() {
  thread_local Rng rng(os_seed());
  thread_local std::uint64_t seen = fork_generation.load(std::memory_order_relaxed);
  const std::uint64_t now = fork_generation.load(std::memory_order_relaxed);
  if (now != seen) {
    // The forked child of a process that already drew: reseeded in place,
    // so references to this generator stay valid.
    seen = now;
    rng = Rng(os_seed());
  }
  return rng;
}

}  // namespace korvex
