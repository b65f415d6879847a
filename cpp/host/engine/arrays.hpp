// The arrays korvex._engine's functions read and write through the buffer
// protocol: what each must hold, and the one wording of every refusal.
//
// Every function here needs the interpreter lock and raises (PythonRaised,
// host/common/boundary.hpp) with the exception set.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

#include "host/common/buffer.hpp"

namespace korvex::host {

// An element type as a caller names it ("uint8") and as buffers spell it: any
// of up to two struct characters (NumPy's int64 is "l" here, "q" elsewhere).
struct Element {
  const char* name;
  Py_ssize_t itemsize;
  const char* format;
  const char* other_format = nullptr;
};

inline constexpr Element kUint8{"uint8", 1, "B"};
inline constexpr Element kInt8{"int8", 1, "b"};
inline constexpr Element kBool{"bool", 1, "?"};
inline constexpr Element kInt64{"int64", 8, "l", "q"};
inline constexpr Element kFloat32{"float32", 4, "f"};
inline constexpr Element kFloat64{"float64", 8, "d"};

// The buffer of `object` (the argument `name`) into `buffer`: a C-contiguous
// array of `element`s, writable when `writable`. Refuses anything else:
// TypeError "<name> must be a NumPy array of <type>, got <type>" for an
// object without a buffer, "<name> must hold <type> values" for another
// element type; ValueError "<name> must be C-contiguous", "<name> must be
// writable".
const Py_buffer& read_array(Buffer& buffer, PyObject* object, const char* name,
                            const Element& element, bool writable);

// Refuses a buffer whose shape is not `shape`: ValueError
// "<name> must have shape (a, b), got (c,)".
void require_shape(const Buffer& buffer, const char* name, std::initializer_list<Py_ssize_t> shape);

}  // namespace korvex::host
