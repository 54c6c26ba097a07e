// Encoded transactions, messages and instructions as a node sends them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orvane_transaction_status_client_types/encoded_transaction.hpp"
#include "orvane_transaction_status_client_types/transaction_version.hpp"
#include "orvane_transaction_status_client_types/ui_instruction.hpp"
#include "platform/debug.hpp"
#include "platform/json/value.hpp"
#include "testing/json.hpp"

namespace tsc = orvane_transaction_status_client_types;
using orvane_sdk::transaction::versioned::TransactionVersion;
using platform::json::Value;
using poller_testing::json;

namespace {

// Reads a whole EncodedTransaction from JSON text; the testing json helper turns the text into a
// value first, so every test goes through the same typed reader a node's reply would.
platform::Result<tsc::EncodedTransaction> read_tx(std::string_view text) {
  return platform::json::read<tsc::EncodedTransaction>(json(text));
}

// Same path as read_tx but for a single UiInstruction, so instruction forms and their limits can
// be checked without wrapping them in a message.
platform::Result<tsc::UiInstruction> read_ix(std::string_view text) {
  return platform::json::read<tsc::UiInstruction>(json(text));
}

// Wraps the given message in a transaction object with one signature and reads the whole
// transaction, so each message kind is tested through the transaction reader rather than on its
// own. It fails if the read fails or if the read lands on an alternative other than UiTransaction;
// otherwise it returns the message.
platform::Result<tsc::UiMessage> message_of(std::string_view message_text) {
  auto tx = read_tx(
      R"({"signatures": ["3yYmhGMJijwqLCZpn9DAAg4VaJ18rXLqasvK6A56W78T6Mm84JmUx5iehiNCByjpvomiRhRiXpfWKLdBp7eCZLsm"], "message": )" +
      std::string(message_text) + "}");
  // Passes the reader's own error through unchanged, so callers still see the top-level union
  // text.
  if (!tx) return platform::fail(tx.error());
  const auto* ui = std::get_if<tsc::UiTransaction>(&tx->value);
  // Guards against the read landing on another EncodedTransaction alternative, such as an accounts
  // list.
  if (ui == nullptr) return platform::fail("not read as a JSON transaction");
  return ui->message;
}

// Error texts the tests compare in full: when no alternative of an untagged union fits, only this
// top-level text comes back, never the inner field fault that stopped each alternative.
constexpr std::string_view kNoTransaction = "data did not match any variant of untagged enum EncodedTransaction";
constexpr std::string_view kNoInstruction = "data did not match any variant of untagged enum UiInstruction";

// Raw legacy message: a numeric header, keys as plain strings, and compiled instructions whose
// programIdIndex 2 points at the third key; a null stackHeight reads as an empty optional.
constexpr std::string_view kRawLegacy = R"({
  "header": {"numRequiredSignatures": 1, "numReadonlySignedAccounts": 0, "numReadonlyUnsignedAccounts": 1},
  "accountKeys": ["6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi", "Borqy3dEjw9az7Uj9nW69A9ZDansFGHWEggUx7tkv44f",
                  "AUH6c4QLMr2qQr9N5Kkpz5astDM9gBNroXCSxQiFTGQv"],
  "recentBlockhash": "6twq5ZiS9YP4SbDUUtd1oNTHRsqkBtk5ktJp9UrQrLkR",
  "instructions": [{"programIdIndex": 2, "accounts": [0, 1], "data": "3YCyVJNd4Axo", "stackHeight": null}]
})";

