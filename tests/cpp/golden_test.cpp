// Replays whole games recorded by an independent implementation of the rules.
//
// Each line of random_games.jsonl is one JSON object whose values are
// numbers, arrays of numbers or arrays of [move index, count] pairs; the tiny
// parser below reads exactly that shape and fails loudly on anything else.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "game/game.hpp"
#include "test_util.hpp"

namespace korvex {
namespace {

struct Value {
  bool is_array = false;
  double number = 0;
  std::vector<Value> items;
};

class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  std::map<std::string, Value> object() {
    std::map<std::string, Value> out;
    expect('{');
    if (peek() == '}') return ++i_, out;
    for (;;) {
      std::string key = string();
      expect(':');
      out[key] = value();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      expect('}');
      break;
    }
    skip();
    if (i_ != s_.size()) fail("trailing text");
    return out;
  }

 private:
  const std::string& s_;
  std::size_t i_ = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + " at column " + std::to_string(i_));
  }
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  char peek() {
    skip();
    if (i_ >= s_.size()) fail("unexpected end");
    return s_[i_];
  }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++i_;
  }
  std::string string() {
    expect('"');
    const std::size_t end = s_.find('"', i_);
    if (end == std::string::npos) fail("unterminated string");
    std::string out = s_.substr(i_, end - i_);
    i_ = end + 1;
    return out;
  }
  Value value() {
    Value v;
    if (peek() == '[') {
      ++i_;
      v.is_array = true;
      if (peek() == ']') return ++i_, v;
      for (;;) {
        v.items.push_back(value());
        if (peek() == ',') {
          ++i_;
          continue;
        }
        expect(']');
        return v;
      }
    }
    const char* begin = s_.c_str() + i_;
    char* end = nullptr;
    v.number = std::strtod(begin, &end);
    if (end == begin) fail("expected a number");
    i_ += static_cast<std::size_t>(end - begin);
    return v;
  }
};

struct GoldenGame {
  std::uint32_t dim;
  std::vector<std::uint32_t> players, tiles, legal_counts;
  std::map<std::size_t, std::uint32_t> placements_at_turn_start;
  std::vector<std::uint32_t> remaining_pieces, last_piece_size;
  std::vector<std::int32_t> scores;
  std::vector<float> payoff;
};

template <typename T>
std::vector<T> numbers(const Value& v) {
  if (!v.is_array) throw std::runtime_error("expected an array");
  std::vector<T> out;
  for (const Value& item : v.items) {
    if (item.is_array) throw std::runtime_error("expected a number");
    out.push_back(static_cast<T>(item.number));
  }
  return out;
}

std::vector<GoldenGame> load_games() {
  std::ifstream in(std::string(KORVEX_TEST_DATA) + "/random_games.jsonl");
  if (!in) throw std::runtime_error("cannot open random_games.jsonl");
  std::vector<GoldenGame> games;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto obj = Parser(line).object();
    for (const char* key : {"dim", "players", "tiles", "legal_counts", "placements_at_turn_start",
                            "remaining_pieces", "last_piece_size", "scores", "payoff"}) {
      if (!obj.count(key)) throw std::runtime_error(std::string("missing ") + key);
    }
    GoldenGame g;
    g.dim = static_cast<std::uint32_t>(obj["dim"].number);
    g.players = numbers<std::uint32_t>(obj["players"]);
    g.tiles = numbers<std::uint32_t>(obj["tiles"]);
    g.legal_counts = numbers<std::uint32_t>(obj["legal_counts"]);
    for (const Value& pair : obj["placements_at_turn_start"].items) {
      const auto p = numbers<std::uint32_t>(pair);
      if (p.size() != 2) throw std::runtime_error("expected a pair");
      g.placements_at_turn_start[p[0]] = p[1];
    }
    g.remaining_pieces = numbers<std::uint32_t>(obj["remaining_pieces"]);
    g.last_piece_size = numbers<std::uint32_t>(obj["last_piece_size"]);
    g.scores = numbers<std::int32_t>(obj["scores"]);
    g.payoff = numbers<float>(obj["payoff"]);
    games.push_back(std::move(g));
  }
  return games;
}

TEST(GoldenGames, FileHasTheExpectedShape) {
  const auto games = load_games();
  ASSERT_EQ(games.size(), 23u);
  std::map<std::uint32_t, int> per_dim;
  for (const GoldenGame& g : games) {
    ++per_dim[g.dim];
    EXPECT_EQ(g.players.size(), g.tiles.size());
    EXPECT_EQ(g.legal_counts.size(), g.tiles.size());
    EXPECT_EQ(g.remaining_pieces.size(), 4u);
    EXPECT_EQ(g.last_piece_size.size(), 4u);
    EXPECT_EQ(g.scores.size(), 4u);
    EXPECT_EQ(g.payoff.size(), 4u);
  }
  EXPECT_EQ(per_dim, (std::map<std::uint32_t, int>{{5, 4}, {7, 4}, {10, 4}, {13, 3}, {20, 8}}));
}

TEST(GoldenGames, ReplayEveryGame) {
  const auto games = load_games();
  for (std::size_t n = 0; n < games.size(); ++n) {
    const GoldenGame& golden = games[n];
    SCOPED_TRACE("game " + std::to_string(n) + " dim " + std::to_string(golden.dim));
    Game game = Game::reset(golden.dim);
    // The literal model of the other tests must agree with the file too.
    test::RefGame ref(golden.dim);
    std::map<std::size_t, std::uint32_t> turn_starts;
    for (std::size_t i = 0; i < golden.tiles.size(); ++i) {
      SCOPED_TRACE("move " + std::to_string(i));
      ASSERT_FALSE(game.is_terminal());
      ASSERT_EQ(game.current_player, golden.players[i]);
      ASSERT_EQ(game.get_legal_tiles().size(), golden.legal_counts[i]);
      ASSERT_EQ(ref.legal_tiles(), game.get_legal_tiles());
      if (game.chosen_count == 0) {
        const std::uint32_t placements = count_placements(game.board, game.current_player);
        ASSERT_EQ(get_tile_moves(game.board, game.current_player).placements.size(), placements);
        ASSERT_EQ(game.tile_moves().placements.size(), placements);
        ASSERT_EQ(ref.live.size(), placements);
        turn_starts[i] = placements;
      }
      ASSERT_EQ(game.apply(golden.tiles[i]), std::nullopt);
      ref.apply(golden.tiles[i]);
    }
    EXPECT_EQ(turn_starts, golden.placements_at_turn_start);
    EXPECT_TRUE(game.is_terminal());
    EXPECT_TRUE(game.get_legal_tiles().empty());
    std::vector<std::uint32_t> remaining, last_size;
    std::vector<std::int32_t> scores;
    for (std::uint32_t p = 0; p < 4; ++p) {
      remaining.push_back(game.board.piece_count(p));
      last_size.push_back(game.last_piece_size[p]);
    }
    const auto s = game.board.get_scores(game.last_piece_size);
    const auto payoff = game.get_payoff();
    EXPECT_EQ(remaining, golden.remaining_pieces);
    EXPECT_EQ(last_size, golden.last_piece_size);
    EXPECT_EQ(std::vector<std::int32_t>(s.begin(), s.end()), golden.scores);
    EXPECT_EQ(std::vector<float>(payoff.begin(), payoff.end()), golden.payoff);
    EXPECT_TRUE(ref.is_terminal());
    EXPECT_EQ(ref.get_payoff(), payoff);
  }
}

}  // namespace
}  // namespace korvex
