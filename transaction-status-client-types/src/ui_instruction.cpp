/*
 * Reads and prints the instruction records found in inner-instruction lists. A UiInstruction is
 * first tried as a compiled instruction and then as a parsed one. A parsed one is in turn tried as
 * a fully parsed instruction and then as a partially decoded one. The first form that reads wins;
 * when none does, the caller sees the untagged-union error naming the outer type. The debug forms
 * wrap each alternative in a named tuple, as in Compiled(...) or Parsed(PartiallyDecoded(...)).
 */
#include "orvane_transaction_status_client_types/ui_instruction.hpp"

#include "platform/debug.hpp"
#include "platform/json/record.hpp"
#include "readers.hpp"

namespace orvane_transaction_status_client_types {

using platform::json::RecordReader;

Result<UiCompiledInstruction> read_json(Tag<UiCompiledInstruction>, const Value& v, const Context& ctx) {
  UiCompiledInstruction out;
  RecordReader r(v, ctx, "struct UiCompiledInstruction", "struct UiCompiledInstruction with 4 elements");
  // A programIdIndex that does not fit its field, such as 256, fails this form. The entry then
  // also fails both parsed forms, because it has no programId.
  r.required("programIdIndex", out.program_id_index)
      .required("accounts", out.accounts)
      .required("data", out.data)
      .optional("stackHeight", out.stack_height);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

Result<ParsedInstruction> read_json(Tag<ParsedInstruction>, const Value& v, const Context& ctx) {
  ParsedInstruction out;
  RecordReader r(v, ctx, "struct ParsedInstruction", "struct ParsedInstruction with 4 elements");
  // program and parsed are what set this form apart. An entry with programId, accounts and data
  // but no program fails here and falls through to the partially decoded form.
  r.required("program", out.program)
      .required("programId", out.program_id)
      .required("parsed", out.parsed)
      .optional("stackHeight", out.stack_height);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

Result<UiPartiallyDecodedInstruction> read_json(Tag<UiPartiallyDecodedInstruction>, const Value& v,
                                                const Context& ctx) {
  UiPartiallyDecodedInstruction out;
  RecordReader r(v, ctx, "struct UiPartiallyDecodedInstruction",
                 "struct UiPartiallyDecodedInstruction with 4 elements");
  r.required("programId", out.program_id)
      .required("accounts", out.accounts)
      .required("data", out.data)
      .optional("stackHeight", out.stack_height);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

Result<UiParsedInstruction> read_json(Tag<UiParsedInstruction>, const Value& v, const Context&) {
  return platform::json::read_untagged<UiParsedInstruction>(
      v, "UiParsedInstruction",
      [](const Value& x, const Context& c) -> Result<UiParsedInstruction> {
        // The fully parsed form is tried first; an entry that has program and parsed never reaches
        // the partially decoded reader.
        auto r = platform::json::read<ParsedInstruction>(x, c);
        if (!r) return platform::fail(std::move(r.error()));
        return UiParsedInstruction{std::move(*r)};
      },
      [](const Value& x, const Context& c) -> Result<UiParsedInstruction> {
        auto r = platform::json::read<UiPartiallyDecodedInstruction>(x, c);
        if (!r) return platform::fail(std::move(r.error()));
        return UiParsedInstruction{std::move(*r)};
      });
}

Result<UiInstruction> read_json(Tag<UiInstruction>, const Value& v, const Context&) {
  return platform::json::read_untagged<UiInstruction>(
      v, "UiInstruction",
      [](const Value& x, const Context& c) -> Result<UiInstruction> {
        // The compiled form is tried first. It requires programIdIndex, which parsed entries lack,
        // so those entries move on to the second lambda.
        auto r = platform::json::read<UiCompiledInstruction>(x, c);
        if (!r) return platform::fail(std::move(r.error()));
        return UiInstruction{std::move(*r)};
      },
      [](const Value& x, const Context& c) -> Result<UiInstruction> {
        auto r = platform::json::read<UiParsedInstruction>(x, c);
        if (!r) return platform::fail(std::move(r.error()));
        return UiInstruction{std::move(*r)};
      });
}

std::string debug_form(const UiCompiledInstruction& instruction) {
  return platform::DebugRecord("UiCompiledInstruction")
      .field("program_id_index", instruction.program_id_index)
      .field("accounts", instruction.accounts)
      .field("data", instruction.data)
      .field("stack_height", instruction.stack_height)
      .finish();
}

std::string debug_form(const ParsedInstruction& instruction) {
  return platform::DebugRecord("ParsedInstruction")
      .field("program", instruction.program)
      .field("program_id", instruction.program_id)
      .field("parsed", instruction.parsed)
      .field("stack_height", instruction.stack_height)
      .finish();
}

std::string debug_form(const UiPartiallyDecodedInstruction& instruction) {
  return platform::DebugRecord("UiPartiallyDecodedInstruction")
      .field("program_id", instruction.program_id)
      .field("accounts", instruction.accounts)
      .field("data", instruction.data)
      .field("stack_height", instruction.stack_height)
      .finish();
}

std::string debug_form(const UiParsedInstruction& instruction) {
  // Any value that is not a ParsedInstruction is printed as the partially decoded alternative.
  if (const auto* parsed = std::get_if<ParsedInstruction>(&instruction.value)) {
    return platform::DebugTuple("Parsed").value(*parsed).finish();
  }
  return platform::DebugTuple("PartiallyDecoded")
      .value(std::get<UiPartiallyDecodedInstruction>(instruction.value))
      .finish();
}

std::string debug_form(const UiInstruction& instruction) {
  // Any value that is not a compiled instruction is printed as the parsed alternative, which then
  // adds its own inner wrapper.
  if (const auto* compiled = std::get_if<UiCompiledInstruction>(&instruction.value)) {
    return platform::DebugTuple("Compiled").value(*compiled).finish();
  }
  return platform::DebugTuple("Parsed").value(std::get<UiParsedInstruction>(instruction.value)).finish();
}

}  // namespace orvane_transaction_status_client_types
