// What the types of korvex._batched share: the one failure mapping, the
// interpreter lock released around native play, the Positions a round hands
// out (its batch exported through the buffer protocol, no copy), and a native
// driver played in rounds of positions and answers (SelfPlay's run and
// MoveSearch's searches), with the readers of their arguments.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/common/boundary.hpp"
#include "host/common/ref.hpp"
#include "search/batched/move_search.hpp"
#include "search/batched/run.hpp"

namespace korvex::batched::python {

using py::Ref;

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

extern PyType_Spec g_positions_spec;
// Set once the module is initialised, for the life of the process.
extern PyTypeObject* g_positions_type;

// ---- What SelfPlay and MoveSearch share: a native driver played in rounds
// of positions and answers.

template <typename Driver>
struct DriverObject {
  PyObject_HEAD Driver* driver;
  bool handed_out;  // positions() gave out the batch awaiting the answer
  bool busy;        // the native threads play; the lock is released
};

template <typename Driver>
inline constexpr const char* kTypeName = "SelfPlay";
template <>
inline constexpr const char* kTypeName<MoveSearch> = "MoveSearch";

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

// A uint32; anything else is refused naming the setting.
std::uint32_t read_u32(PyObject* value, const char* name);
// A float that fits a 32-bit float (infinities and NaN pass through).
float read_f32(PyObject* value, const char* name);
// An int from lowest to highest; anything else is refused naming the setting.
unsigned long long read_count(PyObject* value, const char* name, unsigned long long lowest,
                              unsigned long long highest);
// The float32 values of a C-contiguous (rows, width) array, copied.
std::vector<float> read_answer(PyObject* array, const char* name, std::size_t rows,
                               std::size_t width);
// dict[key] = value; false with the exception set.
bool set_count(PyObject* dict, const char* key, std::uint64_t value);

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

template <typename F>
PyCFunction method(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

extern PyType_Spec g_run_spec;
extern PyType_Spec g_search_spec;

}  // namespace korvex::batched::python
