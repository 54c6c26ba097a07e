// Transaction lookup results: the confirmed transaction with its status record.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "orvane_transaction_status_client_types/confirmed_transaction.hpp"
#include "platform/debug.hpp"
#include "platform/json/value.hpp"
#include "testing/json.hpp"

namespace tsc = orvane_transaction_status_client_types;
using orvane_transaction_error::TransactionError;
using platform::json::Value;
using poller_testing::json;
using Lookup = tsc::EncodedConfirmedTransactionWithStatusMeta;

namespace {

// Every lookup test goes through this single-argument read, which passes no Context of its own.
platform::Result<Lookup> read_lookup(const Value& v) { return platform::json::read<Lookup>(v); }

// Opaque base64 text; the tests only compare it back as a string.
constexpr std::string_view kBase64Tx =
    "AUEAlMx0EdcX8UV5sqoQD7uzT6WT/q7Scki3YuOrWAXwdlornB1+DzfESSG9P2Vk6t9/FCpyZoxH4iPRbt2MR7Rq/AEAAQNS8iZlpgwS0okYXZUO"
    "6IE2CRZvaxE9F41sD9OQH/I5oaCV8g+TlWUM+TgLjtsiSmskih6STo/Qri4alJKjMF8YjLYQkA+eNH+uiG3GUHeV7HRcTD/LLrLHPhSTTIZ+4FdXm"
    "Q0aAJEmiRnyXZ0GEt81nWAmokD0WJpdeR8d2Xz++gECAgABCQNwFwAAAAAAAA==";

// A status record carrying every member.
constexpr std::string_view kFullMeta = R"({
  "err": null,
  "status": {"Ok": null},
  "fee": 5000,
  "preBalances": [1000000000, 2039280, 1],
  "postBalances": [999995000, 2039280, 1],
  "innerInstructions": [{"index": 0, "instructions": [
    {"programIdIndex": 2, "accounts": [0, 1], "data": "3YCyVJNd4Axo", "stackHeight": 2},
    {"program": "system", "programId": "DYougPS3ao5Ticdy5bFcKKcXgSjHVJ2yuwaMgxHpPoQr",
     "parsed": {"type": "transfer", "info": {"lamports": 2039280}}, "stackHeight": 2},
    {"programId": "DYougPS3ao5Ticdy5bFcKKcXgSjHVJ2yuwaMgxHpPoQr",
     "accounts": ["6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi"], "data": "3YCyVJNd4Axo"}]}],
  "logMessages": ["Program AUH6c4QLMr2qQr9N5Kkpz5astDM9gBNroXCSxQiFTGQv invoke [1]",
                  "Program AUH6c4QLMr2qQr9N5Kkpz5astDM9gBNroXCSxQiFTGQv success"],
  "preTokenBalances": [{"accountIndex": 1, "mint": "Borqy3dEjw9az7Uj9nW69A9ZDansFGHWEggUx7tkv44f",
    "uiTokenAmount": {"uiAmount": 12.5, "decimals": 6, "amount": "12500000", "uiAmountString": "12.5"},
    "owner": "6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi", "programId": "DYougPS3ao5Ticdy5bFcKKcXgSjHVJ2yuwaMgxHpPoQr"}],
  "postTokenBalances": [{"accountIndex": 1, "mint": "Borqy3dEjw9az7Uj9nW69A9ZDansFGHWEggUx7tkv44f",
    "uiTokenAmount": {"uiAmount": 12, "decimals": 6, "amount": "12000000", "uiAmountString": "12"}}],
  "rewards": [{"pubkey": "6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi", "lamports": -5, "postBalance": 999995000,
               "rewardType": "Fee", "commission": null},
              {"pubkey": "AUH6c4QLMr2qQr9N5Kkpz5astDM9gBNroXCSxQiFTGQv", "lamports": 2500, "postBalance": 1,
               "rewardType": {"Voting": null}, "commission": 10}],
  "returnData": {"programId": "AUH6c4QLMr2qQr9N5Kkpz5astDM9gBNroXCSxQiFTGQv", "data": ["AQID", "base64"]},
  "computeUnitsConsumed": 2985,
  "loadedAddresses": {"writable": [], "readonly": []}
})";

