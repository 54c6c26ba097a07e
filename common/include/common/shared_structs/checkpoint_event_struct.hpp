#pragma once
// The record of one telemetry span, its JSON form, and the vocabularies it carries.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace common::shared_structs::checkpoint_event_struct {

// Which kind of service published a span; this service is always DuvuziZedodi.
enum class EventPayloadPublishingSource : std::uint8_t {
  DuvuziZedodi = 0,
  DepositIndexer = 1,
  OrvaneProgramIndexer = 2,
};

// The case name, as JSON carries it.
std::string_view case_name(EventPayloadPublishingSource source);

// The intent of a request, in the order of the request types.
enum class EventIntent : std::uint8_t {
  Swap = 0,
  Withdrawal = 1,
  Claim = 2,
  Sweep = 3,
};

// The case name, as JSON carries it.
std::string_view case_name(EventIntent intent);

// The processing-step names of the whole bridge system.
enum class EventName : std::uint8_t {
  ExecuteSwapOnExternalChain = 0,
  ExecuteWithdrawalOnExternalChain = 1,
  ExecuteInvalidationOnExternalChain = 2,
  WithdrawalRequested = 3,
  SendWithdrawalRequestToOrvane = 4,
  SendSwapRequestToOrvane = 5,
  SendClaimRequestToQueue = 6,
  ClaimValidation = 7,
  SwapRequested = 8,
  ClaimRequested = 9,
  GetQuote = 10,
  GetBlsSignature = 11,
  GetMerkleRoot = 12,
  CraftInitiateDeferredRequestTransaction = 13,
  CraftWithdrawalTransaction = 14,
  CraftInvalidateRequestTransaction = 15,
  CraftSwapTransaction = 16,
  SendTransaction = 17,
  SimulateJitoBundle = 18,
  FannedOutJitoBundleSubmission = 19,
  FannedOutSolanaTransactionSubmission = 20,
  JitoBundleIdSubmissionVerification = 21,
  SendOrvaneTransaction = 22,
  GetOrvanePdaAccountData = 23,
  GetOrvaneMintAccountData = 24,
  SendWithdrawalJob = 25,
  CheckAndCompleteRequest = 26,
  CheckTransactionStatus = 27,
  FillCompleteData = 28,
  SendCompleteDataToOrvane = 29,
  RequeuePollerMessage = 30,
  DeserializingRequestAccountData = 31,
  VerifyIfTokenHasTransferTaxExtension = 32,
  GettingTransactionFromExternalChain = 33,
  CheckingTransactionStatusOnExternalChain = 34,
  GetRequestDataFromOrvane = 35,
  DepositSighted = 36,
  SweepRequested = 37,
  SendSweepRequestToQueue = 38,
  ExecuteSweepOnExternalChain = 39,
  CraftSweepTransaction = 40,
  GetLatestOrvaneBlockhash = 41,
  SimulateOrvaneTransaction = 42,
  GetTransactionStatusFromOrvane = 43,
  DepositCompleted = 44,
};

inline constexpr std::size_t kEventNameCount = 45;

// The step's fixed text, e.g. "Check and complete request".
std::string to_string(EventName name);

// The service names of the bridge system.
enum class MicroserviceName : std::uint8_t {
  RunnerApiService = 0,
  BaseStrategyService = 1,
  ArbitrumStrategyService = 2,
  SuiStrategyService = 3,
  SolanaStrategyService = 4,
  ArbitrumPollerService = 5,
  BasePollerService = 6,
  SuiPollerService = 7,
  SolanaPollerService = 8,
  DepositIndexerService = 9,
  OrvaneProgramIndexer = 10,
};

inline constexpr std::size_t kMicroserviceNameCount = 11;

// The service's fixed text, e.g. "sui-poller-service".
std::string to_string(MicroserviceName name);

// The attributes that every span of one request carries.
struct MinimalDuvuziZedodiEventAttributes {
  std::string request_account_address;
  EventIntent intent = EventIntent::Swap;
  std::string done_by;
  std::uint32_t employee_id = 0;
  std::optional<std::string> orvane_tx_hash;
  std::optional<std::string> external_chain_tx_hash;
  std::uint32_t external_chain_id = 0;

  // An object with the seven keys in declaration order; absent texts are null.
  nlohmann::ordered_json to_json() const;

  friend bool operator==(const MinimalDuvuziZedodiEventAttributes&,
                         const MinimalDuvuziZedodiEventAttributes&) = default;
};

// An optional JSON value whose copies share one tree until one of them is changed: every span of
// a request carries the same attributes, and each child span and each sent record is a copy. The
// compact JSON text is made once with the tree and kept until the value is changed.
class SharedJson {
 public:
  SharedJson() = default;
  SharedJson(std::nullopt_t) {}              // NOLINT(google-explicit-constructor): reads as the optional it replaces
  SharedJson(nlohmann::ordered_json value);  // NOLINT(google-explicit-constructor)

  explicit operator bool() const noexcept { return shared_ != nullptr; }
  bool has_value() const noexcept { return shared_ != nullptr; }

  const nlohmann::ordered_json& operator*() const { return shared_->tree; }
  const nlohmann::ordered_json* operator->() const { return &shared_->tree; }
  // A copy that may change its value gets a tree of its own first.
  nlohmann::ordered_json& operator*() { return own(); }
  nlohmann::ordered_json* operator->() { return &own(); }

  // Appends the compact JSON text ("null" without a value); bytes that are not UTF-8 are written
  // as U+FFFD.
  void append_json(std::string& out) const;

  friend bool operator==(const SharedJson& a, const SharedJson& b) {
    if (a.shared_ == b.shared_) return true;
    if (!a.shared_ || !b.shared_) return false;
    return a.shared_->tree == b.shared_->tree;
  }

 private:
  struct Shared {
    nlohmann::ordered_json tree;
    // Set only while no other copy shares this block, so readers never race with it.
    std::optional<std::string> text;
  };

  nlohmann::ordered_json& own();

  std::shared_ptr<Shared> shared_;
};

// The record of one span, the element of the telemetry channel.
struct GenericOtelEventPayload {
  EventPayloadPublishingSource event_payload_publishing_source = EventPayloadPublishingSource::DuvuziZedodi;
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::int64_t started_at_ms = 0;
  std::int64_t ended_at_ms = 0;
  std::string name;
  std::optional<std::string> error;
  bool is_trace_terminating = false;
  SharedJson attributes;

  // One compact JSON object with all nine keys in declaration order. Never fails: bytes that are
  // not UTF-8 are written as U+FFFD.
  std::string to_json() const;
  // The same, appended to `out`.
  void write_json(std::string& out) const;

  friend bool operator==(const GenericOtelEventPayload&, const GenericOtelEventPayload&) = default;
};

}  // namespace common::shared_structs::checkpoint_event_struct
