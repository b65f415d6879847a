// The korvex_self_play module: initialisation, the entry functions, their
// argument handling and configuration, and the one place where C++ failures
// become Python exceptions. No C++ exception leaves a function of this file
// that CPython calls.
#include <array>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <string>

#include "game/error.hpp"
#include "search/config.hpp"
#include "self_play/python.hpp"
#include "self_play/runtime.hpp"

namespace korvex {

namespace {

using py::Ref;

// Process-wide, set once: the module's runtime error type, the cached module
// and the interpreter it belongs to.
PyObject* g_runtime_error = nullptr;
PyObject* g_module = nullptr;
std::int64_t g_interpreter = -1;

// Sets the runtime error, after a short diagnostic on sys.stderr. Never
// throws; a failing diagnostic does not hide the failure, but a
// KeyboardInterrupt (or the like) raised while writing it wins.
void raise_runtime_error(const char* message) noexcept {
  try {
    py::write_stderr(std::string("korvex_self_play: runtime failure: ") + message + "\n");
  } catch (py::PythonError& failure) {
    if (!failure.is_ordinary()) {
      failure.restore();
      return;
    }
  } catch (...) {
  }
  try {
    Ref text = py::text(message);
    PyErr_SetObject(g_runtime_error, text.get());
  } catch (py::PythonError& failure) {
    failure.restore();
  } catch (...) {
    PyErr_NoMemory();
  }
}

// Runs an entry function's body. Its locals (references, games, trees) are
// all released by unwinding before the failure is turned into the Python
// exception the call returns with.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (py::PythonError& failure) {
    failure.restore();
  } catch (const RuntimeFailure& failure) {
    raise_runtime_error(failure.what());
  } catch (const EngineError& failure) {
    raise_runtime_error(failure.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    raise_runtime_error(failure.what());
  } catch (...) {
    raise_runtime_error("unknown failure");
  }
  return nullptr;
}

// ---- arguments

template <std::size_t N>
struct Signature {
  const char* name;
  std::array<const char*, N> params;
};

constexpr Signature<5> kTrainingGame{"play_training_game",
                                     {"id", "config", "result_queue", "inference_queue", "pipe"}};
constexpr Signature<6> kTestGame{
    "play_test_game", {"id", "config", "result_queue", "model_queue", "baseline_queue", "pipe"}};
constexpr Signature<5> kTestAgainstRandom{
    "play_test_against_random", {"id", "config", "result_queue", "inference_queue", "pipe"}};

[[noreturn]] void throw_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  py::throw_pending();
}

// Matches a fast call's positional vector and keyword names against the
// parameters (all required, each by position or keyword), in the wording of
// Python functions. The arguments are borrowed from the call.
template <std::size_t N>
std::array<PyObject*, N> bind(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  const std::string name = std::string(sig.name) + "()";
  std::array<PyObject*, N> bound{};
  const auto positional = static_cast<std::size_t>(nargs);
  for (std::size_t i = 0; i < positional && i < N; ++i) bound[i] = args[i];

  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(keyword)) throw_type_error("keywords must be strings");
    std::size_t slot = N;
    for (std::size_t i = 0; i < N; ++i) {
      if (PyUnicode_CompareWithASCIIString(keyword, sig.params[i]) == 0) {
        slot = i;
        break;
      }
    }
    if (slot == N) {
      throw_type_error(name + " got an unexpected keyword argument '" + py::utf8(keyword) + "'");
    }
    if (bound[slot] != nullptr) {
      throw_type_error(name + " got multiple values for argument '" + sig.params[slot] + "'");
    }
    bound[slot] = args[nargs + k];
  }

  if (positional > N) {
    throw_type_error(name + " takes " + std::to_string(N) + " positional arguments but " +
                     std::to_string(positional) + (positional == 1 ? " was" : " were") + " given");
  }
  std::array<const char*, N> missing{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (bound[i] == nullptr) missing[count++] = sig.params[i];
  }
  if (count > 0) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) list += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
      list += std::string("'") + missing[i] + "'";
    }
    throw_type_error(name + " missing " + std::to_string(count) + " required positional argument" +
                     (count == 1 ? "" : "s") + ": " + list);
  }
  return bound;
}

