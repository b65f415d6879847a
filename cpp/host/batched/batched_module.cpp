// korvex._batched: the batched self-play run (search/batched/run.hpp) as a
// Python type, and the batched move search of match players
// (search/batched/move_search.hpp): `MoveSearch(settings, threads, *,
// fpu_reduction)` with settings (dim, rep, sims_per_move, c_base, c_init) and
// fpu_reduction None (an unvisited child is worth 0) or the first-play
// urgency's reduction; begin(histories) gives
// it its positions as the tiles played from a fresh board, and it is played
// in the same rounds of positions and answers, under the same rules, until
// done() and tiles() (and roots(), what each search found at its root).
//
// `SelfPlay(settings, ids, threads, cache, seed, *, search, gumbel, levers,
// search_values)` holds one run; search is "puct" or "gumbel", gumbel
// (gumbel_actions, c_visit, c_scale), levers (playout_cap, fast_sims,
// forced_playouts, fpu_reduction or None), the run's SearchLevers, and
// search_values a bool: whether the records carry each move's search value. Every call that plays
// (positions, answer, done) releases the interpreter lock while the native threads play; the run is
// then marked busy, and a call from another Python thread meanwhile fails instead of racing it.
// Positions are handed out as `Positions` objects exporting the native batch through the buffer
// protocol (no copy); a batch a reader holds is never written again. Answers are read through the
// buffer protocol and copied once, under the lock, before anything is played: a bad answer changes
// nothing.
//
// C++ failures become Python exceptions at the package's one boundary
// (host/common/boundary.hpp): the checks of arguments and answers here raise
// ValueError, so an EngineError from the run is a broken invariant and a
// RuntimeError, as RuntimeFailure is.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/common/boundary.hpp"
#include "host/common/buffer.hpp"
#include "host/common/ref.hpp"
#include "search/batched/move_search.hpp"
#include "search/batched/run.hpp"
#include "search/config.hpp"

namespace korvex::batched {
namespace {

using py::Ref;

using host::Buffer;
using host::check;
using host::PythonRaised;
using host::raise;

// Runs body through the one failure mapping; then returns failed (NULL, or -1
// for an initialiser).
template <typename Body>
auto guarded(Body&& body, decltype(body()) failed = {}) noexcept -> decltype(body()) {
  return host::guarded(PyExc_RuntimeError, std::forward<Body>(body), failed);
}

// The interpreter lock released for the scope (restored on unwinding too).
struct Unlocked {
  PyThreadState* state = PyEval_SaveThread();
  Unlocked() = default;
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  ~Unlocked() { PyEval_RestoreThread(state); }
};

// ---- Positions: one batch, exported as uint8 (rows, 5, dim, dim) or
// (rows, dim, dim, 5).

struct PositionsObject {
  PyObject_HEAD std::shared_ptr<const Batch> batch;
  Py_ssize_t shape[4];
  Py_ssize_t strides[4];
};

void positions_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<PositionsObject*>(self);
  object->batch.~shared_ptr();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

int positions_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* object = reinterpret_cast<PositionsObject*>(self);
  // The rows are C-contiguous; a Fortran-ordered view of them does not exist
  // (unless a dimension is empty, too rare to serve).
  if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS) {
    PyErr_SetString(PyExc_BufferError, "positions are C-contiguous, not Fortran-contiguous");
    view->obj = nullptr;
    return -1;
  }
  // Nothing reads a batch back once handed out, so writing to it is
  // harmless; a writable view spares readers a copy.
  static std::uint8_t empty = 0;
  std::uint8_t* data = object->batch->bytes.empty()
                           ? &empty
                           : const_cast<std::uint8_t*>(object->batch->bytes.data());
  const bool shaped = (flags & PyBUF_ND) == PyBUF_ND;
  view->obj = Py_NewRef(self);
  view->buf = data;
  view->len = static_cast<Py_ssize_t>(object->batch->bytes.size());
  view->readonly = 0;
  view->itemsize = 1;
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("B") : nullptr;
  // Without a shape asked for, the consumer sees plain bytes.
  view->ndim = shaped ? 4 : 1;
  view->shape = shaped ? object->shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? object->strides : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

PyType_Slot g_positions_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&positions_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&positions_getbuffer)},
    {Py_tp_doc, const_cast<char*>("The positions of one round, as a buffer of uint8 planes.")},
    {0, nullptr},
};

