#pragma once
// Instructions as a node renders them: compiled (indexes into the account keys), parsed by the
// node, or partially decoded (keys spelt out, data left encoded).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace orvane_transaction_status_client_types {

struct UiCompiledInstruction {
  std::uint8_t program_id_index = 0;
  std::vector<std::uint8_t> accounts;
  std::string data;
  std::optional<std::uint32_t> stack_height;

  friend bool operator==(const UiCompiledInstruction&, const UiCompiledInstruction&) = default;
};

struct ParsedInstruction {
  std::string program;
  std::string program_id;
  platform::json::Value parsed;  // whatever the node's parser made of it, null included
  std::optional<std::uint32_t> stack_height;

  friend bool operator==(const ParsedInstruction&, const ParsedInstruction&) = default;
};

struct UiPartiallyDecodedInstruction {
  std::string program_id;
  std::vector<std::string> accounts;
  std::string data;
  std::optional<std::uint32_t> stack_height;

  friend bool operator==(const UiPartiallyDecodedInstruction&, const UiPartiallyDecodedInstruction&) = default;
};

// Untagged: `Parsed` is tried before `PartiallyDecoded`.
struct UiParsedInstruction {
  std::variant<ParsedInstruction, UiPartiallyDecodedInstruction> value;

  friend bool operator==(const UiParsedInstruction&, const UiParsedInstruction&) = default;
};

// Untagged: `Compiled` is tried before `Parsed`.
struct UiInstruction {
  std::variant<UiCompiledInstruction, UiParsedInstruction> value;

  friend bool operator==(const UiInstruction&, const UiInstruction&) = default;
};

// Any of the forms above; the only error that leaves is
// "data did not match any variant of untagged enum UiInstruction".
platform::Result<UiInstruction> read_json(platform::json::Tag<UiInstruction>, const platform::json::Value& v,
                                          const platform::json::Context& ctx);

// "Compiled(UiCompiledInstruction { program_id_index: 2, accounts: [0, 1], data: \"..\", stack_height: None })".
std::string debug_form(const UiInstruction& instruction);
std::string debug_form(const UiParsedInstruction& instruction);
std::string debug_form(const UiCompiledInstruction& instruction);
std::string debug_form(const ParsedInstruction& instruction);
std::string debug_form(const UiPartiallyDecodedInstruction& instruction);

}  // namespace orvane_transaction_status_client_types
