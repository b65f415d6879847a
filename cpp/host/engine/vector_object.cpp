#include "host/engine/vector_object.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>

#include "game/pieces.hpp"
#include "game/vector_games.hpp"
#include "host/common/ref.hpp"
#include "host/engine/arrays.hpp"
#include "host/engine/convert.hpp"

namespace korvex::host {
namespace {

using korvex::py::Ref;

PyTypeObject* vector_type = nullptr;

// The outputs in the order the constructor takes them.
constexpr std::size_t kOutputs = 7;
constexpr std::array<const char*, kOutputs> kOutputNames = {
    "observations", "masks", "pieces", "rewards", "seat_rewards", "terminations", "players"};

struct State {
  korvex::VectorGames games;
  std::array<Buffer, kOutputs> arrays;
  korvex::VectorOutputs out{};
  unsigned threads = 1;
  bool busy = false;

  State(std::size_t count, std::uint32_t dim) : games(count, dim) {}
};

struct VectorObject {
  PyObject_HEAD State* state;
};

State& state_of(PyObject* self) {
  return *reinterpret_cast<VectorObject*>(self)->state;
}

// Reads an integer argument within [low, high]; ValueError
// "<what> must be <low> to <high>, got <value>" outside it.
long long read_bounded(PyObject* value, const char* what, long long low, long long high) {
  long long raw = 0;
  bool overflow = false;
  if (!read_integer_arg(value, what, raw, overflow)) throw PythonRaised{};
  if (overflow || raw < low || raw > high) {
    PyErr_Format(PyExc_ValueError, "%s must be %lld to %lld, got %S", what, low, high, value);
    throw PythonRaised{};
  }
  return raw;
}

// Binds the output arrays, checked against the games' count and side.
void bind_outputs(State& s, PyObject* const* objects) {
  const auto count = static_cast<Py_ssize_t>(s.games.count());
  const auto dim = static_cast<Py_ssize_t>(s.games.dim());
  const std::array<const Element*, kOutputs> elements = {&kUint8,   &kInt8, &kUint8, &kFloat64,
                                                         &kFloat64, &kBool, &kInt64};
  for (std::size_t k = 0; k < kOutputs; ++k) {
    read_array(s.arrays[k], objects[k], kOutputNames[k], *elements[k], true);
  }
  const auto pieces = static_cast<Py_ssize_t>(korvex::kPieceCount);
  require_shape(s.arrays[0], kOutputNames[0], {count, 5, dim, dim});
  require_shape(s.arrays[1], kOutputNames[1], {count, dim * dim});
  require_shape(s.arrays[2], kOutputNames[2], {count, 4, pieces});
  require_shape(s.arrays[3], kOutputNames[3], {count});
  require_shape(s.arrays[4], kOutputNames[4], {count, 4});
  require_shape(s.arrays[5], kOutputNames[5], {count});
  require_shape(s.arrays[6], kOutputNames[6], {count});
  for (std::size_t a = 0; a < kOutputs; ++a) {
    for (std::size_t b = a + 1; b < kOutputs; ++b) {
      const auto* a0 = static_cast<const char*>(s.arrays[a].view().buf);
      const auto* b0 = static_cast<const char*>(s.arrays[b].view().buf);
      const auto a_end = reinterpret_cast<std::uintptr_t>(a0) + s.arrays[a].view().len;
      const auto b_end = reinterpret_cast<std::uintptr_t>(b0) + s.arrays[b].view().len;
      if (reinterpret_cast<std::uintptr_t>(a0) < b_end &&
          reinterpret_cast<std::uintptr_t>(b0) < a_end) {
        raise(PyExc_ValueError,
              std::string(kOutputNames[a]) + " and " + kOutputNames[b] + " share memory");
      }
    }
  }
  auto data = [&](std::size_t k) { return s.arrays[k].view().buf; };
  s.out = {static_cast<std::uint8_t*>(data(0)), static_cast<std::uint8_t*>(data(1)),
           static_cast<std::uint8_t*>(data(2)), static_cast<double*>(data(3)),
           static_cast<double*>(data(4)),       static_cast<std::uint8_t*>(data(5)),
           static_cast<std::int64_t*>(data(6))};
}

PyObject* vector_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"num_games", "dim",     "observations", "masks",
                                   "pieces",    "rewards", "seat_rewards", "terminations",
                                   "players",   "threads", nullptr};
  PyObject* count_obj = nullptr;
  PyObject* dim_obj = nullptr;
  std::array<PyObject*, kOutputs> outputs{};
  PyObject* threads_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOOO|$O:VectorGames",
                                   const_cast<char**>(keywords), &count_obj, &dim_obj, &outputs[0],
                                   &outputs[1], &outputs[2], &outputs[3], &outputs[4], &outputs[5],
                                   &outputs[6], &threads_obj)) {
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    const long long count = read_bounded(count_obj, "num_games", 1, kMaxVectorGames);
    unsigned dim = 0;
    if (!read_dim(dim_obj, dim)) return nullptr;
    const long long threads =
        threads_obj ? read_bounded(threads_obj, "threads", 1, kMaxVectorThreads) : 1;
    auto state = std::make_unique<State>(static_cast<std::size_t>(count), dim);
    state->threads = static_cast<unsigned>(threads);
    bind_outputs(*state, outputs.data());
    Ref object(type->tp_alloc(type, 0));
    if (!object) return nullptr;
    reinterpret_cast<VectorObject*>(object.get())->state = state.release();
    return object.release();
  });
}

