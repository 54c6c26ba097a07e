#pragma once
// The three counts that tell which account keys sign and which are read-only.
#include <cstdint>

#include "platform/json/read.hpp"

namespace orvane_program::message {

// As key ordering yields them, before narrowing to the legacy header.
struct MessageHeaderLarge {
  std::uint16_t num_signed_accounts = 0;
  std::uint16_t num_readonly_signed_accounts = 0;
  std::uint16_t num_readonly_unsigned_accounts = 0;

  friend bool operator==(const MessageHeaderLarge&, const MessageHeaderLarge&) = default;
};

struct MessageHeader {
  std::uint8_t num_required_signatures = 0;
  std::uint8_t num_readonly_signed_accounts = 0;
  std::uint8_t num_readonly_unsigned_accounts = 0;

  friend bool operator==(const MessageHeader&, const MessageHeader&) = default;
};

// JSON (read only): an object with the three camel-case keys, or an array of the three counts.
platform::Result<MessageHeader> read_json(platform::json::Tag<MessageHeader>, const platform::json::Value& v,
                                          const platform::json::Context& ctx);
platform::Result<MessageHeaderLarge> read_json(platform::json::Tag<MessageHeaderLarge>, const platform::json::Value& v,
                                               const platform::json::Context& ctx);

}  // namespace orvane_program::message
