// The module's one layer over the CPython C API.
//
// Everything the runtime does with Python objects goes through here: owned
// references (`Ref`), method calls by name, the standard streams, the texts of
// exceptions, the request lists and the reply conversion. Every C-API call is
// checked; a failed one fetches the pending exception into a `PythonError` and
// throws it, so no Python error indicator is ever left set while C++ unwinds
// (destructors may run Python code). The entry points restore it, or turn it
// into an error value, at their boundary.
//
// Every function here must be called with the interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/common/ref.hpp"

namespace korvex::py {

// A Python exception in flight through C++. `exception` is the (normalised)
// exception instance with its traceback attached; the error indicator is
// clear while this travels.
struct PythonError {
  Ref exception;

  // Does the exception derive from Exception? Those are the failures of a
  // host call that a game may absorb; anything else (KeyboardInterrupt,
  // SystemExit, ...) must reach the caller unchanged.
  bool is_ordinary() const;
  // Sets the error indicator to the carried exception and gives it up.
  void restore();
};

// Takes the pending exception out of the error indicator (a SystemError if a
// C-API call failed without setting one).
Ref fetch_exception();
// Throws the pending exception as a PythonError.
[[noreturn]] void throw_pending();
// Returns `result` when set, else throws the pending exception.
inline Ref check(PyObject* result) {
  if (result == nullptr) throw_pending();
  return Ref(result);
}
// Runs the signal handlers of pending signals; the exception one of them
// raises (Ctrl-C's KeyboardInterrupt) is thrown as a PythonError.
void check_signals();

// Interned names, created once per process by `init_names` at module
// initialisation.
struct Names {
  PyObject* put;
  PyObject* recv;
  PyObject* write;
  PyObject* config_fields[8];  // in Config's declaration order
};
const Names& names();
// False with a Python error set.
bool init_names();

// self.name(arg) / self.name(), positional only; the method is looked up on
// every call. Throws PythonError when the lookup or the call raises.
Ref call_method(PyObject* self, PyObject* name, PyObject* arg);
Ref call_method(PyObject* self, PyObject* name);

// Writes the whole text with sys.stdout.write / sys.stderr.write, so output
// lands wherever Python's own goes (redirections, captures, notebooks). A
// stream that is missing or None swallows the text, as print() does. The text
// is UTF-8; invalid bytes are replaced. Throws PythonError if write raises.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// A Python str from UTF-8 bytes (invalid bytes replaced).
Ref text(std::string_view utf8);
// The UTF-8 text of a str. Throws PythonError for a str that cannot be
// encoded (lone surrogates).
std::string utf8(PyObject* str);

// The text wrapped in double quotes; inside, `"` and `\` are preceded by a
// backslash, tab, carriage return, line feed and NUL are written \t \r \n \0,
// other non-printable characters and combining marks \u{hex}; everything else
// is kept as it is. Invalid UTF-8 bytes become \u{fffd}.
std::string quoted(std::string_view utf8);

// Type, value and traceback of an exception, as the traceback module formats
// them (causes and contexts included). Never fails: when formatting raises an
// ordinary exception, a shorter rendering of the type and value is returned.
// A non-ordinary exception raised while formatting is thrown.
std::string render_exception(PyObject* exception);

// `type(message)` with `cause` as its __cause__ and __context__, ready to
// throw (or the failure to create it).
PythonError error_with_cause(PyObject* type, std::string_view message, Ref cause);

// The network input as nested lists of True/False. `state` is the engine's
// flat encoding of a side-`dim` board: planes first (5 lists of dim rows of
// dim values) or planes last (dim rows of dim lists of 5 values).
Ref state_lists(std::span<const std::uint8_t> state, std::uint32_t dim, bool channels_last);

// Reads one reply item as 32-bit floats into `out` (cleared first), in
// sequence order. A contiguous one-dimensional float32/float64 buffer is
// copied directly; any other sequence (but a str) is read element by element
// with float conversion. Throws PythonError with a TypeError for a str or a
// non-sequence, or with the conversion's own error.
void read_floats(PyObject* item, std::vector<float>& out);

// Rounds a double to the nearest float; beyond the float range the result is
// an infinity of the same sign (a plain cast would be undefined there).
inline float narrow(double value) {
  constexpr float kMaxFloat = std::numeric_limits<float>::max();
  constexpr double kMax = kMaxFloat;
  if (value > kMax || value < -kMax) {
    // Halfway to the next power of two, FLT_MAX + 2^103, rounds (to even) up.
    const double magnitude = value < 0 ? -value : value;
    const float rounded =
        magnitude >= kMax + 0x1p103 ? std::numeric_limits<float>::infinity() : kMaxFloat;
    return value < 0 ? -rounded : rounded;
  }
  return static_cast<float>(value);
}

}  // namespace korvex::py
