// IPC stream framing and message order.
//
// A message is framed as the 0xFFFFFFFF continuation marker and a little-endian int32 metadata
// length (older writers: the length alone), the Message flatbuffer padded to that length, then the
// body of the length the Message gives. A zero length ends the stream.
#include "platform/arrow/ipc_reader.h"

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "platform/arrow/ipc_internal.h"

namespace quenrith::arrow {
namespace {

constexpr std::uint32_t kContinuation = 0xFFFFFFFF;
// The limits flatbuffers verification enforces: nesting of tables and vectors (a type tree of the
// deepest allowed nesting, with its vectors of children, fits), and the number of tables. A table
// takes at least 8 bytes (its vtable offset and the offset that refers to it), so more tables
// than a buffer's size allows means shared subtables, whose expansion would be out of proportion.
constexpr flatbuffers::uoffset_t kMaxFlatbufferDepth = 2 * kMaxIpcNesting + 16;
constexpr std::size_t kFlatbufferAlignment = 8;

std::string str(std::int64_t value) { return std::to_string(value); }

std::int32_t load_int32(const std::byte* at) {
  std::int32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

const char* header_name(fb::MessageHeader header) {
  const char* name = fb::EnumNameMessageHeader(header);
  return name == nullptr || *name == '\0' ? "unknown" : name;
}

// Every array of `array`'s tree (children and dictionary; `field` its type) is at most `limit`
// values long. Children are named in the message, `array` itself is not.
Status check_paid(const Field& field, const ArrayData& array, std::int64_t limit) {
  if (array.length > limit) {
    return fail(str(array.length) + " values are more than the stream pays for: at most " +
                str(limit) + " (" + str(kIpcValuesPerByte) +
                " per byte of the stream and its decompressed buffers, and " +
                str(kUnpaidIpcValues) + " more)");
  }
  for (std::size_t i = 0; i < array.children.size() && i < field.children.size(); ++i) {
    if (auto ok = check_paid(field.children[i], *array.children[i], limit); !ok) {
      return fail_with("field '" + field.children[i].name + "': ", ok.error());
    }
  }
  if (array.dictionary && field.dictionary) {
    if (auto ok = check_paid(*field.dictionary, *array.dictionary, limit); !ok) {
      return fail_with("dictionary: ", ok.error());
    }
  }
  return {};
}

Status check_rows_paid(std::int64_t rows, std::int64_t limit) {
  if (rows <= limit) return {};
  return fail(str(rows) + " rows are more than the stream pays for: at most " + str(limit) + " (" +
              str(kIpcValuesPerByte) +
              " per byte of the stream and its decompressed buffers, and " + str(kUnpaidIpcValues) +
              " more)");
}

// One message: its verified metadata and a view of its body.
struct Message {
  const fb::Message* metadata = nullptr;
  Buffer realigned;  // holds the metadata when it was not aligned in the stream
  std::span<const std::byte> body;
};

}  // namespace

struct IpcStreamReader::State {
  std::span<const std::byte> bytes;
  std::shared_ptr<const void> owner;
  std::size_t position = 0;
  ipc::StreamSchema schema;
  ipc::Decompressor decompressor;
  ipc::DictionaryLog dictionaries{0};
  bool ended = false;

  // The next message, or std::nullopt at the end of the stream.
  Result<std::optional<Message>> read_message() {
    const std::size_t start = position;
    auto read = read_message_at();
    if (!read) return fail_with("message at byte " + str(start) + ": ", read.error());
    return read;
  }

