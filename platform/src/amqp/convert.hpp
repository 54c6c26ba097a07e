#pragma once
// Between our AMQP values and rabbitmq-c's structures.
#include <amqp.h>

#include <string>
#include <string_view>

#include "platform/amqp/types.hpp"

namespace platform::amqp::detail {

// Points at `text`, which must outlive the use of the result.
inline amqp_bytes_t bytes_of(std::string_view text) noexcept {
  return amqp_bytes_t{text.size(), const_cast<char*>(text.data())};
}

inline std::string text_of(amqp_bytes_t bytes) {
  if (bytes.len == 0 || bytes.bytes == nullptr) return {};
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

// Memory for the arrays of encoded tables; the strings keep pointing into the C++ values, which
// must outlive the arena's results.
class Arena {
 public:
  Arena() { init_amqp_pool(&pool_, 4096); }
  ~Arena() { empty_amqp_pool(&pool_); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  amqp_table_t table(const FieldTable& table);
  amqp_field_value_t value(const FieldValue& value);
  amqp_basic_properties_t properties(const BasicProperties& properties);

 private:
  amqp_pool_t pool_;
};

FieldTable table_from(const amqp_table_t& table);
FieldValue value_from(const amqp_field_value_t& value);
BasicProperties properties_from(const amqp_basic_properties_t& properties);

}  // namespace platform::amqp::detail
