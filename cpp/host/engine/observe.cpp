#include "host/engine/observe.hpp"

#include <cstdint>
#include <span>
#include <string>

#include "game/observation.hpp"
#include "host/engine/arrays.hpp"
#include "host/engine/convert.hpp"
#include "host/engine/game_object.hpp"

namespace korvex::host {

PyObject* observe(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    if (nargs < 2 || nargs > 3) {
      raise(PyExc_TypeError,
            "observe() takes seat, planes and mask, " + std::to_string(nargs) + " given");
    }
    long long seat = 0;
    bool overflow = false;
    if (!read_integer_arg(args[0], "seat", seat, overflow)) return nullptr;
    if (overflow || seat < 0 || seat > 3) {
      PyErr_Format(PyExc_ValueError, "seat must be 0 to 3, got %S", args[0]);
      return nullptr;
    }
    const korvex::Game& g = game_of(self);
    const auto dim = static_cast<Py_ssize_t>(g.dim());
    Buffer planes, mask;
    const Py_buffer& p = read_array(planes, args[1], "planes", kUint8, true);
    require_shape(planes, "planes", {5, dim, dim});
    const bool masked = nargs == 3 && args[2] != Py_None;
    if (masked) {
      read_array(mask, args[2], "mask", kInt8, true);
      require_shape(mask, "mask", {dim * dim});
    }
    const auto who = static_cast<std::uint32_t>(seat);
    korvex::write_observation(g, who, std::span(static_cast<std::uint8_t*>(p.buf), p.len));
    if (masked) {
      const Py_buffer& m = mask.view();
      korvex::write_action_mask(g, who, std::span(static_cast<std::uint8_t*>(m.buf), m.len));
    }
    Py_RETURN_NONE;
  });
}

}  // namespace korvex::host
