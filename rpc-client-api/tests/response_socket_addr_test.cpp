/*
 * Checks SocketAddr::parse, which accepts only the numeric IPv4 form "a.b.c.d:port" and the
 * bracketed IPv6 form "[addr]:port". to_string writes a standard text, and every other input is
 * refused with one fixed message. Reading from JSON accepts only strings, and the error texts name
 * the JSON type found.
 */
#include "orvane_rpc_client_api/response_socket_addr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/json/value.hpp"

namespace {

using orvane_rpc_client_api::response::SocketAddr;

TEST(SocketAddr, ParsesNumericFormsAndWritesTheStandardText) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.7:80", "10.0.0.7:80"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"10.0.0.7:080", "10.0.0.7:80"},
      {"[fe80::7]:80", "[fe80::7]:80"},
      {"[FE80:0:0:0:0:0:0:7]:80", "[fe80::7]:80"},
      {"[::1]:8899", "[::1]:8899"},
      {"[::]:0", "[::]:0"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},  // the first of two equal runs
      {"[1:0:0:1:0:0:0:1]:1", "[1:0:0:1::1]:1"},              // the longest run
      {"[1:0:1:1:1:1:1:1]:1", "[1:0:1:1:1:1:1:1]:1"},         // a single zero group stays
      {"[1:2:3:4:5:6:7:0]:1", "[1:2:3:4:5:6:7:0]:1"},
      {"[0:0:1:2:3:4:5:6]:1", "[::1:2:3:4:5:6]:1"},
      {"[1:2:3:4:5:6:0:0]:1", "[1:2:3:4:5:6::]:1"},
      {"[::ffff:10.0.0.7]:80", "[::ffff:10.0.0.7]:80"},
      {"[::ffff:a00:7]:80", "[::ffff:10.0.0.7]:80"},
      {"[::10.0.0.7]:80", "[::a00:7]:80"},
  };
  for (const auto& [text, written] : cases) {
    auto r = SocketAddr::parse(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    EXPECT_EQ(r->to_string(), written) << text;
  }
  auto v4 = SocketAddr::parse("10.0.0.7:8899");
  ASSERT_TRUE(v4.has_value());
  // A parsed address compares equal to one built with SocketAddr::v4, and port() returns the
  // number.
  EXPECT_EQ(*v4, SocketAddr::v4({10, 0, 0, 7}, 8899));
  EXPECT_TRUE(v4->is_ipv4());
  EXPECT_EQ(v4->port(), 8899);
}

TEST(SocketAddr, RefusesEverythingElse) {
  // The refusals cover a missing or out-of-range port, signs, host names, an octet above 255 or
  // with a leading zero, wrong octet counts, surrounding spaces, unbracketed IPv6, a zone suffix,
  // bracketed IPv4, an unclosed or empty bracket, nine groups, and a URL scheme.
  for (const char* text : {"",
                           "10.0.0.7",
                           "10.0.0.7:",
                           "10.0.0.7:65536",
                           "10.0.0.7:-1",
                           "10.0.0.7:+80",
                           "10.0.0.7:8a",
                           "localhost:80",
                           "example.com:443",
                           "256.0.0.1:80",
                           "010.0.0.1:80",
                           "10.0.0:80",
                           "10.0.0.7.1:80",
                           " 10.0.0.7:80",
                           "10.0.0.7:80 ",
                           "fe80::7:80",
                           "[fe80::7]",
                           "[fe80::7]:",
                           "[fe80::7]80",
                           "[fe80::7%1]:80",
                           "[10.0.0.7]:80",
                           "[fe80::7:80",
                           "[]:80",
                           "[1:2:3:4:5:6:7:8:9]:80",
                           "http://10.0.0.7:80"}) {
    auto r = SocketAddr::parse(text);
    // gtest evaluates the streamed message only when the assertion fails, which is when r holds a
    // value, so r->to_string() is reached only then.
    ASSERT_FALSE(r.has_value()) << text << " -> " << r->to_string();
    EXPECT_EQ(r.error().text(), "invalid socket address syntax") << text;
  }
  // The explicit length of 12 keeps an embedded NUL byte in the string, so parse must see the
  // whole text and refuse it rather than stop at the NUL.
  EXPECT_FALSE(SocketAddr::parse(std::string("10.0.0.7\0:80", 12)).has_value());
}

// An integer and a null are refused with "invalid type" texts that name the JSON type and end in
// "expected socket address".
TEST(SocketAddr, ReadsOnlyStrings) {
  auto value = platform::json::parse(R"(["10.0.0.7:80", 80, null])");
  ASSERT_TRUE(value.has_value());
  auto ok = platform::json::read<SocketAddr>((*value)[0]);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->to_string(), "10.0.0.7:80");
  auto number = platform::json::read<SocketAddr>((*value)[1]);
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().text(), "invalid type: integer `80`, expected socket address");
  auto null = platform::json::read<SocketAddr>((*value)[2]);
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().text(), "invalid type: null, expected socket address");
}

}  // namespace
