#pragma once
// AMQP 0-9-1 values as C++ types: field tables, basic content properties, states.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::amqp {

struct Decimal {
  std::uint8_t scale = 0;
  std::uint32_t value = 0;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

struct Timestamp {
  std::uint64_t seconds = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The "x" field kind: bytes that are not text.
struct ByteArray {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ByteArray&, const ByteArray&) = default;
};

struct FieldEntry;
class FieldValue;

// A field table: short-string names mapped to typed values, in the order given.
class FieldTable {
 public:
  FieldTable();
  FieldTable(const FieldTable&);
  FieldTable(FieldTable&&) noexcept;
  FieldTable& operator=(const FieldTable&);
  FieldTable& operator=(FieldTable&&) noexcept;
  ~FieldTable();

  // Replaces an entry of the same name.
  FieldTable& insert(std::string name, FieldValue value);
  const FieldValue* find(std::string_view name) const;

  bool empty() const noexcept;
  std::size_t size() const noexcept;
  const std::vector<FieldEntry>& entries() const noexcept;

  friend bool operator==(const FieldTable&, const FieldTable&);

 private:
  std::vector<FieldEntry> entries_;
};

using FieldArray = std::vector<FieldValue>;

class FieldValue {
 public:
  // std::monostate is the void value; std::string a long string.
  using Variant = std::variant<std::monostate, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t,
                               std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, float, double, Decimal,
                               std::string, Timestamp, ByteArray, FieldArray, FieldTable>;

  FieldValue() = default;
  // Implicit on purpose, so that tables read naturally: table.insert("flag", true).
  template <typename T>
  requires std::is_constructible_v<Variant, T&&> FieldValue(T&& value) : value_(std::forward<T>(value)) {}
  FieldValue(const char* text) : value_(std::string(text)) {}

  const Variant& get() const noexcept { return value_; }
  template <typename T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }

  friend bool operator==(const FieldValue&, const FieldValue&) = default;

 private:
  Variant value_;
};

struct FieldEntry {
  std::string name;
  FieldValue value;
  friend bool operator==(const FieldEntry&, const FieldEntry&) = default;
};

// Basic content-header properties, each optional.
struct BasicProperties {
  std::optional<std::string> content_type;
  std::optional<std::string> content_encoding;
  std::optional<FieldTable> headers;
  std::optional<std::uint8_t> delivery_mode;
  std::optional<std::uint8_t> priority;
  std::optional<std::string> correlation_id;
  std::optional<std::string> reply_to;
  std::optional<std::string> expiration;
  std::optional<std::string> message_id;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> type;
  std::optional<std::string> user_id;
  std::optional<std::string> app_id;
  std::optional<std::string> cluster_id;

  bool empty() const;
  friend bool operator==(const BasicProperties&, const BasicProperties&) = default;
};

inline constexpr std::uint8_t kPersistent = 2;

enum class ConnectionState { Initial, Connecting, Connected, Closing, Closed, Error };
enum class ChannelState { Initial, Connected, Closing, Closed, Error };

std::string_view to_string(ConnectionState state) noexcept;
std::string_view to_string(ChannelState state) noexcept;
std::string debug_form(ConnectionState state);
std::string debug_form(ChannelState state);
std::string debug_form(const FieldValue& value);
std::string debug_form(const FieldTable& table);
std::string debug_form(const BasicProperties& properties);

struct ExchangeDeclareOptions {
  bool passive = false;
  bool durable = false;
  bool auto_delete = false;
  bool internal = false;
};

struct QueueDeclareOptions {
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
};

struct QueueDeclareOk {
  std::string queue;
  std::uint32_t message_count = 0;
  std::uint32_t consumer_count = 0;
};

struct ConsumeOptions {
  bool no_local = false;
  bool no_ack = false;
  bool exclusive = false;
};

struct PublishOptions {
  bool mandatory = false;
  bool immediate = false;
};

// One message of a list published in one go.
struct Publication {
  std::string routing_key;
  std::vector<std::uint8_t> body;
};

}  // namespace platform::amqp
