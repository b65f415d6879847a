// The one mapping of C++ failures to Python exceptions at the boundary of the
// korvex package's extension modules (korvex._engine, korvex._batched).
//
// Inside a module, native code fails by throwing: a Python exception already
// set travels as `PythonRaised`, everything else as the C++ exception it is.
// A function CPython calls runs its body through `guarded`, so no C++
// exception leaves it and every failure comes back with a Python exception
// set:
//   PythonRaised        the exception already set
//   EngineError         the module's choice of type (see below)
//   std::bad_alloc      MemoryError
//   any std::exception  RuntimeError with its text (the search's
//                       RuntimeFailure among them)
//   anything else       RuntimeError "unknown native failure"
//
// An EngineError means bad input where a module hands caller values to the
// engine as they are (korvex._engine: ValueError), and a broken invariant
// where the module checked every value first (korvex._batched: RuntimeError).
//
// Every function here needs the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "host/common/ref.hpp"

namespace korvex::host {

// A Python exception is set; unwinding to the boundary returns the failure
// value with it still set.
struct PythonRaised {};

// Sets `type` with `message` and throws PythonRaised.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// Takes over the new reference `result`; throws PythonRaised when it is null
// (the failed call set the exception).
py::Ref check(PyObject* result);

// Sets the Python exception for the C++ exception being handled, EngineError
// as `engine_error`. Call only from a catch block.
void set_error_from_exception(PyObject* engine_error) noexcept;

// Runs body; on any C++ exception sets the Python exception above and returns
// `failed` (NULL, or -1 for an initialiser).
template <typename Body>
auto guarded(PyObject* engine_error, Body&& body, decltype(body()) failed = {}) noexcept
    -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    set_error_from_exception(engine_error);
    return failed;
  }
}

}  // namespace korvex::host
