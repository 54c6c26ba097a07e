/*
 * Gives AMQP field tables, field values and message properties their container operations and
 * readable debug forms, and converts them to and from librabbitmq's C structures. FieldTable is an
 * ordered list of name/value entries, and that order carries through every conversion here. Arena
 * builds C structs from a FieldValue, FieldTable or BasicProperties. Nested arrays and tables take
 * their memory from its pool_, while ByteArray bytes are pointed at rather than copied, so the
 * pool and the source objects must outlive the result. value_from, table_from and properties_from
 * go the other way and copy everything into owned C++ objects.
 */
#include "platform/amqp/types.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "convert.hpp"
#include "platform/debug.hpp"

namespace platform::amqp {

FieldTable::FieldTable() = default;
FieldTable::FieldTable(const FieldTable&) = default;
FieldTable::FieldTable(FieldTable&&) noexcept = default;
FieldTable& FieldTable::operator=(const FieldTable&) = default;
FieldTable& FieldTable::operator=(FieldTable&&) noexcept = default;
FieldTable::~FieldTable() = default;

// Keeps names unique. An existing name gets its value replaced in place and keeps its position, so
// inserting a, b, then a again leaves the order a, b with the new value for a. The lookup is
// linear in the number of entries. Returns *this so calls can be chained.
FieldTable& FieldTable::insert(std::string name, FieldValue value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const FieldEntry& e) { return e.name == name; });
  if (it != entries_.end()) {
    it->value = std::move(value);
  } else {
    entries_.push_back(FieldEntry{std::move(name), std::move(value)});
  }
  return *this;
}

// Scans linearly for an exact, case-sensitive name and returns nullptr when there is none. The
// returned pointer aims into entries_, so a later insert that grows the vector invalidates it.
const FieldValue* FieldTable::find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.name == name) return &e.value;
  }
  return nullptr;
}

bool FieldTable::empty() const noexcept { return entries_.empty(); }
std::size_t FieldTable::size() const noexcept { return entries_.size(); }
const std::vector<FieldEntry>& FieldTable::entries() const noexcept { return entries_; }

// Compares entries in order, so two tables holding the same pairs inserted in a different order
// are unequal.
bool operator==(const FieldTable& a, const FieldTable& b) { return a.entries_ == b.entries_; }

// Compares every property with a default-constructed BasicProperties.
bool BasicProperties::empty() const { return *this == BasicProperties{}; }

