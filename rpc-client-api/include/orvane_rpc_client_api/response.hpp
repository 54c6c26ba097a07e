#pragma once
// Result types of the node's RPC methods: the context-carrying envelope, the latest blockhash and
// the cluster-node record. They are only read, never written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "orvane_rpc_client_api/response_socket_addr.hpp"
#include "platform/debug.hpp"
#include "platform/error.hpp"
#include "platform/json/read.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"

namespace orvane_rpc_client_api::response {

// The node's API version, a semantic version (major.minor.patch, optional "-pre-release" and
// "+build" parts).
struct RpcApiVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers as sent, without the "-"; empty when none
  std::string build;  // build metadata as sent, without the "+"; empty when none

  // Semantic Versioning 2.0.0: numbers without leading zeros, non-empty dot-separated
  // identifiers of ASCII letters, digits and "-", numeric pre-release identifiers without
  // leading zeros. Fails with a text saying what is wrong and where.
  static platform::Result<RpcApiVersion> parse(std::string_view text);

  // "1.2.3", "1.2.3-rc.1+build.5".
  std::string to_string() const;

  friend bool operator==(const RpcApiVersion&, const RpcApiVersion&) = default;
};

// "RpcApiVersion(\"1.2.3\")".
std::string debug_form(const RpcApiVersion& version);

// A JSON string that parses as a semantic version; another JSON type fails expecting "a string",
// a text that does not parse with the parser's text.
platform::Result<RpcApiVersion> read_json(platform::json::Tag<RpcApiVersion>, const platform::json::Value& v,
                                          const platform::json::Context& ctx);

struct RpcResponseContext {
  std::uint64_t slot = 0;
  std::optional<RpcApiVersion> api_version;

  friend bool operator==(const RpcResponseContext&, const RpcResponseContext&) = default;
};

// "RpcResponseContext { slot: 7, api_version: None }".
std::string debug_form(const RpcResponseContext& context);

// "slot" required, "apiVersion" optional.
platform::Result<RpcResponseContext> read_json(platform::json::Tag<RpcResponseContext>, const platform::json::Value& v,
                                               const platform::json::Context& ctx);

// The envelope {"context": ..., "value": ...}. When T is an optional, a null or absent "value"
// reads as none; otherwise "value" is required.
template <typename T>
struct Response {
  RpcResponseContext context;
  T value{};

  friend bool operator==(const Response&, const Response&) = default;
};

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// "Response { context: RpcResponseContext { ... }, value: ... }".
template <typename T>
std::string debug_form(const Response<T>& response) {
  return platform::DebugRecord("Response").field("context", response.context).field("value", response.value).finish();
}

template <typename T>
platform::Result<Response<T>> read_json(platform::json::Tag<Response<T>>, const platform::json::Value& v,
                                        const platform::json::Context& ctx) {
  Response<T> out;
  platform::json::RecordReader r(v, ctx, "struct Response", "struct Response with 2 elements");
  r.required("context", out.context);
  if constexpr (detail::is_optional<T>::value) {
    r.optional("value", out.value);
  } else {
    r.required("value", out.value);
  }
  if (auto s = r.finish(); !s) return platform::fail(std::move(s.error()));
  return out;
}

// The answer of "getLatestBlockhash". The hash text is parsed by the caller.
struct RpcBlockhash {
  std::string blockhash;
  std::uint64_t last_valid_block_height = 0;

  friend bool operator==(const RpcBlockhash&, const RpcBlockhash&) = default;
};

// "RpcBlockhash { blockhash: \"...\", last_valid_block_height: 9 }".
std::string debug_form(const RpcBlockhash& blockhash);

platform::Result<RpcBlockhash> read_json(platform::json::Tag<RpcBlockhash>, const platform::json::Value& v,
                                         const platform::json::Context& ctx);

// One node of "getClusterNodes". Only "pubkey" is required; the key text is not checked.
struct RpcContactInfo {
  std::string pubkey;
  std::optional<SocketAddr> gossip;
  std::optional<SocketAddr> tvu;
  std::optional<SocketAddr> tpu;
  std::optional<SocketAddr> tpu_quic;
  std::optional<SocketAddr> tpu_forwards;
  std::optional<SocketAddr> tpu_forwards_quic;
  std::optional<SocketAddr> tpu_vote;
  std::optional<SocketAddr> serve_repair;
  std::optional<SocketAddr> rpc;
  std::optional<SocketAddr> pubsub;
  std::optional<std::string> version;
  std::optional<std::uint32_t> feature_set;
  std::optional<std::uint16_t> shred_version;
  std::optional<SocketAddr> batched_tpu_quic;

  friend bool operator==(const RpcContactInfo&, const RpcContactInfo&) = default;
};

// "RpcContactInfo { pubkey: \"...\", gossip: None, ... }", fields in declaration order.
std::string debug_form(const RpcContactInfo& info);

platform::Result<RpcContactInfo> read_json(platform::json::Tag<RpcContactInfo>, const platform::json::Value& v,
                                           const platform::json::Context& ctx);

}  // namespace orvane_rpc_client_api::response
