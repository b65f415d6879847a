// The one owned-reference type of korvex's native code that touches Python:
// the self-play module and every host extension module hold their Python
// objects through it.
//
// Must be used with the interpreter lock held (construction from a new
// reference excepted).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace korvex::py {

// One owned (strong) reference, or none. Move-only; releases on destruction.
struct Ref {
  PyObject* p = nullptr;

  Ref() = default;
  // Takes over a new reference (as returned by most C-API calls).
  explicit Ref(PyObject* owned) : p(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) Py_XSETREF(p, std::exchange(other.p, nullptr));
    return *this;
  }
  ~Ref() { Py_XDECREF(p); }

  // A new reference to a borrowed object.
  static Ref borrow(PyObject* borrowed) { return Ref(Py_XNewRef(borrowed)); }

  PyObject* get() const { return p; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p, nullptr); }
  explicit operator bool() const { return p != nullptr; }
};

}  // namespace korvex::py
