#pragma once
// A node's parsed rendering of an account.
#include <cstdint>
#include <string>

#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace orvane_account_decoder_client_types {

struct ParsedAccount {
  std::string program;
  platform::json::Value parsed;  // stored unchanged, null included
  std::uint64_t space = 0;

  friend bool operator==(const ParsedAccount&, const ParsedAccount&) = default;
};

// "ParsedAccount { program: \"p\", parsed: <compact JSON>, space: 0 }".
std::string debug_form(const ParsedAccount& account);

platform::Result<ParsedAccount> read_json(platform::json::Tag<ParsedAccount>, const platform::json::Value& v,
                                          const platform::json::Context& ctx);

}  // namespace orvane_account_decoder_client_types