  Result<std::optional<Message>> read_message_at() {
    const std::size_t left = bytes.size() - position;
    if (left == 0) return std::nullopt;
    if (left < 4) return fail("the stream ends inside a message length");
    std::int32_t length = load_int32(bytes.data() + position);
    std::size_t prefix = 4;
    if (static_cast<std::uint32_t>(length) == kContinuation) {
      if (left < 8) return fail("the stream ends after a continuation marker");
      length = load_int32(bytes.data() + position + 4);
      prefix = 8;
    } else if (position == 0 && left >= 6 && std::memcmp(bytes.data(), "ARROW1", 6) == 0) {
      return fail("this is an Arrow IPC file, not a stream");
    }
    if (length == 0) return std::nullopt;
    if (length < 0) return fail("negative metadata length " + str(length));
    if (static_cast<std::size_t>(length) > left - prefix) {
      return fail("metadata of " + str(length) + " bytes but only " + str(left - prefix) +
                  " bytes are left");
    }
    Message message;
    const std::byte* metadata = bytes.data() + position + prefix;
    if (reinterpret_cast<std::uintptr_t>(metadata) % kFlatbufferAlignment != 0) {
      message.realigned = Buffer(static_cast<std::size_t>(length));
      std::memcpy(message.realigned.data(), metadata, static_cast<std::size_t>(length));
      metadata = message.realigned.data();
    }
    const auto* raw = reinterpret_cast<const std::uint8_t*>(metadata);
    flatbuffers::Verifier verifier(raw, static_cast<std::size_t>(length), kMaxFlatbufferDepth,
                                   static_cast<flatbuffers::uoffset_t>(length / 8 + 1));
    if (!fb::VerifyMessageBuffer(verifier)) return fail("malformed message metadata");
    message.metadata = fb::GetMessage(raw);
    // Not used, but an entry without its key or value is malformed (and pyarrow refuses it).
    if (const auto* entries = message.metadata->custom_metadata()) {
      for (flatbuffers::uoffset_t i = 0; i < entries->size(); ++i) {
        if (entries->Get(i)->key() == nullptr || entries->Get(i)->value() == nullptr) {
          return fail("message metadata entry " + str(i) + " has no key or no value");
        }
      }
    }
    if (message.metadata->header_type() != fb::MessageHeader::NONE &&
        message.metadata->header() == nullptr) {
      return fail("message has a header type but no header");
    }

    const fb::MetadataVersion version = message.metadata->version();
    if (version < fb::MetadataVersion::V4) {
      return fail("metadata version V" + str(static_cast<int>(version) + 1) +
                  " is too old (V4 or V5 expected)");
    }
    if (version > fb::MetadataVersion::V5) {
      return fail("unknown metadata version " + str(static_cast<int>(version)));
    }
    const std::int64_t body_length = message.metadata->body_length();
    const std::size_t after = left - prefix - static_cast<std::size_t>(length);
    if (body_length < 0 || static_cast<std::uint64_t>(body_length) > after) {
      return fail("body of " + str(body_length) + " bytes but only " + str(after) +
                  " bytes are left");
    }
    position += prefix + static_cast<std::size_t>(length);
    message.body = bytes.subspan(position, static_cast<std::size_t>(body_length));
    position += static_cast<std::size_t>(body_length);
    return std::optional<Message>(std::move(message));
  }

  Status read_dictionary(const Message& message) {
    const fb::DictionaryBatch* batch = message.metadata->header_as_DictionaryBatch();
    const std::int64_t id = batch->id();
    auto type = schema.dictionaries.find(id);
    if (type == schema.dictionaries.end()) {
      return fail("dictionary batch for id " + str(id) + ", which no field uses");
    }
    if (batch->data() == nullptr) return fail("dictionary batch " + str(id) + " has no data");
    const ipc::Body body{message.body, owner};
    auto columns = ipc::load_record_batch(*batch->data(), std::span(&type->second.plan, 1),
                                          message.metadata->version(), body, decompressor, true);
    if (!columns) return fail_with("dictionary batch " + str(id) + ": ", columns.error());
    if (auto ok = check_paid(*type->second.field, *columns->front(), paid_values()); !ok) {
      return fail_with("dictionary batch " + str(id) + ": its ", ok.error());
    }
    if (!dictionaries.add(type->second.slot, batch->is_delta(), std::move(columns->front()))) {
      return fail("delta dictionary batch for id " + str(id) + " before any dictionary");
    }
    return {};
  }

