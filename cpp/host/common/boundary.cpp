#include "host/common/boundary.hpp"

#include <exception>
#include <new>

#include "game/error.hpp"

namespace korvex::host {

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PythonRaised{};
}

py::Ref check(PyObject* result) {
  if (result == nullptr) throw PythonRaised{};
  return py::Ref(result);
}

void set_error_from_exception(PyObject* engine_error) noexcept {
  try {
    throw;
  } catch (const PythonRaised&) {
  } catch (const EngineError& e) {
    PyErr_SetString(engine_error, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown native failure");
  }
}

}  // namespace korvex::host
