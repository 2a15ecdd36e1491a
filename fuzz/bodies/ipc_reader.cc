// The Arrow IPC stream reader: every record batch of the stream is read and then consumed as a
// consumer of the C data interface would, trusting every offset, index and length, and exported;
// then the whole stream is read again as one batch (batches concatenated, dictionaries combined)
// and consumed the same way.
#include "platform/arrow/ipc_reader.h"

#include "arrow_consumer.h"
#include "bodies/fuzz_bodies.h"
#include "fuzz_support.h"

int quenrith::fuzz::fuzz_ipc_reader(const std::uint8_t* data, std::size_t size) {
  const auto bytes = quenrith::fuzz::as_bytes(data, size);
  if (auto reader = quenrith::arrow::IpcStreamReader::open(bytes, {})) {
    while (true) {
      auto batch = reader->next();
      if (!batch || !*batch) break;
      quenrith::fuzz::ArrowConsumer().consume(**batch);
      quenrith::fuzz::export_and_release(**batch);
    }
  }
  if (auto reader = quenrith::arrow::IpcStreamReader::open(bytes, {})) {
    auto all = reader->read_all();
    if (all && *all) {
      quenrith::fuzz::ArrowConsumer().consume(**all);
      quenrith::fuzz::export_and_release(**all);
    }
  }
  return 0;
}
