#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/shared_structs/checkpoint_event_struct.hpp"

namespace {

namespace ces = common::shared_structs::checkpoint_event_struct;
using nlohmann::ordered_json;

TEST(EventNames, AllFortyFiveTextsAsStored) {
  const std::vector<std::string> texts = {
      "Execute swap on external chain",
      "Execute withdrawal on external chain",
      "Execute invalidation on external chain",
      "Withdrawal Requested",
      "Send withdrawal request to Orvane",
      "Send swap request to Orvane",
      "Send claim request to queue",
      "Claim validation",
      "Swap Requested",
      "Claim Requested",
      "Get quote",
      "Get BLS signature",
      "Get merkle root",
      "Craft initiate deferred request transaction",
      "Craft withdrawal transaction",
      "Craft invalidate request transaction",
      "Craft swap transaction",
      "Send transaction",
      "Simulate Jito bundle",
      "Fanned out jito bundle submission",
      "Fanned out solana transaction submission",
      "Jito bundle id submission verification",
      "Send Orvane transaction",
      "Get Orvane PDA account data",
      "Get Orvane mint account data",
      "Send withdrawal job",
      "Check and complete request",
      "Check transaction status",
      "Fill complete data",
      "Send complete data to Orvane",
      "Requeue poller message",
      "Deserializing request account data",
      "Verify if token has transfer tax extension",
      "Getting transaction from external chain",
      "Checking transaction status on external chain",
      "Get request data from Orvane",
      "Deposit sighted",
      "Sweep requested",
      "Send sweep request to queue",
      "Execute sweep on external chain",
      "Craft sweep transaction",
      "Get latest Orvane blockhash",
      "Simulate Orvane transaction",
      "Get transaction status from Orvane",
      "Deposit completed",
  };
  ASSERT_EQ(texts.size(), ces::kEventNameCount);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(ces::to_string(static_cast<ces::EventName>(i)), texts[i]) << i;
  }
  // The names the poller and its chain logic pick by identifier.
  EXPECT_EQ(ces::to_string(ces::EventName::SweepRequested), "Sweep requested");
  EXPECT_EQ(ces::to_string(ces::EventName::GetLatestOrvaneBlockhash), "Get latest Orvane blockhash");
  EXPECT_EQ(ces::to_string(ces::EventName::CheckingTransactionStatusOnExternalChain),
            "Checking transaction status on external chain");
}

TEST(MicroserviceNames, AllElevenTexts) {
  const std::vector<std::string> texts = {
      "runner-api-service",      "base-strategy-service",   "arbitrum-strategy-service", "sui-strategy-service",
      "solana-strategy-service", "arbitrum-poller-service", "base-poller-service",       "sui-poller-service",
      "solana-poller-service",   "deposit-indexer-service", "orvane-program-indexer",
  };
  ASSERT_EQ(texts.size(), ces::kMicroserviceNameCount);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(ces::to_string(static_cast<ces::MicroserviceName>(i)), texts[i]) << i;
  }
  EXPECT_EQ(ces::to_string(ces::MicroserviceName::SuiPollerService), "sui-poller-service");
}

