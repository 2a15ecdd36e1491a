// Hands a record batch to pyarrow through the Arrow C data interface, without copying column data.
#pragma once

#include <Python.h>

#include "platform/arrow/array_data.h"

namespace quenrith::python {

// Returns a new reference to a pyarrow.RecordBatch, or null with the Python exception set (an
// ImportError when pyarrow is missing). Buffers stay alive under pyarrow's ownership.
PyObject* hand_over_to_pyarrow(const arrow::RecordBatch& batch);

}  // namespace quenrith::python
