// Settings of the games one entry-function call plays, copied out of the
// host's config object once per call. No range is checked when they are read;
// each value is checked where it is used.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace korvex {

struct Config {
  std::uint32_t dim = 20;             // board side (the network match always plays 20)
  std::uint32_t rep = 1;              // 1: planes first, 2: planes last
  std::uint32_t sims_per_move = 0;    // simulations per searched move
  std::uint32_t sample_moves = 0;     // moves k < sample_moves are sampled
  float c_base = 0.0f;                // exploration schedule base
  float c_init = 0.0f;                // exploration schedule additive term
  float dirichlet_alpha = 0.0f;       // root noise concentration
  float exploration_fraction = 0.0f;  // root noise weight
};

// Ends the whole entry-function call with the module's runtime error; what()
// is the exception's single argument. The module maps it (and EngineError) at
// its boundary, once.
struct RuntimeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace korvex
