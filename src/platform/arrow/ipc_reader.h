// Arrow IPC stream reader over bytes already in memory.
//
// The reader borrows the stream's bytes; `owner` keeps them alive. Every record batch it returns
// points into those bytes wherever it can (zero copy) and holds a reference to `owner`, so a batch
// may outlive the reader. Buffers that had to be decompressed, re-aligned or concatenated
// (dictionary deltas, several record batches) are new allocations, owned by the batch.
//
// Everything in the stream is untrusted: every message, length, offset, index, type id and string
// (UTF-8) is checked before a batch is handed out, so that a consumer of the C data interface may
// trust it. Values are checked against their type's range where pyarrow's full validation checks
// them (a decimal's precision, a time of day, whole days of a date in milliseconds), so that what
// is handed out passes it. What is not used is not looked at, as pyarrow does not look at it: a
// buffer of no bytes, wherever it says it lies; the validity bitmap of an array without nulls; the
// values of an array without values; the null count of null arrays and unions; a dictionary
// batch's own length.
// Limits: nesting depth kMaxIpcNesting; array lengths paid for by bytes (kIpcValuesPerByte); a
// compressed buffer may not claim more bytes than its codec can produce from its payload (LZ4 frame
// 256:1, zstd 32768:1), and a stream may not decompress to more than kMaxIpcDecompressedBytes in
// all.
//
// Why not Arrow's libraries: the Arrow C++ library is not in Debian's archive and would put a
// second Arrow runtime beside pyarrow's in one process; nanoarrow is not packaged either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "lib/result.h"
#include "platform/arrow/array_data.h"

namespace quenrith::arrow {

// Deepest nesting of types: the schema's fields are at level 1, a child one level below its parent,
// a dictionary's values one level below its indices. pyarrow imports at most 64 levels from the C
// data interface, the record batch's own struct included: a deeper type could not be handed over.
inline constexpr int kMaxIpcNesting = 63;

// Lengths must be paid for by bytes. An array whose values take room takes at least a bit per value
// (a bitmap, an offset, an index, a type id), so no array, dictionary or record batch may be longer
// than kIpcValuesPerByte values per byte of the stream and of its decompressed buffers. That
// refuses only lengths that nothing pays for (null arrays, structs without fields, fixed-size lists
// and binaries of width 0, record batches without columns: 2^62 rows from a few header bytes), and
// of those it allows kUnpaidIpcValues more, for small streams of nulls.
inline constexpr std::int64_t kIpcValuesPerByte = 8;
inline constexpr std::int64_t kUnpaidIpcValues = std::int64_t{1} << 20;
inline constexpr std::uint64_t kMaxIpcDecompressedBytes = std::uint64_t{4} << 30;

class IpcStreamReader {
 public:
  // Reads the stream's first message, which must be a Schema. `bytes` must stay valid and unchanged
  // while `owner` lives.
  static Result<IpcStreamReader> open(std::span<const std::byte> bytes,
                                      std::shared_ptr<const void> owner);

  IpcStreamReader(IpcStreamReader&&) noexcept;
  IpcStreamReader& operator=(IpcStreamReader&&) noexcept;
  ~IpcStreamReader();

  const Schema& schema() const;

  // Reads dictionary batches up to the next record batch and returns that batch, or std::nullopt
  // at the end of the stream (end-of-stream marker, or no bytes left at a message boundary).
  Result<std::optional<RecordBatch>> next();

  // Reads the rest of the stream and returns every record batch in it as one, in order, or
  // std::nullopt when there is none. A single batch comes back as next() gives it (zero copy);
  // several are concatenated into buffers allocated once at their final size. Dictionaries are
  // combined as pyarrow's concatenation combines them (see ipc::Concatenation), except that where
  // pyarrow gives up (more values than the index type numbers, nulls in dictionaries that differ,
  // nested value types) the indices widen, a null is kept once, and dictionaries are concatenated.
  // Fails if any message up to the end of the stream cannot be read. Memory: the batches read
  // point into the stream (or its decompressed buffers) until they are concatenated; what is built
  // (dictionaries, the concatenation, unification tables) is bounded by twice the stream and its
  // decompressed bytes plus 16 MiB, and refused beyond.
  Result<std::optional<RecordBatch>> read_all();

 private:
  struct State;
  explicit IpcStreamReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quenrith::arrow
