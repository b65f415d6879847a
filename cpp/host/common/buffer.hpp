// Reading NumPy arrays and other objects through the buffer protocol, the way
// every extension module of the package does: a buffer held for the reader's
// scope, its element format, shape and layout.
//
// Every function here needs the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

namespace korvex::host {

// An object's buffer, released when this goes out of scope (also when the
// reader throws after acquiring it).
class Buffer {
 public:
  Buffer() = default;
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // False, with the lookup's error cleared, when `object` offers no buffer
  // with `flags`; the caller words the refusal.
  bool acquire(PyObject* object, int flags);

  const Py_buffer& view() const { return view_; }
  // The struct format as the object gives it ("B" when it gives none).
  const char* format() const;
  // Whether the elements are the one struct character `format` in native
  // byte order, `itemsize` bytes each.
  bool holds(const char* format, Py_ssize_t itemsize) const;
  bool c_contiguous() const;
  // The shape as Python prints a tuple: "(2, 84)", "(3,)", "()".
  std::string shape() const;

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace korvex::host
