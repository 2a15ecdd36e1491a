// Export to the Arrow C data interface. Each function fills `out` completely and sets its release
// callback; from then on the structure (and whoever it is moved to) owns what it needs: the release
// callbacks drop the references to the buffers' owners, children first. Exporting allocates only
// bookkeeping; std::bad_alloc is its only failure, and then `out` is left untouched and nothing is
// held.
#pragma once

#include <memory>

#include "platform/arrow/array_data.h"
#include "platform/arrow/c_data_interface.h"

namespace quenrith::arrow {

void export_field(const Field& field, ArrowSchema* out);
// A record batch's schema: a struct type "+s" whose children are the fields.
void export_schema(const Schema& schema, ArrowSchema* out);
void export_array(std::shared_ptr<const ArrayData> array, ArrowArray* out);

}  // namespace quenrith::arrow
