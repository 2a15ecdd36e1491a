// A pull's records on Python's logging: the loggers "quenrith" (the pull's steps and its one INFO
// summary) and "quenrith.http" (each request and retry). Their levels are asked once, when the
// pull starts; records the loggers do not want are never built. Records reach the loggers on the
// calling thread, where the pull already looks for signals, and at its end. Never above INFO:
// with nothing configured, Python's last-resort handler shows nothing of a pull.
#pragma once

#include <Python.h>

#include <chrono>
#include <string>

#include "lib/pull_log.h"
#include "python/py_ref.h"

namespace quenrith::python {

class PullLogging {
 public:
  // Asks the loggers what they want. A program that has not imported logging has configured
  // nothing: then nothing is wanted, and logging is not imported. Needs the interpreter lock and
  // no pending exception; leaves none.
  PullLogging();

  // Whether the INFO summary is wanted (its error text is only worth making then).
  bool wants_summary() const { return info_; }

  // What the core counts in and adds records to.
  PullLog* log() { return &log_; }

  // Hands the records gathered so far to their loggers, oldest first. A handler that raises an
  // Exception does not stop the pull: the exception goes to sys.unraisablehook, as logging's own
  // handlers report theirs, and the next record follows. One that raises anything else
  // (KeyboardInterrupt from a signal handler that ran inside it) stops: the exception is left
  // pending, the rest of the records dropped, and this returns false, as a signal's check would.
  [[nodiscard]] bool emit();

  // The pull's INFO record, after the records still gathered: the vault, recipient and dataset,
  // the figures, and `outcome` ("ok", "failed", "stopped") with `error`, the failure's text. A
  // stop raised by a handler here is left pending (false), as in emit().
  [[nodiscard]] bool summarize(const std::string& recipient, const std::string& dataset,
                               const std::string& outcome, const std::string& error);

 private:
  // One call of logger.log(level, message, extra=fields); false on a stop left pending.
  bool send(PyObject* logger, int level, const LogRecord& record);

  PyRef pull_logger_, http_logger_;
  bool info_ = false;
  PullLog log_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace quenrith::python
