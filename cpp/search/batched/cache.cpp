#include "search/batched/cache.hpp"

#include <algorithm>
#include <cstring>

namespace korvex::batched {

namespace {

constexpr std::size_t kMaxShards = 64;

std::uint64_t rotl(std::uint64_t x, int k) {
  return (x << k) | (x >> (64 - k));
}

// The splitmix64 finaliser: every input bit reaches every output bit.
std::uint64_t avalanche(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

PositionKey position_key(std::span<const std::uint8_t> encoded) {
  // Two lanes with different multipliers and rotations over 8-byte words;
  // the tail is zero-padded and the length mixed in, so no two lengths meet.
  std::uint64_t a = 0x9e3779b97f4a7c15ULL ^ encoded.size();
  std::uint64_t b = 0xc2b2ae3d27d4eb4fULL + encoded.size();
  const std::size_t words = encoded.size() / 8;
  for (std::size_t i = 0; i <= words; ++i) {
    std::uint64_t w = 0;
    const std::size_t n = i < words ? 8 : encoded.size() % 8;
    if (n == 0) break;
    std::memcpy(&w, encoded.data() + i * 8, n);
    a = rotl(a ^ (w * 0x87c37b91114253d5ULL), 31) * 0x4cf5ad432745937fULL;
    b = rotl(b + (w * 0x52dce729ULL + 0x38495ab5ULL), 27) * 0xff51afd7ed558ccdULL;
  }
  return {avalanche(a ^ rotl(b, 17)), avalanche(b + a)};
}

EvaluationCache::EvaluationCache(std::size_t entries) : capacity_(entries) {
  const std::size_t count = std::min(entries, kMaxShards);
  shards_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto shard = std::make_unique<Shard>();
    shard->capacity = entries / count + (i < entries % count ? 1 : 0);
    shards_.push_back(std::move(shard));
  }
}

std::size_t EvaluationCache::size() const {
  std::size_t total = 0;
  for (const auto& shard : shards_) {
    std::lock_guard<std::mutex> held(shard->lock);
    total += shard->entries.size();
  }
  return total;
}

bool EvaluationCache::find(const PositionKey& key, std::vector<float>& priors,
                           std::array<float, 4>& values) {
  if (!enabled()) return false;
  Shard& shard = shard_of(key);
  std::lock_guard<std::mutex> held(shard.lock);
  const auto found = shard.entries.find(key);
  if (found == shard.entries.end()) return false;
  priors.assign(found->second.priors.begin(), found->second.priors.end());
  values = found->second.values;
  return true;
}

void EvaluationCache::insert(const PositionKey& key, std::span<const float> priors,
                             const std::array<float, 4>& values) {
  if (!enabled()) return;
  Shard& shard = shard_of(key);
  // The entry is built before the lock is taken and before anything is
  // dropped, so a failed allocation leaves the shard as it was.
  Entry entry{std::vector<float>(priors.begin(), priors.end()), values};
  std::lock_guard<std::mutex> held(shard.lock);
  if (shard.entries.contains(key)) return;
  if (shard.ring.size() < shard.capacity) {
    shard.ring.push_back(key);
    try {
      shard.entries.emplace(key, std::move(entry));
    } catch (...) {
      shard.ring.pop_back();
      throw;
    }
    return;
  }
  PositionKey& oldest = shard.ring[shard.next];
  shard.entries.erase(oldest);
  oldest = key;
  shard.next = (shard.next + 1) % shard.capacity;
  // Should the emplace fail, the ring names a key without an entry: the
  // erase on its turn does nothing, and the shard stays within its bound.
  shard.entries.emplace(key, std::move(entry));
}

}  // namespace korvex::batched
