// The module entry point and its two functions. Every entry catches what unwinds inside it, so no
// C++ exception reaches the interpreter.
#include <Python.h>

#include <atomic>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "pull/pull.h"
#include "python/diagnostics.h"
#include "python/errors.h"
#include "python/handover.h"
#include "python/pull_logging.h"
#include "python/py_ref.h"

namespace quenrith::python {
namespace {

constexpr const char* kVersion = QUENRITH_VERSION;  // from pyproject.toml, by the build

std::atomic<bool> initialised{false};

void raise_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_error(e.what());
  } catch (...) {
    raise_internal_error("unknown internal error");
  }
}

// A pull holds the interpreter lock from start to end, so Python cannot run signal handlers
// between bytecodes meanwhile: the pull asks here, in its waits and between windows of its work.
// Runs the handlers of signals that arrived; true when one raised (its exception is pending:
// KeyboardInterrupt for Ctrl-C, or whatever the handler raised). Cheap when none arrived.
bool signal_raised() { return PyErr_CheckSignals() != 0; }

// An exception taken out of the interpreter's error indicator, to be put back later.
class PendingError {
 public:
  // Takes the pending exception (the indicator is clear afterwards).
  void fetch() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    type_ = PyRef::steal(type);
    value_ = PyRef::steal(value);
    traceback_ = PyRef::steal(traceback);
  }
  // Whether one was taken, and whether it stops rather than fails (no Exception: KeyboardInterrupt,
  // SystemExit).
  bool taken() const { return static_cast<bool>(type_); }
  bool is_stop() const {
    return type_ && !PyErr_GivenExceptionMatches(type_.get(), PyExc_Exception);
  }
  // str() of the taken exception, for a log record; empty when it has none or it fails.
  std::string text() {
    if (!type_) return {};
    PyObject *type = type_.release(), *value = value_.release(), *traceback = traceback_.release();
    PyErr_NormalizeException(&type, &value, &traceback);
    type_ = PyRef::steal(type);
    value_ = PyRef::steal(value);
    traceback_ = PyRef::steal(traceback);
    if (!value_) return {};
    PyRef shown = PyRef::steal(PyObject_Str(value_.get()));
    PyRef utf8 = shown ? PyRef::steal(PyUnicode_AsUTF8String(shown.get())) : PyRef();
    if (!utf8) {
      PyErr_Clear();
      return {};
    }
    return PyBytes_AsString(utf8.get());
  }
  // Puts a taken exception back; false when none was taken.
  bool restore() {
    if (!type_) return false;
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
    return true;
  }

 private:
  PyRef type_, value_, traceback_;
};

std::optional<std::string> type_name(PyObject* object) {
  PyRef name = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name) return std::nullopt;
  PyRef utf8 = PyRef::steal(PyUnicode_AsUTF8String(name.get()));
  if (!utf8) return std::nullopt;
  return std::string(PyBytes_AsString(utf8.get()));
}

// A str (or subclass) argument as an owned UTF-8 string; null with a TypeError or the encoder's
// UnicodeEncodeError pending otherwise.
std::optional<std::string> to_utf8(PyObject* object, const char* parameter) {
  if (!(PyType_GetFlags(Py_TYPE(object)) & Py_TPFLAGS_UNICODE_SUBCLASS)) {
    auto name = type_name(object);
    if (!name) return std::nullopt;
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got %s", parameter, name->c_str());
    return std::nullopt;
  }
  PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(object));
  if (!bytes) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

