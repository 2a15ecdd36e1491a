// The module entry point and its two functions. Every entry catches what unwinds inside it, so no
// C++ exception reaches the interpreter.
#include <Python.h>

#include <atomic>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "pull/pull.h"
#include "python/diagnostics.h"
#include "python/errors.h"
#include "python/handover.h"
#include "python/py_ref.h"

namespace quenrith::python {
namespace {

constexpr const char* kVersion = "0.0.7";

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

PyObject* pull(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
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
    auto pulled = pull::do_python_pull(std::move(strings[0]), std::move(strings[1]),
                                       std::move(strings[2]), std::move(strings[3]));
    if (!pulled) {
      raise_vault_error(pulled.error());
      return nullptr;
    }
    PyRef batch = PyRef::steal(hand_over_to_pyarrow(pulled->batch()));
    if (!batch) return nullptr;  // the dataset stays on the vault
    if (auto failure = pulled->clean_vault()) write_diagnostic_line(*failure);
    return batch.release();
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

PyObject* version(PyObject* /*module*/, PyObject* /*unused*/) {
  try {
    return PyUnicode_FromString(kVersion);
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

PyMethodDef pull_def = {
    "pull", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&pull)),
    METH_VARARGS | METH_KEYWORDS, "pull(vault_uri, player_name, sname, private_key_file)\n--\n\n"};
PyMethodDef version_def = {"version", &version, METH_NOARGS, "version()\n--\n\n"};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "quenrith", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Creates the function bound to the module, appends its name to __all__ and sets the attribute.
bool add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  PyRef function = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!function) return false;
  PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  }
  if (PyList_Append(all.get(), name.get()) != 0) return false;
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
  if (!add_function(module.get(), &pull_def) || !add_function(module.get(), &version_def)) {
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