// What the sweep's lookup gets back: base64 binary form, version 0.
Value lookup_with(std::string_view transaction, std::string_view meta = kFullMeta) {
  // The slot, version 0 and blockTime are fixed. The transaction and meta texts are spliced in
  // unparsed, so any JSON shape can be tried in either place.
  return json(R"({"slot": 311054281, "transaction": )" + std::string(transaction) + R"(, "meta": )" +
              std::string(meta) + R"(, "version": 0, "blockTime": 1718000000})");
}

// The binary form is a two-element array holding the text and its encoding name.
std::string base64_tx() { return R"([")" + std::string(kBase64Tx) + R"(", "base64"])"; }

Value full_lookup() { return lookup_with(base64_tx()); }

// meta is dereferenced without a check, so callers first assert that the read succeeded and that
// the input carried a meta.
const tsc::UiTransactionStatusMeta& meta_of(const Lookup& l) { return *l.transaction.meta; }

// The base fixture with the value at `pointer` replaced (or removed when `replacement` is empty).
Value patched(Value v, const std::string& pointer, std::string_view replacement) {
  // pointer is a JSON pointer such as "/meta/fee". parent_pointer and back split it into the
  // containing value and the last key.
  const Value::json_pointer p(pointer);
  if (replacement.empty()) {
    // Every removal made in these tests names a key of an object.
    v[p.parent_pointer()].erase(p.back());
  } else {
    // json parses the replacement text, so "\"5000\"" becomes a string while "5000" becomes a
    // number.
    v[p] = json(replacement);
  }
  return v;
}

}  // namespace

TEST(ConfirmedTransaction, SweepLookupReadsEveryMember) {
  auto r = read_lookup(full_lookup());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->slot, 311054281U);
  EXPECT_EQ(r->block_time, 1718000000);
  EXPECT_EQ(r->transaction.transaction, (tsc::EncodedTransaction{tsc::EncodedTransaction::Binary{
                                            std::string(kBase64Tx), tsc::TransactionBinaryEncoding::Base64}}));
  // Version 0 from the fixture reads as the number form, not as legacy.
  EXPECT_EQ(r->transaction.version, orvane_sdk::transaction::versioned::TransactionVersion::number(0));
  // The fixture carries no batch members, so both stay nullopt.
  EXPECT_EQ(r->transaction.batch_step_metas, std::nullopt);
  EXPECT_EQ(r->transaction.batch_step_reference, std::nullopt);

  const auto& m = meta_of(*r);
  EXPECT_EQ(m.err, std::nullopt);
  // status holds the success alternative because the fixture has {"Ok": null}.
  EXPECT_TRUE(m.status.has_value());
  EXPECT_EQ(m.fee, 5000U);
  EXPECT_EQ(m.pre_balances, (std::vector<std::uint64_t>{1000000000, 2039280, 1}));
  EXPECT_EQ(m.post_balances, (std::vector<std::uint64_t>{999995000, 2039280, 1}));
  EXPECT_EQ(m.compute_units_consumed, 2985U);

  ASSERT_TRUE(m.inner_instructions.has_value());
  ASSERT_EQ(m.inner_instructions.value().size(), 1U);
  const auto& inner = m.inner_instructions.value()[0];
  EXPECT_EQ(inner.index, 0);
  ASSERT_EQ(inner.instructions.size(), 3U);
  // stackHeight 2 becomes the engaged optional 2U in the compiled record.
  EXPECT_EQ(inner.instructions[0], (tsc::UiInstruction{tsc::UiCompiledInstruction{2, {0, 1}, "3YCyVJNd4Axo", 2U}}));
  // The second entry has program and parsed, so it reads as ParsedInstruction. The third lacks
  // them and falls through to the partially decoded form.
  EXPECT_TRUE(std::holds_alternative<tsc::ParsedInstruction>(
      std::get<tsc::UiParsedInstruction>(inner.instructions[1].value).value));
  EXPECT_TRUE(std::holds_alternative<tsc::UiPartiallyDecodedInstruction>(
      std::get<tsc::UiParsedInstruction>(inner.instructions[2].value).value));

  ASSERT_TRUE(m.log_messages.has_value());
  EXPECT_EQ(m.log_messages.value().size(), 2U);

  ASSERT_TRUE(m.pre_token_balances.has_value());
  const auto& pre = m.pre_token_balances.value().at(0);
  EXPECT_EQ(pre.account_index, 1);
  EXPECT_EQ(pre.mint, "Borqy3dEjw9az7Uj9nW69A9ZDansFGHWEggUx7tkv44f");
  EXPECT_EQ(pre.ui_token_amount,
            (orvane_account_decoder_client_types::token::UiTokenAmount{12.5, 6, "12500000", "12.5"}));
  EXPECT_EQ(pre.owner, tsc::OptionSerializer<std::string>::of("6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi"));
  EXPECT_EQ(pre.program_id, tsc::OptionSerializer<std::string>::of("DYougPS3ao5Ticdy5bFcKKcXgSjHVJ2yuwaMgxHpPoQr"));
  ASSERT_TRUE(m.post_token_balances.has_value());
  const auto& post = m.post_token_balances.value().at(0);
  EXPECT_EQ(post.ui_token_amount.ui_amount, 12.0);  // an integer is taken as floating point
  // The post balance omits owner and programId, so both are absent rather than null.
  EXPECT_TRUE(post.owner.is_absent());
  EXPECT_TRUE(post.program_id.is_absent());

  ASSERT_TRUE(m.rewards.has_value());
  // lamports -5 shows that the field is signed. "commission": null reads as nullopt, and
  // {"Voting": null} reads like the bare name "Fee" does.
  EXPECT_EQ(m.rewards.value(), (std::vector<tsc::Reward>{{"6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi", -5, 999995000,
                                                          orvane_sdk::reward_type::RewardType::Fee, std::nullopt},
                                                         {"AUH6c4QLMr2qQr9N5Kkpz5astDM9gBNroXCSxQiFTGQv", 2500, 1,
                                                          orvane_sdk::reward_type::RewardType::Voting, 10}}));

  ASSERT_TRUE(m.return_data.has_value());
  // The data pair keeps its text and its encoding as the two halves of a std::pair.
  EXPECT_EQ(m.return_data.value(), (tsc::UiTransactionReturnData{"AUH6c4QLMr2qQr9N5Kkpz5astDM9gBNroXCSxQiFTGQv",
                                                                 {"AQID", tsc::UiReturnDataEncoding::Base64}}));
}