// Parsed legacy message: keys are objects with flags and an optional source, and the third key has
// no source at all. The first instruction is fully parsed; the second has no "parsed" key, so it
// can only read as partially decoded.
constexpr std::string_view kParsedLegacy = R"({
  "accountKeys": [
    {"pubkey": "6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi", "writable": true, "signer": true, "source": "transaction"},
    {"pubkey": "Borqy3dEjw9az7Uj9nW69A9ZDansFGHWEggUx7tkv44f", "writable": true, "signer": false, "source": "lookupTable"},
    {"pubkey": "AUH6c4QLMr2qQr9N5Kkpz5astDM9gBNroXCSxQiFTGQv", "writable": false, "signer": false}
  ],
  "recentBlockhash": "6twq5ZiS9YP4SbDUUtd1oNTHRsqkBtk5ktJp9UrQrLkR",
  "instructions": [
    {"program": "bridge", "programId": "AUH6c4QLMr2qQr9N5Kkpz5astDM9gBNroXCSxQiFTGQv",
     "parsed": {"type": "updateDepositRequest", "info": {"account": "Borqy3dEjw9az7Uj9nW69A9ZDansFGHWEggUx7tkv44f"}},
     "stackHeight": 1},
    {"programId": "DYougPS3ao5Ticdy5bFcKKcXgSjHVJ2yuwaMgxHpPoQr",
     "accounts": ["6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi"], "data": "3YCyVJNd4Axo"}
  ]
})";

// Parsed batched message: computeUnitPrice is 18446744073709551615, the largest 64-bit unsigned
// value, to test the top of its range. The single step carries its own keys, signers and a
// compiled instruction with empty accounts and data.
constexpr std::string_view kParsedBatched = R"({
  "recentBlockhash": "6twq5ZiS9YP4SbDUUtd1oNTHRsqkBtk5ktJp9UrQrLkR",
  "computeUnitPrice": 18446744073709551615,
  "batchSigners": ["6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi"],
  "accountKeys": [{"pubkey": "6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi", "writable": true, "signer": true}],
  "steps": [{
    "source": "6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi", "computeUnitLimit": 200000,
    "recentBlockhash": "6twq5ZiS9YP4SbDUUtd1oNTHRsqkBtk5ktJp9UrQrLkR",
    "accountKeys": [{"pubkey": "Borqy3dEjw9az7Uj9nW69A9ZDansFGHWEggUx7tkv44f", "writable": false, "signer": true}],
    "stepSigners": ["Borqy3dEjw9az7Uj9nW69A9ZDansFGHWEggUx7tkv44f"],
    "instructions": [{"programIdIndex": 0, "accounts": [], "data": ""}]
  }]
})";

// Raw batched message: the top header holds 256 and 65535, values the per-step header rejects (see
// the patched cases below). Batch signers are indexes, the step header is a three-element array,
// computeUnitLimit is 4294967295, accountIndexes holds 300, and the instruction is the positional
// array form.
constexpr std::string_view kRawBatched = R"({
  "header": {"numSignedAccounts": 256, "numReadonlySignedAccounts": 0, "numReadonlyUnsignedAccounts": 65535},
  "recentBlockhash": "6twq5ZiS9YP4SbDUUtd1oNTHRsqkBtk5ktJp9UrQrLkR",
  "computeUnitPrice": 5,
  "batchSignerIndexes": [0, 65535],
  "accountKeys": ["6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi"],
  "steps": [{
    "source": "6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi",
    "header": [1, 0, 0], "computeUnitLimit": 4294967295,
    "recentBlockhash": "6twq5ZiS9YP4SbDUUtd1oNTHRsqkBtk5ktJp9UrQrLkR",
    "accountIndexes": [0, 300], "innerSignerIndexes": [0],
    "instructions": [[0, [0], "3YCyVJNd4Axo", 3]]
  }]
})";

}  // namespace