  // Reads dictionary batches up to the next record batch and loads that, or std::nullopt at the
  // end of the stream.
  Result<std::optional<ipc::LoadedBatch>> next_loaded() {
    while (!ended) {
      const std::size_t start = position;
      QUENRITH_TRY(message, read_message());
      if (!*message) {
        ended = true;
        break;
      }
      const fb::MessageHeader type = (*message)->metadata->header_type();
      const std::string where = "message at byte " + str(start) + ": ";
      switch (type) {
        case fb::MessageHeader::DictionaryBatch:
          if (auto ok = read_dictionary(**message); !ok) return fail_with(where, ok.error());
          break;
        case fb::MessageHeader::RecordBatch: {
          const fb::Message& metadata = *(*message)->metadata;
          const ipc::Body body{(*message)->body, owner};
          auto columns = ipc::load_record_batch(*metadata.header_as_RecordBatch(), schema.plans,
                                                metadata.version(), body, decompressor, false);
          if (!columns) return fail_with(where + "record batch: ", columns.error());
          const std::int64_t rows = metadata.header_as_RecordBatch()->length();
          if (auto ok = check_batch_paid(schema.schema, *columns, rows); !ok) {
            return fail_with(where + "record batch: ", ok.error());
          }
          return std::optional<ipc::LoadedBatch>(
              ipc::LoadedBatch{std::move(*columns), rows, dictionaries.events(), start});
        }
        case fb::MessageHeader::Schema:
          return fail(where + "unexpected second Schema message");
        default:
          return fail(where + "unexpected " + header_name(type) + " message");
      }
    }
    return std::optional<ipc::LoadedBatch>();
  }

  // The longest array the stream pays for, as read so far: see kIpcValuesPerByte.
  std::int64_t paid_values() const {
    return kIpcValuesPerByte * static_cast<std::int64_t>(bytes.size() + decompressor.produced()) +
           kUnpaidIpcValues;
  }

  // Columns first, to name the one that is too long; the rows for batches without columns.
  Status check_batch_paid(const Schema& of, std::span<const std::shared_ptr<ArrayData>> columns,
                          std::int64_t rows) const {
    const std::int64_t limit = paid_values();
    for (std::size_t c = 0; c < columns.size() && c < of.fields.size(); ++c) {
      if (auto ok = check_paid(of.fields[c], *columns[c], limit); !ok) {
        return fail_with("field '" + of.fields[c].name + "': ", ok.error());
      }
    }
    return check_rows_paid(rows, limit);
  }

