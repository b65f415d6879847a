#include "host/engine/hand.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "game/pieces.hpp"
#include "host/common/buffer.hpp"
#include "host/engine/convert.hpp"

namespace korvex::host {
namespace {

// A group of up to five squares lies within rows 0 to 4 below its first square
// (the lowest index) and columns 3 to its left to 4 to its right: a bit for each
// such place names the group's shape.
constexpr int kRows = 5;
constexpr int kLeft = 3;
constexpr int kColumns = 8;
constexpr std::size_t kLargest = 5;

std::uint64_t place_bit(int down, int across) {
  return std::uint64_t{1} << (down * kColumns + across + kLeft);
}

// Every orientation of every piece by its shape's bits, sorted for lookup.
const std::vector<std::pair<std::uint64_t, std::uint8_t>>& shapes() {
  static const auto table = [] {
    std::vector<std::pair<std::uint64_t, std::uint8_t>> all;
    for (const VariantBits& v : catalogue(kMinDim).variants) {
      std::uint64_t bits = 0;
      // Squares in ascending mask order: the first is the shape's lowest index.
      for (int k = 0; k < v.size; ++k) {
        bits |= place_bit(v.sq_row[k] - v.sq_row[0], v.sq_col[k] - v.sq_col[0]);
      }
      all.emplace_back(bits, v.piece);
    }
    std::sort(all.begin(), all.end());
    return all;
  }();
  return table;
}

}  // namespace

void find_pieces_in_hand(const std::uint8_t* x, std::size_t batch, std::size_t dim, int rep,
                         float* out) {
  const auto& table = shapes();
  const std::size_t squares = dim * dim;
  // The seat's squares not yet met: a square leaves when its group takes it.
  std::vector<std::uint8_t> left(squares);
  std::vector<std::size_t> stack;
  std::vector<std::size_t> group;
  for (std::size_t b = 0; b < batch; ++b) {
    const std::uint8_t* position = x + b * 5 * squares;
    float* hand = out + b * kHandInputs;
    std::fill(hand, hand + kHandInputs, 1.0f);
    for (std::size_t seat = 0; seat < 4; ++seat) {
      for (std::size_t s = 0; s < squares; ++s) {
        left[s] = (rep == 1 ? position[seat * squares + s] : position[s * 5 + seat]) != 0;
      }
      for (std::size_t start = 0; start < squares; ++start) {
        if (!left[start]) continue;
        group.clear();
        stack.assign(1, start);
        left[start] = 0;
        while (!stack.empty()) {
          const std::size_t s = stack.back();
          stack.pop_back();
          group.push_back(s);
          const std::size_t r = s / dim, c = s % dim;
          const std::array<std::pair<bool, std::size_t>, 4> sides{{
              {r > 0, s - dim},
              {r + 1 < dim, s + dim},
              {c > 0, s - 1},
              {c + 1 < dim, s + 1},
          }};
          for (const auto& [on_board, next] : sides) {
            if (on_board && left[next]) {
              left[next] = 0;
              stack.push_back(next);
            }
          }
        }
        if (group.size() > kLargest) continue;
        // `start` is the group's lowest index: the first met in index order.
        const long long r0 = static_cast<long long>(start / dim);
        const long long c0 = static_cast<long long>(start % dim);
        std::uint64_t bits = 0;
        for (const std::size_t s : group) {
          const long long down = static_cast<long long>(s / dim) - r0;
          const long long across = static_cast<long long>(s % dim) - c0;
          if (down >= kRows || across < -kLeft || across >= kColumns - kLeft) {
            bits = 0;  // a shape of five squares always fits: never reached
            break;
          }
          bits |= place_bit(static_cast<int>(down), static_cast<int>(across));
        }
        const auto found = std::lower_bound(table.begin(), table.end(),
                                            std::pair<std::uint64_t, std::uint8_t>{bits, 0});
        if (found != table.end() && found->first == bits) {
          hand[seat * kPieceCount + found->second] = 0.0f;
        }
      }
    }
  }
}

namespace {

// The buffer of `object` into `buffer`: C-contiguous elements of `format`
// (`type`, for the messages, `itemsize` bytes each); raises otherwise.
const Py_buffer& read(Buffer& buffer, PyObject* object, const char* name, const char* format,
                      const char* type, Py_ssize_t itemsize, int flags) {
  if (!buffer.acquire(object, flags)) {
    raise(PyExc_TypeError, std::string(name) + " must be a NumPy array of " + type + ", got " +
                               Py_TYPE(object)->tp_name);
  }
  if (!buffer.holds(format, itemsize)) {
    raise(PyExc_TypeError, std::string(name) + " must hold " + type + " values");
  }
  if (!buffer.c_contiguous()) {
    raise(PyExc_ValueError, std::string(name) + " must be C-contiguous");
  }
  return buffer.view();
}

}  // namespace

PyObject* pieces_in_hand(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    if (nargs != 3) {
      raise(PyExc_TypeError,
            "pieces_in_hand() takes x, rep and out, " + std::to_string(nargs) + " given");
    }
    long long rep = 0;
    bool overflow = false;
    if (!read_integer_arg(args[1], "rep", rep, overflow)) return nullptr;
    if (overflow || (rep != 1 && rep != 2)) raise(PyExc_ValueError, "rep must be 1 or 2");
    Buffer x, out;
    const Py_buffer& v = read(x, args[0], "x", "B", "uint8", 1, PyBUF_RECORDS_RO);
    const Py_buffer& o = read(out, args[2], "out", "f", "float32", 4, PyBUF_RECORDS);
    const Py_ssize_t planes = v.ndim == 4 ? v.shape[rep == 1 ? 1 : 3] : 0;
    const Py_ssize_t side = v.ndim == 4 ? v.shape[rep == 1 ? 2 : 1] : 0;
    const Py_ssize_t other = v.ndim == 4 ? v.shape[rep == 1 ? 3 : 2] : 0;
    if (v.ndim != 4 || planes != 5 || side != other || side < 1) {
      raise(PyExc_ValueError, std::string("x must have shape ") +
                                  (rep == 1 ? "(B, 5, dim, dim)" : "(B, dim, dim, 5)") + ", got " +
                                  x.shape());
    }
    if (o.ndim != 2 || o.shape[0] != v.shape[0] ||
        o.shape[1] != static_cast<Py_ssize_t>(kHandInputs)) {
      raise(PyExc_ValueError, "out must have shape (" + std::to_string(v.shape[0]) + ", " +
                                  std::to_string(kHandInputs) + "), got " + out.shape());
    }
    const auto* data = static_cast<const std::uint8_t*>(v.buf);
    auto* hand = static_cast<float*>(o.buf);
    const auto batch = static_cast<std::size_t>(v.shape[0]);
    const auto dim = static_cast<std::size_t>(side);
    const int layout = static_cast<int>(rep);
    Py_BEGIN_ALLOW_THREADS;
    find_pieces_in_hand(data, batch, dim, layout, hand);
    Py_END_ALLOW_THREADS;
    Py_RETURN_NONE;
  });
}

}  // namespace korvex::host
