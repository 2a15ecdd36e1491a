/*
 * Carries a pull's gathered records and figures onto Python's logging loggers. The constructor
 * finds logging in sys.modules, fetches both loggers and asks each for its levels once, passing
 * the DEBUG answers to the PullLog it holds. emit() drains that PullLog through send() at DEBUG,
 * and summarize() drains it too, then sends one INFO record whose message reads as a sentence and
 * whose `extra` holds the same facts as separate fields. Every call here needs the interpreter
 * lock.
 */
#include "python/pull_logging.h"

#include <cstdio>
#include <variant>

namespace quenrith::python {
namespace {

// logging's levels.
constexpr int kDebug = 10;
constexpr int kInfo = 20;

// Vault paths may hold any bytes: what is not UTF-8 shows as backslash escapes.
PyRef text(const std::string& bytes) {
  // PyRef::steal takes the new reference; a failed decode leaves the PyRef empty with an exception
  // pending, which send() then handles.
  return PyRef::steal(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                           "backslashreplace"));
}

// An int64 becomes a Python int and a double a float; any other value is read as the string
// alternative.
PyRef value_of(const LogField& field) {
  if (const auto* number = std::get_if<std::int64_t>(&field.value)) {
    return PyRef::steal(PyLong_FromLongLong(*number));
  }
  if (const auto* real = std::get_if<double>(&field.value)) {
    return PyRef::steal(PyFloat_FromDouble(*real));
  }
  return text(std::get<std::string>(field.value));
}

// logger.isEnabledFor(level); a logger that cannot say wants nothing.
bool enabled(PyObject* logger, int level) {
  // A failed call leaves `answer` empty and `yes` at -1; the exception is cleared, so the
  // constructor leaves none pending.
  PyRef answer = PyRef::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
  const int yes = answer ? PyObject_IsTrue(answer.get()) : -1;
  if (yes < 0) PyErr_Clear();
  return yes == 1;
}

PyRef get_logger(PyObject* logging, const char* name) {
  return PyRef::steal(PyObject_CallMethod(logging, "getLogger", "s", name));
}

std::string format(const char* pattern, double value) {
  char out[64];
  // A result longer than 63 characters is cut short by snprintf, never overrun.
  std::snprintf(out, sizeof out, pattern, value);
  return out;
}

// "812 bytes", "4.2 KiB", "137.3 MiB": what a reader takes in at a glance.
std::string amount(double bytes) {
  // 1023 gives "1023 bytes"; 4300 is 4.199 KiB and prints "4.2 KiB"; 1048576 prints "1.0 MiB".
  if (bytes < 1024) return format("%.0f bytes", bytes);
  if (bytes < 1024 * 1024) return format("%.1f KiB", bytes / 1024);
  return format("%.1f MiB", bytes / (1024 * 1024));
}

}  // namespace

PullLogging::PullLogging() {
  // Looking in sys.modules rather than importing keeps a program that never imported logging free
  // of it.
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  PyObject* logging = modules != nullptr && PyDict_Check(modules)
                          ? PyDict_GetItemString(modules, "logging")  // borrowed
                          : nullptr;
  if (logging == nullptr) return;
  pull_logger_ = get_logger(logging, "quenrith");
  http_logger_ = get_logger(logging, "quenrith.http");
  // Both are dropped together, so neither logger is kept alone; info_ stays false.
  if (!pull_logger_ || !http_logger_) {
    PyErr_Clear();
    pull_logger_ = PyRef();
    http_logger_ = PyRef();
    return;
  }
  // Asked only here: a level changed later during the pull is not seen.
  info_ = enabled(pull_logger_.get(), kInfo);
  log_ = PullLog({.pull_debug = enabled(pull_logger_.get(), kDebug),
                  .http_debug = enabled(http_logger_.get(), kDebug)});
}

