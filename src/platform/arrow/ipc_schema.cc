// Schema messages: flatbuffer fields -> Field (C data interface formats) and TypePlan.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "lib/result.h"
#include "lib/utf8.h"
#include "platform/arrow/ipc_internal.h"
#include "platform/arrow/ipc_reader.h"

namespace quenrith::arrow::ipc {
namespace {

// A null string, as flatbuffers gives for an absent field, reads as empty text, so an absent name
// or time zone becomes "" rather than an error.
std::string text_of(const flatbuffers::String* text) {
  return text == nullptr ? std::string() : std::string(text->c_str(), text->size());
}

// Names and metadata go to Python as str: text that is not UTF-8 is refused here, by where it
// was found, without quoting it.
Result<std::string> utf8_text(const flatbuffers::String* text, std::string_view what) {
  // The error gives only the offset of the first bad byte (valid_up_to), so a stream's bytes never
  // reach the message; an absent string passes as empty text.
  std::string out = text_of(text);
  if (auto bad = find_invalid_utf8(out)) {
    return fail(std::string(what) + " is not valid UTF-8 (invalid byte at offset " +
                std::to_string(bad->valid_up_to) + ")");
  }
  return out;
}

// Names and time zones reach consumers as NUL-terminated strings, which would cut them short at a
// NUL byte: such a name would come back as another one.
Result<std::string> c_text(const flatbuffers::String* text, std::string_view what) {
  // Checks UTF-8 first, so a name that is both invalid and holds a NUL is reported as invalid
  // UTF-8.
  QUENRITH_TRY(out, utf8_text(text, what));
  if (const auto nul = out->find('\0'); nul != std::string::npos) {
    return fail(std::string(what) + " holds a NUL byte (at offset " + std::to_string(nul) + ")");
  }
  return out;
}

// A missing metadata vector gives empty metadata. Entries keep their stream order, and duplicate
// keys are kept as they come.
Result<KeyValueMetadata> decode_metadata(
    const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* entries, std::string_view whose) {
  KeyValueMetadata out;
  if (entries == nullptr) return out;
  out.reserve(entries->size());
  for (flatbuffers::uoffset_t i = 0; i < entries->size(); ++i) {
    const fb::KeyValue* entry = entries->Get(i);
    // Entries are named by their position, since a key is not yet known to be text when it must be
    // reported.
    const std::string where = std::string(whose) + " metadata key " + std::to_string(i);
    // An entry without its key or its value is no entry (pyarrow refuses it too).
    if (entry->key() == nullptr) return fail(where + " is missing");
    QUENRITH_TRY(key, utf8_text(entry->key(), where));
    if (entry->value() == nullptr) return fail(where + " ('" + *key + "') has no value");
    QUENRITH_TRY(value, utf8_text(entry->value(), where + " ('" + *key + "') has a value that"));
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// A field in C data interface terms, paired with the plan that the batch reader follows to check
// and lay out its buffers; the two are built side by side and split only when they are stored.
struct Decoded {
  Field field;
  TypePlan plan;
};

// Fixed-width values of `width` bytes each, e.g. fixed("i", 4) for int32.
Decoded fixed(std::string format, std::int64_t width) {
  Decoded out;
  out.field.format = std::move(format);
  out.plan.layout = Layout::Fixed;
  out.plan.width = width;
  return out;
}

Decoded floating(std::string format, std::int64_t width) {
  Decoded out = fixed(std::move(format), width);
  out.plan.floating = true;
  return out;
}

// Layouts whose buffers are not one fixed width (null, bool, binaries, lists, structs). `utf8`
// asks for the values to be checked as text.
Decoded of_layout(std::string format, Layout layout, bool utf8 = false) {
  Decoded out;
  out.field.format = std::move(format);
  out.plan.layout = layout;
  out.plan.utf8 = utf8;
  return out;
}

// Maps an integer type to its C data interface letter and byte width: lowercase is signed, e.g.
// (16, false) gives "S" and 2 bytes. Also used for dictionary indices.
Result<std::pair<std::string, std::int64_t>> integer_format(std::int32_t bit_width,
                                                            bool is_signed) {
  switch (bit_width) {
    case 8:
      return std::pair{std::string(is_signed ? "c" : "C"), std::int64_t{1}};
    case 16:
      return std::pair{std::string(is_signed ? "s" : "S"), std::int64_t{2}};
    case 32:
      return std::pair{std::string(is_signed ? "i" : "I"), std::int64_t{4}};
    case 64:
      return std::pair{std::string(is_signed ? "l" : "L"), std::int64_t{8}};
    default:
      return fail("expected integer bit width 8, 16, 32 or 64 but got " +
                  std::to_string(bit_width));
  }
}

// The time unit letter that ends the "tt", "ts" and "tD" formats, e.g. Microsecond gives 'u', so a
// microsecond duration is "tDu".
Result<char> time_unit_letter(fb::TimeUnit unit) {
  switch (unit) {
    case fb::TimeUnit::Second:
      return 's';
    case fb::TimeUnit::Millisecond:
      return 'm';
    case fb::TimeUnit::Microsecond:
      return 'u';
    case fb::TimeUnit::Nanosecond:
      return 'n';
  }
  return fail("unknown time unit " + std::to_string(static_cast<int>(unit)));
}

// The largest nanosecond value, 86400 * 10^9 (about 8.6e13), fits easily in int64.
std::int64_t units_per_day(fb::TimeUnit unit) {
  constexpr std::int64_t kSecondsPerDay = 86400;
  switch (unit) {
    case fb::TimeUnit::Second:
      return kSecondsPerDay;
    case fb::TimeUnit::Millisecond:
      return kSecondsPerDay * 1000;
    case fb::TimeUnit::Microsecond:
      return kSecondsPerDay * 1000 * 1000;
    case fb::TimeUnit::Nanosecond:
      return kSecondsPerDay * 1000 * 1000 * 1000;
  }
  return 0;  // time_unit_letter refused any other unit before
}

// Gives a printable name even for a tag the enum table does not know, so error messages never take
// a null or empty string.
const char* type_name(fb::Type type) {
  const char* name = fb::EnumNameType(type);
  return name == nullptr || *name == '\0' ? "unknown" : name;
}

// The deepest level of `field`'s type, `field` being at level `depth`, or a level past
// kMaxIpcNesting as soon as one is found. Flatbuffer verification bounded the recursion.
int levels(const fb::Field& field, int depth) {
  // Mirrors decode_field_inner's depth rule. E.g. a dictionary-encoded list at level 1 has its
  // values at level 2 and the list's child at level 3.
  const int value_depth = field.dictionary() != nullptr ? depth + 1 : depth;
  int deepest = value_depth;
  // Stops descending once a level past the limit is seen, so a very wide or deep schema is not
  // walked further than needed to refuse it.
  if (const auto* children = field.children(); children != nullptr && deepest <= kMaxIpcNesting) {
    for (flatbuffers::uoffset_t i = 0; i < children->size() && deepest <= kMaxIpcNesting; ++i) {
      deepest = std::max(deepest, levels(*children->Get(i), value_depth + 1));
    }
  }
  return deepest;
}

class SchemaDecoder {
 public:
  Result<StreamSchema> decode(const fb::Schema& schema) {
    // Only little-endian streams are read. Big is refused by name and any other value as unknown.
    if (schema.endianness() == fb::Endianness::Big) {
      return fail("big-endian streams are not supported");
    }
    if (schema.endianness() != fb::Endianness::Little) {
      return fail("unknown endianness " + std::to_string(static_cast<int>(schema.endianness())));
    }
    StreamSchema out;
    QUENRITH_TRY(metadata, decode_metadata(schema.custom_metadata(), "schema"));
    out.schema.metadata = std::move(*metadata);
    if (const auto* fields = schema.fields()) {
      out.schema.fields.reserve(fields->size());
      out.plans.reserve(fields->size());
      for (flatbuffers::uoffset_t i = 0; i < fields->size(); ++i) {
        // Schema fields start at depth 1; `i` names a field in errors until its name is known to
        // be text.
        QUENRITH_TRY(decoded, decode_field(*fields->Get(i), i, 1));
        out.schema.fields.push_back(std::move(decoded->field));
        out.plans.push_back(std::move(decoded->plan));
      }
    }
    // Moved out last because decode_field fills dictionaries_ as it goes; the decoder is not
    // usable for a second schema afterwards.
    out.dictionaries = std::move(dictionaries_);
    return out;
  }

 private:
  // `index`: the field's place among its siblings, which names it while its name is not known
  // to be text.
  Result<Decoded> decode_field(const fb::Field& field, std::size_t index, int depth) {
    QUENRITH_TRY(name, c_text(field.name(), "the name of field " + std::to_string(index)));
    // Once for a schema's field, so that the message names it rather than every level below.
    if (depth == 1 && levels(field, 1) > kMaxIpcNesting) {
      return fail("field '" + *name + "': types nest deeper than " +
                  std::to_string(kMaxIpcNesting) +
                  " levels (a dictionary's values count as a level), more than pyarrow imports");
    }
    // Errors from the type or metadata are prefixed with the field's name. Nested fields add their
    // own prefix, so a message reads e.g. "field 'a': field 'b': ...".
    auto decoded = decode_field_inner(field, depth);
    if (!decoded) return fail_with("field '" + *name + "': ", decoded.error());
    auto metadata = decode_metadata(field.custom_metadata(), "field");
    if (!metadata) return fail_with("field '" + *name + "': ", metadata.error());
    decoded->field.name = *name;
    decoded->field.nullable = field.nullable();
    decoded->field.metadata = std::move(*metadata);
    // The name is copied into the field first and then moved into the plan, so both keep it.
    decoded->plan.name = std::move(*name);
    return decoded;
  }

  // `depth`: 1 for the schema's fields. A dictionary's values lie one level below its indices, as
  // in the C data interface.
  Result<Decoded> decode_field_inner(const fb::Field& field, int depth) {
    // Children of a dictionary-encoded field describe its value type, so they sit one level below
    // the values, which are already a level below the indices.
    const int value_depth = field.dictionary() != nullptr ? depth + 1 : depth;
    std::vector<Decoded> children;
    if (const auto* fb_children = field.children()) {
      children.reserve(fb_children->size());
      for (flatbuffers::uoffset_t i = 0; i < fb_children->size(); ++i) {
        QUENRITH_TRY(decoded, decode_field(*fb_children->Get(i), i, value_depth + 1));
        children.push_back(std::move(*decoded));
      }
    }
    // Children are decoded before the type so that decode_type can check their count and, for a
    // map, their shape.
    QUENRITH_TRY(value, decode_type(field, children));
    for (Decoded& child : children) {
      value->field.children.push_back(std::move(child.field));
      value->plan.children.push_back(std::move(child.plan));
    }
    if (field.dictionary() == nullptr) return value;
    return dictionary_encode(*field.dictionary(), std::move(*value));
  }

  // Wraps a decoded value type in a dictionary: the returned field is the indices and the value
  // field goes under `dictionary`. Without an index type the indices are signed 32-bit ("i").
  Result<Decoded> dictionary_encode(const fb::DictionaryEncoding& encoding, Decoded value) {
    const std::int64_t id = encoding.id();
    std::int32_t bit_width = 32;
    bool is_signed = true;
    if (const fb::Int* index = encoding.index_type()) {
      bit_width = index->bit_width();
      is_signed = index->is_signed();
    }
    auto index = integer_format(bit_width, is_signed);
    if (!index) return fail_with("dictionary index type: ", index.error());
    // Each id may appear once in a schema; the dictionary batches that follow are matched to
    // fields by id alone.
    if (dictionaries_.contains(id)) {
      return fail("dictionary id " + std::to_string(id) + " is used by more than one field");
    }
    auto value_field = std::make_shared<Field>(std::move(value.field));
    // The field's own name, nullability and metadata stay on the indices. Slots number the ids
    // in the order their fields end, so values' own dictionaries come first.
    dictionaries_.emplace(id,
                          DictionaryType{value_field, std::move(value.plan), dictionaries_.size()});

    // Indices are laid out as fixed-width integers, e.g. an unsigned 8-bit index type gives format
    // "C", width 1, index_signed false.
    Decoded out = fixed(std::move(index->first), index->second);
    out.field.dictionary = std::move(value_field);
    out.field.dictionary_ordered = encoding.is_ordered();
    out.plan.dictionary_id = id;
    out.plan.index_signed = is_signed;
    return out;
  }

  // The value type of `field`; `children` are its decoded child fields.
  Result<Decoded> decode_type(const fb::Field& field, const std::vector<Decoded>& children) {
    const fb::Type type = field.type_type();
    const std::size_t nchildren = children.size();
    // Used for leaf types (must be 0) and for list, large list, fixed-size list and map (must be
    // 1); structs and unions take any count, unions at most 128.
    auto expect_children = [&](std::size_t n) -> Status {
      if (nchildren == n) return {};
      return fail(std::string("type ") + type_name(type) + " takes " + std::to_string(n) +
                  " child fields but " + std::to_string(nchildren) + " were given");
    };
    // Every known type other than NONE needs its parameters table, and the type_as_* calls below
    // dereference it unchecked.
    if (type != fb::Type::NONE && field.type() == nullptr) {
      return fail(std::string("type ") + type_name(type) + " has no parameters table");
    }
    // Types without children.
    switch (type) {
      case fb::Type::NONE:
        return fail("field has no type");
      case fb::Type::RunEndEncoded:
      case fb::Type::BinaryView:
      case fb::Type::Utf8View:
      case fb::Type::ListView:
      case fb::Type::LargeListView:
        return fail(std::string("type ") + type_name(type) + " is not supported");
      case fb::Type::Struct_:
      case fb::Type::Union:
      case fb::Type::List:
      case fb::Type::LargeList:
      case fb::Type::FixedSizeList:
      case fb::Type::Map:
        break;
      default:
        // Checked before the second switch, so leaf cases below can ignore `children`.
        if (auto ok = expect_children(0); !ok) return std::unexpected(ok.error());
    }

    switch (type) {
      case fb::Type::Null:
        return of_layout("n", Layout::Null);
      case fb::Type::Bool:
        return of_layout("b", Layout::Bool);
      case fb::Type::Int: {
        const fb::Int* t = field.type_as_Int();
        auto format = integer_format(t->bit_width(), t->is_signed());
        if (!format) return std::unexpected(format.error());
        return fixed(std::move(format->first), format->second);
      }
      case fb::Type::FloatingPoint:
        switch (field.type_as_FloatingPoint()->precision()) {
          case fb::Precision::Half:
            return floating("e", 2);
          case fb::Precision::Single:
            return floating("f", 4);
          case fb::Precision::Double:
            return floating("g", 8);
        }
        return fail("unknown floating point precision " +
                    std::to_string(static_cast<int>(field.type_as_FloatingPoint()->precision())));
      case fb::Type::Binary:
        return of_layout("z", Layout::Binary);
      case fb::Type::Utf8:
        return of_layout("u", Layout::Binary, true);
      case fb::Type::LargeBinary:
        return of_layout("Z", Layout::LargeBinary);
      case fb::Type::LargeUtf8:
        return of_layout("U", Layout::LargeBinary, true);
      case fb::Type::Decimal:
        return decimal(*field.type_as_Decimal());
      case fb::Type::Date:
        switch (field.type_as_Date()->unit()) {
          case fb::DateUnit::Day:
            return fixed("tdD", 4);
          case fb::DateUnit::Millisecond: {
            Decoded out = fixed("tdm", 8);
            // The plan carries milliseconds per day (86,400,000) so that the batch reader can
            // require each value to be a whole number of days.
            out.plan.range = ValueRange::WholeDays;
            out.plan.range_limit = units_per_day(fb::TimeUnit::Millisecond);
            return out;
          }
        }
        return fail("unknown date unit " +
                    std::to_string(static_cast<int>(field.type_as_Date()->unit())));
      case fb::Type::Time: {
        const fb::Time* t = field.type_as_Time();
        auto unit = time_unit_letter(t->unit());
        if (!unit) return std::unexpected(unit.error());
        // Second and millisecond times are 32-bit and microsecond and nanosecond times 64-bit; any
        // other pairing is refused. E.g. Millisecond, 32 gives "ttm", width 4, range limit
        // 86,400,000.
        const bool wide =
            t->unit() == fb::TimeUnit::Microsecond || t->unit() == fb::TimeUnit::Nanosecond;
        if (t->bit_width() != (wide ? 64 : 32)) {
          return fail("expected time bit width " + std::to_string(wide ? 64 : 32) +
                      " for this unit but got " + std::to_string(t->bit_width()));
        }
        Decoded out = fixed(std::string("tt") + *unit, wide ? 8 : 4);
        out.plan.range = ValueRange::TimeOfDay;
        out.plan.range_limit = units_per_day(t->unit());
        return out;
      }
      case fb::Type::Timestamp: {
        const fb::Timestamp* t = field.type_as_Timestamp();
        auto unit = time_unit_letter(t->unit());
        if (!unit) return std::unexpected(unit.error());
        // The zone must be text without NUL. An absent zone gives format "tsu:" for microseconds,
        // with nothing after the colon.
        QUENRITH_TRY(zone, c_text(t->timezone(), "the timestamp's time zone"));
        return fixed(std::string("ts") + *unit + ":" + *zone, 8);
      }
      case fb::Type::Duration: {
        auto unit = time_unit_letter(field.type_as_Duration()->unit());
        if (!unit) return std::unexpected(unit.error());
        return fixed(std::string("tD") + *unit, 8);
      }
      case fb::Type::Interval:
        switch (field.type_as_Interval()->unit()) {
          case fb::IntervalUnit::YearMonth:
            return fixed("tiM", 4);
          case fb::IntervalUnit::DayTime:
            return fixed("tiD", 8);
          case fb::IntervalUnit::MonthDayNano:
            return fixed("tin", 16);
        }
        return fail("unknown interval unit " +
                    std::to_string(static_cast<int>(field.type_as_Interval()->unit())));
      case fb::Type::FixedSizeBinary: {
        // Zero is accepted: "w:0" with width 0, whose arrays take no value bytes.
        const std::int32_t width = field.type_as_FixedSizeBinary()->byte_width();
        if (width < 0) return fail("negative fixed-size binary width " + std::to_string(width));
        Decoded out = fixed("w:" + std::to_string(width), width);
        out.plan.fixed_binary = true;
        return out;
      }
      case fb::Type::List:
      case fb::Type::LargeList: {
        if (auto ok = expect_children(1); !ok) return std::unexpected(ok.error());
        const bool large = type == fb::Type::LargeList;
        return of_layout(large ? "+L" : "+l", large ? Layout::LargeList : Layout::List);
      }
      case fb::Type::FixedSizeList: {
        if (auto ok = expect_children(1); !ok) return std::unexpected(ok.error());
        const std::int32_t size = field.type_as_FixedSizeList()->list_size();
        if (size < 0) return fail("negative fixed-size list size " + std::to_string(size));
        // The list size goes into the format and into the plan's width, the number of child values
        // per list. A size of 0 is accepted.
        Decoded out = of_layout("+w:" + std::to_string(size), Layout::FixedList);
        out.plan.width = size;
        return out;
      }
      case fb::Type::Struct_:
        return of_layout("+s", Layout::Struct);
      case fb::Type::Map: {
        if (auto ok = expect_children(1); !ok) return std::unexpected(ok.error());
        const Decoded& entries = children.front();
        // A map's single child must be a plain, not dictionary-encoded struct of exactly two
        // fields, the key and the value.
        if (entries.plan.layout != Layout::Struct || entries.plan.dictionary_id ||
            entries.plan.children.size() != 2) {
          return fail("map entries must be a struct of a key and a value");
        }
        if (entries.field.nullable) return fail("map entries must not be nullable");
        // A map is laid out as a list of its entries: 32-bit offsets into the struct child.
        Decoded out = of_layout("+m", Layout::List);
        out.field.map_keys_sorted = field.type_as_Map()->keys_sorted();
        return out;
      }
      case fb::Type::Union:
        return union_type(*field.type_as_Union(), nchildren);
      default:
        return fail("unknown type tag " + std::to_string(static_cast<int>(type)));
    }
  }

  Result<Decoded> decimal(const fb::Decimal& t) {
    // Each bit width bounds the precision: 32 to 9 digits, 64 to 18, 128 to 38, 256 to 76.
    // Precision 0 or negative is refused.
    const std::int32_t bits = t.bit_width();
    int max_precision = 0;
    switch (bits) {
      case 32:
        max_precision = 9;
        break;
      case 64:
        max_precision = 18;
        break;
      case 128:
        max_precision = 38;
        break;
      case 256:
        max_precision = 76;
        break;
      default:
        return fail("expected decimal bit width 32, 64, 128 or 256 but got " +
                    std::to_string(bits));
    }
    if (t.precision() < 1 || t.precision() > max_precision) {
      return fail("expected decimal precision 1 to " + std::to_string(max_precision) +
                  " for bit width " + std::to_string(bits) + " but got " +
                  std::to_string(t.precision()));
    }
    std::string format = "d:" + std::to_string(t.precision()) + "," + std::to_string(t.scale());
    // The width is omitted for 128 bits, e.g. precision 10, scale 2 gives "d:10,2" at 128 bits and
    // "d:10,2,256" at 256. The scale is not range-checked here.
    if (bits != 128) format += "," + std::to_string(bits);
    Decoded out = fixed(std::move(format), bits / 8);
    out.plan.range = ValueRange::Decimal;
    // The plan keeps the precision so that the batch reader can refuse values with more digits
    // than it allows.
    out.plan.range_limit = t.precision();
    out.plan.fixed_binary = true;
    return out;
  }

  Result<Decoded> union_type(const fb::Union& t, std::size_t nchildren) {
    Decoded out;
    const bool dense = t.mode() == fb::UnionMode::Dense;
    if (!dense && t.mode() != fb::UnionMode::Sparse) {
      return fail("unknown union mode " + std::to_string(static_cast<int>(t.mode())));
    }
    out.plan.layout = dense ? Layout::DenseUnion : Layout::SparseUnion;
    if (nchildren > 128) return fail("a union has at most 128 children");
    const auto* ids = t.type_ids();
    if (ids != nullptr && ids->size() != nchildren) {
      return fail("union has " + std::to_string(nchildren) + " children but " +
                  std::to_string(ids->size()) + " type ids");
    }
    // Indexed by type code, which is already known to be 0 to 127 when it is used.
    bool seen[128] = {};
    std::string format = dense ? "+ud:" : "+us:";
    for (std::size_t i = 0; i < nchildren; ++i) {
      // Without a type_ids vector child i has code i, e.g. three dense children give "+ud:0,1,2";
      // with ids [5, 2] the format is "+ud:5,2" and type_codes keeps that child order.
      const std::int32_t code = ids == nullptr ? static_cast<std::int32_t>(i) : ids->Get(i);
      if (code < 0 || code > 127) {
        return fail("union type id " + std::to_string(code) + " is outside 0 to 127");
      }
      if (seen[code]) return fail("union type id " + std::to_string(code) + " appears twice");
      seen[code] = true;
      if (i > 0) format += ',';
      format += std::to_string(code);
      out.plan.type_codes.push_back(static_cast<std::int8_t>(code));
    }
    out.field.format = std::move(format);
    return out;
  }

  // Keyed by dictionary id; each entry holds the value field, its plan and a slot that is its
  // place in insertion order.
  std::map<std::int64_t, DictionaryType> dictionaries_;
};

}  // namespace

// A fresh decoder per schema, so dictionary ids never carry over between schemas.
Result<StreamSchema> decode_schema(const fb::Schema& schema) {
  return SchemaDecoder().decode(schema);
}

}  // namespace quenrith::arrow::ipc
