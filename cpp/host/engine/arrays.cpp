#include "host/engine/arrays.hpp"

#include <algorithm>
#include <string>

#include "host/common/boundary.hpp"

namespace korvex::host {

const Py_buffer& read_array(Buffer& buffer, PyObject* object, const char* name,
                            const Element& element, bool writable) {
  const std::string what(name);
  if (!buffer.acquire(object, PyBUF_RECORDS_RO)) {
    raise(PyExc_TypeError,
          what + " must be a NumPy array of " + element.name + ", got " + Py_TYPE(object)->tp_name);
  }
  if (!buffer.holds(element.format, element.itemsize) &&
      !(element.other_format && buffer.holds(element.other_format, element.itemsize))) {
    raise(PyExc_TypeError, what + " must hold " + element.name + " values");
  }
  if (!buffer.c_contiguous()) raise(PyExc_ValueError, what + " must be C-contiguous");
  if (writable && buffer.view().readonly) raise(PyExc_ValueError, what + " must be writable");
  return buffer.view();
}

void require_shape(const Buffer& buffer, const char* name,
                   std::initializer_list<Py_ssize_t> shape) {
  const Py_buffer& view = buffer.view();
  if (view.ndim == static_cast<int>(shape.size()) &&
      std::equal(shape.begin(), shape.end(), view.shape)) {
    return;
  }
  std::string wanted = "(";
  for (const Py_ssize_t extent : shape) {
    wanted += (wanted.size() > 1 ? ", " : "") + std::to_string(extent);
  }
  wanted += shape.size() == 1 ? ",)" : ")";
  raise(PyExc_ValueError,
        std::string(name) + " must have shape " + wanted + ", got " + buffer.shape());
}

}  // namespace korvex::host