TEST(ConfirmedTransaction, EveryEncodingOfTheTransactionReads) {
  struct Case {
    std::string_view name;
    std::string transaction;
    std::size_t form;  // index into EncodedTransaction's forms
  };
  // form is the variant index. A bare string gives 0. The [text, encoding] pair gives 1 for both
  // base58 and base64. A record with a message gives 2, whether the message is raw (json) or
  // parsed (jsonParsed). A record with accountKeys and no message gives 3.
  const std::vector<Case> cases = {
      {"binary (legacy base58 text)", R"("ndccbuoesmNWccBRgPyH7nY81sRAiY4C5rtzMgRszoPJGddpBWuU2dghyKRAQZ4V")", 0},
      {"base58", R"(["ndccbuoesmNWccBRgPyH7nY81sRAiY4C5rtzMgRszoPJGddpBWuU2dghyKRAQZ4V", "base58"])", 1},
      {"base64", base64_tx(), 1},
      {"json",
       R"({"signatures": ["3yYmhGMJijwqLCZpn9DAAg4VaJ18rXLqasvK6A56W78T6Mm84JmUx5iehiNCByjpvomiRhRiXpfWKLdBp7eCZLsm"],
          "message": {"header": {"numRequiredSignatures": 1, "numReadonlySignedAccounts": 0, "numReadonlyUnsignedAccounts": 1},
                      "accountKeys": ["6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi", "Borqy3dEjw9az7Uj9nW69A9ZDansFGHWEggUx7tkv44f",
                                      "AUH6c4QLMr2qQr9N5Kkpz5astDM9gBNroXCSxQiFTGQv"],
                      "recentBlockhash": "6twq5ZiS9YP4SbDUUtd1oNTHRsqkBtk5ktJp9UrQrLkR",
                      "instructions": [{"programIdIndex": 2, "accounts": [0, 1], "data": "3YCyVJNd4Axo", "stackHeight": null}]}})",
       2},
      {"jsonParsed",
       R"({"signatures": ["3yYmhGMJijwqLCZpn9DAAg4VaJ18rXLqasvK6A56W78T6Mm84JmUx5iehiNCByjpvomiRhRiXpfWKLdBp7eCZLsm"],
          "message": {"accountKeys": [{"pubkey": "6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi", "writable": true, "signer": true, "source": "transaction"}],
                      "recentBlockhash": "6twq5ZiS9YP4SbDUUtd1oNTHRsqkBtk5ktJp9UrQrLkR",
                      "instructions": [{"programId": "AUH6c4QLMr2qQr9N5Kkpz5astDM9gBNroXCSxQiFTGQv", "accounts": [], "data": "3YCyVJNd4Axo"}]}})",
       2},
      {"accounts list",
       R"({"signatures": ["3yYmhGMJijwqLCZpn9DAAg4VaJ18rXLqasvK6A56W78T6Mm84JmUx5iehiNCByjpvomiRhRiXpfWKLdBp7eCZLsm"],
          "accountKeys": [{"pubkey": "6anbDQNCcVh2f6okexjaX1VGj6tEnizJ1kV5UTBS8Zhi", "writable": true, "signer": true, "source": "transaction"}]})",
       3},
  };
  for (const auto& c : cases) {
    auto r = read_lookup(lookup_with(c.transaction));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->transaction.transaction.value.index(), c.form) << c.name;
    // Checking the fee confirms that the meta next to each transaction form still reads.
    EXPECT_EQ(meta_of(*r).fee, 5000U) << c.name;
  }
}

