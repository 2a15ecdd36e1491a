#include "python/errors.h"

#include <string>

#include "python/py_ref.h"

namespace quenrith::python {
namespace {

// Exception classes made on first use and kept for the life of the process. The module is only
// ever initialised once per process, so these slots are the only state besides that flag.
PyObject* dataset_not_found_class = nullptr;
PyObject* internal_error_class = nullptr;

PyObject* lazy_class(PyObject*& slot, const char* name, PyObject* base) {
  if (slot == nullptr) {
    slot = PyErr_NewExceptionWithDoc(name, nullptr, base, nullptr);
  }
  return slot;
}

void set_exception(PyObject* type, std::string_view message) {
  PyRef text = PyRef::steal(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return;  // MemoryError, or a UnicodeDecodeError for a non-UTF-8 text, is pending
  Py_INCREF(type);
  PyErr_Restore(type, text.release(), nullptr);
}

}  // namespace

void raise_internal_error(std::string_view message) {
  PyObject* type = lazy_class(internal_error_class, "quenrith.InternalError", PyExc_BaseException);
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
      type = lazy_class(dataset_not_found_class, "quenrith.DatasetNotFoundError", PyExc_Exception);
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
