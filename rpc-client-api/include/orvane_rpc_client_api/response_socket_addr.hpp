#pragma once
// An IP socket address as nodes write them in cluster-node records: "10.0.0.7:80" or "[fe80::7]:80".
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace orvane_rpc_client_api::response {

class SocketAddr {
 public:
  using V4 = std::array<std::uint8_t, 4>;
  using V6 = std::array<std::uint8_t, 16>;

  // 0.0.0.0:0.
  SocketAddr() = default;
  static SocketAddr v4(const V4& ip, std::uint16_t port);
  static SocketAddr v6(const V6& ip, std::uint16_t port);

  // Numeric form only: an IPv4 address and a decimal port joined by ":", or an IPv6 address in
  // square brackets, ":" and the port. Host names, a missing port and zone ids are refused with
  // "invalid socket address syntax".
  static platform::Result<SocketAddr> parse(std::string_view text);

  bool is_ipv4() const noexcept { return !is_v6_; }
  bool is_ipv6() const noexcept { return is_v6_; }
  // The first four bytes hold an IPv4 address.
  const V6& ip_bytes() const noexcept { return ip_; }
  std::uint16_t port() const noexcept { return port_; }

  // "10.0.0.7:80"; IPv6 in its canonical compressed form in brackets, "[fe80::7]:80", with an
  // IPv4-mapped address written as "[::ffff:10.0.0.7]:80".
  std::string to_string() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

 private:
  bool is_v6_ = false;
  V6 ip_{};
  std::uint16_t port_ = 0;
};

// The same text as to_string().
std::string debug_form(const SocketAddr& addr);

// A JSON string parsed by SocketAddr::parse; another JSON type fails expecting "socket address".
platform::Result<SocketAddr> read_json(platform::json::Tag<SocketAddr>, const platform::json::Value& v,
                                       const platform::json::Context& ctx);

}  // namespace orvane_rpc_client_api::response
