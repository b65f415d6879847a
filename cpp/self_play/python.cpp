#include "self_play/python.hpp"

#include <cstring>

namespace korvex::py {

namespace {

Names g_names{};

[[noreturn]] void throw_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw_pending();
}

double as_double(PyObject* number) {
  if (PyFloat_CheckExact(number)) return PyFloat_AS_DOUBLE(number);
  double value = PyFloat_AsDouble(number);
  if (value == -1.0 && PyErr_Occurred()) throw_pending();
  return value;
}

void write_stream(const char* name, std::string_view data) {
  PyObject* stream = PySys_GetObject(name);  // borrowed, sets no error
  if (stream == nullptr || stream == Py_None) return;
  // The write may rebind sys.stdout; the stream must outlive the call.
  Ref held = Ref::borrow(stream);
  Ref str = text(data);
  call_method(held.get(), g_names.write, str.get());
}

// Reads a one-dimensional contiguous float32/float64 buffer. False when the
// item exports no such buffer; the caller then reads it as a sequence.
bool read_buffer(PyObject* item, std::vector<float>& out) {
  Py_buffer view;
  if (PyObject_GetBuffer(item, &view, PyBUF_RECORDS_RO) != 0) {
    PythonError refused{fetch_exception()};
    if (!refused.is_ordinary()) throw refused;
    return false;
  }
  struct Release {
    Py_buffer* view;
    ~Release() { PyBuffer_Release(view); }
  } release{&view};

  if (view.ndim != 1 || view.format == nullptr || view.shape == nullptr) return false;
  const char* format = view.format;
  if (*format == '@' || *format == '=' || (*format == '<' && PY_LITTLE_ENDIAN)) ++format;
  const bool is_float = std::strcmp(format, "f") == 0 && view.itemsize == 4;
  const bool is_double = std::strcmp(format, "d") == 0 && view.itemsize == 8;
  if (!is_float && !is_double) return false;
  if (view.strides != nullptr && view.strides[0] != view.itemsize) return false;

  const auto n = static_cast<std::size_t>(view.shape[0]);
  const auto* bytes = static_cast<const unsigned char*>(view.buf);
  out.resize(n);
  if (is_float) {
    if (n != 0) std::memcpy(out.data(), bytes, n * sizeof(float));
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      double value;
      std::memcpy(&value, bytes + i * sizeof(double), sizeof(double));  // may be unaligned
      out[i] = narrow(value);
    }
  }
  return true;
}

// Appends the UTF-8 bytes of code point cp.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one well-formed UTF-8 sequence at s[i]; 0 when it is malformed
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Unicode general category M* (combining marks), from the unicodedata
// module; the C API has no such test. Treated as not combining when the
// module cannot answer.
bool is_combining_mark(std::uint32_t cp) {
  try {
    Ref module = check(PyImport_ImportModule("unicodedata"));
    Ref ch = check(PyUnicode_FromOrdinal(static_cast<int>(cp)));
    Ref category = check(PyObject_CallMethod(module.get(), "category", "O", ch.get()));
    const std::string name = utf8(category.get());
    return !name.empty() && name[0] == 'M';
  } catch (PythonError& error) {
    if (!error.is_ordinary()) throw;
    return false;
  }
}

void append_escape(std::string& out, std::uint32_t cp) {
  static const char digits[] = "0123456789abcdef";
  char buffer[8];
  int n = 0;
  do {
    buffer[n++] = digits[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out += buffer[--n];
  out += '}';
}

}  // namespace

bool PythonError::is_ordinary() const {
  return PyErr_GivenExceptionMatches(exception.get(), PyExc_Exception) != 0;
}

void PythonError::restore() {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* value = exception.release();
  PyObject* traceback = PyException_GetTraceback(value);
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value, traceback);
#endif
}

Ref fetch_exception() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "a Python call failed without setting an exception");
  }
#if PY_VERSION_HEX >= 0x030C0000
  return Ref(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  if (value == nullptr) value = Py_NewRef(PyExc_SystemError);  // normalising failed beyond repair
  return Ref(value);
#endif
}

void throw_pending() {
  throw PythonError{fetch_exception()};
}

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw_pending();
}

const Names& names() {
  return g_names;
}

bool init_names() {
  static const char* const fields[8] = {
      "dim",    "rep",    "sims_per_move",   "sample_moves",
      "c_base", "c_init", "dirichlet_alpha", "exploration_fraction",
  };
  if (g_names.put != nullptr) return true;
  Names names{};
  names.put = PyUnicode_InternFromString("put");
  names.recv = PyUnicode_InternFromString("recv");
  names.write = PyUnicode_InternFromString("write");
  bool ok = names.put && names.recv && names.write;
  for (int i = 0; i < 8; ++i) {
    names.config_fields[i] = ok ? PyUnicode_InternFromString(fields[i]) : nullptr;
    ok = ok && names.config_fields[i] != nullptr;
  }
  if (!ok) {
    Py_XDECREF(names.put);
    Py_XDECREF(names.recv);
    Py_XDECREF(names.write);
    for (PyObject* name : names.config_fields) Py_XDECREF(name);
    return false;
  }
  g_names = names;  // held for the life of the process
  return true;
}

