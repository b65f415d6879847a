#include "host/batched/driver.hpp"

#include <cmath>
#include <limits>

#include "host/common/buffer.hpp"

namespace korvex::batched::python {
namespace {

void positions_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<PositionsObject*>(self);
  object->batch.~shared_ptr();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

int positions_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* object = reinterpret_cast<PositionsObject*>(self);
  // The rows are C-contiguous; a Fortran-ordered view of them does not exist
  // (unless a dimension is empty, too rare to serve).
  if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS) {
    PyErr_SetString(PyExc_BufferError, "positions are C-contiguous, not Fortran-contiguous");
    view->obj = nullptr;
    return -1;
  }
  // Nothing reads a batch back once handed out, so writing to it is
  // harmless; a writable view spares readers a copy.
  static std::uint8_t empty = 0;
  std::uint8_t* data = object->batch->bytes.empty()
                           ? &empty
                           : const_cast<std::uint8_t*>(object->batch->bytes.data());
  const bool shaped = (flags & PyBUF_ND) == PyBUF_ND;
  view->obj = Py_NewRef(self);
  view->buf = data;
  view->len = static_cast<Py_ssize_t>(object->batch->bytes.size());
  view->readonly = 0;
  view->itemsize = 1;
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("B") : nullptr;
  // Without a shape asked for, the consumer sees plain bytes.
  view->ndim = shaped ? 4 : 1;
  view->shape = shaped ? object->shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? object->strides : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

PyType_Slot g_positions_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&positions_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&positions_getbuffer)},
    {Py_tp_doc, const_cast<char*>("The positions of one round, as a buffer of uint8 planes.")},
    {0, nullptr},
};

}  // namespace

PyType_Spec g_positions_spec = {
    "korvex._batched.Positions",
    sizeof(PositionsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_positions_slots,
};

PyTypeObject* g_positions_type = nullptr;

std::uint32_t read_u32(PyObject* value, const char* name) {
  const unsigned long long number = PyLong_AsUnsignedLongLong(value);
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonRaised{};
    PyErr_Clear();
    raise(PyExc_ValueError, std::string(name) + " must be from 0 to 4294967295");
  }
  if (number > std::numeric_limits<std::uint32_t>::max()) {
    raise(PyExc_ValueError, std::string(name) + " must be from 0 to 4294967295");
  }
  return static_cast<std::uint32_t>(number);
}

float read_f32(PyObject* value, const char* name) {
  const double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) throw PythonRaised{};
  constexpr double kMax = std::numeric_limits<float>::max();
  // Beyond the float range a cast is undefined; no such value is usable.
  if (std::isfinite(number) && (number > kMax || number < -kMax)) {
    raise(PyExc_ValueError, std::string(name) + " must be finite and fit a 32-bit float");
  }
  return static_cast<float>(number);
}

unsigned long long read_count(PyObject* value, const char* name, unsigned long long lowest,
                              unsigned long long highest) {
  const std::string range = std::string(name) + " must be an int from " + std::to_string(lowest) +
                            " to " + std::to_string(highest);
  if (!PyLong_Check(value)) raise(PyExc_TypeError, range);
  const unsigned long long number = PyLong_AsUnsignedLongLong(value);
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonRaised{};
    PyErr_Clear();
    raise(PyExc_ValueError, range);
  }
  if (number < lowest || number > highest) raise(PyExc_ValueError, range);
  return number;
}

std::vector<float> read_answer(PyObject* array, const char* name, std::size_t rows,
                               std::size_t width) {
  host::Buffer buffer;
  if (!buffer.acquire(array, PyBUF_RECORDS_RO)) {
    raise(PyExc_TypeError,
          std::string(name) + " must be a float32 array, got " + Py_TYPE(array)->tp_name);
  }
  const Py_buffer& view = buffer.view();
  if (!buffer.holds("f", 4)) {
    raise(PyExc_TypeError,
          std::string(name) + " must hold float32 values, got format '" + buffer.format() + "'");
  }
  if (view.ndim != 2 || static_cast<std::size_t>(view.shape[0]) != rows ||
      static_cast<std::size_t>(view.shape[1]) != width) {
    raise(PyExc_ValueError, std::string(name) + " must have shape (" + std::to_string(rows) + ", " +
                                std::to_string(width) + "), got " + buffer.shape());
  }
  if (!buffer.c_contiguous()) {
    raise(PyExc_ValueError, std::string(name) + " must be C-contiguous");
  }
  std::vector<float> values(rows * width);
  if (!values.empty()) std::memcpy(values.data(), view.buf, values.size() * sizeof(float));
  return values;
}

bool set_count(PyObject* dict, const char* key, std::uint64_t value) {
  Ref number(PyLong_FromUnsignedLongLong(value));
  return number && PyDict_SetItemString(dict, key, number.get()) == 0;
}

}  // namespace korvex::batched::python