PyType_Spec g_positions_spec = {
    "korvex._batched.Positions",
    sizeof(PositionsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_positions_slots,
};

PyTypeObject* g_positions_type = nullptr;

// ---- What SelfPlay and MoveSearch share: a native driver played in rounds
// of positions and answers.

template <typename Driver>
struct DriverObject {
  PyObject_HEAD Driver* driver;
  bool handed_out;  // positions() gave out the batch awaiting the answer
  bool busy;        // the native threads play; the lock is released
};

template <typename Driver>
constexpr const char* kTypeName = "SelfPlay";
template <>
constexpr const char* kTypeName<MoveSearch> = "MoveSearch";

template <typename Driver>
DriverObject<Driver>* as_object(PyObject* self) {
  return reinterpret_cast<DriverObject<Driver>*>(self);
}

// The driver, unless another thread is using it.
template <typename Driver>
Driver& usable(PyObject* self) {
  DriverObject<Driver>* object = as_object<Driver>(self);
  const std::string name = kTypeName<Driver>;
  if (object->driver == nullptr) raise(PyExc_RuntimeError, name + " is not initialised");
  if (object->busy) raise(PyExc_RuntimeError, name + " is in use by another thread");
  return *object->driver;
}

// Runs body with the lock released and the driver marked busy.
template <typename Driver, typename Body>
void play_unlocked(PyObject* self, Body&& body) {
  DriverObject<Driver>* object = as_object<Driver>(self);
  object->busy = true;
  struct Clear {
    DriverObject<Driver>* object;
    ~Clear() { object->busy = false; }
  } clear{object};
  Unlocked unlocked;
  body();
}

using RunObject = DriverObject<SelfPlayRun>;

std::uint32_t read_u32(PyObject* value, const char* name) {
  const unsigned long long number = PyLong_AsUnsignedLongLong(value);
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonRaised{};
    PyErr_Clear();
    raise(PyExc_ValueError, std::string(name) + " must be from 0 to 4294967295");
  }
  if (number > std::numeric_limits<std::uint32_t>::max()) {
    raise(PyExc_ValueError, std::string(name) + " must be from 0 to 4294967295");
  }
  return static_cast<std::uint32_t>(number);
}

float read_f32(PyObject* value, const char* name) {
  const double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) throw PythonRaised{};
  constexpr double kMax = std::numeric_limits<float>::max();
  // Beyond the float range a cast is undefined; no such value is usable.
  if (std::isfinite(number) && (number > kMax || number < -kMax)) {
    raise(PyExc_ValueError, std::string(name) + " must be finite and fit a 32-bit float");
  }
  return static_cast<float>(number);
}

Config read_settings(PyObject* settings) {
  static const char* const names[8] = {
      "dim",    "rep",    "sims_per_move",   "sample_moves",
      "c_base", "c_init", "dirichlet_alpha", "exploration_fraction",
  };
  if (!PyTuple_Check(settings) || PyTuple_GET_SIZE(settings) != 8) {
    raise(PyExc_TypeError, "settings must be a tuple of the eight search settings");
  }
  auto item = [&](int i) { return PyTuple_GET_ITEM(settings, i); };
  for (int i = 0; i < 4; ++i) {
    if (!PyLong_Check(item(i))) raise(PyExc_TypeError, std::string(names[i]) + " must be an int");
  }
  Config config;
  config.dim = read_u32(item(0), names[0]);
  config.rep = read_u32(item(1), names[1]);
  config.sims_per_move = read_u32(item(2), names[2]);
  config.sample_moves = read_u32(item(3), names[3]);
  config.c_base = read_f32(item(4), names[4]);
  config.c_init = read_f32(item(5), names[5]);
  config.dirichlet_alpha = read_f32(item(6), names[6]);
  config.exploration_fraction = read_f32(item(7), names[7]);
  if (std::string why = SelfPlayRun::check_config(config); !why.empty()) {
    raise(PyExc_ValueError, why);
  }
  return config;
}

std::vector<std::int64_t> read_ids(PyObject* ids) {
  Ref sequence = check(PySequence_Fast(ids, "game ids must be a sequence of ints"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), i);
    if (!PyLong_Check(item)) {
      raise(PyExc_TypeError, std::string("game ids must be ints, got ") + Py_TYPE(item)->tp_name);
    }
    const long long id = PyLong_AsLongLong(item);
    if (id == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      raise(PyExc_ValueError, "game ids must fit in 64 signed bits");
    }
    out.push_back(id);
  }
  return out;
}