  // What building dictionaries and concatenating may allocate: twice what the stream and its
  // decompressed buffers took, and some room for tables and bitmaps of small streams.
  std::int64_t budget(std::int64_t slack) const {
    return 2 * static_cast<std::int64_t>(bytes.size() + decompressor.produced()) + slack;
  }
};

IpcStreamReader::IpcStreamReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
IpcStreamReader::IpcStreamReader(IpcStreamReader&&) noexcept = default;
IpcStreamReader& IpcStreamReader::operator=(IpcStreamReader&&) noexcept = default;
IpcStreamReader::~IpcStreamReader() = default;

const Schema& IpcStreamReader::schema() const { return state_->schema.schema; }

Result<IpcStreamReader> IpcStreamReader::open(std::span<const std::byte> bytes,
                                              std::shared_ptr<const void> owner) {
  auto state = std::make_unique<State>();
  state->bytes = bytes;
  state->owner = std::move(owner);
  QUENRITH_TRY(message, state->read_message());
  if (!*message) return fail("the stream ends before its schema");
  const fb::Message& metadata = *(*message)->metadata;
  if (metadata.header_type() != fb::MessageHeader::Schema) {
    return fail(std::string("the first message is a ") + header_name(metadata.header_type()) +
                ", expected a Schema");
  }
  auto schema = ipc::decode_schema(*metadata.header_as_Schema());
  if (!schema) return fail_with("schema: ", schema.error());
  state->schema = std::move(*schema);
  state->dictionaries = ipc::DictionaryLog(state->schema.dictionaries.size());
  return IpcStreamReader(std::move(state));
}

Result<std::optional<RecordBatch>> IpcStreamReader::next() {
  State& state = *state_;
  QUENRITH_TRY(loaded, state.next_loaded());
  if (!*loaded) return std::optional<RecordBatch>();
  std::int64_t budget = state.budget(std::int64_t{1} << 20);
  ipc::DictionaryRoots roots;
  QUENRITH_TRY(columns, ipc::attach_dictionaries(state.schema, state.dictionaries,
                                                 std::span(&**loaded, 1), roots, budget));
  QUENRITH_TRY(batch, RecordBatch::make(state.schema.schema, std::move(columns->front()),
                                        (*loaded)->length));
  // Dictionaries built from deltas are checked whole.
  if (auto ok = state.check_batch_paid(batch->schema(), batch->columns(), batch->num_rows()); !ok) {
    return fail_with("message at byte " + str((*loaded)->position) + ": ", ok.error());
  }
  return std::optional<RecordBatch>(std::move(*batch));
}

Result<std::optional<RecordBatch>> IpcStreamReader::read_all() {
  State& state = *state_;
  std::vector<ipc::LoadedBatch> batches;
  std::int64_t rows = 0;
  while (true) {
    QUENRITH_TRY(loaded, state.next_loaded());
    if (!*loaded) break;
    // Batch lengths are not negative: the body loader checked them.
    if ((*loaded)->length > std::numeric_limits<std::int64_t>::max() - rows) {
      return fail("message at byte " + str((*loaded)->position) +
                  ": the record batches have more rows in all than a record batch can hold");
    }
    rows += (*loaded)->length;
    batches.push_back(std::move(**loaded));
  }
  if (batches.empty()) return std::optional<RecordBatch>();
  // Before anything is built for them: batches that each have the rows they pay for may not in all.
  if (auto ok = check_rows_paid(rows, state.paid_values()); !ok) {
    return fail_with("the record batches: ", ok.error());
  }

  std::int64_t budget = state.budget(std::int64_t{16} << 20);
  ipc::DictionaryRoots roots;
  QUENRITH_TRY(columns,
               ipc::attach_dictionaries(state.schema, state.dictionaries, batches, roots, budget));
  if (batches.size() == 1) {
    QUENRITH_TRY(batch, RecordBatch::make(state.schema.schema, std::move(columns->front()), rows));
    if (auto ok = state.check_batch_paid(batch->schema(), batch->columns(), rows); !ok) {
      return fail_with("message at byte " + str(batches.front().position) + ": ", ok.error());
    }
    return std::optional<RecordBatch>(std::move(*batch));
  }

  const std::string where =
      "concatenating " + str(static_cast<std::int64_t>(batches.size())) + " record batches: ";
  Schema schema = state.schema.schema;
  ipc::Concatenation concatenation(state.schema.dictionaries, &roots, budget);
  std::vector<std::shared_ptr<ArrayData>> joined;
  std::vector<std::shared_ptr<ArrayData>> parts(batches.size());
  for (std::size_t c = 0; c < schema.fields.size(); ++c) {
    for (std::size_t b = 0; b < batches.size(); ++b) parts[b] = (*columns)[b][c];
    auto column = concatenation.run(state.schema.plans[c], &schema.fields[c], parts);
    if (!column)
      return fail_with(where + "field '" + schema.fields[c].name + "': ", column.error());
    joined.push_back(std::move(*column));
  }
  auto batch = RecordBatch::make(std::move(schema), std::move(joined), rows);
  if (!batch) return fail_with(where, batch.error());
  if (auto ok = state.check_batch_paid(batch->schema(), batch->columns(), rows); !ok) {
    return fail_with(where, ok.error());
  }
  return std::optional<RecordBatch>(std::move(*batch));
}

}  // namespace quenrith::arrow
