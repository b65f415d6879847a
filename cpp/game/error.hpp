// The engine's one failure type.
//
// Engine operations assume legal input from their callers; what they check is
// input outside the data model (an index off the board, a board side the
// tables cannot represent). Such a failure throws `EngineError` carrying the
// message text and nothing else: no source location, no error code. The
// Python module maps it to its runtime error at the boundary.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace korvex {

struct EngineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "index out of bounds: the len is <len> but the index is <index>"
[[noreturn]] void throw_index_error(std::size_t len, std::size_t index);

}  // namespace korvex