// `id` is a signed 32-bit value whatever the width of a C long.
std::int32_t convert_id(PyObject* value) {
  const long id = PyLong_AsLong(value);
  if (id == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::throw_pending();
    Ref cause = py::fetch_exception();
    Ref text = py::check(PyObject_Str(cause.get()));
    throw py::error_with_cause(PyExc_TypeError, "argument 'id': " + py::utf8(text.get()),
                               std::move(cause));
  }
  if (id > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is greater than maximum");
    py::throw_pending();
  }
  if (id < std::numeric_limits<std::int32_t>::min()) {
    PyErr_SetString(PyExc_OverflowError, "signed integer is less than minimum");
    py::throw_pending();
  }
  return static_cast<std::int32_t>(id);
}

// ---- configuration

// The failure to convert a field's value becomes the cause of the field's
// own TypeError; an exception that is not an Exception passes unchanged.
[[noreturn]] void throw_field_error(py::PythonError& conversion, const char* field) {
  if (!conversion.is_ordinary()) throw std::move(conversion);
  throw py::error_with_cause(PyExc_TypeError,
                             std::string("failed to extract field Config.") + field,
                             std::move(conversion.exception));
}

std::uint32_t read_unsigned(PyObject* value, const char* field) {
  try {
    unsigned long long number;
    if (PyLong_Check(value)) {
      number = PyLong_AsUnsignedLongLong(value);
    } else {
      Ref index = py::check(PyNumber_Index(value));
      number = PyLong_AsUnsignedLongLong(index.get());
    }
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) py::throw_pending();
    if (number > std::numeric_limits<std::uint32_t>::max()) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      py::throw_pending();
    }
    return static_cast<std::uint32_t>(number);
  } catch (py::PythonError& conversion) {
    throw_field_error(conversion, field);
  }
}

float read_float(PyObject* value, const char* field) {
  try {
    const double number = PyFloat_AsDouble(value);
    if (number == -1.0 && PyErr_Occurred()) py::throw_pending();
    return py::narrow(number);
  } catch (py::PythonError& conversion) {
    throw_field_error(conversion, field);
  }
}

// Reads the eight fields in declaration order, each attribute exactly once,
// stopping at the first failure (thrown as the PythonError of that failure).
Config extract_config(PyObject* object) {
  static const char* const fields[8] = {
      "dim",    "rep",    "sims_per_move",   "sample_moves",
      "c_base", "c_init", "dirichlet_alpha", "exploration_fraction",
  };
  const py::Names& names = py::names();
  auto attribute = [&](int i) {
    return py::check(PyObject_GetAttr(object, names.config_fields[i]));
  };
  Config config;
  config.dim = read_unsigned(attribute(0).get(), fields[0]);
  config.rep = read_unsigned(attribute(1).get(), fields[1]);
  config.sims_per_move = read_unsigned(attribute(2).get(), fields[2]);
  config.sample_moves = read_unsigned(attribute(3).get(), fields[3]);
  config.c_base = read_float(attribute(4).get(), fields[4]);
  config.c_init = read_float(attribute(5).get(), fields[5]);
  config.dirichlet_alpha = read_float(attribute(6).get(), fields[6]);
  config.exploration_fraction = read_float(attribute(7).get(), fields[7]);
  return config;
}

// Any failure of the extraction is fatal to the call.
Config read_config(PyObject* object) {
  try {
    return extract_config(object);
  } catch (py::PythonError& failure) {
    if (!failure.is_ordinary()) throw;
    throw RuntimeFailure("the configuration could not be read: " +
                         py::render_exception(failure.exception.get()));
  }
}

// ---- entry functions

// Makes sure the calling thread holds the interpreter lock for the call. A
// call from Python always holds it already.
struct InterpreterLock {
  bool taken = false;
  PyGILState_STATE state{};
  InterpreterLock() {
    if (!PyGILState_Check()) {
      state = PyGILState_Ensure();
      taken = true;
    }
  }
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;
  ~InterpreterLock() {
    if (taken) PyGILState_Release(state);
  }
};

// Strong references to the host arguments (all but id) for the call;
// released in reverse order of the parameters, pipe first, config last.
template <std::size_t N>
std::array<Ref, N - 1> hold(const std::array<PyObject*, N>& bound) {
  std::array<Ref, N - 1> refs;
  for (std::size_t i = 1; i < N; ++i) refs[i - 1] = Ref::borrow(bound[i]);
  return refs;
}

// The two entry functions that run one driver on (id, config, result_queue,
// inference_queue, pipe) and return its status byte.
PyObject* run_status_driver(const Signature<5>& sig, std::uint8_t (Runtime::*driver)(),
                            PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto bound = bind(sig, args, nargs, kwnames);
    const std::int32_t id = convert_id(bound[0]);
    InterpreterLock lock;
    const auto refs = hold(bound);
    Runtime runtime{refs[1].get(), refs[2].get(), refs[3].get(), read_config(refs[0].get()), id};
    const std::uint8_t status = (runtime.*driver)();
    return py::check(PyLong_FromLong(status)).release();
  });
}