// The pull's work from its arguments to the batch (null with an exception pending). The pull's
// records go to `logging` where it looks for signals.
PyObject* pull_with(PyObject* module, std::string (&strings)[4], PullLogging& logging) {
  // Where the pull looks for signals its records go out, and a handler's stop is one.
  const auto interrupted = [&logging] { return !logging.emit() || signal_raised(); };
  // pyarrow is imported once nothing but the blobs stands between the pull and its result, so a
  // missing pyarrow costs no download, and a failure found earlier still wins.
  std::optional<Pyarrow> pyarrow;
  auto pulled = pull::do_python_pull(
      strings[0], strings[1], strings[2], strings[3],
      [&pyarrow] {
        pyarrow = import_pyarrow();
        return pyarrow.has_value();
      },
      interrupted, logging.log());
  if (!pulled) {
    // A stop of ours leaves its Python exception pending.
    if (const auto* error = std::get_if<VaultError>(&pulled.error())) raise_vault_error(*error);
    return nullptr;
  }
  if (!pyarrow && !(pyarrow = import_pyarrow())) return nullptr;
  PyRef batch = PyRef::steal(hand_over_to_pyarrow(*pyarrow, pulled->batch()));
  if (!batch) return nullptr;  // the dataset stays on the vault
  if (PullLog* log = logging.log(); log->wants(LogChannel::Pull)) {
    log->debug(LogChannel::Pull, "handed over to pyarrow");
  }
  // From here on the clean-up asks for signals. Until it sends the commit (the transfer file's
  // delete), a signal still fails the pull (pyarrow's code may have run handlers already): the
  // clean-up deletes nothing, the batch is dropped and the exception raised. Once the commit is
  // under way the batch is the caller's: a signal ends the delete in progress (what is not
  // deleted yet stays, and the line says "interrupted"), and its exception, which came too late
  // to fail the pull, goes to sys.unraisablehook as Python's own too-late exceptions do.
  PendingError late;
  pulled->set_interrupt_check([&late, &logging] {
    if (logging.emit() && !signal_raised()) return false;
    late.fetch();
    return true;
  });
  auto cleaned = pulled->clean_vault();
  if (!cleaned) {
    // Nothing was deleted, and this batch must not leave: a stop of ours put its exception in
    // `late`; otherwise another reader committed first and delivers the dataset, or a blob
    // changed since it was read and the next pull gets the new version (a signal that arrived
    // meanwhile is raised rather than left for the caller's next line).
    batch = PyRef();
    if (late.restore() || signal_raised()) return nullptr;
    if (const auto* error = std::get_if<VaultError>(&cleaned.error())) raise_vault_error(*error);
    return nullptr;
  }
  // The batch is the caller's now. Every signal that arrives before it is returned is reported,
  // never raised (pull() looks once more at the very end): one left pending would surface
  // before the caller could bind the batch, with its files gone from the vault.
  PendingError during_line;
  if (*cleaned && !write_diagnostic_line(**cleaned)) during_line.fetch();
  if (late.restore()) PyErr_WriteUnraisable(module);
  if (during_line.restore()) PyErr_WriteUnraisable(module);
  return batch.release();
}

// The pull's last records: what is still gathered and its INFO summary, with the outcome. The
// pull's exception, if any, is set aside meanwhile and stays the one raised; a handler's stop
// here came too late to change the outcome, and is reported as a late signal is.
PyObject* log_end_of_pull(PyObject* module, PyObject* batch, const std::string& recipient,
                          const std::string& dataset, PullLogging& logging) {
  PendingError failure;
  if (batch == nullptr) failure.fetch();
  std::string outcome = "ok", error;
  if (failure.taken()) {
    outcome = failure.is_stop() ? "stopped" : "failed";
    if (logging.wants_summary()) error = failure.text();
  }
  if (!logging.summarize(recipient, dataset, outcome, error)) PyErr_WriteUnraisable(module);
  failure.restore();
  return batch;
}

PyObject* pull_batch(PyObject* module, PyObject* args, PyObject* kwargs) {
  try {
    static const char* keywords[] = {"vault_uri", "player_name", "sname", "private_key_file",
                                     nullptr};
    PyObject* objects[4] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:pull", const_cast<char**>(keywords),
                                     &objects[0], &objects[1], &objects[2], &objects[3])) {
      return nullptr;
    }
    std::string strings[4];
    for (int i = 0; i < 4; ++i) {
      auto text = to_utf8(objects[i], keywords[i]);
      if (!text) return nullptr;
      strings[i] = std::move(*text);
    }
    PullLogging logging;
    PyObject* batch = nullptr;
    try {
      batch = pull_with(module, strings, logging);
    } catch (...) {
      raise_current_exception();
    }
    return log_end_of_pull(module, batch, strings[1], strings[2], logging);
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

PyObject* pull(PyObject* module, PyObject* args, PyObject* kwargs) {
  PyObject* batch = pull_batch(module, args, kwargs);
  // The last look, once everything of the pull is released: a signal that arrives after it is
  // the caller's, as after any call that returns.
  if (batch != nullptr && signal_raised()) PyErr_WriteUnraisable(module);
  return batch;
}