// Binary is a [text, encoding] pair and legacy is a bare string; neither form checks that the text
// decodes, so invalid characters and the empty string are kept exactly as sent.
TEST(EncodedTransaction, BinaryAndLegacyTextsAreStoredAsSent) {
  struct Case {
    std::string_view json;
    tsc::EncodedTransaction expected;
  };
  using Binary = tsc::EncodedTransaction::Binary;
  using Legacy = tsc::EncodedTransaction::LegacyBinary;
  // The third case shows that the encoding may also be a one-key object naming the variant with a
  // null value; it reads the same as the plain string.
  const std::vector<Case> cases = {
      {R"(["AUEAlMx0EdcX8UV5sqoQ", "base64"])",
       {Binary{"AUEAlMx0EdcX8UV5sqoQ", tsc::TransactionBinaryEncoding::Base64}}},
      {R"(["ndccbuoesmNWccBRgPyH7nY8", "base58"])",
       {Binary{"ndccbuoesmNWccBRgPyH7nY8", tsc::TransactionBinaryEncoding::Base58}}},
      {R"(["not base64 at all!", {"base64": null}])",
       {Binary{"not base64 at all!", tsc::TransactionBinaryEncoding::Base64}}},
      {R"("ndccbuoesmNWccBRgPyH7nY8")", {Legacy{"ndccbuoesmNWccBRgPyH7nY8"}}},
      {R"("0OIl is no base58")", {Legacy{"0OIl is no base58"}}},
      {R"("")", {Legacy{""}}},
  };
  // Each case must read and compare equal to its expected value, with the input printed on
  // failure.
  for (const auto& c : cases) {
    auto r = read_tx(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.json;
  }
}

// Every shape here fits no alternative and must fail with the union text alone: unknown or wrongly
// cased encodings, wrong array lengths, a missing message or key list, a non-array signatures
// field, scalars, null and an empty object.
TEST(EncodedTransaction, ShapesOfNoFormFailWithTheUnionText) {
  for (std::string_view text : {R"(["AQID", "json"])",             // not a binary encoding
                                R"(["AQID", "Base64"])",           // letter case counts
                                R"(["AQID", {"base64": {}}])",     // {} is no unit value here
                                R"(["AQID"])",                     // too short for Binary and the records
                                R"(["AQID", "base64", "extra"])",  // too long
                                R"({"signatures": ["x"]})",        // neither message nor accountKeys
                                R"({"signatures": "x", "message": {}})", "5", "true", "null", "{}"}) {
    // Unlike the success loops, an error here is expected, and only its text is compared.
    auto r = read_tx(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), kNoTransaction) << text;
  }
}

// Covers which alternative wins when keys overlap, the positional array form of a transaction, and
// the accounts-list alternative.
TEST(EncodedTransaction, JsonTransactionAndAccountsList) {
  // "accountKeys" beside "message" is skipped: the transaction form comes first.
  auto both =
      read_tx(std::string(R"({"signatures": ["s1"], "accountKeys": [], "message": )") + std::string(kRawLegacy) + "}");
  ASSERT_TRUE(both) << both.error().text();
  ASSERT_TRUE(std::holds_alternative<tsc::UiTransaction>(both->value));

  // Positional form: signatures first, then the message. It must equal the object form read above,
  // so the skipped "accountKeys" leaves no trace in the result.
  auto array_form = read_tx(std::string(R"([["s1"], )") + std::string(kRawLegacy) + "]");
  ASSERT_TRUE(array_form) << array_form.error().text();
  EXPECT_EQ(*array_form, *both);

  // Without "message", signatures beside object keys read as UiAccountsList; a null source reads
  // as nullopt.
  auto accounts = read_tx(R"({"signatures": ["s1", "s2"], "accountKeys": [
      {"pubkey": "6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi", "writable": true, "signer": true, "source": null}]})");
  ASSERT_TRUE(accounts) << accounts.error().text();
  EXPECT_EQ(*accounts,
            (tsc::EncodedTransaction{tsc::UiAccountsList{
                {"s1", "s2"}, {{"6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi", true, true, std::nullopt}}}}));
}

