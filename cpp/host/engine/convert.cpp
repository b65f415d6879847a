#include "host/engine/convert.hpp"

#include "game/pieces.hpp"
#include "host/common/ref.hpp"

namespace korvex::host {

bool read_int(PyObject* value, long long& out, bool& overflow) {
  py::Ref index(PyNumber_Index(value));
  if (!index) return false;
  int over = 0;
  out = PyLong_AsLongLongAndOverflow(index.get(), &over);
  if (out == -1 && PyErr_Occurred()) return false;
  overflow = over != 0;
  return true;
}

bool read_integer_arg(PyObject* value, const char* what, long long& out, bool& overflow) {
  if (PyBool_Check(value) || !PyIndex_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be an integer, got %.100s", what,
                 Py_TYPE(value)->tp_name);
    return false;
  }
  return read_int(value, out, overflow);
}

bool read_dim(PyObject* value, unsigned& dim) {
  long long raw = 0;
  bool overflow = false;
  if (!read_integer_arg(value, "dim", raw, overflow)) return false;
  if (overflow || raw < kMinDim || raw > kMaxDim) {
    PyErr_Format(PyExc_ValueError, "dim must be between %u and %u, got %S", kMinDim, kMaxDim,
                 value);
    return false;
  }
  dim = static_cast<unsigned>(raw);
  return true;
}

py::Ref sequence_copy(PyObject* value, const char* expected) {
  py::Ref copy(PySequence_Tuple(value));
  if (!copy && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s, got %.100s", expected, Py_TYPE(value)->tp_name);
  }
  return copy;
}

bool add_type(PyObject* module, PyType_Spec& spec, PyTypeObject*& type) {
  if (!type) {
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!type) return false;
  }
  return PyModule_AddType(module, type) == 0;
}

}  // namespace korvex::host
