// The Arrow IPC stream reader: every record batch of the stream is read and then consumed as a
// consumer of the C data interface would, trusting every offset, index and length, and exported.
#include "arrow_consumer.h"
#include "fuzz_support.h"
#include "platform/arrow/ipc_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reader = quenrith::arrow::IpcStreamReader::open(quenrith::fuzz::as_bytes(data, size), {});
  if (!reader) return 0;
  while (true) {
    auto batch = reader->next();
    if (!batch || !*batch) return 0;
    quenrith::fuzz::ArrowConsumer().consume(**batch);
    quenrith::fuzz::export_and_release(**batch);
  }
}
