/*
 * Hands a pulled record batch to pyarrow by exporting Arrow C data interface structures and
 * passing their addresses to pyarrow's `_import_from_c`. `import_pyarrow` looks up the three
 * classes once. `hand_over_to_pyarrow` imports each column as an Array, imports the schema, then
 * joins them with `RecordBatch.from_arrays`. A batch without columns is handed over as a single
 * struct array instead. Every failure returns null with a Python exception pending.
 */
#include "python/handover.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "platform/arrow/export.h"
#include "python/py_ref.h"

namespace quenrith::python {
namespace {

// `_import_from_c` takes pointers as Python ints; this is null with an exception pending if the
// int cannot be made.
PyRef address_of(const void* pointer) {
  return PyRef::steal(PyLong_FromUnsignedLongLong(reinterpret_cast<std::uintptr_t>(pointer)));
}

// Calls `cls._import_from_c(*addresses)`.
PyRef import_from_c(PyObject* cls, PyRef first, PyRef second = {}) {
  // An empty `second` is only a failure when an exception is pending, since the one-address call
  // leaves it empty.
  if (!first || (second.get() == nullptr && PyErr_Occurred())) return {};
  PyRef method = PyRef::steal(PyObject_GetAttrString(cls, "_import_from_c"));
  if (!method) return {};
  PyRef args = PyRef::steal(second ? PyTuple_Pack(2, first.get(), second.get())
                                   : PyTuple_Pack(1, first.get()));
  if (!args) return {};
  return PyRef::steal(PyObject_Call(method.get(), args.get(), nullptr));
}

}  // namespace

std::optional<Pyarrow> import_pyarrow() {
  PyRef module = PyRef::steal(PyImport_ImportModule("pyarrow"));
  if (!module) return std::nullopt;
  Pyarrow pyarrow;
  // Each lookup is checked before the next: a second failure would replace the first's exception
  // or, worse, run with one pending.
  for (auto [slot, name] : {std::pair{&pyarrow.array_class, "Array"},
                            std::pair{&pyarrow.schema_class, "Schema"},
                            std::pair{&pyarrow.batch_class, "RecordBatch"}}) {
    *slot = PyRef::steal(PyObject_GetAttrString(module.get(), name));
    if (!*slot) return std::nullopt;
  }
  return pyarrow;
}

PyObject* hand_over_to_pyarrow(const Pyarrow& pyarrow, const arrow::RecordBatch& batch) {

  const auto& fields = batch.schema().fields;
  const auto& columns = batch.columns();
  PyRef arrays = PyRef::steal(PyList_New(0));
  if (!arrays) return nullptr;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // If pyarrow does not take a structure, its destructor releases it.
    arrow::ExportedStruct<arrow::ArrowArray> c_array;
    arrow::ExportedStruct<arrow::ArrowSchema> c_type;
    arrow::export_array(columns[i], c_array.get());
    arrow::export_field(fields[i], c_type.get());
    PyRef array = import_from_c(pyarrow.array_class.get(), address_of(c_array.get()),
                                address_of(c_type.get()));
    // On an early return the list is freed along with the arrays it already holds.
    if (!array || PyList_Append(arrays.get(), array.get()) != 0) return nullptr;
  }

  arrow::ExportedStruct<arrow::ArrowSchema> c_schema;
  arrow::export_schema(batch.schema(), c_schema.get());
  if (columns.empty()) {
    // from_arrays counts the rows of no columns as 0; a struct array without children carries the
    // batch's own row count.
    auto rows = std::make_shared<arrow::ArrayData>();
    rows->length = batch.num_rows();
    // A struct array has one buffer, its validity bitmap; an empty entry means no nulls.
    rows->buffers.emplace_back();
    arrow::ExportedStruct<arrow::ArrowArray> c_rows;
    arrow::export_array(std::move(rows), c_rows.get());
    return import_from_c(pyarrow.batch_class.get(), address_of(c_rows.get()),
                         address_of(c_schema.get()))
        .release();
  }
  // Passing this schema to `from_arrays` makes the batch take the exported field names and types
  // rather than inferring them from the arrays.
  PyRef schema = import_from_c(pyarrow.schema_class.get(), address_of(c_schema.get()));
  if (!schema) return nullptr;

  PyRef from_arrays = PyRef::steal(PyObject_GetAttrString(pyarrow.batch_class.get(), "from_arrays"));
  PyRef args = PyRef::steal(PyTuple_Pack(1, arrays.get()));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!from_arrays || !args || !kwargs) return nullptr;
  if (PyDict_SetItemString(kwargs.get(), "schema", schema.get()) != 0) return nullptr;
  return PyObject_Call(from_arrays.get(), args.get(), kwargs.get());
}

}  // namespace quenrith::python