// Each of the four message constants must land on its own alternative, with its fields carried
// over.
TEST(UiMessage, EachKindReadsWithItsContent) {
  auto raw = message_of(kRawLegacy);
  ASSERT_TRUE(raw) << raw.error().text();
  const auto* raw_legacy = std::get_if<tsc::UiRawLegacyMessage>(&raw->value);
  ASSERT_NE(raw_legacy, nullptr);
  // The header fields come in the order required signatures, read-only signed, read-only unsigned,
  // giving {1, 0, 1}.
  EXPECT_EQ(raw_legacy->header, (orvane_program::message::MessageHeader{1, 0, 1}));
  EXPECT_EQ(raw_legacy->account_keys.size(), 3U);
  EXPECT_EQ(raw_legacy->recent_blockhash, "6twq5ZiS9YP4SbDUUtd1oNTHRsqkBtk5ktJp9UrQrLkR");
  ASSERT_EQ(raw_legacy->instructions.size(), 1U);
  EXPECT_EQ(raw_legacy->instructions[0], (tsc::UiCompiledInstruction{2, {0, 1}, "3YCyVJNd4Axo", std::nullopt}));

  auto parsed = message_of(kParsedLegacy);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const auto* parsed_legacy = std::get_if<tsc::UiParsedLegacyMessage>(&parsed->value);
  ASSERT_NE(parsed_legacy, nullptr);
  ASSERT_EQ(parsed_legacy->account_keys.size(), 3U);
  EXPECT_EQ(parsed_legacy->account_keys[0].source, tsc::ParsedAccountSource::Transaction);
  EXPECT_EQ(parsed_legacy->account_keys[1].source, tsc::ParsedAccountSource::LookupTable);
  EXPECT_EQ(parsed_legacy->account_keys[2].source, std::nullopt);
  ASSERT_EQ(parsed_legacy->instructions.size(), 2U);
  // std::get throws if the instruction is not the expected alternative, which fails the test.
  const auto& first = std::get<tsc::UiParsedInstruction>(parsed_legacy->instructions[0].value);
  const auto& parsed_ix = std::get<tsc::ParsedInstruction>(first.value);
  // The parsed payload is kept as a JSON value; dump writes it compactly and keeps the keys in the
  // order given.
  EXPECT_EQ(platform::json::dump(parsed_ix.parsed),
            R"({"type":"updateDepositRequest","info":{"account":"Borqy3dEjw9az7Uj9nW69A9ZDansFGHWEggUx7tkv44f"}})");
  EXPECT_EQ(parsed_ix.stack_height, 1U);
  const auto& second = std::get<tsc::UiParsedInstruction>(parsed_legacy->instructions[1].value);
  // With no "parsed" key, the second instruction falls through to the partially decoded form.
  EXPECT_TRUE(std::holds_alternative<tsc::UiPartiallyDecodedInstruction>(second.value));

  auto parsed_batched = message_of(kParsedBatched);
  ASSERT_TRUE(parsed_batched) << parsed_batched.error().text();
  const auto* pb = std::get_if<tsc::UiParsedBatchedTransactionMessages>(&parsed_batched->value);
  ASSERT_NE(pb, nullptr);
  // The largest 64-bit value must come through without loss.
  EXPECT_EQ(pb->compute_unit_price, 18446744073709551615ULL);
  ASSERT_EQ(pb->steps.size(), 1U);
  EXPECT_EQ(pb->steps[0].compute_unit_limit, 200000U);
  EXPECT_EQ(pb->steps[0].step_signers, std::vector<std::string>{"Borqy3dEjw9az7Uj9nW69A9ZDansFGHWEggUx7tkv44f"});

  auto raw_batched = message_of(kRawBatched);
  ASSERT_TRUE(raw_batched) << raw_batched.error().text();
  const auto* rb = std::get_if<tsc::UiRawBatchedTransactionMessages>(&raw_batched->value);
  ASSERT_NE(rb, nullptr);
  // MessageHeaderLarge holds 256 and 65535, which the per-step MessageHeader rejects.
  EXPECT_EQ(rb->header, (orvane_program::message::MessageHeaderLarge{256, 0, 65535}));
  EXPECT_EQ(rb->batch_signer_indexes, (std::vector<std::uint16_t>{0, 65535}));
  ASSERT_EQ(rb->steps.size(), 1U);
  EXPECT_EQ(rb->steps[0].header, (orvane_program::message::MessageHeader{1, 0, 0}));
  EXPECT_EQ(rb->steps[0].account_indexes, (std::vector<std::uint16_t>{0, 300}));
  EXPECT_EQ(rb->steps[0].instructions[0], (tsc::UiCompiledInstruction{0, {0}, "3YCyVJNd4Axo", 3U}));
}

