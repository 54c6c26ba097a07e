/*
 * Talks JSON-RPC over HTTP to a Sui full node and turns its answers into typed values.
 * SuiClient::build makes an HTTP client with fixed version headers and probes the node with
 * rpc.discover, keeping its version and method names. call and get_transaction_block each build a
 * request with a fresh id and send it through run_held, which holds the parsed answer's memory in
 * the process-wide answer budget by a lease that travels with the result until run_call or
 * fetch_block lets it go. Addresses are normalised to "0x" plus 64 lowercase digits, and
 * TypeParser rewrites event types with such addresses and no blanks, so callers can compare both
 * as plain strings.
 */
#include "tolm_poller/sui_client.hpp"

#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "platform/debug.hpp"
#include "platform/http/answer_parse.hpp"
#include "platform/http/error.hpp"
#include "platform/json/errors.hpp"
#include "platform/json/read.hpp"

namespace tolm_poller::sui_client {

namespace json = platform::json;
using platform::Error;
using platform::Result;

namespace {

// The value of one hexadecimal digit in either case, or -1 for any other character; callers use -1
// both to reject a digit and to find where a run of digits ends.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 64 hexadecimal digits.
Result<SuiAddress> decode_64(std::string_view digits) {
  // Precondition: `digits` holds at least 64 characters, which parse_address ensures by padding or
  // by its length check.
  SuiAddress out{};
  for (std::size_t i = 0; i < 64; ++i) {
    const int v = hex_value(digits[i]);
    // The position counts in the padded text, so for a short "0x" literal it includes the zeros
    // added in front.
    if (v < 0) return platform::failf("invalid hexadecimal digit at position {}", i);
    // Two digits per byte, high nibble first: for "1f", i=0 stores 0x01 and i=1 stores (0x01 << 4)
    // | 0xf = 0x1f.
    out[i / 2] = static_cast<std::uint8_t>((out[i / 2] << 4) | v);
  }
  return out;
}

// The member `key` of an object, or nullptr.
const json::Value* member(const json::Value& v, std::string_view key) {
  // Non-objects also give nullptr, so chained lookups can walk optional nesting without type
  // checks of their own.
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The `result` of a parsed JSON-RPC answer, or its `error` as the failure.
Result<json::Value> read_envelope(json::Value parsed) {
  if (!parsed.is_object()) return platform::fail("Invalid JSON-RPC response: not an object");
  // An `error` that is null counts as absent, so an answer carrying both "error": null and a
  // result is read as a success.
  if (const json::Value* error = member(parsed, "error"); error != nullptr && !error->is_null()) {
    // Compact JSON keeps the node's text on one line, escaped.
    return platform::fail("JSON-RPC error: " + json::dump_cut(*error));
  }
  // Moved out, not copied: the answer may be megabytes.
  auto result = parsed.find("result");
  // A `result` that is present but null is passed on; the callers' own type checks reject it.
  if (result == parsed.end()) return platform::fail("Invalid JSON-RPC response: missing field `result`");
  return std::move(*result);
}

// A cursor over a Move type text.
class TypeParser {
 public:
  // Parses from position 0 and only views the text, which must outlive the parser.
  explicit TypeParser(std::string_view text) : text_(text) {}

  // The text must be exactly one struct tag; trailing blanks are allowed, anything else fails with
  // its byte position.
  Result<std::string> whole_struct() {
    auto tag = struct_tag(0);
    if (!tag) return tag;
    skip_blanks();
    if (pos_ != text_.size()) return fail_here("unexpected text after the type");
    return tag;
  }

 private:
  // Only spaces and tabs count as blanks; a newline ends up as unexpected text.
  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }

  // Blanks before the token are consumed even when the token does not match.
  bool take(std::string_view token) {
    skip_blanks();
    if (text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }

  tl::unexpected<Error> fail_here(std::string_view what) const {
    return platform::failf("{} at position {}", what, pos_);
  }

  static bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

  // An identifier starts with a letter or underscore and may continue with digits; the empty one
  // fails.
  Result<std::string> identifier() {
    skip_blanks();
    const std::size_t start = pos_;
    if (pos_ >= text_.size() || !ident_start(text_[pos_])) return fail_here("expected an identifier");
    while (pos_ < text_.size() && ident_char(text_[pos_])) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  // The run of hex digits after "0x" is handed to parse_address for its length check, so "0x2" is
  // padded to 64 digits and comes back as the full canonical address.
  Result<std::string> address() {
    skip_blanks();
    if (text_.substr(pos_, 2) != "0x") return fail_here("expected an address");
    std::size_t end = pos_ + 2;
    while (end < text_.size() && hex_value(text_[end]) >= 0) ++end;
    // A bare "0x" followed by no digit is refused here.
    if (end == pos_ + 2) return fail_here("expected an address");
    auto parsed = parse_address(text_.substr(pos_, end - pos_));
    if (!parsed) return fail_here(parsed.error().text());
    pos_ = end;
    return canonical_address(*parsed);
  }

  // Reads address::module::name with optional type parameters, recursing through type_tag; for
  // example "0x2::coin::Coin< 0x2::sui::SUI >" becomes the canonical address of 0x2, then
  // "::coin::Coin<", the same address, "::sui::SUI>", with no blanks. The depth guard bounds the
  // recursion on deeply nested text.
  Result<std::string> struct_tag(int depth) {
    if (depth > kMaxTypeDepth) return fail_here("type nested too deeply");
    auto addr = address();
    if (!addr) return addr;
    if (!take("::")) return fail_here("expected \"::\"");
    auto module = identifier();
    if (!module) return module;
    if (!take("::")) return fail_here("expected \"::\"");
    auto name = identifier();
    if (!name) return name;
    std::string out = *addr + "::" + *module + "::" + *name;
    if (take("<")) {
      out += '<';
      // Parameters are joined by a bare ","; an empty list "<>" fails, since type_tag needs a
      // type.
      for (bool first = true;; first = false) {
        if (!first) out += ',';
        auto param = type_tag(depth + 1);
        if (!param) return param;
        out += *param;
        if (take(">")) break;
        if (!take(",")) return fail_here("expected \",\" or \">\"");
      }
      out += '>';
    }
    return out;
  }

  // Text starting with "0x" is a struct; otherwise the word must be one of the primitives or
  // vector<T>, and each vector or parameter level adds one to the depth.
  Result<std::string> type_tag(int depth) {
    if (depth > kMaxTypeDepth) return fail_here("type nested too deeply");
    skip_blanks();
    if (text_.substr(pos_, 2) == "0x") return struct_tag(depth);
    auto word = identifier();
    if (!word) return word;
    static constexpr std::string_view kPrimitives[] = {"bool", "u8",   "u16",     "u32",   "u64",
                                                       "u128", "u256", "address", "signer"};
    for (std::string_view p : kPrimitives) {
      if (*word == p) return *word;
    }
    if (*word == "vector") {
      if (!take("<")) return fail_here("expected \"<\"");
      auto inner = type_tag(depth + 1);
      if (!inner) return inner;
      if (!take(">")) return fail_here("expected \">\"");
      return "vector<" + *inner + ">";
    }
    return fail_here("unknown type");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// packageId and type are required and stored in canonical form; parsedJson is optional and copied,
// and its absence leaves a default json::Value, which callers then reject by their own checks.
Result<SuiEvent> read_event(const json::Value& v) {
  if (!v.is_object()) return tl::unexpected(json::invalid_type(v, "struct SuiEvent"));
  const json::Value* package = member(v, "packageId");
  if (package == nullptr) return tl::unexpected(json::missing_field("packageId"));
  auto package_text = json::read<std::string>(*package);
  if (!package_text) return tl::unexpected(package_text.error());
  auto package_address = parse_address(*package_text);
  if (!package_address) {
    // The node's text is cut for the message, so a huge field does not flood the error.
    return platform::fail("invalid packageId " + platform::debug_text_cut(*package_text) + ": " +
                          package_address.error().text());
  }
  const json::Value* type = member(v, "type");
  if (type == nullptr) return tl::unexpected(json::missing_field("type"));
  auto type_text = json::read<std::string>(*type);
  if (!type_text) return tl::unexpected(type_text.error());
  auto canonical_type = canonical_struct_type(*type_text);
  if (!canonical_type) {
    return platform::fail("invalid event type " + platform::debug_text_cut(*type_text) + ": " +
                          canonical_type.error().text());
  }
  const json::Value* parsed = member(v, "parsedJson");
  return SuiEvent{canonical_address(*package_address), std::move(*canonical_type),
                  parsed == nullptr ? json::Value() : *parsed};
}

// An answer's "result" with the memory its answer holds in the answer budget.
struct HeldResult {
  platform::http::Lease lease;  // first: the value is freed before the lease goes
  json::Value value;
};

// One exchange; the answer's "result", held until the caller has read it. Takes its settings by
// value: the task may outlive the client object that made it.
boost::asio::awaitable<Result<HeldResult>> run_held(platform::http::Client http, std::string url, std::string body,
                                                    std::size_t max_body_bytes) {
  // The body cap goes with the request, so each caller sets its own limit on the answer's size.
  platform::http::Request request{
      platform::http::Method::Post, url, {{"Content-Type", "application/json"}}, std::move(body), max_body_bytes};
  auto send = http.execute(std::move(request));
  platform::http::Outcome response = co_await std::move(send);
  // A transport failure and a non-success status both fail before any body is parsed.
  if (!response) co_return platform::fail(response.error().to_error());
  if (!response->is_success()) {
    co_return platform::fail(platform::http::HttpError::status(response->status, url).to_string());
  }
  // The parse is held in the budget before it starts, beside the body, which goes right after.
  const std::shared_ptr<platform::http::Budget>& budget = platform::http::Budget::process();
  platform::http::Lease lease = budget->lease();
  // The parse limit is derived from the body's size; a parse whose need exceeds it takes no
  // reservation and is left to parse_body's own limit.
  const std::size_t limit = json::parsed_size_limit(response->body.size());
  auto sizing = platform::http::size_body(std::move(response->body));
  platform::http::SizedBody sized = co_await std::move(sizing);
  if (const std::size_t need = sized.parsed_bytes; need <= limit) {
    auto reserve = platform::http::reserve_within(lease, need, platform::http::kBudgetWait);
    // The wait for budget room is bounded by kBudgetWait; a timed-out reservation fails the call
    // with the budget's refusal text.
    if (!co_await std::move(reserve)) co_return platform::fail("Invalid JSON-RPC response: " + budget->refusal());
  }
  auto parse = platform::http::parse_body(std::move(sized), limit);
  auto parsed = co_await std::move(parse);
  // Runs before the parse error is checked, so the body's hold is given back on failure too.
  response->lease.reset();
  if (!parsed) co_return platform::fail("Invalid JSON-RPC response: " + parsed.error().text());
  Result<json::Value> result = read_envelope(std::move(*parsed));
  if (!result) co_return platform::fail(std::move(result).error());
  // The lease moves along with the value, so the reservation lasts until the caller frees the
  // result.
  co_return HeldResult{std::move(lease), std::move(*result)};
}

// The value is moved out and the lease ends with `held`, so for plain calls the budget covers the
// answer only up to this point.
boost::asio::awaitable<Result<json::Value>> run_call(boost::asio::awaitable<Result<HeldResult>> exchange) {
  Result<HeldResult> held = co_await std::move(exchange);
  if (!held) co_return platform::fail(std::move(held.error()));
  co_return std::move(held->value);
}

// The block is read while the lease still covers the parsed answer; free_answer then disposes of
// value and lease together, whether or not the read succeeded.
boost::asio::awaitable<Result<SuiTransactionBlockResponse>> fetch_block(
    boost::asio::awaitable<Result<HeldResult>> exchange) {
  Result<HeldResult> result = co_await std::move(exchange);
  if (!result) co_return platform::fail(std::move(result.error()));
  auto block = read_transaction_block(result->value);
  auto freed = platform::http::free_answer(std::move(result->value), std::move(result->lease));
  co_await std::move(freed);
  // The reason goes into the error's own text: the retry log shows only that.
  if (!block) co_return platform::fail("Failed to read the transaction block response: " + block.error().text());
  co_return std::move(*block);
}

// The counter is shared by every call of one client and only uniqueness matters, so a relaxed
// increment is enough.
json::Value request_object(std::atomic<std::uint64_t>& next_id, std::string method, json::Value params) {
  json::Value request = json::Value::object();
  request["jsonrpc"] = "2.0";
  request["id"] = next_id.fetch_add(1, std::memory_order_relaxed);
  request["method"] = std::move(method);
  request["params"] = std::move(params);
  return request;
}

}  // namespace

// The same envelope check for a body already in memory, without the answer budget.
Result<json::Value> read_answer(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return platform::fail("Invalid JSON-RPC response: " + parsed.error().text());
  return read_envelope(std::move(*parsed));
}

// Two forms are taken: "0x" and at most 64 digits, padded with zeros on the left (e.g. "0x2"
// becomes 63 zeros then "2"), or exactly 64 digits with no prefix; an upper-case "0X" is not a
// prefix.
Result<SuiAddress> parse_address(std::string_view text) {
  if (text.substr(0, 2) == "0x") {
    std::string_view digits = text.substr(2);
    if (digits.size() > 64) return platform::fail("more than 64 hexadecimal digits");
    std::string padded(64 - digits.size(), '0');
    padded += digits;
    return decode_64(padded);
  }
  if (text.size() != 64) return platform::fail("expected 64 hexadecimal digits, or a \"0x\" literal");
  return decode_64(text);
}

// Always 66 characters with lower-case digits, whatever case the input had.
std::string canonical_address(const SuiAddress& address) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  out.reserve(66);
  for (std::uint8_t b : address) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

// The top level must be a struct tag; a primitive or vector type alone fails.
Result<std::string> canonical_struct_type(std::string_view text) { return TypeParser(text).whole_struct(); }

// Only `digest` is required. Absent or null `events` leave the list unset, but one bad event fails
// the whole block; a missing or non-string effects status at any level leaves effects_status unset
// instead of failing.
Result<SuiTransactionBlockResponse> read_transaction_block(const json::Value& result) {
  if (!result.is_object()) return tl::unexpected(json::invalid_type(result, "struct SuiTransactionBlockResponse"));
  SuiTransactionBlockResponse out;
  const json::Value* digest = member(result, "digest");
  if (digest == nullptr) return tl::unexpected(json::missing_field("digest"));
  auto digest_text = json::read<std::string>(*digest);
  if (!digest_text) return tl::unexpected(digest_text.error());
  out.digest = std::move(*digest_text);

  if (const json::Value* events = member(result, "events"); events != nullptr && !events->is_null()) {
    if (!events->is_array()) return tl::unexpected(json::invalid_type(*events, "a sequence"));
    std::vector<SuiEvent> list;
    list.reserve(events->size());
    for (const json::Value& e : *events) {
      auto event = read_event(e);
      if (!event) return tl::unexpected(event.error());
      list.push_back(std::move(*event));
    }
    out.events = std::move(list);
  }

  if (const json::Value* effects = member(result, "effects")) {
    if (const json::Value* status = member(*effects, "status")) {
      if (const json::Value* word = member(*status, "status"); word != nullptr && word->is_string()) {
        out.effects_status = word->get<std::string>();
      }
    }
  }
  return out;
}

// The client is built before the probe so the probe can go through call; a node whose answer lacks
// info.version or a methods array is refused, and entries without a string name are skipped.
boost::asio::awaitable<Result<std::shared_ptr<SuiClient>>> SuiClient::build(std::string url) {
  platform::http::ClientSettings settings;
  settings.timeout = kRequestTimeout;
  settings.default_headers = {
      {"client-target-api-version", std::string(kClientApiVersion)},
      {"client-sdk-version", std::string(kClientApiVersion)},
      {"client-sdk-type", std::string(kClientSdkType)},
  };
  auto http = platform::http::Client::create(std::move(settings));
  if (!http) co_return platform::fail(std::move(http.error()));
  auto client = std::make_shared<SuiClient>(std::move(*http), std::move(url));

  auto discover = client->call("rpc.discover", json::Value::array());
  Result<json::Value> info = co_await std::move(discover);
  if (!info) co_return platform::fail(std::move(info.error()));

  const json::Value* version = member(*info, "info");
  version = version == nullptr ? nullptr : member(*version, "version");
  if (version == nullptr || !version->is_string()) {
    co_return platform::fail("Fail parsing server version from rpc.discover endpoint.");
  }
  const json::Value* methods = member(*info, "methods");
  if (methods == nullptr || !methods->is_array()) {
    co_return platform::fail("Fail parsing server information from rpc.discover endpoint.");
  }
  client->api_version_ = version->get<std::string>();
  for (const json::Value& m : *methods) {
    if (const json::Value* name = member(m, "name"); name != nullptr && name->is_string()) {
      client->methods_.push_back(name->get<std::string>());
    }
  }
  co_return client;
}

boost::asio::awaitable<Result<json::Value>> SuiClient::call(std::string method, json::Value params) const {
  // The id is taken and the request serialised now, so ids follow the order of calls, not of
  // sends.
  const json::Value request = request_object(next_id_, std::move(method), std::move(params));
  return run_call(run_held(http_, url_, json::dump(request), kCallBodyBytes));
}

// Asks for all seven options and sends the digest and options as the two positional parameters,
// under the transaction block's own body cap.
boost::asio::awaitable<Result<SuiTransactionBlockResponse>> SuiClient::get_transaction_block(std::string digest) const {
  json::Value options = json::Value::object();
  for (const char* name : {"showInput", "showRawInput", "showEffects", "showEvents", "showObjectChanges",
                           "showBalanceChanges", "showRawEffects"}) {
    options[name] = true;
  }
  json::Value params = json::Value::array();
  params.push_back(std::move(digest));
  params.push_back(std::move(options));
  const json::Value request = request_object(next_id_, "sui_getTransactionBlock", std::move(params));
  return fetch_block(run_held(http_, url_, json::dump(request), kTransactionBlockBodyBytes));
}

}  // namespace tolm_poller::sui_client