void vector_dealloc(PyObject* self) {
  delete reinterpret_cast<VectorObject*>(self)->state;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// Runs work on the games with the interpreter lock released, one call at a time.
template <typename Work>
PyObject* run_unlocked(State& s, Work&& work) {
  if (s.busy) raise(PyExc_RuntimeError, "VectorGames is in use by another thread");
  s.busy = true;
  std::exception_ptr failure;
  Py_BEGIN_ALLOW_THREADS;
  try {
    work();
  } catch (...) {
    failure = std::current_exception();
  }
  Py_END_ALLOW_THREADS;
  s.busy = false;
  if (failure) std::rethrow_exception(failure);
  Py_RETURN_NONE;
}

PyObject* vector_reset(PyObject* self, PyObject*) {
  return guarded([&] {
    State& s = state_of(self);
    return run_unlocked(s, [&] { s.games.reset(s.out); });
  });
}

PyObject* vector_step(PyObject* self, PyObject* actions_obj) {
  return guarded([&]() -> PyObject* {
    State& s = state_of(self);
    Buffer actions;
    const Py_buffer& view = read_array(actions, actions_obj, "actions", kInt64, false);
    require_shape(actions, "actions", {static_cast<Py_ssize_t>(s.games.count())});
    const std::span tiles(static_cast<const std::int64_t*>(view.buf), s.games.count());
    if (const auto bad = s.games.first_illegal(tiles)) {
      const korvex::Game& g = s.games.game(*bad);
      PyErr_Format(PyExc_ValueError, "game %zu: Invalid move - Player %u, Tile %lld", *bad,
                   g.current_player, static_cast<long long>(tiles[*bad]));
      return nullptr;
    }
    return run_unlocked(s, [&] { s.games.step(tiles, s.out, s.threads); });
  });
}

PyObject* get_num_games(PyObject* self, void*) {
  return PyLong_FromSize_t(state_of(self).games.count());
}

PyObject* get_dim(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(state_of(self).games.dim());
}

PyObject* get_threads(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(state_of(self).threads);
}

PyGetSetDef getset[] = {
    {"num_games", get_num_games, nullptr, "The number of games.", nullptr},
    {"dim", get_dim, nullptr, "The board side.", nullptr},
    {"threads", get_threads, nullptr, "The most threads a step runs on.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"reset", vector_reset, METH_NOARGS,
     "reset()\n--\n\nStarts every game afresh and writes their first positions: the view of "
     "player 0, no rewards, no terminations."},
    {"step", vector_step, METH_O,
     "step(actions)\n--\n\nPlays actions[i] (C-contiguous int64, (num_games,)) in game i, or "
     "starts game i afresh if it ended at the last step (its action is then ignored), and "
     "writes every game's outputs. An action that is not a legal tile raises ValueError "
     "\"game <i>: ...\" and changes nothing."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "VectorGames(num_games, dim, observations, masks, pieces, rewards, seat_rewards, "
         "terminations, players, *, threads=1)\n--\n\n"
         "num_games games (1 to 65536) of side dim stepped at once on up to threads threads "
         "(1 to 256), each seen by its player to move. Every step writes, for game i, row i "
         "of the arrays bound here (writable, C-contiguous, sharing no memory): "
         "observations uint8 (num_games, 5, dim, dim), the mover's planes; masks int8 "
         "(num_games, dim * dim), its legal tiles; pieces uint8 (num_games, 4, 21), the pieces "
         "each seat has in hand, row k seat (mover + k) % 4, column the piece id; rewards float64 "
         "(num_games,), the reward "
         "of the seat that moved; seat_rewards float64 (num_games, 4), every seat's reward "
         "(the payoff at the end, else 0); terminations bool (num_games,), the game ended at "
         "this step; players int64 (num_games,), the seat to move (the last mover once the "
         "game is over). A game that ended starts afresh at its next step.")},
    {Py_tp_new, reinterpret_cast<void*>(vector_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(vector_dealloc)},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "korvex._engine.VectorGames", sizeof(VectorObject), 0, Py_TPFLAGS_DEFAULT, slots,
};

}  // namespace

bool add_vector_type(PyObject* module) {
  return add_type(module, spec, vector_type) &&
         PyModule_AddIntConstant(module, "MAX_VECTOR_GAMES", kMaxVectorGames) == 0 &&
         PyModule_AddIntConstant(module, "MAX_VECTOR_THREADS", kMaxVectorThreads) == 0;
}

}  // namespace korvex::host