// When a message fits more than one kind, the one declared first is taken.
TEST(UiMessage, DeclarationOrderDecidesBetweenKinds) {
  // A raw legacy message without keys fits the parsed kind first; "header" is skipped.
  auto empty_keys = message_of(R"({"header": [1, 0, 0], "accountKeys": [], "recentBlockhash": "h",
                                   "instructions": [{"programIdIndex": 0, "accounts": [], "data": ""}]})");
  ASSERT_TRUE(empty_keys) << empty_keys.error().text();
  // An empty accountKeys list fits both the string and the object key forms, so the parsed kind is
  // taken and the extra "header" key is ignored. Its instruction still reads as compiled, because
  // that is the first instruction form.
  const auto* as_parsed = std::get_if<tsc::UiParsedLegacyMessage>(&empty_keys->value);
  ASSERT_NE(as_parsed, nullptr);
  ASSERT_EQ(as_parsed->instructions.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<tsc::UiCompiledInstruction>(as_parsed->instructions[0].value));

  // Batch signers given as indexes leave only the raw batched kind.
  auto indexes = message_of(kRawBatched);
  ASSERT_TRUE(indexes);
  EXPECT_TRUE(std::holds_alternative<tsc::UiRawBatchedTransactionMessages>(indexes->value));
}

// A single fault deep inside a message makes the whole transaction fail with the top-level text;
// no other message kind or transaction form picks it up.
TEST(UiMessage, AFaultInsideAnyKindMakesTheTransactionUnreadable) {
  // Replaces the first match in a copy of the base text. The EXPECT_NE reports a pattern that no
  // longer matches its constant, so an edited constant shows up instead of testing unpatched text.
  auto patched = [](std::string_view base, std::string_view from, std::string_view to) {
    std::string s(base);
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Each patch puts one value out of range or of the wrong kind: 256 in a MessageHeader field, a
  // wrongly cased source, a string where a bool belongs, 2^64 for a 64-bit price, 65536 for a
  // 16-bit index, 256 for an inner signer index, and a negative program index.
  const std::vector<std::string> messages = {
      patched(kRawLegacy, R"("numRequiredSignatures": 1)", R"("numRequiredSignatures": 256)"),
      patched(kRawBatched, R"("header": [1, 0, 0])", R"("header": [256, 0, 0])"),
      patched(kParsedLegacy, R"("source": "lookupTable")", R"("source": "LookupTable")"),
      patched(kParsedLegacy, R"("writable": true, "signer": true)", R"("writable": "true", "signer": true)"),
      patched(kParsedBatched, "18446744073709551615", "18446744073709551616"),
      patched(kRawBatched, "[0, 65535]", "[0, 65536]"),
      patched(kRawBatched, R"("innerSignerIndexes": [0])", R"("innerSignerIndexes": [256])"),
      patched(kRawLegacy, R"("programIdIndex": 2)", R"("programIdIndex": -1)"),
  };
  for (const auto& m : messages) {
    auto tx = read_tx(R"({"signatures": ["s"], "message": )" + m + "}");
    ASSERT_FALSE(tx) << m;
    EXPECT_EQ(tx.error().text(), kNoTransaction) << m;
  }
}

// Table of instruction texts, whether each reads, and which form it reads as.
TEST(UiInstruction, FormsAndTheirLimits) {
  struct Case {
    std::string_view json;
    bool reads;
    int form;  // 0 compiled, 1 parsed, 2 partially decoded
  };
  // The cases mark the edges: programIdIndex 255 reads and 256 fails, 1.0 and 1e0 fail, and
  // stackHeight reads from 0 to 4294967295. The compiled array form needs exactly four elements, a
  // parsed instruction needs a "parsed" key even when its value is null, and partially decoded
  // accounts must all be strings.
  const std::vector<Case> cases = {
      {R"({"programIdIndex": 255, "accounts": [0, 1], "data": "3YCyVJNd4Axo"})", true, 0},
      // Compiled wins over the parsed keys it also carries.
      {R"({"programIdIndex": 1, "accounts": [0], "data": "x", "program": "p", "programId": "k", "parsed": {}})", true,
       0},
      {R"({"programIdIndex": 256, "accounts": [0], "data": "x"})", false, 0},
      {R"({"programIdIndex": 1.0, "accounts": [0], "data": "x"})", false, 0},
      {R"({"programIdIndex": 1e0, "accounts": [0], "data": "x"})", false, 0},
      {R"({"programIdIndex": 1, "accounts": [0], "data": "x", "stackHeight": 0})", true, 0},
      {R"({"programIdIndex": 1, "accounts": [0], "data": "x", "stackHeight": 4294967295})", true, 0},
      {R"({"programIdIndex": 1, "accounts": [0], "data": "x", "stackHeight": 4294967296})", false, 0},
      {R"({"programIdIndex": 1, "accounts": [0], "data": "x", "stackHeight": -1})", false, 0},
      {R"([2, [0, 1], "x", null])", true, 0},
      {R"([2, [0, 1], "x"])", false, 0},
      {R"([2, [0, 1], "x", null, 5])", false, 0},
      {R"({"program": "spl-memo", "programId": "k", "parsed": null})", true, 1},
      {R"(["spl-memo", "k", "hello", 2])", true, 1},
      {R"({"program": "spl-memo", "programId": "k"})", false, 1},
      {R"({"programId": "k", "accounts": ["a", "b"], "data": "x", "stackHeight": null})", true, 2},
      {R"({"programId": "k", "accounts": ["a", 1], "data": "x"})", false, 2},
      {R"("3YCyVJNd4Axo")", false, 0},
  };
  for (const auto& c : cases) {
    auto r = read_ix(c.json);
    // For a failing case, only the union text is checked and the form column is ignored.
    if (!c.reads) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().text(), kNoInstruction) << c.json;
      continue;
    }
    ASSERT_TRUE(r) << c.json << ": " << r.error().text();
    // Form is 0 for a compiled instruction; a UiParsedInstruction becomes 1 when it holds a
    // ParsedInstruction and 2 otherwise.
    int form = 0;
    if (const auto* p = std::get_if<tsc::UiParsedInstruction>(&r->value)) {
      form = std::holds_alternative<tsc::ParsedInstruction>(p->value) ? 1 : 2;
    }
    EXPECT_EQ(form, c.form) << c.json;
  }
}

