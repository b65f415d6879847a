// Reading Python arguments into engine values, and the boundary of
// korvex._engine's functions.
//
// Every function here needs the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "host/common/boundary.hpp"
#include "host/common/ref.hpp"

namespace korvex::host {

// Reads a Python int (or an object with __index__) as a long long. Values
// beyond that range set `overflow` instead of raising, so that the caller can
// word the refusal; the TypeError of a value that is no integer propagates.
bool read_int(PyObject* value, long long& out, bool& overflow);

// Reads a strict integer argument: bools and objects without __index__ raise
// TypeError "<what> must be an integer, got <type>". Values beyond long long
// set `overflow` as in read_int.
bool read_integer_arg(PyObject* value, const char* what, long long& out, bool& overflow);

// Reads a board side: read_integer_arg, then ValueError
// "dim must be between 5 and 32, got <value>" outside that range.
bool read_dim(PyObject* value, unsigned& dim);

// A private tuple copy of a sequence, so that the caller's list cannot change
// length while it is read. A value that is no sequence raises TypeError
// "<expected>, got <type>"; any other failure propagates.
py::Ref sequence_copy(PyObject* value, const char* expected);

// Creates the heap type of spec on first use (kept in `type` for the life of
// the process) and adds it to module under its short name. False with an
// exception set on failure.
bool add_type(PyObject* module, PyType_Spec& spec, PyTypeObject*& type);

// Runs body (returning PyObject*, or nullptr with an exception set) through
// the package's one failure mapping (host/common/boundary.hpp). The engine
// gets the caller's values as they are, so an EngineError is a ValueError.
template <typename Body>
PyObject* guarded(Body&& body) {
  return host::guarded(PyExc_ValueError, std::forward<Body>(body));
}

}  // namespace korvex::host
