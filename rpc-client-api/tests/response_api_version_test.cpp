/*
 * Checks RpcApiVersion::parse on semantic version text. Accepted inputs split into major, minor,
 * patch, pre-release and build parts, and to_string gives back exactly the input. Refused inputs
 * give an error text naming the part being read and the reason.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "orvane_rpc_client_api/response.hpp"
#include "platform/debug.hpp"

namespace {

using orvane_rpc_client_api::response::RpcApiVersion;

TEST(RpcApiVersion, ParsesSemanticVersions) {
  // The expected values are in aggregate order {major, minor, patch, pre-release, build}. The
  // third row uses the largest u64 as its major number.
  const std::pair<const char*, RpcApiVersion> cases[] = {
      {"1.2.3", {1, 2, 3, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"18446744073709551615.10.0", {18446744073709551615u, 10, 0, "", ""}},
      {"1.2.3-rc.1", {1, 2, 3, "rc.1", ""}},
      {"1.2.3-alpha-1.0a.-", {1, 2, 3, "alpha-1.0a.-", ""}},
      {"1.2.3-0.00a", {1, 2, 3, "0.00a", ""}},  // leading zeros are fine in alphanumeric identifiers
      {"1.2.3+build.007", {1, 2, 3, "", "build.007"}},
      {"1.2.3-rc.1+b-2.3", {1, 2, 3, "rc.1", "b-2.3"}},
  };
  for (const auto& [text, expected] : cases) {
    auto r = RpcApiVersion::parse(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    EXPECT_EQ(*r, expected) << text;
    // The round trip is exact, so text such as "0.00a" and "build.007" is kept and not normalised.
    EXPECT_EQ(r->to_string(), text);
  }
  // The debug form wraps the version's text in RpcApiVersion("...").
  EXPECT_EQ(platform::debug(RpcApiVersion{1, 2, 3, "rc.1", ""}), "RpcApiVersion(\"1.2.3-rc.1\")");
}

TEST(RpcApiVersion, RefusesWithATextSayingWhy) {
  // The texts distinguish where input ended: "1" ends after the major number, while "1.2." ends
  // while the patch is being read. Leading zeros are refused in numeric parts and in the numeric
  // pre-release identifier "01", but build metadata "build.007" is accepted above.
  // 18446744073709551616 is one above the u64 limit.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty string, expected a semver version"},
      {"1", "unexpected end of input after major version number"},
      {"1.2", "unexpected end of input after minor version number"},
      {"1.2.", "unexpected end of input while parsing patch version number"},
      {"v1.2.3", "unexpected character \"v\" while parsing major version number"},
      {"1,2.3", "unexpected character \",\" after major version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.02.3", "invalid leading zero in minor version number"},
      {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
      {"1.2.3 ", "unexpected character \" \" after patch version number"},
      {"1.2.3.4", "unexpected character \".\" after patch version number"},
      {"1.2.3é", "unexpected character \"é\" after patch version number"},
      {"1.2.3-", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
      {"1.2.3-a.", "empty identifier segment in pre-release identifier"},
      {"1.2.3-01", "invalid leading zero in pre-release identifier"},
      {"1.2.3-a_b", "unexpected character \"_\" while parsing pre-release identifier"},
      {"1.2.3+", "empty identifier segment in build metadata"},
      {"1.2.3+a+b", "unexpected character \"+\" while parsing build metadata"},
      {"1.2.3-a+", "empty identifier segment in build metadata"},
  };
  for (const auto& [text, error] : cases) {
    auto r = RpcApiVersion::parse(text);
    // The error text is compared in full, including the quoted offending character, which for "é"
    // is shown whole.
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text(), error) << text;
  }
}

}  // namespace
