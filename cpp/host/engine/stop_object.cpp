#include "host/engine/stop_object.hpp"

#include <new>

#include "host/common/ref.hpp"
#include "host/engine/convert.hpp"

namespace korvex::host {
namespace {

struct StopObject {
  PyObject_HEAD std::atomic<bool> raised;
};

StopObject* stop(PyObject* self) {
  return reinterpret_cast<StopObject*>(self);
}

PyObject* stop_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, ":Stop", const_cast<char**>(keywords))) {
    return nullptr;
  }
  korvex::py::Ref object(type->tp_alloc(type, 0));
  if (!object) return nullptr;
  new (&stop(object.get())->raised) std::atomic<bool>(false);
  return object.release();
}

void stop_dealloc(PyObject* self) {
  stop(self)->raised.~atomic();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type own a reference to it
}

PyObject* set(PyObject* self, PyObject*) {
  stop(self)->raised.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyObject* is_set(PyObject* self, PyObject*) {
  return PyBool_FromLong(stop(self)->raised.load(std::memory_order_relaxed));
}

PyMethodDef methods[] = {
    {"set", set, METH_NOARGS, "set()\n--\n\nAsks the searches given this Stop to end now."},
    {"is_set", is_set, METH_NOARGS, "is_set()\n--\n\nWhether set() was called."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("Stop()\n--\n\nA flag that asks a search (Player.search(game, stop=...)) "
                       "to end early; set() from any thread.")},
    {Py_tp_new, reinterpret_cast<void*>(stop_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stop_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "korvex._engine.Stop", sizeof(StopObject), 0, Py_TPFLAGS_DEFAULT, slots,
};

PyTypeObject* stop_type = nullptr;

}  // namespace

bool add_stop_type(PyObject* module) {
  return add_type(module, spec, stop_type);
}

bool stop_flag(PyObject* object, const std::atomic<bool>*& flag) {
  if (object == Py_None) {
    flag = nullptr;
    return true;
  }
  if (stop_type == nullptr || !PyObject_TypeCheck(object, stop_type)) {
    PyErr_Format(PyExc_TypeError, "stop must be a Stop or None, got %.100s",
                 Py_TYPE(object)->tp_name);
    return false;
  }
  flag = &stop(object)->raised;
  return true;
}

}  // namespace korvex::host
