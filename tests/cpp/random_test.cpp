// The generator's distributions, tested with statistical bounds. Seeds are
// fixed, so every run draws the same numbers; the bounds are set where a
// correct sampler fails about once in ten thousand seeds, and a biased one
// (plain modulo, a wrong concentration) fails by a wide margin.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "game/error.hpp"
#include "game/random.hpp"
#include "test_util.hpp"

namespace korvex {
namespace {

using test::error_of;

constexpr double kZ = 3.72;  // one-sided normal quantile for p = 1e-4

// Upper p = 1e-4 bound of a chi-square with k degrees of freedom
// (Wilson-Hilferty).
double chi_square_bound(double k) {
  const double h = 2.0 / (9.0 * k);
  return k * std::pow(1.0 - h + kZ * std::sqrt(h), 3.0);
}

double chi_square(const std::vector<std::uint64_t>& counts, double expected) {
  double x = 0;
  for (std::uint64_t c : counts)
    x += (static_cast<double>(c) - expected) * (c - expected) / expected;
  return x;
}

TEST(Rng, SeededStreamsAreReproducibleValues) {
  Rng a(42), b(42), c(43);
  std::vector<std::uint64_t> va, vb, vc;
  for (int i = 0; i < 16; ++i) {
    va.push_back(a.next());
    vb.push_back(b.next());
    vc.push_back(c.next());
  }
  EXPECT_EQ(va, vb);
  EXPECT_NE(va, vc);
  Rng copy = a;
  EXPECT_EQ(copy.next(), a.next());
}

TEST(Rng, BelowIsUniform) {
  for (std::uint32_t n : {1u, 2u, 3u, 7u, 10u, 100u, 1000u}) {
    SCOPED_TRACE("n " + std::to_string(n));
    Rng rng(1000 + n);
    const std::uint64_t per_bucket = 2000;
    std::vector<std::uint64_t> counts(n, 0);
    for (std::uint64_t i = 0; i < per_bucket * n; ++i) {
      const std::uint32_t x = rng.below(n);
      ASSERT_LT(x, n);
      ++counts[x];
    }
    if (n > 1) {
      EXPECT_LT(chi_square(counts, per_bucket), chi_square_bound(n - 1));
    }
  }
}

TEST(Rng, BelowHasNoBiasForLargeBounds) {
  // n = 3 * 2^30 leaves 2^32 / n = 4/3 draws of 32 bits per value: "bits mod
  // n" gives the values below 2^30 twice the weight, and an unrejected
  // multiply-shift gives it to every multiple of 3. Unbiased, both are a third.
  const std::uint32_t n = 0xC0000000u;
  const int draws = 40000;
  Rng rng(7);
  int low = 0, multiple_of_three = 0;
  for (int i = 0; i < draws; ++i) {
    const std::uint32_t x = rng.below(n);
    ASSERT_LT(x, n);
    low += x < (1u << 30);
    multiple_of_three += x % 3 == 0;
  }
  const double p = 1.0 / 3.0;
  const double bound = kZ * std::sqrt(p * (1 - p) / draws);
  EXPECT_NEAR(low / static_cast<double>(draws), p, bound);
  EXPECT_NEAR(multiple_of_three / static_cast<double>(draws), p, bound);

  Rng top(8);
  for (int i = 0; i < 1000; ++i) ASSERT_LT(top.below(0xFFFFFFFFu), 0xFFFFFFFFu);
  EXPECT_EQ(error_of([&] { top.below(0); }), "cannot draw an integer below 0");
}

// A generator state whose next output is `target`: xoshiro256** outputs
// rotl(s[1] * 5, 7) * 9, which is invertible in s[1].
Rng rng_yielding(std::uint64_t target) {
  auto inverse = [](std::uint64_t a) {
    std::uint64_t x = a;  // Newton: each step doubles the correct low bits
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
  };
  const std::uint64_t rotated = target * inverse(9);
  const std::uint64_t product = (rotated >> 7) | (rotated << 57);
  Rng rng(0);
  rng.s[1] = product * inverse(5);
  return rng;
}

TEST(Rng, UniformFloatStaysBelowOne) {
  Rng all_ones = rng_yielding(~0ULL);
  ASSERT_EQ(Rng(all_ones).next(), ~0ULL);
  const float largest = all_ones.uniform_float();
  EXPECT_LT(largest, 1.0f);
  EXPECT_EQ(largest, std::nextafter(1.0f, 0.0f));
  Rng zeros = rng_yielding(0);
  EXPECT_EQ(zeros.uniform_float(), 0.0f);

  Rng rng(11);
  const int draws = 400000;
  const int buckets = 20;
  std::vector<std::uint64_t> counts(buckets, 0);
  double sum = 0;
  for (int i = 0; i < draws; ++i) {
    const float u = rng.uniform_float();
    ASSERT_GE(u, 0.0f);
    ASSERT_LT(u, 1.0f);
    sum += u;
    ++counts[static_cast<int>(u * buckets)];
  }
  EXPECT_NEAR(sum / draws, 0.5, kZ * std::sqrt(1.0 / 12.0 / draws));
  EXPECT_LT(chi_square(counts, draws / buckets), chi_square_bound(buckets - 1));
}

struct DirichletStats {
  std::vector<double> mean;
  double pooled_variance = 0;
};

DirichletStats dirichlet_stats(float alpha, std::size_t n, int draws, std::uint64_t seed) {
  Rng rng(seed);
  DirichletStats st{std::vector<double>(n, 0.0), 0.0};
  std::vector<double> sq(n, 0.0);
  for (int d = 0; d < draws; ++d) {
    const std::vector<float> x = rng.dirichlet(alpha, n);
    EXPECT_EQ(x.size(), n);
    double total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(std::isfinite(x[i]) && x[i] >= 0.0f && x[i] <= 1.0f) << x[i];
      total += x[i];
      st.mean[i] += x[i];
      sq[i] += static_cast<double>(x[i]) * x[i];
    }
    EXPECT_NEAR(total, 1.0, 1e-5);
    if (::testing::Test::HasFailure()) return st;
  }
  for (std::size_t i = 0; i < n; ++i) {
    st.mean[i] /= draws;
    st.pooled_variance += sq[i] / draws - st.mean[i] * st.mean[i];
  }
  st.pooled_variance /= static_cast<double>(n);
  return st;
}

TEST(Rng, DirichletSharesAreValidAndHaveTheRightSpread) {
  struct Case {
    float alpha;
    std::size_t n;
    int draws;
  };
  const Case cases[] = {{0.03f, 15, 20000}, {0.3f, 15, 20000}, {1.0f, 15, 20000},
                        {0.3f, 4, 20000},   {1.0f, 2, 20000},  {5.0f, 10, 10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE("alpha " + std::to_string(c.alpha) + " n " + std::to_string(c.n));
    const DirichletStats st = dirichlet_stats(c.alpha, c.n, c.draws, 99);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const double n = static_cast<double>(c.n);
    // Each share has mean 1/n and variance (1/n)(1 - 1/n) / (n alpha + 1).
    const double variance = (1 / n) * (1 - 1 / n) / (n * c.alpha + 1);
    for (double m : st.mean) EXPECT_NEAR(m, 1 / n, kZ * std::sqrt(variance / c.draws));
    EXPECT_NEAR(st.pooled_variance, variance, 0.05 * variance);
  }
}

TEST(Rng, DirichletSurvivesTinyConcentrations) {
  // Plain gamma draws all underflow to 0 here; the shares must still be a
  // finite distribution.
  Rng rng(5);
  for (float alpha : {0.03f, 1e-3f, 1e-6f, 1e-20f, std::numeric_limits<float>::denorm_min()}) {
    for (int d = 0; d < 200; ++d) {
      const std::vector<float> x = rng.dirichlet(alpha, 15);
      double total = 0;
      for (float v : x) {
        ASSERT_TRUE(std::isfinite(v) && v >= 0.0f) << "alpha " << alpha;
        total += v;
      }
      ASSERT_NEAR(total, 1.0, 1e-5) << "alpha " << alpha;
    }
  }
  EXPECT_EQ(rng.dirichlet(0.3f, 1), std::vector<float>{1.0f});
  EXPECT_TRUE(rng.dirichlet(0.3f, 0).empty());
}

TEST(Rng, DirichletRefusesConcentrationsNotAboveZero) {
  Rng rng(3);
  std::vector<float> out(4, 0.5f);
  const std::string prefix = "Dirichlet concentration must be a finite value above 0 (is ";
  struct Case {
    float alpha;
    std::string shown;
  };
  const Case cases[] = {{0.0f, "0.000000"},
                        {-0.0f, "-0.000000"},
                        {-0.5f, "-0.500000"},
                        {std::numeric_limits<float>::infinity(), "inf"},
                        {-std::numeric_limits<float>::infinity(), "-inf"}};
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { rng.dirichlet(c.alpha, 4); }), prefix + c.shown + ")");
    EXPECT_EQ(error_of([&] { rng.dirichlet(c.alpha, std::span<float>(out)); }),
              prefix + c.shown + ")");
  }
  for (float nan :
       {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()}) {
    const std::string msg = error_of([&] { rng.dirichlet(nan, 4); });
    EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find("nan"), std::string::npos) << msg;
  }
  EXPECT_EQ(out, std::vector<float>(4, 0.5f));
}