// An int from lowest to highest; anything else is refused naming the setting.
unsigned long long read_count(PyObject* value, const char* name, unsigned long long lowest,
                              unsigned long long highest) {
  const std::string range = std::string(name) + " must be an int from " + std::to_string(lowest) +
                            " to " + std::to_string(highest);
  if (!PyLong_Check(value)) raise(PyExc_TypeError, range);
  const unsigned long long number = PyLong_AsUnsignedLongLong(value);
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonRaised{};
    PyErr_Clear();
    raise(PyExc_ValueError, range);
  }
  if (number < lowest || number > highest) raise(PyExc_ValueError, range);
  return number;
}

RootSearch read_search(PyObject* search) {
  if (!PyUnicode_Check(search)) raise(PyExc_TypeError, "search must be a str");
  const char* name = PyUnicode_AsUTF8(search);
  if (name == nullptr) throw PythonRaised{};
  if (std::strcmp(name, "puct") == 0) return RootSearch::Puct;
  if (std::strcmp(name, "gumbel") == 0) return RootSearch::Gumbel;
  raise(PyExc_ValueError, std::string("search must be 'puct' or 'gumbel', got '") + name + "'");
}

// (gumbel_actions, c_visit, c_scale), checked.
GumbelSettings read_gumbel(PyObject* gumbel) {
  if (!PyTuple_Check(gumbel) || PyTuple_GET_SIZE(gumbel) != 3) {
    raise(PyExc_TypeError, "gumbel must be a tuple (gumbel_actions, c_visit, c_scale)");
  }
  GumbelSettings settings;
  settings.actions = static_cast<std::uint32_t>(
      read_count(PyTuple_GET_ITEM(gumbel, 0), "gumbel_actions", 0, 4294967295ULL));
  settings.c_visit = read_f32(PyTuple_GET_ITEM(gumbel, 1), "c_visit");
  settings.c_scale = read_f32(PyTuple_GET_ITEM(gumbel, 2), "c_scale");
  if (std::string why = check_gumbel(settings); !why.empty()) raise(PyExc_ValueError, why);
  return settings;
}

// (playout_cap, fast_sims, forced_playouts, fpu_reduction or None); checked
// with the config and search once the run is made.
SearchLevers read_levers(PyObject* levers) {
  if (!PyTuple_Check(levers) || PyTuple_GET_SIZE(levers) != 4) {
    raise(PyExc_TypeError,
          "levers must be a tuple (playout_cap, fast_sims, forced_playouts, fpu_reduction)");
  }
  SearchLevers settings;
  settings.playout_cap = read_f32(PyTuple_GET_ITEM(levers, 0), "playout_cap");
  settings.fast_sims = static_cast<std::uint32_t>(
      read_count(PyTuple_GET_ITEM(levers, 1), "fast_sims", 0, 4294967295ULL));
  settings.forced_k = read_f32(PyTuple_GET_ITEM(levers, 2), "forced_playouts");
  PyObject* fpu = PyTuple_GET_ITEM(levers, 3);
  settings.fpu = fpu != Py_None;
  if (settings.fpu) settings.fpu_reduction = read_f32(fpu, "fpu_reduction");
  return settings;
}

void start_games(SelfPlayRun& run, const std::vector<std::int64_t>& ids) {
  try {
    run.start(ids);
  } catch (const RuntimeFailure& refused) {
    raise(PyExc_ValueError, refused.what());
  }
}

