// Python.h comes before every other header: it sets feature macros the C library's headers read.
#include <Python.h>

#include "python/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "python/py_ref.h"

namespace quenrith::python {
namespace {

void write_to_descriptor(std::string_view line) {
  std::string text(line);
  text += '\n';
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere left to report to
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

bool write_to_stream(PyObject* stream, std::string_view line) {
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "backslashreplace"));
  if (!text) return false;
  PyRef with_newline = PyRef::steal(PyUnicode_FromFormat("%U\n", text.get()));
  if (!with_newline) return false;
  PyRef written = PyRef::steal(PyObject_CallMethod(stream, "write", "O", with_newline.get()));
  if (!written) return false;
  // Non-interactive stderr is block-buffered before Python 3.9: flush so the line is not held back.
  PyRef flushed = PyRef::steal(PyObject_CallMethod(stream, "flush", nullptr));
  if (!flushed) PyErr_Clear();  // the stream took the line; a failed flush loses nothing more
  return true;
}

}  // namespace

void write_diagnostic_line(std::string_view line) {
  PyObject* stream = PySys_GetObject("stderr");  // borrowed; null without an exception if missing
  if (stream != nullptr && stream != Py_None) {
    PyRef held = PyRef::borrow(stream);  // the write may replace sys.stderr
    if (write_to_stream(held.get(), line)) return;
    PyErr_Clear();
  }
  write_to_descriptor(line);
}

}  // namespace quenrith::python
