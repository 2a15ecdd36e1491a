#include "backends/plaintext.h"

#include <utility>

#include "binformats/blob.h"
#include "platform/arrow/ipc_reader.h"

namespace quenrith::backends {

Result<PlaintextMatrix> PlaintextMatrix::from_blob(std::span<const std::byte> blob,
                                                   std::string_view private_key_pem) {
  auto encrypted = binformats::EncryptedBlob::parse(blob);
  if (!encrypted) return fail_with("failed to parse encrypted blob: ", encrypted.error());
  auto decrypted = encrypted->decrypt(private_key_pem, 0);
  if (!decrypted) return fail_with("failed to decrypt blob: ", decrypted.error());
  const std::string& dtype = decrypted->metadata.info.dtype;
  if (dtype != "arrowdataset") {
    return fail("data type is '" + dtype + "', expected 'arrowdataset'");
  }
  if (decrypted->chunks.size() < 2) return fail("missing data chunk");

  // The batch's buffers point into the decrypted chunk, which the shared owner keeps alive for as
  // long as any of them is in use; the other chunks go with the Blob.
  auto chunk = std::make_shared<const Buffer>(std::move(decrypted->chunks[1]));
  const std::span<const std::byte> stream = chunk->span();
  auto reader = arrow::IpcStreamReader::open(stream, chunk);
  if (!reader) return fail_with("failed to open arrow stream: ", reader.error());
  auto batch = reader->next();
  if (!batch) return fail_with("error reading record batch: ", batch.error());
  if (!*batch) return fail("no record batch found");
  return PlaintextMatrix{std::move(**batch)};
}

}  // namespace quenrith::backends