int run_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&]() -> int {
        static const char* keywords[] = {"settings", "ids",    "threads", "cache",         "seed",
                                         "search",   "gumbel", "levers",  "search_values", nullptr};
        PyObject* settings = nullptr;
        PyObject* ids = nullptr;
        PyObject* threads = nullptr;
        PyObject* cache = nullptr;
        PyObject* seed = Py_None;
        PyObject* search = nullptr;
        PyObject* gumbel = nullptr;
        PyObject* levers = nullptr;
        int search_values = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOO$OOOp", const_cast<char**>(keywords),
                                         &settings, &ids, &threads, &cache, &seed, &search, &gumbel,
                                         &levers, &search_values)) {
          return -1;
        }
        RunObject* object = as_object<SelfPlayRun>(self);
        if (object->driver != nullptr) {
          raise(PyExc_RuntimeError, "SelfPlay is initialised already");
        }
        const Config config = read_settings(settings);
        RunOptions options;
        options.threads =
            threads == nullptr ? 1 : static_cast<unsigned>(read_count(threads, "threads", 1, 256));
        options.cache_entries =
            cache == nullptr ? 0
                             : static_cast<std::size_t>(read_count(cache, "cache", 0, 1ULL << 32));
        if (seed != Py_None) {
          if (!PyLong_Check(seed)) raise(PyExc_TypeError, "seed must be None or an int");
          const unsigned long long value = PyLong_AsUnsignedLongLong(seed);
          if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            raise(PyExc_ValueError, "seed must be from 0 to 2**64 - 1");
          }
          options.seed = value;
        }
        if (search != nullptr) options.search = read_search(search);
        if (gumbel != nullptr) options.gumbel = read_gumbel(gumbel);
        if (levers != nullptr) {
          options.levers = read_levers(levers);
          if (std::string why = check_levers(options.levers, config, options.search);
              !why.empty()) {
            raise(PyExc_ValueError, why);
          }
        }
        options.search_values = search_values != 0;
        const std::vector<std::int64_t> game_ids = read_ids(ids);
        auto run = std::make_unique<SelfPlayRun>(config, options);
        start_games(*run, game_ids);
        object->driver = run.release();
        return 0;
      },
      -1);
}

void run_dealloc(PyObject* self) {
  RunObject* object = as_object<SelfPlayRun>(self);
  // The helper threads are idle between calls: joining them waits for
  // nothing, and none of them needs the interpreter lock.
  delete std::exchange(object->driver, nullptr);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

template <typename Driver>
PyObject* driver_positions(PyObject* self) {
  return guarded([&]() -> PyObject* {
    Driver& run = usable<Driver>(self);
    play_unlocked<Driver>(self, [&] { run.settle(); });
    std::shared_ptr<const Batch> batch = run.batch();
    if (!batch) batch = std::make_shared<const Batch>();
    auto* positions = PyObject_New(PositionsObject, g_positions_type);
    if (positions == nullptr) throw PythonRaised{};
    new (&positions->batch) std::shared_ptr<const Batch>(std::move(batch));
    Ref owned(reinterpret_cast<PyObject*>(positions));
    const auto d = static_cast<Py_ssize_t>(run.config().dim);
    const auto rows = static_cast<Py_ssize_t>(positions->batch->rows);
    if (run.config().rep == 1) {
      const Py_ssize_t shape[4] = {rows, 5, d, d};
      std::memcpy(positions->shape, shape, sizeof shape);
    } else {
      const Py_ssize_t shape[4] = {rows, d, d, 5};
      std::memcpy(positions->shape, shape, sizeof shape);
    }
    positions->strides[3] = 1;
    for (int i = 2; i >= 0; --i) {
      positions->strides[i] = positions->strides[i + 1] * positions->shape[i + 1];
    }
    as_object<Driver>(self)->handed_out = true;
    return owned.release();
  });
}

PyObject* run_positions(PyObject* self, PyObject*) {
  return driver_positions<SelfPlayRun>(self);
}

// The float32 values of a C-contiguous (rows, width) array, copied.
std::vector<float> read_answer(PyObject* array, const char* name, std::size_t rows,
                               std::size_t width) {
  Buffer buffer;
  if (!buffer.acquire(array, PyBUF_RECORDS_RO)) {
    raise(PyExc_TypeError,
          std::string(name) + " must be a float32 array, got " + Py_TYPE(array)->tp_name);
  }
  const Py_buffer& view = buffer.view();
  if (!buffer.holds("f", 4)) {
    raise(PyExc_TypeError,
          std::string(name) + " must hold float32 values, got format '" + buffer.format() + "'");
  }
  if (view.ndim != 2 || static_cast<std::size_t>(view.shape[0]) != rows ||
      static_cast<std::size_t>(view.shape[1]) != width) {
    raise(PyExc_ValueError, std::string(name) + " must have shape (" + std::to_string(rows) + ", " +
                                std::to_string(width) + "), got " + buffer.shape());
  }
  if (!buffer.c_contiguous()) {
    raise(PyExc_ValueError, std::string(name) + " must be C-contiguous");
  }
  std::vector<float> values(rows * width);
  if (!values.empty()) std::memcpy(values.data(), view.buf, values.size() * sizeof(float));
  return values;
}

template <typename Driver>
PyObject* driver_answer(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    if (nargs != 2) {
      raise(PyExc_TypeError, "answer() takes policy_logits and value_logits, " +
                                 std::to_string(nargs) + " arguments given");
    }
    Driver& run = usable<Driver>(self);
    DriverObject<Driver>* object = as_object<Driver>(self);
    if (!object->handed_out) {
      raise(PyExc_RuntimeError,
            "answer() without positions(): each answer() answers the positions() before it");
    }
    const std::size_t rows = run.rows();
    const std::vector<float> policy =
        read_answer(args[0], "policy_logits", rows, run.policy_size());
    const std::vector<float> values = read_answer(args[1], "value_logits", rows, 4);
    if (std::string why = run.check_answer(policy, values); !why.empty()) {
      raise(PyExc_ValueError, why);
    }
    object->handed_out = false;
    if (run.awaiting_answer()) play_unlocked<Driver>(self, [&] { run.answer(policy, values); });
    Py_RETURN_NONE;
  });
}