std::string_view to_string(ConnectionState state) noexcept {
  switch (state) {
    case ConnectionState::Initial: return "Initial";
    case ConnectionState::Connecting: return "Connecting";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Closing: return "Closing";
    case ConnectionState::Closed: return "Closed";
    case ConnectionState::Error: return "Error";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; that value
  // is reported as Error.
  return "Error";
}

std::string_view to_string(ChannelState state) noexcept {
  switch (state) {
    case ChannelState::Initial: return "Initial";
    case ChannelState::Connected: return "Connected";
    case ChannelState::Closing: return "Closing";
    case ChannelState::Closed: return "Closed";
    case ChannelState::Error: return "Error";
  }
  return "Error";
}

// The debug form of a state is its to_string name.
std::string debug_form(ConnectionState state) { return std::string(to_string(state)); }
std::string debug_form(ChannelState state) { return std::string(to_string(state)); }

namespace {

// Reinterprets the raw bytes as characters so they render through the same debug_text used for
// strings.
std::string bytes_debug(const std::vector<std::uint8_t>& bytes) {
  return debug_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// std::visit visitor with one overload per FieldValue alternative, each labelling the value with
// its AMQP type name.
struct ValueDebug {
  std::string operator()(std::monostate) const { return "Void"; }
  std::string operator()(bool v) const { return DebugTuple("Boolean").value(v).finish(); }
  std::string operator()(std::int8_t v) const { return DebugTuple("ShortShortInt").value(v).finish(); }
  std::string operator()(std::uint8_t v) const { return DebugTuple("ShortShortUInt").value(v).finish(); }
  std::string operator()(std::int16_t v) const { return DebugTuple("ShortInt").value(v).finish(); }
  std::string operator()(std::uint16_t v) const { return DebugTuple("ShortUInt").value(v).finish(); }
  std::string operator()(std::int32_t v) const { return DebugTuple("LongInt").value(v).finish(); }
  std::string operator()(std::uint32_t v) const { return DebugTuple("LongUInt").value(v).finish(); }
  std::string operator()(std::int64_t v) const { return DebugTuple("LongLongInt").value(v).finish(); }
  std::string operator()(std::uint64_t v) const { return DebugTuple("LongLongUInt").value(v).finish(); }
  // Floats go through raw_value formatted by fmt, whose default "{}" gives the shortest form that
  // reads back to the same value, so 0.1f prints as 0.1.
  std::string operator()(float v) const { return DebugTuple("Float").raw_value(fmt::format("{}", v)).finish(); }
  std::string operator()(double v) const { return DebugTuple("Double").raw_value(fmt::format("{}", v)).finish(); }
  std::string operator()(const Decimal& v) const {
    return DebugRecord("DecimalValue").field("scale", v.scale).field("value", v.value).finish();
  }
  std::string operator()(const std::string& v) const { return DebugTuple("LongString").value(v).finish(); }
  std::string operator()(const Timestamp& v) const { return DebugTuple("Timestamp").value(v.seconds).finish(); }
  std::string operator()(const ByteArray& v) const {
    return DebugTuple("ByteArray").raw_value(bytes_debug(v.bytes)).finish();
  }
  // Joins elements with ", " inside brackets. Each element is rendered by debug_form, so nested
  // arrays and tables appear in full.
  std::string operator()(const FieldArray& v) const {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      out += debug_form(v[i]);
    }
    return DebugTuple("FieldArray").raw_value(out + "]").finish();
  }
  std::string operator()(const FieldTable& v) const {
    return DebugTuple("FieldTable").raw_value(debug_form(v)).finish();
  }
};

}  // namespace

// value.get() exposes the underlying variant, and the visitor picks the overload for whichever
// alternative is held.
std::string debug_form(const FieldValue& value) { return std::visit(ValueDebug{}, value.get()); }

// Renders name: value pairs in insertion order. The first flag keeps the separator off the first
// pair, and an empty table gives {}.
std::string debug_form(const FieldTable& table) {
  std::string out = "{";
  bool first = true;
  for (const auto& e : table.entries()) {
    if (!first) out += ", ";
    first = false;
    out += debug_text(e.name) + ": " + debug_form(e.value);
  }
  return out + "}";
}

std::string debug_form(const BasicProperties& p) {
  DebugRecord r("AMQPProperties");
  // Adds a field only when the optional is set, so unset properties are left out of the output
  // entirely.
  auto opt = [&r](std::string_view name, const auto& value) {
    if (value) r.field(name, *value);
  };
  opt("content_type", p.content_type);
  opt("content_encoding", p.content_encoding);
  // headers go through raw_field because debug_form already returns the finished text of the
  // table.
  if (p.headers) r.raw_field("headers", debug_form(*p.headers));
  opt("delivery_mode", p.delivery_mode);
  opt("priority", p.priority);
  opt("correlation_id", p.correlation_id);
  opt("reply_to", p.reply_to);
  opt("expiration", p.expiration);
  opt("message_id", p.message_id);
  opt("timestamp", p.timestamp);
  opt("type", p.type);
  opt("user_id", p.user_id);
  opt("app_id", p.app_id);
  opt("cluster_id", p.cluster_id);
  return r.finish();
}

namespace detail {

// Maps each alternative to the matching librabbitmq kind and union member, recursing for arrays
// and tables. Their entry storage comes from pool_, so the returned value is usable only while
// that pool memory lives.
amqp_field_value_t Arena::value(const FieldValue& v) {
  amqp_field_value_t out{};
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.kind = AMQP_FIELD_KIND_VOID;
        } else if constexpr (std::is_same_v<T, bool>) {
          out.kind = AMQP_FIELD_KIND_BOOLEAN;
          out.value.boolean = x ? 1 : 0;
        } else if constexpr (std::is_same_v<T, std::int8_t>) {
          out.kind = AMQP_FIELD_KIND_I8;
          out.value.i8 = x;
        } else if constexpr (std::is_same_v<T, std::uint8_t>) {
          out.kind = AMQP_FIELD_KIND_U8;
          out.value.u8 = x;
        } else if constexpr (std::is_same_v<T, std::int16_t>) {
          out.kind = AMQP_FIELD_KIND_I16;
          out.value.i16 = x;
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          out.kind = AMQP_FIELD_KIND_U16;
          out.value.u16 = x;
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          out.kind = AMQP_FIELD_KIND_I32;
          out.value.i32 = x;
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
          out.kind = AMQP_FIELD_KIND_U32;
          out.value.u32 = x;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out.kind = AMQP_FIELD_KIND_I64;
          out.value.i64 = x;
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          out.kind = AMQP_FIELD_KIND_U64;
          out.value.u64 = x;
        } else if constexpr (std::is_same_v<T, float>) {
          out.kind = AMQP_FIELD_KIND_F32;
          out.value.f32 = x;
        } else if constexpr (std::is_same_v<T, double>) {
          out.kind = AMQP_FIELD_KIND_F64;
          out.value.f64 = x;
        } else if constexpr (std::is_same_v<T, Decimal>) {
          out.kind = AMQP_FIELD_KIND_DECIMAL;
          out.value.decimal = amqp_decimal_t{x.scale, x.value};
        } else if constexpr (std::is_same_v<T, std::string>) {
          out.kind = AMQP_FIELD_KIND_UTF8;
          out.value.bytes = bytes_of(x);
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          out.kind = AMQP_FIELD_KIND_TIMESTAMP;
          out.value.u64 = x.seconds;
        } else if constexpr (std::is_same_v<T, ByteArray>) {
          out.kind = AMQP_FIELD_KIND_BYTES;
          // Points at the ByteArray's own buffer without copying, so the source value must outlive
          // the result. The const_cast is needed because amqp_bytes_t holds a non-const pointer.
          out.value.bytes = amqp_bytes_t{x.bytes.size(), const_cast<std::uint8_t*>(x.bytes.data())};
        } else if constexpr (std::is_same_v<T, FieldArray>) {
          out.kind = AMQP_FIELD_KIND_ARRAY;
          // An empty array keeps entries null and allocates nothing.
          out.value.array.num_entries = static_cast<int>(x.size());
          out.value.array.entries = nullptr;
          if (!x.empty()) {
            // A null allocation becomes std::bad_alloc instead of leaving entries null with a
            // non-zero count.
            void* mem = amqp_pool_alloc(&pool_, sizeof(amqp_field_value_t) * x.size());
            if (mem == nullptr) throw std::bad_alloc();
            auto* entries = static_cast<amqp_field_value_t*>(mem);
            for (std::size_t i = 0; i < x.size(); ++i) entries[i] = value(x[i]);
            out.value.array.entries = entries;
          }
        } else if constexpr (std::is_same_v<T, FieldTable>) {
          out.kind = AMQP_FIELD_KIND_TABLE;
          out.value.table = table(x);
        }
      },
      v.get());
  return out;
}