TEST(ConfirmedTransaction, InstructionErrorInTheStatus) {
  // The error in the node's own form: instruction 1 failed with custom code 6000.
  const Value error = json(R"({"InstructionError": [1, {"Custom": 6000}]})");
  Value v = full_lookup();
  v["meta"]["err"] = error;
  // status carries the same error wrapped as {"Err": ...}.
  v["meta"]["status"] = Value::object({{"Err", error}});
  auto r = read_lookup(v);
  ASSERT_TRUE(r) << r.error().text();
  const auto& m = meta_of(*r);
  ASSERT_TRUE(m.err.has_value());
  // The custom code 6000 appears in hexadecimal as 0x1770.
  EXPECT_EQ(m.err->to_string(), "Error processing Instruction 1: custom program error: 0x1770");
  ASSERT_FALSE(m.status.has_value());
  // err and the error alternative of status compare equal.
  EXPECT_EQ(m.status.error(), *m.err);
  // Read and written back, the error is the JSON the node sent.
  EXPECT_EQ(m.err->to_json(), error);
  EXPECT_EQ(m.status.error().to_json(), error);

  // A unit case's value may be {} inside the lookup result.
  v["meta"]["err"] = json(R"({"AccountInUse": {}})");
  // The nested InvalidArgument unit case also takes {} inside a lookup result.
  v["meta"]["status"] = json(R"({"Err": {"InstructionError": [0, {"InvalidArgument": {}}]}})");
  auto units = read_lookup(v);
  ASSERT_TRUE(units) << units.error().text();
  EXPECT_EQ(meta_of(*units).err, TransactionError(TransactionError::Kind::AccountInUse));
  EXPECT_EQ(meta_of(*units).status.error().to_string(), "Error processing Instruction 0: invalid program argument");
}

TEST(ConfirmedTransaction, ThreeStateFieldsKeepHowTheyArrived) {
  // These are the five list members whose default is null.
  const std::vector<std::string> lists = {"/innerInstructions", "/logMessages", "/preTokenBalances",
                                          "/postTokenBalances", "/rewards"};
  const Value full = json(kFullMeta);
  Value absent = full;
  Value null = full;
  for (const auto& key : lists) {
    // substr(1) drops the leading slash, because erase and operator[] on the Value take a plain
    // key, not a pointer.
    absent.erase(key.substr(1));
    null[key.substr(1)] = nullptr;
  }
  // returnData defaults to absent, unlike the lists, so it is removed and nulled separately to
  // compare the two states.
  absent.erase("returnData");
  null["returnData"] = nullptr;

  // dump turns each edited record back into text for lookup_with.
  auto with_absent = read_lookup(lookup_with(base64_tx(), platform::json::dump(absent)));
  auto with_null = read_lookup(lookup_with(base64_tx(), platform::json::dump(null)));
  auto with_values = read_lookup(lookup_with(base64_tx(), kFullMeta));
  ASSERT_TRUE(with_absent && with_null && with_values);

  // The lists read alike whether absent or null; return data keeps the difference.
  for (const auto* m : {&meta_of(*with_absent), &meta_of(*with_null)}) {
    EXPECT_TRUE(m->inner_instructions.is_null());
    EXPECT_TRUE(m->log_messages.is_null());
    EXPECT_TRUE(m->pre_token_balances.is_null());
    EXPECT_TRUE(m->post_token_balances.is_null());
    EXPECT_TRUE(m->rewards.is_null());
  }
  EXPECT_TRUE(meta_of(*with_absent).return_data.is_absent());
  EXPECT_TRUE(meta_of(*with_null).return_data.is_null());
  const auto& m = meta_of(*with_values);
  EXPECT_TRUE(m.inner_instructions.has_value() && m.log_messages.has_value() && m.pre_token_balances.has_value() &&
              m.post_token_balances.has_value() && m.rewards.has_value() && m.return_data.has_value());

  // The token balance's owner and program id: absent, null and present.
  Value balances = full;
  // On the same balance, owner is set to null and programId is removed, so both states appear side
  // by side.
  balances["preTokenBalances"][0]["owner"] = nullptr;
  balances["preTokenBalances"][0].erase("programId");
  auto b = read_lookup(lookup_with(base64_tx(), platform::json::dump(balances)));
  ASSERT_TRUE(b) << b.error().text();
  const auto& pre = meta_of(*b).pre_token_balances.value()[0];
  EXPECT_TRUE(pre.owner.is_null());
  EXPECT_TRUE(pre.program_id.is_absent());
  // The post balance had neither key in the fixture, so its owner stays absent.
  EXPECT_TRUE(meta_of(*b).post_token_balances.value()[0].owner.is_absent());
}

