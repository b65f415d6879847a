#include "search/gumbel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "search/config.hpp"

// The search's own arithmetic is in doubles: nothing here has to match
// another implementation's float rounding, and the scores mix logits of
// very different sizes with values in [0, 1].

namespace korvex::batched {

namespace {

std::string text(float x) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", static_cast<double>(x));
  return buffer;
}

std::uint32_t max_visits(const Node& root) {
  std::uint32_t most = 0;
  for (const Node& child : root.children) most = std::max(most, child.visit_count);
  return most;
}

// Indices of the children, best first by key (a NaN last); equal keys in
// the children's order. The index breaks ties so that std::sort is enough:
// AddressSanitizer reports std::stable_sort's temporary buffer of this
// standard library as released with the wrong call.
std::vector<std::size_t> ranked(std::vector<std::size_t> indices, const std::vector<double>& key) {
  const auto at = [&](std::size_t i) { return std::isnan(key[i]) ? -INFINITY : key[i]; };
  std::sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
    return at(a) > at(b) || (at(a) == at(b) && a < b);
  });
  return indices;
}

}  // namespace

std::string check_gumbel(const GumbelSettings& s) {
  if (s.actions < 1) return "gumbel_actions must be at least 1, got 0";
  if (!std::isfinite(s.c_visit) || !(s.c_visit >= 0.0f)) {
    return "c_visit must be a finite number, at least 0, got " + text(s.c_visit);
  }
  if (!std::isfinite(s.c_scale) || !(s.c_scale > 0.0f)) {
    return "c_scale must be a finite number above 0, got " + text(s.c_scale);
  }
  return {};
}

std::vector<std::uint32_t> halving_schedule(std::uint32_t considered, std::uint32_t n) {
  std::vector<std::uint32_t> phases;
  if (considered <= 1 || n == 0) return phases;
  std::uint64_t count = 0;
  while ((std::uint64_t{1} << count) < considered) ++count;
  std::uint64_t budget = n;
  std::uint64_t remaining = considered;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t each = std::max<std::uint64_t>(1, n / (count * remaining));
    const std::uint64_t total = k + 1 == count ? budget : std::min(budget, each * remaining);
    phases.push_back(static_cast<std::uint32_t>(total));
    budget -= total;
    remaining = (remaining + 1) / 2;
  }
  return phases;
}

double gumbel_sample(Rng& rng) {
  // u in (0, 1), never 0 or 1: both logarithms stay finite.
  const double u = (static_cast<double>(rng.next() >> 11) + 0.5) * 0x1p-53;
  return -std::log(-std::log(u));
}

std::vector<double> completed_q(const Node& root) {
  std::uint64_t visits = 0;
  double weighted = 0.0;
  double weight = 0.0;
  for (const Node& child : root.children) {
    visits += child.visit_count;
    if (child.visit_count == 0) continue;
    const double q = static_cast<double>(child.value_sum) / child.visit_count;
    weighted += static_cast<double>(child.prior) * q;
    weight += child.prior;
  }
  const double v = root.value;
  const double n = static_cast<double>(visits);
  const double v_mix = weight > 0.0 ? (v + n * (weighted / weight)) / (1.0 + n) : v;
  std::vector<double> cq;
  cq.reserve(root.children.size());
  for (const Node& child : root.children) {
    cq.push_back(child.visit_count == 0 ? v_mix
                                        : static_cast<double>(child.value_sum) / child.visit_count);
  }
  if (cq.empty()) return cq;
  const auto [low, high] = std::minmax_element(cq.begin(), cq.end());
  const double lo = *low;
  const double span = *high - lo;
  if (span > 0.0) {
    for (double& q : cq) q = (q - lo) / span;
  }
  return cq;
}

double sigma_weight(const Node& root, const GumbelSettings& settings) {
  return (static_cast<double>(settings.c_visit) + max_visits(root)) *
         static_cast<double>(settings.c_scale);
}

std::vector<PolicyEntry> improved_policy(const Node& root, const GumbelSettings& settings) {
  const std::vector<double> cq = completed_q(root);
  const double sigma = sigma_weight(root, settings);
  std::vector<double> x(cq.size());
  double top = -INFINITY;
  for (std::size_t i = 0; i < cq.size(); ++i) {
    x[i] = std::log(static_cast<double>(root.children[i].prior)) + sigma * cq[i];
    top = std::max(top, x[i]);
  }
  double total = 0.0;
  for (double& e : x) {
    e = std::exp(e - top);
    total += e;
  }
  std::vector<PolicyEntry> policy;
  policy.reserve(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    policy.push_back(
        {static_cast<std::int32_t>(root.children[i].tile), static_cast<float>(x[i] / total)});
  }
  return policy;
}

void GumbelRoot::begin(const Node& root, const GumbelSettings& settings, std::uint32_t budget,
                       Rng& rng) {
  if (root.is_leaf()) throw RuntimeFailure("the Gumbel search needs an expanded root");
  settings_ = settings;
  noisy_logits_.clear();
  for (const Node& child : root.children) {
    noisy_logits_.push_back(gumbel_sample(rng) + std::log(static_cast<double>(child.prior)));
  }
  std::vector<std::size_t> all(root.children.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  remaining_ = ranked(std::move(all), noisy_logits_);
  const std::size_t m = std::min<std::size_t>(settings.actions, remaining_.size());
  remaining_.resize(m);
  schedule_ = halving_schedule(static_cast<std::uint32_t>(m), budget);
  phase_ = 0;
  in_phase_ = 0;
}

std::vector<double> GumbelRoot::scores(const Node& root) const {
  std::vector<double> score = completed_q(root);
  const double sigma = sigma_weight(root, settings_);
  for (std::size_t i = 0; i < score.size(); ++i) score[i] = noisy_logits_[i] + sigma * score[i];
  return score;
}

void GumbelRoot::halve(const Node& root) {
  remaining_ = ranked(std::move(remaining_), scores(root));
  remaining_.resize((remaining_.size() + 1) / 2);
}

std::optional<std::size_t> GumbelRoot::next(const Node& root) {
  while (phase_ < schedule_.size()) {
    if (in_phase_ < schedule_[phase_]) {
      // Round after round of the remaining tiles, best first.
      return remaining_[in_phase_++ % remaining_.size()];
    }
    if (phase_ + 1 < schedule_.size()) halve(root);
    ++phase_;
    in_phase_ = 0;
  }
  return std::nullopt;
}

std::size_t GumbelRoot::chosen(const Node& root) const {
  if (schedule_.empty()) return remaining_.front();
  const std::vector<double> score = scores(root);
  std::size_t best = remaining_.front();
  for (std::size_t i : remaining_) {
    if (score[i] > score[best]) best = i;
  }
  return best;
}

}  // namespace korvex::batched