// An empty table returns {0, nullptr} without touching the pool. Otherwise one pool block holds
// all entries, filled in insertion order with each name as the key and each value converted
// through value.
amqp_table_t Arena::table(const FieldTable& t) {
  amqp_table_t out{0, nullptr};
  if (t.empty()) return out;
  void* mem = amqp_pool_alloc(&pool_, sizeof(amqp_table_entry_t) * t.size());
  if (mem == nullptr) throw std::bad_alloc();
  auto* entries = static_cast<amqp_table_entry_t*>(mem);
  std::size_t i = 0;
  for (const auto& e : t.entries()) {
    entries[i].key = bytes_of(e.name);
    entries[i].value = value(e.value);
    ++i;
  }
  out.num_entries = static_cast<int>(t.size());
  out.entries = entries;
  return out;
}

amqp_basic_properties_t Arena::properties(const BasicProperties& p) {
  amqp_basic_properties_t out;
  // Zeroing clears _flags and every field, so only the properties filled in below are marked
  // present.
  std::memset(&out, 0, sizeof(out));
  // For each optional string property, sets the presence bit and the byte view together; an absent
  // property leaves both zero.
  auto text = [&out](amqp_flags_t flag, amqp_bytes_t& field, const std::optional<std::string>& value) {
    if (!value) return;
    out._flags |= flag;
    field = bytes_of(*value);
  };
  text(AMQP_BASIC_CONTENT_TYPE_FLAG, out.content_type, p.content_type);
  text(AMQP_BASIC_CONTENT_ENCODING_FLAG, out.content_encoding, p.content_encoding);
  if (p.headers) {
    out._flags |= AMQP_BASIC_HEADERS_FLAG;
    // The headers table takes its storage from pool_, like any nested table.
    out.headers = table(*p.headers);
  }
  if (p.delivery_mode) {
    out._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
    out.delivery_mode = *p.delivery_mode;
  }
  if (p.priority) {
    out._flags |= AMQP_BASIC_PRIORITY_FLAG;
    out.priority = *p.priority;
  }
  text(AMQP_BASIC_CORRELATION_ID_FLAG, out.correlation_id, p.correlation_id);
  text(AMQP_BASIC_REPLY_TO_FLAG, out.reply_to, p.reply_to);
  text(AMQP_BASIC_EXPIRATION_FLAG, out.expiration, p.expiration);
  text(AMQP_BASIC_MESSAGE_ID_FLAG, out.message_id, p.message_id);
  if (p.timestamp) {
    out._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
    out.timestamp = *p.timestamp;
  }
  text(AMQP_BASIC_TYPE_FLAG, out.type, p.type);
  text(AMQP_BASIC_USER_ID_FLAG, out.user_id, p.user_id);
  text(AMQP_BASIC_APP_ID_FLAG, out.app_id, p.app_id);
  text(AMQP_BASIC_CLUSTER_ID_FLAG, out.cluster_id, p.cluster_id);
  return out;
}

