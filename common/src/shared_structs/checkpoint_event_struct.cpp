#include "common/shared_structs/checkpoint_event_struct.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace common::shared_structs::checkpoint_event_struct {
namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, kEventNameCount> kEventNames{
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

constexpr std::array<std::string_view, kMicroserviceNameCount> kMicroserviceNames{
    "runner-api-service",      "base-strategy-service",   "arbitrum-strategy-service", "sui-strategy-service",
    "solana-strategy-service", "arbitrum-poller-service", "base-poller-service",       "sui-poller-service",
    "solana-poller-service",   "deposit-indexer-service", "orvane-program-indexer",
};

constexpr std::array<std::string_view, 3> kSources{"DuvuziZedodi", "DepositIndexer", "OrvaneProgramIndexer"};
constexpr std::array<std::string_view, 4> kIntents{"Swap", "Withdrawal", "Claim", "Sweep"};

ordered_json optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

std::string_view case_name(EventPayloadPublishingSource source) {
  return kSources.at(static_cast<std::size_t>(source));
}

std::string_view case_name(EventIntent intent) { return kIntents.at(static_cast<std::size_t>(intent)); }

std::string to_string(EventName name) { return std::string(kEventNames.at(static_cast<std::size_t>(name))); }

std::string to_string(MicroserviceName name) {
  return std::string(kMicroserviceNames.at(static_cast<std::size_t>(name)));
}

ordered_json MinimalDuvuziZedodiEventAttributes::to_json() const {
  ordered_json j = ordered_json::object();
  j["request_account_address"] = request_account_address;
  j["intent"] = std::string(case_name(intent));
  j["done_by"] = done_by;
  j["employee_id"] = employee_id;
  j["orvane_tx_hash"] = optional_text(orvane_tx_hash);
  j["external_chain_tx_hash"] = optional_text(external_chain_tx_hash);
  j["external_chain_id"] = external_chain_id;
  return j;
}

namespace {

// `replace` keeps the writer total: a text that is not UTF-8 cannot make it throw.
std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Texts that need no escaping (printable ASCII without quote or backslash: span ids, names) are
// copied as they are; any other goes through the JSON library, so escapes and the replacement of
// bytes that are not UTF-8 are exactly its own.
void append_text(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += compact(ordered_json(std::string(text)));
}

void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_text(out, *text);
  } else {
    out += "null";
  }
}

void append_number(std::string& out, std::int64_t value) {
  std::array<char, 24> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), end);
}

}  // namespace

// Written key by key rather than through a JSON object: a record is written once per span and
// building the object cost as much as the rest of its publication.
void GenericOtelEventPayload::write_json(std::string& out) const {
  out += "{\"event_payload_publishing_source\":";
  append_text(out, case_name(event_payload_publishing_source));
  out += ",\"span_id\":";
  append_text(out, span_id);
  out += ",\"parent_span_id\":";
  append_optional_text(out, parent_span_id);
  out += ",\"started_at_ms\":";
  append_number(out, started_at_ms);
  out += ",\"ended_at_ms\":";
  append_number(out, ended_at_ms);
  out += ",\"name\":";
  append_text(out, name);
  out += ",\"error\":";
  append_optional_text(out, error);
  out += ",\"is_trace_terminating\":";
  out += is_trace_terminating ? "true" : "false";
  out += ",\"attributes\":";
  attributes.append_json(out);
  out += '}';
}

SharedJson::SharedJson(nlohmann::ordered_json value) : shared_(std::make_shared<Shared>()) {
  shared_->text = compact(value);
  shared_->tree = std::move(value);
}

void SharedJson::append_json(std::string& out) const {
  if (!shared_) {
    out += "null";
  } else if (shared_->text) {
    out += *shared_->text;
  } else {
    out += compact(shared_->tree);
  }
}

nlohmann::ordered_json& SharedJson::own() {
  if (shared_.use_count() > 1) {
    auto copy = std::make_shared<Shared>();
    copy->tree = shared_->tree;
    shared_ = std::move(copy);
  }
  // The caller may change the tree through what it gets.
  shared_->text.reset();
  return shared_->tree;
}

std::string GenericOtelEventPayload::to_json() const {
  std::string out;
  out.reserve(128);
  write_json(out);
  return out;
}

}  // namespace common::shared_structs::checkpoint_event_struct
