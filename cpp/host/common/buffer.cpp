#include "host/common/buffer.hpp"

#include <cstring>

namespace korvex::host {

Buffer::~Buffer() {
  if (held_) PyBuffer_Release(&view_);
}

bool Buffer::acquire(PyObject* object, int flags) {
  if (PyObject_GetBuffer(object, &view_, flags) != 0) {
    PyErr_Clear();
    return false;
  }
  held_ = true;
  return true;
}

const char* Buffer::format() const {
  return view_.format != nullptr ? view_.format : "B";
}

bool Buffer::holds(const char* format, Py_ssize_t itemsize) const {
  const char* given = this->format();
  if (*given == '@' || *given == '=' || (*given == '<' && PY_LITTLE_ENDIAN)) ++given;
  return std::strcmp(given, format) == 0 && view_.itemsize == itemsize;
}

bool Buffer::c_contiguous() const {
  return PyBuffer_IsContiguous(&view_, 'C') != 0;
}

std::string Buffer::shape() const {
  std::string text = "(";
  for (int i = 0; i < view_.ndim; ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(view_.shape[i]);
  }
  return text + (view_.ndim == 1 ? ",)" : ")");
}

}  // namespace korvex::host