template <typename Driver>
PyObject* driver_done(PyObject* self) {
  return guarded([&]() -> PyObject* {
    Driver& run = usable<Driver>(self);
    play_unlocked<Driver>(self, [&] { run.settle(); });
    return Py_NewRef(run.done() ? Py_True : Py_False);
  });
}

PyObject* run_answer(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return driver_answer<SelfPlayRun>(self, args, nargs);
}

PyObject* run_done(PyObject* self, PyObject*) {
  return driver_done<SelfPlayRun>(self);
}

Ref int_pair(long long first, long long second) {
  Ref a = check(PyLong_FromLongLong(first));
  Ref b = check(PyLong_FromLongLong(second));
  return check(PyTuple_Pack(2, a.get(), b.get()));
}

// (id, (history, search_policies, payoff)), as a single game's record; with
// the playout cap on, (id, (history, search_policies, payoff, targets)),
// targets a bytes object of one 1 (a policy target) or 0 per move. With
// search values, (id, (history, search_policies, payoff, targets or None,
// values)), values a bytes object of four native float32 per move
// (FinishedGame::search_values).
Ref record(const FinishedGame& game) {
  Ref history = check(PyList_New(static_cast<Py_ssize_t>(game.history.size())));
  for (std::size_t i = 0; i < game.history.size(); ++i) {
    PyList_SET_ITEM(history.get(), static_cast<Py_ssize_t>(i),
                    int_pair(game.history[i].player, game.history[i].tile).release());
  }
  Ref policies = check(PyList_New(static_cast<Py_ssize_t>(game.search_policies.size())));
  for (std::size_t i = 0; i < game.search_policies.size(); ++i) {
    const auto& policy = game.search_policies[i];
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(policy.size())));
    for (std::size_t j = 0; j < policy.size(); ++j) {
      Ref tile = check(PyLong_FromLong(policy[j].tile));
      Ref fraction = check(PyFloat_FromDouble(static_cast<double>(policy[j].fraction)));
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(j),
                      check(PyTuple_Pack(2, tile.get(), fraction.get())).release());
    }
    PyList_SET_ITEM(policies.get(), static_cast<Py_ssize_t>(i), list.release());
  }
  Ref payoff = check(PyList_New(4));
  for (Py_ssize_t p = 0; p < 4; ++p) {
    PyList_SET_ITEM(payoff.get(), p,
                    check(PyFloat_FromDouble(static_cast<double>(game.payoff[p]))).release());
  }
  Ref data = [&] {
    Ref targets =
        game.targets.empty()
            ? Ref::borrow(Py_None)
            : check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(game.targets.data()),
                                              static_cast<Py_ssize_t>(game.targets.size())));
    if (!game.search_values.empty()) {
      Ref values = check(PyBytes_FromStringAndSize(
          reinterpret_cast<const char*>(game.search_values.data()),
          static_cast<Py_ssize_t>(game.search_values.size() * sizeof(game.search_values[0]))));
      return check(PyTuple_Pack(5, history.get(), policies.get(), payoff.get(), targets.get(),
                                values.get()));
    }
    if (game.targets.empty()) {
      return check(PyTuple_Pack(3, history.get(), policies.get(), payoff.get()));
    }
    return check(PyTuple_Pack(4, history.get(), policies.get(), payoff.get(), targets.get()));
  }();
  Ref id = check(PyLong_FromLongLong(game.id));
  return check(PyTuple_Pack(2, id.get(), data.get()));
}