TEST(ConfirmedTransaction, ArrayFormsOfTheStatusRecords) {
  // Twelve elements; a token balance of three elements leaves owner and program id absent.
  const Value meta =
      json(R"([{"InstructionError": [0, "InvalidArgument"]}, {"Err": {"InstructionError": [0, "InvalidArgument"]}},
      5000, [10], [5], [[0, []]], null, [[1, "mint", [null, 0, "0", "0"]]], null, [["k", 1, 2, null, null]],
      {"programId": "p", "data": ["", "base64"]}, 150])");
  // The transaction is a bare string (the legacy binary form), so only the meta is under test. By
  // position, the meta holds err, status, fee, the two balance lists, inner instructions as [[0,
  // []]], null log messages, a three-element token balance, null post balances, a five-element
  // reward, return data as a record, and 150 compute units.
  auto r = read_lookup(lookup_with(R"("x")", platform::json::dump(meta)));
  ASSERT_TRUE(r) << r.error().text();
  const auto& m = meta_of(*r);
  EXPECT_EQ(m.fee, 5000U);
  EXPECT_EQ(m.compute_units_consumed, 150U);
  // [0, []] is the two-element array form of UiInnerInstructions.
  EXPECT_EQ(m.inner_instructions.value(), (std::vector<tsc::UiInnerInstructions>{{0, {}}}));
  EXPECT_TRUE(m.log_messages.is_null());
  const auto& balance = m.pre_token_balances.value().at(0);
  EXPECT_EQ(balance.mint, "mint");
  EXPECT_TRUE(balance.owner.is_absent());
  EXPECT_TRUE(balance.program_id.is_absent());
  // In the reward ["k", 1, 2, null, null], lamports is the second element.
  EXPECT_EQ(m.rewards.value().at(0).lamports, 1);
  EXPECT_EQ(m.return_data.value().program_id, "p");
}

TEST(ConfirmedTransaction, TopLevelAndFlattenedMembers) {
  // Keys no record knows are ignored at every level; "meta": null is no status record.
  Value v = full_lookup();
  // A null meta reads as an empty optional rather than as a failure.
  v["meta"] = nullptr;
  v["extra"] = json(R"({"anything": [1, 2]})");
  // The large batchStepIndex 4294967295 must read back unchanged.
  v["batchStepReference"] =
      json(R"({"batchTransactionSignature": "2qKM31LyPn7nsMNRCGtQ", "batchStepIndex": 4294967295})");
  // batchStepMetas is a list of complete status records.
  v["batchStepMetas"] = json("[" + std::string(kFullMeta) + "]");
  // The version is given as the bare word legacy.
  v["version"] = "legacy";
  v["blockTime"] = nullptr;
  auto r = read_lookup(v);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->transaction.meta, std::nullopt);
  EXPECT_EQ(r->block_time, std::nullopt);
  EXPECT_EQ(r->transaction.version, orvane_sdk::transaction::versioned::TransactionVersion::legacy());
  EXPECT_EQ(r->transaction.batch_step_reference, (tsc::EncodedBatchStepReference{"2qKM31LyPn7nsMNRCGtQ", 4294967295U}));
  ASSERT_TRUE(r->transaction.batch_step_metas.has_value());
  EXPECT_EQ(r->transaction.batch_step_metas->size(), 1U);

  // Only "slot" and "transaction" are needed.
  auto minimal = read_lookup(json(R"({"transaction": "x", "slot": 0})"));
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->transaction.meta, std::nullopt);
  EXPECT_EQ(minimal->transaction.version, std::nullopt);
}