PyObject* version(PyObject* /*module*/, PyObject* /*unused*/) {
  try {
    return PyUnicode_FromString(kVersion);
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

constexpr const char* kModuleDoc =
    "Pull encrypted, secret-shared datasets from a storage vault into pyarrow.\n"
    "\n"
    "pull(vault_uri, player_name, sname, private_key_file) reads one dataset from a vault\n"
    "(file://, s3://, gs:// or azure://), decrypts and reconstructs it, and returns it as a\n"
    "pyarrow.RecordBatch. Once the batch is in the caller's hands, the files it used are removed\n"
    "from the vault: a dataset is pulled once.\n"
    "\n"
    "version() returns the module's version, which is also __version__.\n";

constexpr const char* kPullDoc =
    "pull(vault_uri, player_name, sname, private_key_file)\n"
    "--\n"
    "\n"
    "Pull one dataset from a vault and return it as a pyarrow.RecordBatch.\n"
    "\n"
    "Arguments (each a str):\n"
    "  vault_uri: the vault, file:///path, s3://bucket, gs://bucket or\n"
    "    azure://account.blob.core.windows.net/container, optionally followed by a prefix\n"
    "    (s3://bucket/team); storage settings come from QUENRITH_CREDS_* variables.\n"
    "  player_name: the recipient, the player whose transfer file names the dataset.\n"
    "  sname: the dataset's name on the vault.\n"
    "  private_key_file: path of the recipient's RSA private key, PEM (PKCS #8 or PKCS #1).\n"
    "\n"
    "Returns the dataset as a pyarrow.RecordBatch. After it is handed over, the dataset's files\n"
    "are removed from the vault; if that fails, the batch is still returned and one line starting\n"
    "\"failed to clean vault after result reconstruction: \" is written to sys.stderr.\n"
    "\n"
    "Raises:\n"
    "  ValueError: a bad vault URI, a key file that is not UTF-8 text, or a destination that is\n"
    "    not plaintext or has not exactly one owner.\n"
    "  DatasetNotFoundError: the recipient has no transfer file for the dataset, or another\n"
    "    reader pulled it at the same time (then this call returns nothing and deletes\n"
    "    nothing: exactly one reader gets a dataset). The class\n"
    "    (quenrith.DatasetNotFoundError, a subclass of Exception) is not a module attribute:\n"
    "    catch Exception and check type(error).__name__.\n"
    "  Exception: any other failure: reading files, parsing, decryption, reconstruction.\n"
    "  TypeError: missing, surplus or unknown arguments, or an argument that is not a str.\n"
    "  UnicodeEncodeError: an argument that cannot be encoded to UTF-8 (a lone surrogate).\n"
    "  ImportError: pyarrow cannot be imported.\n"
    "  KeyboardInterrupt, or whatever a signal handler raises: a signal that arrives during the\n"
    "    pull (Ctrl-C, a time-out alarm) ends it within a fraction of a second, also while it\n"
    "    waits for a store that does not answer. One that arrives once the removal of the files\n"
    "    has begun no longer fails the pull: the removal stops, the batch is returned and the\n"
    "    exception goes to sys.unraisablehook.\n"
    "Whatever the failure, every file stays on the vault.\n";

constexpr const char* kVersionDoc =
    "version()\n"
    "--\n"
    "\n"
    "Return the module's version as a str, the same as quenrith.__version__.\n";

PyMethodDef pull_def = {"pull",
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&pull)),
                        METH_VARARGS | METH_KEYWORDS, kPullDoc};
PyMethodDef version_def = {"version", &version, METH_NOARGS, kVersionDoc};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quenrith", kModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Creates the function bound to the module and sets the attribute; a public one's name is also
// appended to __all__.
bool add_function(PyObject* module, PyMethodDef* def, bool is_public = true) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return false;
  PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return false;
  if (is_public) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      all = PyRef::steal(PyList_New(0));
      if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
    }
    if (PyList_Append(all.get(), name.get()) != 0) return false;
  }
  return PyObject_SetAttr(module, name.get(), function.get()) == 0;
}

PyObject* init_module() {
  PyRef module = PyRef::steal(PyModule_Create2(&module_def, PYTHON_ABI_VERSION));
  if (!module) return nullptr;
  if (initialised.exchange(true)) {
    PyErr_SetString(PyExc_ImportError,
                    "the quenrith module may only be initialised once per interpreter process");
    return nullptr;
  }
  if (!add_function(module.get(), &pull_def) || !add_function(module.get(), &version_def) ||
      !add_function(module.get(), &restore_error_def, /*is_public=*/false) ||
      PyModule_AddStringConstant(module.get(), "__version__", kVersion) != 0) {
    return nullptr;
  }
  return module.release();
}

}  // namespace
}  // namespace quenrith::python

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_quenrith() {
  try {
    return quenrith::python::init_module();
  } catch (...) {
    quenrith::python::raise_current_exception();
    return nullptr;
  }
}