PyObject* run_finished(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SelfPlayRun& run = usable<SelfPlayRun>(self);
    // Built whole before the run lets go of the games: a failure keeps them.
    const std::vector<FinishedGame>& games = run.finished();
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(games.size())));
    for (std::size_t i = 0; i < games.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), record(games[i]).release());
    }
    run.drop_finished(games.size());
    return list.release();
  });
}

PyObject* run_start(PyObject* self, PyObject* ids) {
  return guarded([&]() -> PyObject* {
    SelfPlayRun& run = usable<SelfPlayRun>(self);
    start_games(run, read_ids(ids));
    Py_RETURN_NONE;
  });
}

bool set_count(PyObject* dict, const char* key, std::uint64_t value) {
  Ref number(PyLong_FromUnsignedLongLong(value));
  return number && PyDict_SetItemString(dict, key, number.get()) == 0;
}

PyObject* run_stats(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    SelfPlayRun& run = usable<SelfPlayRun>(self);
    const RunStats stats = run.stats();
    Ref dict = check(PyDict_New());
    const bool ok = set_count(dict.get(), "leaves", stats.leaves) &&
                    set_count(dict.get(), "cache_hits", stats.cache_hits) &&
                    set_count(dict.get(), "cache_misses", stats.leaves - stats.cache_hits) &&
                    set_count(dict.get(), "network_rows", stats.network_rows) &&
                    set_count(dict.get(), "simulations", stats.simulations) &&
                    set_count(dict.get(), "moves", stats.moves) &&
                    set_count(dict.get(), "games_started", stats.games_started) &&
                    set_count(dict.get(), "games_finished", stats.games_finished) &&
                    set_count(dict.get(), "rounds", stats.rounds) &&
                    set_count(dict.get(), "running", run.running()) &&
                    set_count(dict.get(), "cache_entries", run.cache_size()) &&
                    set_count(dict.get(), "cache_capacity", run.cache_capacity());
    if (!ok) throw PythonRaised{};
    return dict.release();
  });
}

template <typename F>
PyCFunction method(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef g_run_methods[] = {
    {"positions", method(&run_positions), METH_NOARGS,
     "The positions of the games waiting for the network, one row each."},
    {"answer", method(&run_answer), METH_FASTCALL,
     "answer(policy_logits, value_logits): the network's answer for the last positions()."},
    {"done", method(&run_done), METH_NOARGS, "Whether every game started has finished."},
    {"finished", method(&run_finished), METH_NOARGS,
     "The records of the games finished since the last call, in the order they finished."},
    {"start", method(&run_start), METH_O, "start(ids): starts one game per new id."},
    {"stats", method(&run_stats), METH_NOARGS, "The run's counters, as a dict."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_run_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&run_dealloc)},
    {Py_tp_init, reinterpret_cast<void*>(&run_init)},
    {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
    {Py_tp_methods, g_run_methods},
    {Py_tp_doc, const_cast<char*>("SelfPlay(settings, ids, threads=1, cache=0, seed=None, *, "
                                  "search='puct', gumbel=(16, 50.0, 0.1), "
                                  "levers=(1.0, 0, 0.0, None))\n--\n\n"
                                  "Training games played at once, their leaves evaluated in "
                                  "batches.")},
    {0, nullptr},
};

PyType_Spec g_run_spec = {
    "korvex._batched.SelfPlay", sizeof(RunObject), 0, Py_TPFLAGS_DEFAULT, g_run_slots,
};

// ---- MoveSearch

using SearchObject = DriverObject<MoveSearch>;

// (dim, rep, sims_per_move, c_base, c_init), read; search_init checks them
// with the first-play urgency.
Config read_search_settings(PyObject* settings) {
  if (!PyTuple_Check(settings) || PyTuple_GET_SIZE(settings) != 5) {
    raise(PyExc_TypeError, "settings must be a tuple (dim, rep, sims_per_move, c_base, c_init)");
  }
  static const char* const names[3] = {"dim", "rep", "sims_per_move"};
  for (int i = 0; i < 3; ++i) {
    if (!PyLong_Check(PyTuple_GET_ITEM(settings, i))) {
      raise(PyExc_TypeError, std::string(names[i]) + " must be an int");
    }
  }
  Config config;
  config.dim = read_u32(PyTuple_GET_ITEM(settings, 0), "dim");
  config.rep = read_u32(PyTuple_GET_ITEM(settings, 1), "rep");
  config.sims_per_move = read_u32(PyTuple_GET_ITEM(settings, 2), "sims_per_move");
  config.c_base = read_f32(PyTuple_GET_ITEM(settings, 3), "c_base");
  config.c_init = read_f32(PyTuple_GET_ITEM(settings, 4), "c_init");
  return config;
}

int search_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&]() -> int {
        static const char* keywords[] = {"settings", "threads", "fpu_reduction", nullptr};
        PyObject* settings = nullptr;
        PyObject* threads = nullptr;
        PyObject* fpu = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$O", const_cast<char**>(keywords),
                                         &settings, &threads, &fpu)) {
          return -1;
        }
        SearchObject* object = as_object<MoveSearch>(self);
        if (object->driver != nullptr) {
          raise(PyExc_RuntimeError, "MoveSearch is initialised already");
        }
        const Config config = read_search_settings(settings);
        std::optional<float> fpu_reduction;
        if (fpu != Py_None) fpu_reduction = read_f32(fpu, "fpu_reduction");
        if (std::string why = MoveSearch::check_config(config, fpu_reduction); !why.empty()) {
          raise(PyExc_ValueError, why);
        }
        const auto count =
            threads == nullptr ? 1u : static_cast<unsigned>(read_count(threads, "threads", 1, 256));
        object->driver = new MoveSearch(config, count, fpu_reduction);
        return 0;
      },
      -1);
}