// An absent stackHeight and a null one both read as nullopt; the top 32-bit value reads as a
// number.
TEST(UiInstruction, StackHeightAndRepeatedKeys) {
  auto absent = read_ix(R"({"programIdIndex": 1, "accounts": [], "data": "x"})");
  auto null = read_ix(R"({"programIdIndex": 1, "accounts": [], "data": "x", "stackHeight": null})");
  auto top = read_ix(R"({"programIdIndex": 1, "accounts": [], "data": "x", "stackHeight": 4294967295})");
  ASSERT_TRUE(absent && null && top);
  EXPECT_EQ(std::get<tsc::UiCompiledInstruction>(absent->value).stack_height, std::nullopt);
  EXPECT_EQ(std::get<tsc::UiCompiledInstruction>(null->value).stack_height, std::nullopt);
  EXPECT_EQ(std::get<tsc::UiCompiledInstruction>(top->value).stack_height, 4294967295U);

  // The parsed tree keeps a repeated key's last value.
  auto repeated = read_ix(R"({"programIdIndex": 300, "accounts": [], "data": "x", "programIdIndex": 7})");
  ASSERT_TRUE(repeated) << repeated.error().text();
  EXPECT_EQ(std::get<tsc::UiCompiledInstruction>(repeated->value).program_id_index, 7);
}