PyObject* play_training_game(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return run_status_driver(kTrainingGame, &Runtime::training_game, args, nargs, kwnames);
}

PyObject* play_test_game(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    const auto bound = bind(kTestGame, args, nargs, kwnames);
    const std::int32_t id = convert_id(bound[0]);
    InterpreterLock lock;
    const auto refs = hold(bound);
    PyObject* model_queue = refs[2].get();
    PyObject* baseline_queue = refs[3].get();
    Runtime runtime{refs[1].get(), model_queue, refs[4].get(), read_config(refs[0].get()), id};
    const MatchResult result = runtime.test_game(model_queue, baseline_queue);
    if (!result.ok()) {
      Ref message = py::text(py::quoted(*result.error));
      PyErr_SetObject(PyExc_Exception, message.get());
      return nullptr;
    }
    return py::check(PyFloat_FromDouble(static_cast<double>(result.payoff))).release();
  });
}

PyObject* play_test_against_random(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  return run_status_driver(kTestAgainstRandom, &Runtime::test_against_random, args, nargs, kwnames);
}

// ---- module

template <typename F>
PyCFunction fastcall(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// In registration order; CPython splits each docstring into the text
// signature and the documentation.
PyMethodDef g_functions[] = {
    {"play_training_game", fastcall(&play_training_game), METH_FASTCALL | METH_KEYWORDS,
     "play_training_game(id, config, result_queue, inference_queue, pipe)\n--\n\n"
     "Works with Pytorch model to generate self-play data"},
    {"play_test_game", fastcall(&play_test_game), METH_FASTCALL | METH_KEYWORDS,
     "play_test_game(id, config, result_queue, model_queue, baseline_queue, pipe)\n--\n\n"},
    {"play_test_against_random", fastcall(&play_test_against_random), METH_FASTCALL | METH_KEYWORDS,
     "play_test_against_random(id, config, result_queue, inference_queue, pipe)\n--\n\n"},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "korvex_self_play",  // m_name
    nullptr,             // m_doc
    0,                   // m_size: no per-module state
    nullptr,             // m_methods: functions are registered one by one
    nullptr,             // m_slots
    nullptr,             // m_traverse
    nullptr,             // m_clear
    nullptr,             // m_free
};

bool add(PyObject* module, const char* name, PyObject* value) {
  return PyModule_AddObjectRef(module, name, value) == 0;
}

// Wraps each function as a built-in bound to the module, adds it under its
// name and lists it in __all__; then adds the runtime error type.
bool register_functions(PyObject* module) {
  Ref module_name(PyModule_GetNameObject(module));
  Ref all(PyList_New(0));
  if (!module_name || !all) return false;
  for (PyMethodDef& def : g_functions) {
    Ref function(PyCFunction_NewEx(&def, module, module_name.get()));
    Ref name(PyUnicode_FromString(def.ml_name));
    if (!function || !name || !add(module, def.ml_name, function.get()) ||
        PyList_Append(all.get(), name.get()) != 0) {
      return false;
    }
  }
  if (!add(module, "__all__", all.get())) return false;
  if (g_runtime_error == nullptr) {
    g_runtime_error = PyErr_NewExceptionWithDoc(
        "korvex_self_play.SelfPlayRuntimeError",
        "A self-play call failed beyond recovery: an invalid configuration, an unusable network "
        "answer or a broken invariant. Derives from BaseException, so `except Exception` does "
        "not catch it; its single argument is the failure message.",
        PyExc_BaseException, nullptr);
    if (g_runtime_error == nullptr) return false;
  }
  return add(module, "SelfPlayRuntimeError", g_runtime_error);
}

}  // namespace

}  // namespace korvex

PyMODINIT_FUNC PyInit_korvex_self_play() {
  using namespace korvex;
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return nullptr;
  if (g_module != nullptr) {
    if (interpreter != g_interpreter) {
      PyErr_SetString(PyExc_ImportError,
                      "korvex_self_play can be imported by one interpreter per process only");
      return nullptr;
    }
    return Py_NewRef(g_module);
  }
  if (!py::init_names()) return nullptr;
  PyObject* module = PyModule_Create(&g_definition);
  if (module == nullptr) return nullptr;
  if (!register_functions(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = Py_NewRef(module);  // the cache's own reference
  g_interpreter = interpreter;
  return module;
}
