// Time and memory of a parse against the worst shapes a node can send. This file has its own
// test binary, so it counts every allocation.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "testing/heap_count.hpp"
#include "platform/json/value.hpp"

namespace {
using poller_testing::heap::live;
using poller_testing::heap::peak;
}  // namespace

namespace platform::json {
namespace {

// Sanitized builds run unoptimised and checked: the time bounds stretch, the texts shrink.
#if defined(__SANITIZE_ADDRESS__)
constexpr int slowdown = 30;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int slowdown = 30;
#else
constexpr int slowdown = 1;
#endif
#else
constexpr int slowdown = 1;
#endif

std::string repeated(const std::string& open, const std::function<std::string(std::size_t)>& item, std::size_t bytes,
                     const std::string& close) {
  std::string out = open;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i != 0) out += ',';
    out += item(i);
  }
  return out + close;
}

TEST(JsonParseBounds, ManyKeysParseInLinearTime) {
  // 160k keys took minutes when each key was looked up by a linear search.
  const std::string text = repeated(
      "{", [](std::size_t i) { return "\"k" + std::to_string(i) + "\":" + std::to_string(i % 10); }, 1'870'000,
      ",\"k7\":\"last\"}");
  const auto start = std::chrono::steady_clock::now();
  auto v = parse(text);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_LT(took, std::chrono::seconds(2) * slowdown);
  EXPECT_GT(v->size(), 160'000u);
  auto it = v->begin();
  EXPECT_EQ(it.key(), "k0");
  std::advance(it, 7);
  EXPECT_EQ(it.key(), "k7");
  EXPECT_EQ(it.value(), "last");
  EXPECT_EQ(v->back(), (v->size() - 1) % 10);
}

TEST(JsonParseBounds, RepeatedKeysInLargeObjects) {
  // Above the size where repeated keys are found by sorting.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k3":"a","k0":[1],"k3":"b","k39":null})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  ASSERT_EQ(v->size(), 40u);
  auto it = v->begin();
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ(dump(it.value()), "[1]");
  std::advance(it, 3);
  EXPECT_EQ(it.key(), "k3");
  EXPECT_EQ(it.value(), "b");
  EXPECT_EQ(v->back(), nullptr);
  EXPECT_EQ((*v)["k38"], 38);
}

TEST(JsonParseBounds, MemoryStaysWithinTheStatedMultipleOrIsRefused) {
  constexpr std::size_t size = slowdown == 1 ? 4u << 20 : 1u << 20;
  enum class Outcome { parsed, too_large, fails };
  struct Case {
    const char* name;
    std::string text;
    Outcome outcome;
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {"zeros",
       repeated(
           "[", [](std::size_t) { return "0"; }, size, "]"),
       Outcome::parsed},
      {"short keys",
       repeated(
           "{", [](std::size_t i) { return "\"" + std::to_string(i) + "\":0"; }, size, "}"),
       Outcome::parsed},
      {"one repeated key",
       repeated(
           "{", [](std::size_t) { return "\"a\":0"; }, size, "}"),
       Outcome::parsed},
      {"one long text", "[\"" + std::string(size, 'x') + "\"]", Outcome::parsed},
      // The first value of a repeated key is dropped while the parse runs.
      {"repeated key, first 320 zeros",
       repeated(
           "{\"a\":[", [](std::size_t) { return "0"; }, 645, "],\"a\":0}"),
       Outcome::parsed},
      {"repeated key, first a long array",
       repeated(
           "{\"a\":[", [](std::size_t) { return "0"; }, size, "],\"a\":0}"),
       Outcome::parsed},
      {"records",
       repeated(
           "[", [](std::size_t) { return R"({"a":[1,2],"bb":"cc"})"; }, size, "]"),
       Outcome::parsed},
      {"one-key records",
       repeated(
           "[", [](std::size_t) { return R"({"type":"x"})"; }, size, "]"),
       Outcome::parsed},
      {"empty arrays",
       repeated(
           "[", [](std::size_t) { return "[]"; }, size, "]"),
       Outcome::too_large},
      {"empty objects",
       repeated(
           "[", [](std::size_t) { return "{}"; }, size, "]"),
       Outcome::too_large},
      {"empty texts",
       repeated(
           "[", [](std::size_t) { return "\"\""; }, size, "]"),
       Outcome::too_large},
      {"deep nesting",
       repeated(
           "[", [&](std::size_t) { return deep; }, size, "]"),
       Outcome::too_large},
      // Failures whose texts quote a huge token.
      {"one long number", "[" + std::string(size, '7') + "]", Outcome::fails},
      {"one long text, cut", "[\"" + std::string(size, 'x'), Outcome::fails},
      {"one long text, bad", "[\"" + std::string(size, 'x') + "\x01\"]", Outcome::fails},
      // Failures that stop with containers still open, or before the lexer is done.
      {"array never closed",
       repeated(
           "[", [](std::size_t) { return "0"; }, size, ","),
       Outcome::fails},
      {"object never closed",
       repeated(
           "{", [](std::size_t i) { return "\"k" + std::to_string(i) + "\":0"; }, size, ","),
       Outcome::fails},
      {"records never closed",
       repeated(
           "[", [](std::size_t) { return R"({"a":[1,2],"bb":"cc"})"; }, size, ",{\"a\":[1"),
       Outcome::fails},
      {"long number, then a lone close", std::string(size, '1') + "]", Outcome::fails},
      {"long number, then a close too many", "[" + std::string(size, '1') + "]]", Outcome::fails},
      {"long array, then too deep",
       repeated(
           "[", [](std::size_t) { return "0"; }, size, ",") +
           std::string(300, '['),
       Outcome::fails},
      {"long number, then too deep", std::string(300, '[') + std::string(size, '1'), Outcome::fails},
      // The lexer's text since the last string runs through blanks, and an error quotes each
      // control character in 8 bytes.
      {"blanks, then a bad literal", "{\"ba\"" + std::string(110, '\t') + "space\"se5", Outcome::fails},
      {"long blanks, then a bad literal", "{\"ba\"" + std::string(size, '\t') + "x", Outcome::too_large},
  };
  for (const auto& c : cases) {
    const std::size_t before = live.load();
    peak.store(before);
    const auto start = std::chrono::steady_clock::now();
    auto v = parse(c.text);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::size_t held = peak.load() - before;
    EXPECT_LE(held, parsed_size(c.text)) << c.name;
    EXPECT_EQ(parsed_size(c.text) <= parsed_size_limit(c.text.size()), c.outcome != Outcome::too_large) << c.name;
    EXPECT_EQ(v.has_value(), c.outcome == Outcome::parsed) << c.name;
    if (v) continue;
    EXPECT_LE(v.error().text().size(), 1100u) << c.name;
    const bool too_large = v.error().text().starts_with("JSON value too large: ");
    EXPECT_EQ(too_large, c.outcome == Outcome::too_large) << c.name << ": " << v.error().text().substr(0, 200);
    if (too_large) {
      // Refused by a scan, before anything is built.
      EXPECT_LT(held, 64u << 10) << c.name;
      EXPECT_LT(took, std::chrono::seconds(1) * slowdown) << c.name;
    }
  }
}

TEST(JsonParseBounds, TheLimitCanBeGiven) {
  const std::string text = R"({"a":[1,2,3],"b":"some text"})";
  EXPECT_TRUE(parse(text, 8192).has_value());
  auto v = parse(text, 64);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().text(), "JSON value too large: 29 bytes of text would take more than 64 bytes parsed");
  // Syntax errors keep the parser's text.
  EXPECT_EQ(parse("[1,]", 8192).error().text(), parse("[1,]").error().text());
}

}  // namespace
}  // namespace platform::json