// Debug text names the variant wrapper at each level, Parsed inside Parsed for a fully parsed
// instruction. It escapes quotes in strings, prints parsed JSON compactly in its given key order,
// and shows optionals as Some or None.
TEST(UiInstruction, DebugForms) {
  auto compiled = read_ix(R"({"programIdIndex": 2, "accounts": [0, 1], "data": "3YCy\"x", "stackHeight": 1})");
  auto parsed = read_ix(R"({"program": "memo", "programId": "k", "parsed": {"b": 1, "a": [true]}})");
  auto partial = read_ix(R"({"programId": "k", "accounts": ["a"], "data": "x"})");
  ASSERT_TRUE(compiled && parsed && partial);
  EXPECT_EQ(
      platform::debug(*compiled),
      R"(Compiled(UiCompiledInstruction { program_id_index: 2, accounts: [0, 1], data: "3YCy\"x", stack_height: Some(1) }))");
  EXPECT_EQ(
      platform::debug(*parsed),
      R"(Parsed(Parsed(ParsedInstruction { program: "memo", program_id: "k", parsed: {"b":1,"a":[true]}, stack_height: None })))");
  EXPECT_EQ(
      platform::debug(*partial),
      R"(Parsed(PartiallyDecoded(UiPartiallyDecodedInstruction { program_id: "k", accounts: ["a"], data: "x", stack_height: None })))");
}

// A version is "legacy", {"legacy": null}, or an integer from 0 to 255. Digit strings, other
// letter case, non-null or extra keys, and any other key all fail.
TEST(TransactionVersion, LegacyOrANumber) {
  struct Case {
    std::string_view json;
    std::optional<TransactionVersion> expected;  // none: fails
  };
  const std::vector<Case> cases = {
      {R"("legacy")", TransactionVersion::legacy()},
      {R"({"legacy": null})", TransactionVersion::legacy()},
      {"0", TransactionVersion::number(0)},
      {"255", TransactionVersion::number(255)},
      {"256", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {R"("0")", std::nullopt},
      {R"("Legacy")", std::nullopt},
      {R"({"legacy": {}})", std::nullopt},
      {R"({"legacy": 1})", std::nullopt},
      {R"({"v0": null})", std::nullopt},
      {R"({"legacy": null, "v0": null})", std::nullopt},
  };
  // An empty expected value means the read must fail with the TransactionVersion union text.
  for (const auto& c : cases) {
    auto r = platform::json::read<TransactionVersion>(json(c.json));
    if (c.expected) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().text();
      EXPECT_EQ(*r, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().text(), "data did not match any variant of untagged enum TransactionVersion") << c.json;
    }
  }
}

// Each encoding must write as a JSON string of its text and give the same text, without quotes,
// from to_str.
TEST(UiTransactionEncoding, WrittenAndDisplayedAsItsText) {
  using E = tsc::UiTransactionEncoding;
  const std::vector<std::pair<E, std::string_view>> cases = {{E::Binary, "binary"},
                                                             {E::Base64, "base64"},
                                                             {E::Base58, "base58"},
                                                             {E::Json, "json"},
                                                             {E::JsonParsed, "jsonParsed"}};
  for (const auto& [encoding, text] : cases) {
    // dump adds the quotes, so the expected text is wrapped in them here.
    EXPECT_EQ(platform::json::dump(tsc::write_json(encoding)), std::string("\"").append(text).append("\""));
    EXPECT_EQ(tsc::to_str(encoding), text);
  }
}
