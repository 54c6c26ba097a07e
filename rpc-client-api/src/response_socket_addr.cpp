/*
 * Holds, parses and prints the IPv4 or IPv6 socket addresses found in node answers. SocketAddr
 * keeps one 16-byte buffer for either family, with is_v6_ choosing how it is read, and an IPv4
 * address uses only its first four bytes. parse accepts 'a.b.c.d:port' or '[ipv6]:port'. It checks
 * the address text with inet_pton and the port with a decimal reader, and gives one fixed syntax
 * error for every malformed input. to_string and debug_form print the same canonical form, and
 * read_json accepts only a JSON string, which it passes to parse.
 */
#include "orvane_rpc_client_api/response_socket_addr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace orvane_rpc_client_api::response {

namespace {

constexpr std::string_view kSyntaxError = "invalid socket address syntax";

bool parse_port(std::string_view text, std::uint16_t& out) {
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so a long run stops as soon as it passes 65535 and the uint32
    // never wraps; '65536' fails.
    if (value > 65535) return false;
  }
  out = static_cast<std::uint16_t>(value);
  return true;
}

// inet_pton wants a NUL-terminated text; anything this long is no address anyway.
bool parse_ip(int family, std::string_view text, void* out) {
  char buffer[64];
  if (text.empty() || text.size() >= sizeof(buffer)) return false;
  // An embedded NUL would end the copied text early for inet_pton, leaving the bytes after it
  // unchecked.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  // inet_pton returns 1 only for a well-formed address of the given family; 0 and -1 both count as
  // failure.
  return inet_pton(family, buffer, out) == 1;
}

std::string v4_text(const std::uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// RFC 5952: lower-case hex groups without leading zeros, the first longest run of two or more
// zero groups as "::", IPv4-mapped addresses with the IPv4 part dotted.
std::string v6_text(const SocketAddr::V6& b) {
  std::uint16_t groups[8];
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  const bool mapped = std::all_of(groups, groups + 5, [](std::uint16_t g) { return g == 0; }) && groups[5] == 0xffff;
  if (mapped) return "::ffff:" + v4_text(b.data() + 12);

  std::size_t best = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs: for 1:0:0:2:0:0:3:4 the run at group 1 wins,
    // giving '1::2:0:0:3:4'.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group prints as '0', never as '::'.
  if (best_len < 2) best = 8;

  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Jumps past the rest of the run, so the loop's ++i lands on the group after it; for
      // 0:0:0:0:0:0:0:1 this yields '::1', and the separator check below adds no third colon.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

SocketAddr SocketAddr::v4(const V4& ip, std::uint16_t port) {
  SocketAddr a;
  std::copy(ip.begin(), ip.end(), a.ip_.begin());
  a.port_ = port;
  return a;
}

SocketAddr SocketAddr::v6(const V6& ip, std::uint16_t port) {
  SocketAddr a;
  a.is_v6_ = true;
  a.ip_ = ip;
  a.port_ = port;
  return a;
}

platform::Result<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::uint16_t port = 0;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // A ':' must follow ']' directly; an empty port after it then fails in parse_port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return platform::fail(std::string(kSyntaxError));
    }
    V6 ip{};
    if (!parse_ip(AF_INET6, text.substr(1, close - 1), ip.data()) || !parse_port(text.substr(close + 2), port)) {
      return platform::fail(std::string(kSyntaxError));
    }
    return v6(ip, port);
  }
  // The last colon splits host from port, so an unbracketed IPv6 text reaches inet_pton as AF_INET
  // and fails.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return platform::fail(std::string(kSyntaxError));
  V4 ip{};
  if (!parse_ip(AF_INET, text.substr(0, colon), ip.data()) || !parse_port(text.substr(colon + 1), port)) {
    return platform::fail(std::string(kSyntaxError));
  }
  return v4(ip, port);
}

std::string SocketAddr::to_string() const {
  if (is_v6_) {
    // Built by appending: g++ 12 at -O3 reports `"[" + text` as a -Wrestrict overlap.
    std::string out = "[";
    out += v6_text(ip_);
    out += "]:";
    out += std::to_string(port_);
    return out;
  }
  return v4_text(ip_.data()) + ":" + std::to_string(port_);
}

std::string debug_form(const SocketAddr& addr) { return addr.to_string(); }

platform::Result<SocketAddr> read_json(platform::json::Tag<SocketAddr>, const platform::json::Value& v,
                                       const platform::json::Context&) {
  if (!v.is_string()) return platform::fail(platform::json::invalid_type(v, "socket address"));
  // Only JSON strings reach parse; the context is not consulted.
  return SocketAddr::parse(v.get_ref<const std::string&>());
}

}  // namespace orvane_rpc_client_api::response
