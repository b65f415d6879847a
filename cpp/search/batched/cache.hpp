// The evaluation cache of a batched run: a bounded table from the position a
// network is shown to what the search keeps of its answer.
//
// Keys are a 128-bit hash of the encoded position (the bytes the network
// reads), so a hit stands for exactly the input the network would have seen.
// An entry holds the priors of the position's legal tiles, in ascending tile
// order, and the values in the mover's order (softmax applied, not rotated):
// the same input gives them whoever is to move in absolute terms. A driver
// that rebuilds the expansion from an entry gets bit for bit what it would
// have built from the network's answer.
//
// Thread-safe: the table is split into shards, each behind its own lock.
// Each shard keeps at most its share of the entries and, when full, drops its
// oldest entry for a new one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

namespace korvex::batched {

struct PositionKey {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  bool operator==(const PositionKey&) const = default;
};

// A 128-bit hash of an encoded position (any bytes; the length is hashed too).
PositionKey position_key(std::span<const std::uint8_t> encoded);

class EvaluationCache {
 public:
  // At most `entries` entries in all; 0 turns the cache off (every find
  // misses, every insert is dropped).
  explicit EvaluationCache(std::size_t entries);

  bool enabled() const { return !shards_.empty(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t size() const;

  // Copies the entry of key into priors (resized) and values. False when
  // there is none.
  bool find(const PositionKey& key, std::vector<float>& priors, std::array<float, 4>& values);

  // Stores the entry unless key is present already (an equal key means an
  // equal input, hence an equal answer from a deterministic network).
  void insert(const PositionKey& key, std::span<const float> priors,
              const std::array<float, 4>& values);

 private:
  struct KeyHash {
    std::size_t operator()(const PositionKey& key) const {
      return static_cast<std::size_t>(key.lo);
    }
  };
  struct Entry {
    std::vector<float> priors;
    std::array<float, 4> values;
  };
  // The entries of one shard and the order they came in: ring[next] is the
  // oldest once the ring is full.
  struct Shard {
    mutable std::mutex lock;
    std::unordered_map<PositionKey, Entry, KeyHash> entries;
    std::vector<PositionKey> ring;
    std::size_t capacity = 0;
    std::size_t next = 0;
  };

  Shard& shard_of(const PositionKey& key) { return *shards_[key.hi % shards_.size()]; }

  std::size_t capacity_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace korvex::batched