// Copies a librabbitmq value into an owned FieldValue, recursing for arrays and tables. Kinds
// without a case, VOID among them, yield a default-constructed FieldValue.
FieldValue value_from(const amqp_field_value_t& v) {
  switch (v.kind) {
    case AMQP_FIELD_KIND_BOOLEAN: return v.value.boolean != 0;
    case AMQP_FIELD_KIND_I8: return v.value.i8;
    case AMQP_FIELD_KIND_U8: return v.value.u8;
    case AMQP_FIELD_KIND_I16: return v.value.i16;
    case AMQP_FIELD_KIND_U16: return v.value.u16;
    case AMQP_FIELD_KIND_I32: return v.value.i32;
    case AMQP_FIELD_KIND_U32: return v.value.u32;
    case AMQP_FIELD_KIND_I64: return v.value.i64;
    case AMQP_FIELD_KIND_U64: return v.value.u64;
    case AMQP_FIELD_KIND_F32: return v.value.f32;
    case AMQP_FIELD_KIND_F64: return v.value.f64;
    // librabbitmq's decimals field carries the scale, the reverse of the mapping in Arena::value.
    case AMQP_FIELD_KIND_DECIMAL: return Decimal{v.value.decimal.decimals, v.value.decimal.value};
    case AMQP_FIELD_KIND_UTF8: return text_of(v.value.bytes);
    case AMQP_FIELD_KIND_TIMESTAMP: return Timestamp{v.value.u64};
    case AMQP_FIELD_KIND_BYTES: {
      const auto* b = static_cast<const std::uint8_t*>(v.value.bytes.bytes);
      // A null data pointer gives an empty ByteArray instead of building a vector from a null
      // range.
      return ByteArray{b == nullptr ? std::vector<std::uint8_t>{}
                                    : std::vector<std::uint8_t>(b, b + v.value.bytes.len)};
    }
    case AMQP_FIELD_KIND_ARRAY: {
      FieldArray out;
      // A zero or negative count yields an empty array.
      for (int i = 0; i < v.value.array.num_entries; ++i) out.push_back(value_from(v.value.array.entries[i]));
      return out;
    }
    case AMQP_FIELD_KIND_TABLE: return table_from(v.value.table);
    default: return FieldValue{};
  }
}

// Builds the table through insert, so a name repeated in the C table keeps its first position but
// takes the last value. Keys a, b, a give two entries, with a holding the third value.
FieldTable table_from(const amqp_table_t& t) {
  FieldTable out;
  for (int i = 0; i < t.num_entries; ++i) out.insert(text_of(t.entries[i].key), value_from(t.entries[i].value));
  return out;
}

// Reverses Arena::properties. A property is set only when its bit is present in _flags; every
// other one stays empty, whatever bytes the struct holds for it.
BasicProperties properties_from(const amqp_basic_properties_t& p) {
  BasicProperties out;
  auto text = [&p](amqp_flags_t flag, const amqp_bytes_t& field, std::optional<std::string>& value) {
    if (p._flags & flag) value = text_of(field);
  };
  text(AMQP_BASIC_CONTENT_TYPE_FLAG, p.content_type, out.content_type);
  text(AMQP_BASIC_CONTENT_ENCODING_FLAG, p.content_encoding, out.content_encoding);
  if (p._flags & AMQP_BASIC_HEADERS_FLAG) out.headers = table_from(p.headers);
  if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) out.delivery_mode = p.delivery_mode;
  if (p._flags & AMQP_BASIC_PRIORITY_FLAG) out.priority = p.priority;
  text(AMQP_BASIC_CORRELATION_ID_FLAG, p.correlation_id, out.correlation_id);
  text(AMQP_BASIC_REPLY_TO_FLAG, p.reply_to, out.reply_to);
  text(AMQP_BASIC_EXPIRATION_FLAG, p.expiration, out.expiration);
  text(AMQP_BASIC_MESSAGE_ID_FLAG, p.message_id, out.message_id);
  if (p._flags & AMQP_BASIC_TIMESTAMP_FLAG) out.timestamp = p.timestamp;
  text(AMQP_BASIC_TYPE_FLAG, p.type, out.type);
  text(AMQP_BASIC_USER_ID_FLAG, p.user_id, out.user_id);
  text(AMQP_BASIC_APP_ID_FLAG, p.app_id, out.app_id);
  text(AMQP_BASIC_CLUSTER_ID_FLAG, p.cluster_id, out.cluster_id);
  return out;
}

}  // namespace detail
}  // namespace platform::amqp