TEST(Rng, ShuffleIsAUniformPermutation) {
  Rng rng(21);
  std::map<std::vector<int>, std::uint64_t> seen;
  const int draws = 60000;
  for (int d = 0; d < draws; ++d) {
    std::vector<int> v = {0, 1, 2, 3};
    rng.shuffle(std::span<int>(v));
    ++seen[v];
  }
  ASSERT_EQ(seen.size(), 24u);
  std::vector<std::uint64_t> counts;
  for (const auto& [perm, count] : seen) counts.push_back(count);
  EXPECT_LT(chi_square(counts, draws / 24.0), chi_square_bound(23));
}

TEST(Rng, ThreadGeneratorIsPerThreadAndSeededApart) {
  Rng* main_rng = &thread_rng();
  EXPECT_EQ(&thread_rng(), main_rng);
  Rng* other = nullptr;
  std::uint64_t other_first = 0;
  std::thread t([&] {
    other = &thread_rng();
    other_first = thread_rng().next();
  });
  t.join();
  EXPECT_NE(other, main_rng);
  EXPECT_NE(other_first, thread_rng().next());
}

// What a forked child draws first from the generator its parent had used,
// and whether the child's generator stayed at the same address.
std::pair<std::uint64_t, bool> first_draw_in_child() {
  Rng* before = &thread_rng();
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    Rng& rng = thread_rng();
    const std::uint64_t reply[2] = {rng.next(), &rng == before ? 1u : 0u};
    const bool written = write(fds[1], reply, sizeof reply) == sizeof reply;
    _exit(written ? 0 : 1);
  }
  close(fds[1]);
  std::uint64_t reply[2] = {0, 0};
  const bool read_all = read(fds[0], reply, sizeof reply) == sizeof reply;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!read_all || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the child did not report");
  }
  return {reply[0], reply[1] == 1};
}

TEST(Rng, ForkedChildrenDrawApartFromTheirParentAndEachOther) {
  thread_rng().next();  // the parent's generator exists and has been used
  const Rng parent_state = thread_rng();
  const auto [first, same_address] = first_draw_in_child();
  const auto [second, _] = first_draw_in_child();
  EXPECT_TRUE(same_address);
  Rng parent_copy = parent_state;
  const std::uint64_t parent_next = parent_copy.next();
  EXPECT_NE(first, parent_next);
  EXPECT_NE(second, parent_next);
  EXPECT_NE(first, second);
  // The parent's own sequence is untouched by its children.
  EXPECT_EQ(thread_rng().next(), parent_next);
}

}  // namespace
}  // namespace korvex