Ref call_method(PyObject* self, PyObject* name, PyObject* arg) {
  // Slot 0 is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
  PyObject* args[3] = {nullptr, self, arg};
  return check(
      PyObject_VectorcallMethod(name, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call_method(PyObject* self, PyObject* name) {
  PyObject* args[2] = {nullptr, self};
  return check(
      PyObject_VectorcallMethod(name, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void write_stdout(std::string_view data) {
  write_stream("stdout", data);
}
void write_stderr(std::string_view data) {
  write_stream("stderr", data);
}

Ref text(std::string_view data) {
  return check(PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "replace"));
}

std::string utf8(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) {
    return std::string(data, static_cast<std::size_t>(size));
  }
  PythonError failure{fetch_exception()};
  if (!failure.is_ordinary()) throw failure;
  // Lone surrogates have no UTF-8 form; keep them readable as escapes.
  Ref bytes = check(PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace"));
  return std::string(PyBytes_AS_STRING(bytes.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      append_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    if (!Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp)) || is_combining_mark(cp)) {
      append_escape(out, cp);
    } else {
      append_utf8(out, cp);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string render_exception(PyObject* exception) {
  try {
    Ref module = check(PyImport_ImportModule("traceback"));
    Ref format = check(PyObject_GetAttrString(module.get(), "format_exception"));
    Ref traceback(PyException_GetTraceback(exception));
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Ref lines = check(PyObject_CallFunctionObjArgs(format.get(), type, exception,
                                                   traceback ? traceback.get() : Py_None, nullptr));
    Ref empty = text("");
    Ref joined = check(PyUnicode_Join(empty.get(), lines.get()));
    std::string rendered = utf8(joined.get());
    while (!rendered.empty() && rendered.back() == '\n') rendered.pop_back();
    return rendered;
  } catch (PythonError& error) {
    if (!error.is_ordinary()) throw;
  }
  // The exception's own str() may be what failed; the type is always known.
  std::string rendered = Py_TYPE(exception)->tp_name;
  rendered += ": <exception could not be formatted>";
  return rendered;
}

PythonError error_with_cause(PyObject* type, std::string_view message, Ref cause) {
  try {
    Ref str = text(message);
    Ref exception = check(PyObject_CallOneArg(type, str.get()));
    PyException_SetContext(exception.get(), Py_NewRef(cause.get()));  // steals
    PyException_SetCause(exception.get(), cause.release());           // steals
    return PythonError{std::move(exception)};
  } catch (PythonError& error) {
    return std::move(error);
  }
}

Ref state_lists(std::span<const std::uint8_t> state, std::uint32_t dim, bool channels_last) {
  const auto d = static_cast<Py_ssize_t>(dim);
  const std::uint8_t* bytes = state.data();
  auto flag = [](std::uint8_t b) { return Py_NewRef(b != 0 ? Py_True : Py_False); };
  // A list is filled left to right; a failure leaves NULL slots, which the
  // list's deallocation skips, so dropping the partial outer list is safe.
  if (!channels_last) {
    Ref planes = check(PyList_New(5));
    for (Py_ssize_t c = 0; c < 5; ++c) {
      PyObject* plane = PyList_New(d);
      if (plane == nullptr) throw_pending();
      PyList_SET_ITEM(planes.get(), c, plane);
      for (Py_ssize_t r = 0; r < d; ++r) {
        PyObject* row = PyList_New(d);
        if (row == nullptr) throw_pending();
        PyList_SET_ITEM(plane, r, row);
        const std::uint8_t* src = bytes + (c * d + r) * d;
        for (Py_ssize_t k = 0; k < d; ++k) PyList_SET_ITEM(row, k, flag(src[k]));
      }
    }
    return planes;
  }
  Ref rows = check(PyList_New(d));
  for (Py_ssize_t r = 0; r < d; ++r) {
    PyObject* row = PyList_New(d);
    if (row == nullptr) throw_pending();
    PyList_SET_ITEM(rows.get(), r, row);
    for (Py_ssize_t k = 0; k < d; ++k) {
      PyObject* square = PyList_New(5);
      if (square == nullptr) throw_pending();
      PyList_SET_ITEM(row, k, square);
      const std::uint8_t* src = bytes + (r * d + k) * 5;
      for (Py_ssize_t c = 0; c < 5; ++c) PyList_SET_ITEM(square, c, flag(src[c]));
    }
  }
  return rows;
}

void read_floats(PyObject* item, std::vector<float>& out) {
  out.clear();
  if (PyList_CheckExact(item)) {
    out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(item)));
    // Element conversion may run Python code that mutates the list: re-read
    // the size and hold each element while it converts.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(item); ++i) {
      PyObject* element = PyList_GET_ITEM(item, i);
      if (PyFloat_CheckExact(element)) {
        out.push_back(narrow(PyFloat_AS_DOUBLE(element)));
      } else {
        Ref held = Ref::borrow(element);
        out.push_back(narrow(as_double(held.get())));
      }
    }
    return;
  }
  if (PyTuple_CheckExact(item)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(item);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(narrow(as_double(PyTuple_GET_ITEM(item, i))));
    return;
  }
  if (PyUnicode_Check(item)) throw_type_error("a str cannot be read as a sequence of floats");
  if (PyObject_CheckBuffer(item) && read_buffer(item, out)) return;
  if (!PySequence_Check(item)) {
    throw_type_error(std::string("'") + Py_TYPE(item)->tp_name +
                     "' object cannot be converted to a sequence");
  }
  const Py_ssize_t n = PySequence_Size(item);
  if (n < 0) throw_pending();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref element = check(PySequence_GetItem(item, i));
    out.push_back(narrow(as_double(element.get())));
  }
}

}  // namespace korvex::py
