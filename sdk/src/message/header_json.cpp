/*
 * Reads the two message header shapes from a JSON record; the large form's first field is
 * numSignedAccounts where the one-byte form uses numRequiredSignatures.
 */
#include "orvane_program/message/header.hpp"

#include "platform/json/record.hpp"

namespace orvane_program::message {

using platform::json::Context;
using platform::json::RecordReader;
using platform::json::Tag;
using platform::json::Value;

platform::Result<MessageHeader> read_json(Tag<MessageHeader>, const Value& v, const Context& ctx) {
  MessageHeader h;
  RecordReader r(v, ctx, "struct MessageHeader", "struct MessageHeader with 3 elements");
  // Every field is required; any failure is reported through finish(), which is checked before the
  // header is returned.
  r.required("numRequiredSignatures", h.num_required_signatures)
      .required("numReadonlySignedAccounts", h.num_readonly_signed_accounts)
      .required("numReadonlyUnsignedAccounts", h.num_readonly_unsigned_accounts);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return h;
}

platform::Result<MessageHeaderLarge> read_json(Tag<MessageHeaderLarge>, const Value& v, const Context& ctx) {
  MessageHeaderLarge h;
  RecordReader r(v, ctx, "struct MessageHeaderLarge", "struct MessageHeaderLarge with 3 elements");
  // Same reading as above, but into the 16-bit header, whose first field is named
  // numSignedAccounts.
  r.required("numSignedAccounts", h.num_signed_accounts)
      .required("numReadonlySignedAccounts", h.num_readonly_signed_accounts)
      .required("numReadonlyUnsignedAccounts", h.num_readonly_unsigned_accounts);
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return h;
}

}  // namespace orvane_program::message
