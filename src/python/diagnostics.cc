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

// How a write to a Python stream ended: the line went, the stream failed (fall back), or a
// signal's exception stopped it (left pending).
enum class StreamWrite { Written, Failed, Stopped };

// An exception raised to stop the program rather than to report a failure: what Ctrl-C and
// handlers that end a program raise (KeyboardInterrupt, SystemExit).
bool stop_pending() { return !PyErr_ExceptionMatches(PyExc_Exception); }

StreamWrite write_to_stream(PyObject* stream, std::string_view line) {
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "backslashreplace"));
  if (!text) return StreamWrite::Failed;
  PyRef with_newline = PyRef::steal(PyUnicode_FromFormat("%U\n", text.get()));
  if (!with_newline) return StreamWrite::Failed;
  PyRef written = PyRef::steal(PyObject_CallMethod(stream, "write", "O", with_newline.get()));
  if (!written) return stop_pending() ? StreamWrite::Stopped : StreamWrite::Failed;
  // Non-interactive stderr is block-buffered before Python 3.9: flush so the line is not held back.
  PyRef flushed = PyRef::steal(PyObject_CallMethod(stream, "flush", nullptr));
  if (!flushed) {
    if (stop_pending()) return StreamWrite::Stopped;
    PyErr_Clear();  // the stream took the line; a failed flush loses nothing more
  }
  return StreamWrite::Written;
}

}  // namespace

bool write_diagnostic_line(std::string_view line) {
  PyObject* stream = PySys_GetObject("stderr");  // borrowed; null without an exception if missing
  if (stream != nullptr && stream != Py_None) {
    PyRef held = PyRef::borrow(stream);  // the write may replace sys.stderr
    switch (write_to_stream(held.get(), line)) {
      case StreamWrite::Written:
        return true;
      case StreamWrite::Stopped:
        return false;
      case StreamWrite::Failed:
        PyErr_Clear();
        break;
    }
  }
  write_to_descriptor(line);
  return true;
}

}  // namespace quenrith::python
