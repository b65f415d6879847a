#include "game/error.hpp"

namespace korvex {

void throw_index_error(std::size_t len, std::size_t index) {
  throw EngineError("index out of bounds: the len is " + std::to_string(len) +
                    " but the index is " + std::to_string(index));
}

}  // namespace korvex
