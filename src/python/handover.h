// Hands a record batch to pyarrow through the Arrow C data interface, without copying column data.
#pragma once

#include <Python.h>

#include <optional>

#include "platform/arrow/array_data.h"
#include "python/py_ref.h"

namespace quenrith::python {

// The pyarrow classes a hand-over calls into.
struct Pyarrow {
  PyRef array_class, schema_class, batch_class;
};

// Imports pyarrow and looks up Array, Schema and RecordBatch, in that order. On failure the first
// failing step's own exception is pending (an ImportError when pyarrow is missing, the
// AttributeError of a partial install).
std::optional<Pyarrow> import_pyarrow();

// Returns a new reference to a pyarrow.RecordBatch, or null with the Python exception set. Buffers
// stay alive under pyarrow's ownership.
PyObject* hand_over_to_pyarrow(const Pyarrow& pyarrow, const arrow::RecordBatch& batch);

}  // namespace quenrith::python