void search_dealloc(PyObject* self) {
  delete std::exchange(as_object<MoveSearch>(self)->driver, nullptr);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The position after tiles (a sequence of ints) on a fresh board of side
// dim; ValueError naming the position and the move for a tile that is not legal.
Game replayed(PyObject* tiles, std::uint32_t dim, Py_ssize_t index) {
  Ref sequence = check(PySequence_Fast(tiles, "each history must be a sequence of tiles"));
  Game game = Game::reset(dim);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
  for (Py_ssize_t j = 0; j < n; ++j) {
    PyObject* item = PySequence_Fast_GET_ITEM(sequence.get(), j);
    const std::string where =
        "position " + std::to_string(index) + ", move " + std::to_string(j) + ": ";
    if (PyBool_Check(item) || !PyLong_Check(item)) {
      raise(PyExc_TypeError, where + "a tile must be an int, got " + Py_TYPE(item)->tp_name);
    }
    int overflow = 0;
    const long long tile = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (tile == -1 && PyErr_Occurred()) throw PythonRaised{};
    const bool fits = !overflow && tile >= 0 && tile < (1LL << 32);
    const auto failure = fits ? game.apply(static_cast<std::uint32_t>(tile))
                              : std::optional<std::string>("Invalid move - Player " +
                                                           std::to_string(game.current_player));
    if (failure) raise(PyExc_ValueError, where + *failure);
  }
  return game;
}

PyObject* search_begin(PyObject* self, PyObject* histories) {
  return guarded([&]() -> PyObject* {
    MoveSearch& search = usable<MoveSearch>(self);
    Ref sequence = check(PySequence_Fast(histories, "histories must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(sequence.get());
    std::vector<Game> games;
    games.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      games.push_back(
          replayed(PySequence_Fast_GET_ITEM(sequence.get(), i), search.config().dim, i));
    }
    try {
      search.begin(games);
    } catch (const RuntimeFailure& refused) {
      raise(PyExc_ValueError, refused.what());
    }
    as_object<MoveSearch>(self)->handed_out = false;
    Py_RETURN_NONE;
  });
}

PyObject* search_positions(PyObject* self, PyObject*) {
  return driver_positions<MoveSearch>(self);
}

PyObject* search_answer(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return driver_answer<MoveSearch>(self, args, nargs);
}

PyObject* search_done(PyObject* self, PyObject*) {
  return driver_done<MoveSearch>(self);
}

PyObject* search_tiles(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    MoveSearch& search = usable<MoveSearch>(self);
    if (!search.done()) raise(PyExc_RuntimeError, "the searches are not over: answer them first");
    const std::vector<std::uint32_t> tiles = search.tiles();
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(tiles.size())));
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      check(PyLong_FromUnsignedLong(tiles[i])).release());
    }
    return list.release();
  });
}