bool PullLogging::send(PyObject* logger, int level, const LogRecord& record) {
  PyRef extra = PyRef::steal(PyDict_New());
  // `built` turns false at the first failed step, and the loop stops there.
  bool built = static_cast<bool>(extra);
  for (const LogField& field : record.fields) {
    if (!built) break;
    PyRef value = value_of(field);
    built = value && PyDict_SetItemString(extra.get(), field.name.c_str(), value.get()) == 0;
  }
  // Each step runs only if the one before succeeded, so the first failure skips everything after
  // it and falls to the exception check below.
  PyRef message = built ? text(record.message) : PyRef();
  PyRef args = message ? PyRef::steal(Py_BuildValue("(iO)", level, message.get())) : PyRef();
  PyRef kwargs = args ? PyRef::steal(Py_BuildValue("{sO}", "extra", extra.get())) : PyRef();
  PyRef method = kwargs ? PyRef::steal(PyObject_GetAttrString(logger, "log")) : PyRef();
  PyRef result =
      method ? PyRef::steal(PyObject_Call(method.get(), args.get(), kwargs.get())) : PyRef();
  if (result) return true;
  // A record that could not be built or a handler's failure is the logging's, not the pull's.
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_WriteUnraisable(logger);
    return true;
  }
  return false;
}

bool PullLogging::emit() {
  if (!log_.has_records()) return true;
  for (const LogRecord& record : log_.take()) {
    // Http records go to "quenrith.http"; every other channel goes to "quenrith".
    PyObject* logger = record.channel == LogChannel::Http ? http_logger_.get() : pull_logger_.get();
    // Every gathered record is sent at DEBUG, whatever its own level.
    if (!send(logger, kDebug, record)) return false;
  }
  return true;
}

bool PullLogging::summarize(const std::string& recipient, const std::string& dataset,
                            const std::string& outcome, const std::string& error) {
  if (!emit()) return false;
  // Without INFO wanted, the records have still gone out above, but no summary is built.
  if (!info_) return true;
  const PullFigures& figures = log_.figures();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  const double bytes = static_cast<double>(figures.bytes_fetched);
  // For example, 10485760 bytes in 2 s gives 5242880, shown as "5.0 MiB/s". Zero elapsed time
  // gives a rate of 0 instead of a division by zero.
  const double rate = seconds > 0 ? bytes / seconds : 0.0;
  std::string message = "pull of dataset '" + dataset + "' for recipient '" + recipient +
                        "' from " + (log_.vault().empty() ? "?" : log_.vault()) + ": " + outcome;
  if (!error.empty()) message += " (" + error + ")";
  message += "; " + std::to_string(figures.blobs) + (figures.blobs == 1 ? " blob, " : " blobs, ") +
             amount(bytes) + " in " + std::to_string(figures.requests) + " requests, " +
             std::to_string(figures.retries) + " retried, " + format("%.3f s", seconds) + " (" +
             amount(rate) + "/s); " + std::to_string(figures.files_deleted) +
             " files deleted, " + std::to_string(figures.files_left) + " left";
  // Casting picks the int64 alternative of the field's value, so the counts reach Python as ints.
  const auto count = [](std::uint64_t n) { return static_cast<std::int64_t>(n); };
  const LogRecord record{
      .channel = LogChannel::Pull,
      .level = LogLevel::Info,
      .message = std::move(message),
      .fields = {{"vault", log_.vault()},
                 {"recipient", recipient},
                 {"dataset", dataset},
                 {"outcome", outcome},
                 {"error", error},
                 {"blobs", count(figures.blobs)},
                 {"bytes_fetched", count(figures.bytes_fetched)},
                 {"requests", count(figures.requests)},
                 {"retries", count(figures.retries)},
                 {"seconds", seconds},
                 {"bytes_per_second", rate},
                 {"files_deleted", count(figures.files_deleted)},
                 {"files_left", count(figures.files_left)}}};
  return send(pull_logger_.get(), kInfo, record);
}

}  // namespace quenrith::python