TEST(ConfirmedTransaction, FailuresCarryTheReadersText) {
  struct Case {
    std::string_view name;
    Value input;
    std::string_view text;
  };
  const Value base = full_lookup();
  // Besides the missing fields and wrong types, some cases pin which failure wins when two are
  // present. A bad slot is reported before a missing transaction, and a bad blockTime before a
  // missing slot. Yet a missing slot is reported before a bad transaction, and a missing fee
  // before a missing computeUnitsConsumed. Inside a lookup result an over-long return-data pair
  // gives "expected 2 elements in sequence", and a status map with two keys gives "expected map
  // with a single key".
  const std::vector<Case> cases = {
      // The result itself.
      {"null result", json("null"), "invalid type: null, expected struct EncodedConfirmedTransactionWithStatusMeta"},
      {"array result", json("[1, \"x\"]"),
       "invalid type: sequence, expected struct EncodedConfirmedTransactionWithStatusMeta"},
      {"empty object", json("{}"), "missing field `slot`"},
      {"slot only", json(R"({"slot": 1})"), "missing field `transaction`"},
      {"slot -1", patched(base, "/slot", "-1"), "invalid value: integer `-1`, expected u64"},
      {"slot 1.5", patched(base, "/slot", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {"bad slot before missing transaction", json(R"({"slot": "7"})"), "invalid type: string \"7\", expected u64"},
      {"bad blockTime before missing slot", json(R"({"blockTime": "now"})"),
       "invalid type: string \"now\", expected i64"},
      {"missing slot before a bad transaction", patched(patched(base, "/slot", ""), "/transaction", "5"),
       "missing field `slot`"},
      // Unions that match no form.
      {"transaction of no form", patched(base, "/transaction", R"(["AQID", "json"])"),
       "data did not match any variant of untagged enum EncodedTransaction"},
      {"message with a bad account entry",
       patched(base, "/transaction",
               R"({"signatures": ["s"], "message": {"accountKeys": [{"pubkey": "k", "writable": 1, "signer": true}],
                   "recentBlockhash": "h", "instructions": []}})"),
       "data did not match any variant of untagged enum EncodedTransaction"},
      {"version 256", patched(base, "/version", "256"),
       "data did not match any variant of untagged enum TransactionVersion"},
      {"version legacy with {}", patched(base, "/version", R"({"legacy": {}})"),
       "data did not match any variant of untagged enum TransactionVersion"},
      {"inner instruction of no form", patched(base, "/meta/innerInstructions/0/instructions/0/programIdIndex", "256"),
       "data did not match any variant of untagged enum UiInstruction"},
      // Required fields missing deep inside.
      {"meta without computeUnitsConsumed", patched(base, "/meta/computeUnitsConsumed", ""),
       "missing field `computeUnitsConsumed`"},
      {"meta without fee and computeUnitsConsumed",
       patched(patched(base, "/meta/computeUnitsConsumed", ""), "/meta/fee", ""), "missing field `fee`"},
      {"token amount without uiAmountString",
       patched(base, "/meta/postTokenBalances/0/uiTokenAmount/uiAmountString", ""), "missing field `uiAmountString`"},
      {"token balance without mint", patched(base, "/meta/preTokenBalances/0/mint", ""), "missing field `mint`"},
      {"inner instructions without index", patched(base, "/meta/innerInstructions/0/index", ""),
       "missing field `index`"},
      {"step reference without index", patched(base, "/batchStepReference", R"({"batchTransactionSignature": "s"})"),
       "missing field `batchStepIndex`"},
      // Wrong types inside the flattened part.
      {"meta of a number", patched(base, "/meta", "5"),
       "invalid type: integer `5`, expected struct UiTransactionStatusMeta"},
      {"fee as text", patched(base, "/meta/fee", R"("5000")"), "invalid type: string \"5000\", expected u64"},
      {"balances not a list", patched(base, "/meta/preBalances", "{}"), "invalid type: map, expected a sequence"},
      {"log line a number", patched(base, "/meta/logMessages/1", "7"), "invalid type: integer `7`, expected a string"},
      {"step metas not a list", patched(base, "/batchStepMetas", R"({"fee": 1})"),
       "invalid type: map, expected a sequence"},
      {"err of a number", patched(base, "/meta/err", "5"), "invalid type: integer `5`, expected string or map"},
      {"lamports beyond i64", patched(base, "/meta/rewards/0/lamports", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"commission 256", patched(base, "/meta/rewards/1/commission", "256"),
       "invalid value: integer `256`, expected u8"},
      {"reward type in lower case", patched(base, "/meta/rewards/0/rewardType", R"("fee")"),
       "unknown variant `fee`, expected one of `Fee`, `Rent`, `Staking`, `Voting`"},
      // The status result.
      {"status as a bare Ok", patched(base, "/meta/status", R"("Ok")"),
       "invalid type: unit variant, expected newtype variant"},
      {"status as a bare Err", patched(base, "/meta/status", R"("Err")"),
       "invalid type: unit variant, expected newtype variant"},
      {"status of another text", patched(base, "/meta/status", R"("Done")"),
       "unknown variant `Done`, expected `Ok` or `Err`"},
      {"status with two keys", patched(base, "/meta/status", R"({"Ok": null, "Err": "AccountInUse"})"),
       "invalid value: map, expected map with a single key"},
      {"status in lower case", patched(base, "/meta/status", R"({"ok": null})"),
       "unknown variant `ok`, expected `Ok` or `Err`"},
      {"status Ok with a value", patched(base, "/meta/status", R"({"Ok": 1})"),
       "invalid type: integer `1`, expected unit"},
      {"status of a number", patched(base, "/meta/status", "0"), "invalid type: integer `0`, expected string or map"},
      // Array forms.
      {"meta of three elements", patched(base, "/meta", R"([null, {"Ok": null}, 1])"),
       "invalid length 3, expected struct UiTransactionStatusMeta with 12 elements"},
      {"meta of seven elements", patched(base, "/meta", R"([null, {"Ok": null}, 1, [], [], null, null])"),
       "invalid length 11, expected struct UiTransactionStatusMeta with 12 elements"},
      {"meta of thirteen elements",
       patched(base, "/meta", R"([null, {"Ok": null}, 1, [], [], null, null, null, null, null, null, 5, 0])"),
       "invalid length 13, expected 12 elements in sequence"},
      {"token balance of two elements", patched(base, "/meta/preTokenBalances/0", R"([1, "mint"])"),
       "invalid length 2, expected struct UiTransactionTokenBalance with 5 elements"},
      // Return data.
      {"return data in base58", patched(base, "/meta/returnData/data/1", R"("base58")"),
       "unknown variant `base58`, expected `base64`"},
      {"return data of one element", patched(base, "/meta/returnData/data", R"(["AQID"])"),
       "invalid length 1, expected a tuple of size 2"},
      {"return data of three elements", patched(base, "/meta/returnData/data", R"(["AQID", "base64", 1])"),
       "invalid length 3, expected 2 elements in sequence"},
      {"return data as text", patched(base, "/meta/returnData/data", R"("AQID")"),
       "invalid type: string \"AQID\", expected a tuple of size 2"},
      {"return data of a number", patched(base, "/meta/returnData/data/0", "1"),
       "invalid type: integer `1`, expected a string"},
  };
  // Each case must fail with exactly the given text. A case that reads successfully is reported by
  // name, and the remaining cases still run.
  for (const auto& c : cases) {
    auto r = read_lookup(c.input);
    if (r) {
      ADD_FAILURE() << c.name << ": read without error";
      continue;
    }
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

TEST(SimulationPieces, ReadDirectlyTheyUseTheDirectRules) {
  // Outside a lookup result an over-long pair expects fewer elements, and {} is no unit value.
  auto over_long = platform::json::read<std::optional<tsc::UiTransactionReturnData>>(
      json(R"({"programId": "p", "data": ["AQID", "base64", 1]})"));
  // Read on its own, an over-long data pair gets the direct-rule text instead of the "expected 2
  // elements in sequence" seen inside a lookup result.
  ASSERT_FALSE(over_long);
  EXPECT_EQ(over_long.error().text(), "invalid length 3, expected fewer elements in array");

  auto empty_unit = platform::json::read<std::optional<tsc::UiTransactionReturnData>>(
      json(R"({"programId": "p", "data": ["AQID", {"base64": {}}]})"));
  // {"base64": {}} is refused when read directly, although a lookup result accepts it, as shown at
  // the end of this test.
  ASSERT_FALSE(empty_unit);
  EXPECT_EQ(empty_unit.error().text(), "invalid type: map, expected unit");

  auto none = platform::json::read<std::optional<tsc::UiTransactionReturnData>>(json("null"));
  // A bare null reads as an empty optional.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  auto inner = platform::json::read<std::vector<tsc::UiInnerInstructions>>(
      json(R"([{"index": 3, "instructions": [[1, [], "x", null]]}, [4, []]])"));
  // The record form and the two-element array form of UiInnerInstructions both read in one list.
  // The nested compiled instruction uses its four-element array form with a null stackHeight.
  ASSERT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(*inner, (std::vector<tsc::UiInnerInstructions>{
                        {3, {tsc::UiInstruction{tsc::UiCompiledInstruction{1, {}, "x", std::nullopt}}}}, {4, {}}}));
  auto inner_long = platform::json::read<std::vector<tsc::UiInnerInstructions>>(json(R"([[4, [], 1]])"));
  // A three-element array is one element too many for UiInnerInstructions.
  ASSERT_FALSE(inner_long);
  EXPECT_EQ(inner_long.error().text(), "invalid length 3, expected fewer elements in array");
  auto not_list = platform::json::read<std::vector<tsc::UiInnerInstructions>>(json(R"({"index": 0})"));
  ASSERT_FALSE(not_list);
  // The list itself must be a JSON array; a single record is not taken as a list of one.
  EXPECT_EQ(not_list.error().text(), "invalid type: map, expected a sequence");

  // Inside a lookup result the same {} serves.
  Value v = full_lookup();
  // Inside a lookup result, both the return-data encoding and the reward type accept the {} unit
  // form.
  v["meta"]["returnData"]["data"][1] = json(R"({"base64": {}})");
  v["meta"]["rewards"][0]["rewardType"] = json(R"({"Staking": {}})");
  auto aside = read_lookup(v);
  ASSERT_TRUE(aside) << aside.error().text();
  EXPECT_EQ(meta_of(*aside).rewards.value()[0].reward_type, orvane_sdk::reward_type::RewardType::Staking);
}

TEST(SimulationPieces, DebugForms) {
  const tsc::UiTransactionReturnData data{"AUH6c4QLMr2qQr9N5Kkpz5astDM9gBNroXCSxQiFTGQv",
                                          {"AQ\"ID", tsc::UiReturnDataEncoding::Base64}};
  // The quote inside the data text is escaped in the output, and the encoding prints as Base64
  // without quotes.
  EXPECT_EQ(
      platform::debug(data),
      R"(UiTransactionReturnData { program_id: "AUH6c4QLMr2qQr9N5Kkpz5astDM9gBNroXCSxQiFTGQv", data: ("AQ\"ID", Base64) })");

  const tsc::UiInnerInstructions inner{1,
                                       {tsc::UiInstruction{tsc::UiCompiledInstruction{2, {0, 1}, "x", 2U}},
                                        tsc::UiInstruction{tsc::UiParsedInstruction{
                                            tsc::UiPartiallyDecodedInstruction{"k", {"a", "b"}, "y", std::nullopt}}}}};
  // Optional values print as Some(2) and None, and each instruction is wrapped in the names of its
  // union alternatives, one level for compiled and two for partially decoded.
  EXPECT_EQ(
      platform::debug(inner),
      R"(UiInnerInstructions { index: 1, instructions: [Compiled(UiCompiledInstruction { program_id_index: 2, accounts: [0, 1], data: "x", stack_height: Some(2) }), )"
      R"(Parsed(PartiallyDecoded(UiPartiallyDecodedInstruction { program_id: "k", accounts: ["a", "b"], data: "y", stack_height: None }))] })");
  // An empty instruction list prints as [].
  EXPECT_EQ(platform::debug(tsc::UiInnerInstructions{0, {}}), "UiInnerInstructions { index: 0, instructions: [] }");
}