// [(visits, value)] per position: visits the root's [(tile, count)] in tile
// order, value the four seats' mean values, or None for a position with one
// legal tile.
PyObject* search_roots(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    MoveSearch& search = usable<MoveSearch>(self);
    if (!search.done()) raise(PyExc_RuntimeError, "the searches are not over: answer them first");
    const std::vector<RootVisits> roots = search.roots();
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(roots.size())));
    for (std::size_t i = 0; i < roots.size(); ++i) {
      const RootVisits& root = roots[i];
      Ref visits = check(PyList_New(static_cast<Py_ssize_t>(root.tiles.size())));
      for (std::size_t j = 0; j < root.tiles.size(); ++j) {
        PyList_SET_ITEM(visits.get(), static_cast<Py_ssize_t>(j),
                        check(Py_BuildValue("(kk)", static_cast<unsigned long>(root.tiles[j]),
                                            static_cast<unsigned long>(root.visits[j])))
                            .release());
      }
      Ref value = root.searched
                      ? check(Py_BuildValue("(dddd)", double{root.value[0]}, double{root.value[1]},
                                            double{root.value[2]}, double{root.value[3]}))
                      : Ref::borrow(Py_None);
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      check(PyTuple_Pack(2, visits.get(), value.get())).release());
    }
    return list.release();
  });
}

PyObject* search_stats(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    MoveSearch& search = usable<MoveSearch>(self);
    Ref dict = check(PyDict_New());
    if (!set_count(dict.get(), "simulations", search.simulations()) ||
        !set_count(dict.get(), "network_rows", search.network_rows())) {
      throw PythonRaised{};
    }
    return dict.release();
  });
}

PyMethodDef g_search_methods[] = {
    {"begin", method(&search_begin), METH_O,
     "begin(histories): a fresh search for each position, given as the tiles played from a "
     "fresh board."},
    {"positions", method(&search_positions), METH_NOARGS,
     "The positions of the searches waiting for the network, one row each."},
    {"answer", method(&search_answer), METH_FASTCALL,
     "answer(policy_logits, value_logits): the network's answer for the last positions()."},
    {"done", method(&search_done), METH_NOARGS, "Whether every search has its tile."},
    {"tiles", method(&search_tiles), METH_NOARGS, "The chosen tile of each position, in order."},
    {"roots", method(&search_roots), METH_NOARGS,
     "[(visits, value)] of each position, in order: visits the root's (tile, simulations) pairs "
     "in tile order, value the mean of the simulations' values by seat (absolute), or None for "
     "a position with one legal tile (that tile, 0 simulations)."},
    {"stats", method(&search_stats), METH_NOARGS, "simulations and network_rows so far."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_search_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&search_dealloc)},
    {Py_tp_init, reinterpret_cast<void*>(&search_init)},
    {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
    {Py_tp_methods, g_search_methods},
    {Py_tp_doc, const_cast<char*>("MoveSearch(settings, threads=1)\n--\n\n"
                                  "One searched move for each of many positions, their leaves "
                                  "evaluated in batches; settings (dim, rep, sims_per_move, "
                                  "c_base, c_init).")},
    {0, nullptr},
};

PyType_Spec g_search_spec = {
    "korvex._batched.MoveSearch", sizeof(SearchObject), 0, Py_TPFLAGS_DEFAULT, g_search_slots,
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "korvex._batched",
    "Batched native self-play.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvex::batched

PyMODINIT_FUNC PyInit__batched() {
  using namespace korvex::batched;
  using korvex::py::Ref;
  Ref module(PyModule_Create(&g_module));
  if (!module) return nullptr;
  Ref positions(PyType_FromSpec(&g_positions_spec));
  Ref run(PyType_FromSpec(&g_run_spec));
  Ref search(PyType_FromSpec(&g_search_spec));
  if (!positions || !run || !search ||
      PyModule_AddObjectRef(module.get(), "SelfPlay", run.get()) < 0 ||
      PyModule_AddObjectRef(module.get(), "MoveSearch", search.get()) < 0 ||
      PyModule_AddObjectRef(module.get(), "Positions", positions.get()) < 0) {
    return nullptr;
  }
  // Kept for the life of the process whatever happens to the module's
  // attribute (m_size -1: one initialisation per process).
  Py_XSETREF(g_positions_type, reinterpret_cast<PyTypeObject*>(positions.release()));
  return module.release();
}