TEST(SpanRecordJson, AllNineKeysInOrderWithNullsWritten) {
  ces::GenericOtelEventPayload record;
  record.span_id = "s";
  record.name = "Fill complete data";
  record.started_at_ms = -5;
  EXPECT_EQ(record.to_json(),
            "{\"event_payload_publishing_source\":\"DuvuziZedodi\",\"span_id\":\"s\",\"parent_span_id\":null,"
            "\"started_at_ms\":-5,\"ended_at_ms\":0,\"name\":\"Fill complete data\",\"error\":null,"
            "\"is_trace_terminating\":false,\"attributes\":null}");

  record.event_payload_publishing_source = ces::EventPayloadPublishingSource::OrvaneProgramIndexer;
  record.parent_span_id = "p";
  record.ended_at_ms = 1700000000123;
  record.error = "bad \"thing\"\nline2\\ é\x01";
  record.is_trace_terminating = true;
  record.attributes = ordered_json::parse(R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(record.to_json(),
            "{\"event_payload_publishing_source\":\"OrvaneProgramIndexer\",\"span_id\":\"s\",\"parent_span_id\":\"p\","
            "\"started_at_ms\":-5,\"ended_at_ms\":1700000000123,\"name\":\"Fill complete data\","
            "\"error\":\"bad \\\"thing\\\"\\nline2\\\\ é\\u0001\",\"is_trace_terminating\":true,"
            "\"attributes\":{\"z\":1,\"a\":[true,null]}}");
}

TEST(SpanRecordJson, TextsThatAreNotUtf8NeverMakeTheWriterFail) {
  ces::GenericOtelEventPayload record;
  record.span_id =
      "a\xff"
      "b";
  record.error = "\xC3";
  record.attributes = ordered_json::object({{"k", "\xfe"}});
  std::string out = "prefix:";
  ASSERT_NO_THROW(record.write_json(out));
  EXPECT_EQ(out.rfind("prefix:{", 0), 0u);
  EXPECT_NE(out.find("\"span_id\":\"a\xEF\xBF\xBD"
                     "b\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"error\":\"\xEF\xBF\xBD\""), std::string::npos) << out;
  EXPECT_TRUE(ordered_json::accept(out.substr(7)));
}

// The record's writer against a whole-object dump by the JSON library, for texts that need every
// kind of escape or replacement.
TEST(SpanRecordJson, MatchesTheLibrarysDumpOfTheWholeObject) {
  const std::vector<std::string> texts = {"",
                                          "plain-ascii 0123",
                                          "quote\"",
                                          "back\\slash",
                                          "ctl\x01\x1f\x7f",
                                          "tab\tnl\nret\r\b\f",
                                          "é ü 漢字 😀",
                                          "\xff",
                                          "a\xc3",
                                          "\xe2\x82",
                                          "\xed\xa0\x80",
                                          "\xf0\x9f\x98",
                                          "x\xc0\xafy",
                                          std::string("nul\0in", 6)};
  for (const std::string& text : texts) {
    ces::GenericOtelEventPayload record;
    record.span_id = text;
    record.parent_span_id = text;
    record.name = text;
    record.error = text;
    record.started_at_ms = std::numeric_limits<std::int64_t>::min();
    record.ended_at_ms = std::numeric_limits<std::int64_t>::max();
    record.attributes = ordered_json::object({{"k", text}, {"n", nullptr}});
    ordered_json whole = ordered_json::object();
    whole["event_payload_publishing_source"] = "DuvuziZedodi";
    whole["span_id"] = text;
    whole["parent_span_id"] = text;
    whole["started_at_ms"] = record.started_at_ms;
    whole["ended_at_ms"] = record.ended_at_ms;
    whole["name"] = text;
    whole["error"] = text;
    whole["is_trace_terminating"] = false;
    whole["attributes"] = *record.attributes;
    EXPECT_EQ(record.to_json(), whole.dump(-1, ' ', false, ordered_json::error_handler_t::replace))
        << testing::PrintToString(text);
  }
}

TEST(SpanRecord, CopiesAreDeep) {
  ces::GenericOtelEventPayload original;
  original.span_id = "s";
  original.attributes = ordered_json::object({{"k", "v"}});
  ces::GenericOtelEventPayload copy = original;
  copy.error = "changed";
  copy.ended_at_ms = 9;
  (*copy.attributes)["k"] = "other";
  EXPECT_EQ(original.error, std::nullopt);
  EXPECT_EQ(original.ended_at_ms, 0);
  EXPECT_EQ((*original.attributes)["k"], "v");
  // The written forms follow the change too.
  EXPECT_NE(copy.to_json().find("\"attributes\":{\"k\":\"other\"}"), std::string::npos) << copy.to_json();
  EXPECT_NE(original.to_json().find("\"attributes\":{\"k\":\"v\"}"), std::string::npos) << original.to_json();
  (*original.attributes)["k"] = "changed in place";
  EXPECT_NE(original.to_json().find("{\"k\":\"changed in place\"}"), std::string::npos) << original.to_json();
}

TEST(Attributes, ObjectInDeclarationOrderWithNullForAbsentTexts) {
  ces::MinimalDuvuziZedodiEventAttributes attributes{
      .request_account_address = "Acc",
      .intent = ces::EventIntent::Sweep,
      .done_by = "sui-poller-service",
      .employee_id = 1,
      .orvane_tx_hash = std::nullopt,
      .external_chain_tx_hash = "tx",
      .external_chain_id = 101,
  };
  EXPECT_EQ(attributes.to_json().dump(),
            "{\"request_account_address\":\"Acc\",\"intent\":\"Sweep\",\"done_by\":\"sui-poller-service\","
            "\"employee_id\":1,\"orvane_tx_hash\":null,\"external_chain_tx_hash\":\"tx\",\"external_chain_id\":101}");
}

}  // namespace
