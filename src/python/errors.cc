#include "python/errors.h"

#include <string>

#include "python/py_ref.h"

namespace quenrith::python {
namespace {

// Exception classes made on first use and kept for the life of the process. The module is only
// ever initialised once per process, so these slots are the only state besides that flag.
PyObject* dataset_not_found_class = nullptr;
PyObject* internal_error_class = nullptr;

constexpr const char* kDatasetNotFound = "DatasetNotFoundError";
constexpr const char* kInternalError = "InternalError";

PyObject* reduce_error(PyObject* /*unused*/, PyObject* error);

PyMethodDef reduce_def = {"__reduce__", &reduce_error, METH_O, "Helper for pickle."};

// The class's only extra attribute is __reduce__. A builtin is no descriptor, so it would not
// receive the instance; functools.partialmethod makes a method of it (the instance comes first).
PyObject* make_class(const char* qualified_name, PyObject* base) {
  PyRef functools = PyRef::steal(PyImport_ImportModule("functools"));
  if (!functools) return nullptr;
  PyRef reduce = PyRef::steal(PyCFunction_NewEx(&reduce_def, nullptr, nullptr));
  if (!reduce) return nullptr;
  PyRef method =
      PyRef::steal(PyObject_CallMethod(functools.get(), "partialmethod", "O", reduce.get()));
  if (!method) return nullptr;
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict || PyDict_SetItemString(dict.get(), "__reduce__", method.get()) != 0) return nullptr;
  return PyErr_NewExceptionWithDoc(qualified_name, nullptr, base, dict.get());
}

// Borrowed; null with the interpreter's exception pending if the class cannot be made. Making it
// runs Python code, which may let another thread make it meanwhile: the first one made is kept, so
// the slot never changes once set.
PyObject* class_once(PyObject*& slot, const char* qualified_name, PyObject* base) {
  if (slot != nullptr) return slot;
  PyObject* made = make_class(qualified_name, base);
  if (slot == nullptr) {
    slot = made;
  } else {
    Py_XDECREF(made);
    if (made == nullptr) PyErr_Clear();
  }
  return slot;
}

PyObject* dataset_not_found() {
  return class_once(dataset_not_found_class, "quenrith.DatasetNotFoundError", PyExc_Exception);
}

PyObject* internal_error() {
  return class_once(internal_error_class, "quenrith.InternalError", PyExc_BaseException);
}

// (type, args[, state]) from BaseException.__reduce__ becomes
// (quenrith._restore_error, (name, args)[, state]). Instances of a subclass keep the usual form:
// their class has a name pickle can find.
PyObject* reduce_error(PyObject* /*unused*/, PyObject* error) {
  PyRef usual = PyRef::steal(PyObject_CallMethod(PyExc_BaseException, "__reduce__", "O", error));
  if (!usual) return nullptr;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error));
  const char* name = type == dataset_not_found_class ? kDatasetNotFound
                     : type == internal_error_class  ? kInternalError
                                                     : nullptr;
  if (name == nullptr) return usual.release();
  Py_ssize_t size = PyTuple_Size(usual.get());
  if (size < 0) return nullptr;
  if (size < 2) {
    PyErr_SetString(PyExc_SystemError, "BaseException.__reduce__ returned a short tuple");
    return nullptr;
  }
  PyRef module = PyRef::steal(PyImport_ImportModule("quenrith"));
  if (!module) return nullptr;
  PyRef restore = PyRef::steal(PyObject_GetAttrString(module.get(), restore_error_def.ml_name));
  if (!restore) return nullptr;
  PyRef arguments = PyRef::steal(Py_BuildValue("(sO)", name, PyTuple_GetItem(usual.get(), 1)));
  if (!arguments) return nullptr;
  PyRef reduced = PyRef::steal(PyTuple_New(size));
  if (!reduced) return nullptr;
  PyTuple_SetItem(reduced.get(), 0, restore.release());
  PyTuple_SetItem(reduced.get(), 1, arguments.release());
  for (Py_ssize_t i = 2; i < size; ++i) {
    PyObject* item = PyTuple_GetItem(usual.get(), i);
    Py_INCREF(item);
    PyTuple_SetItem(reduced.get(), i, item);
  }
  return reduced.release();
}

PyObject* restore_error(PyObject* /*module*/, PyObject* args) {
  PyObject* name = nullptr;
  PyObject* error_args = nullptr;
  if (!PyArg_ParseTuple(args, "UO!:_restore_error", &name, &PyTuple_Type, &error_args)) {
    return nullptr;
  }
  PyObject* type = nullptr;
  if (PyUnicode_CompareWithASCIIString(name, kDatasetNotFound) == 0) {
    type = dataset_not_found();
  } else if (PyUnicode_CompareWithASCIIString(name, kInternalError) == 0) {
    type = internal_error();
  } else {
    PyErr_Format(PyExc_ValueError, "quenrith has no exception class named %R", name);
    return nullptr;
  }
  if (type == nullptr) return nullptr;
  return PyObject_Call(type, error_args, nullptr);
}

void set_exception(PyObject* type, std::string_view message) {
  PyRef text = PyRef::steal(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return;  // MemoryError, or a UnicodeDecodeError for a non-UTF-8 text, is pending
  Py_INCREF(type);
  PyErr_Restore(type, text.release(), nullptr);
}

}  // namespace

PyMethodDef restore_error_def = {
    "_restore_error", &restore_error, METH_VARARGS,
    "_restore_error(name, args, /)\n--\n\n"
    "Rebuild a pickled quenrith exception: the class called name (DatasetNotFoundError or\n"
    "InternalError, made if this process has not made it yet) called with args."};

void raise_internal_error(std::string_view message) {
  PyObject* type = internal_error();
  if (type == nullptr) return;  // creating the class failed: that exception is pending
  set_exception(type, message);
}

void raise_vault_error(const VaultError& error) {
  PyObject* type = nullptr;
  switch (error.kind) {
    case VaultError::Kind::InvalidInput:
      type = PyExc_ValueError;
      break;
    case VaultError::Kind::DatasetNotFound:
      type = dataset_not_found();
      if (type == nullptr) {
        PyErr_Clear();
        raise_internal_error("failed to create the DatasetNotFoundError class");
        return;
      }
      break;
    case VaultError::Kind::TransferRead:
    case VaultError::Kind::Other:
      type = PyExc_Exception;
      break;
  }
  set_exception(type, error.message);
}

}  // namespace quenrith::python
