/*
 * Tests the 32-byte public key type: its base58 text and the errors for bad text, its debug and
 * format output, its ordering as unsigned bytes, building one from a slice, and new_unique, which
 * hands out keys from a shared counter. The table of bad texts is run against both the key parser
 * and the hash parser, so the two must refuse the same texts with matching error codes. The
 * new_unique tests read the counter back out of the key bytes with counter_of and check that it
 * rises by exactly one per call, also when eight threads call at once.
 */
#include "orvane_pubkey/pubkey.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_hash/hash.hpp"
#include "platform/debug.hpp"

namespace {

using orvane_pubkey::ParsePubkeyError;
using orvane_pubkey::Pubkey;

// Reads the first eight bytes as one big-endian number, so bytes 00 .. 00 01 02 give 0x0102;
// new_unique keeps its counter there.
std::uint64_t counter_of(const Pubkey& key) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n = n << 8 | key.to_bytes()[i];
  return n;
}

struct ParseCase {
  std::string text;
  ParsePubkeyError error;
  const char* why;
};

// Keys and hashes parse by the same rules.
const ParseCase kBadTexts[] = {
    {"", ParsePubkeyError::WrongSize, "empty"},
    {std::string(45, '0'), ParsePubkeyError::WrongSize, "45 characters, refused before decoding"},
    {"4uQeVj5tqViQh7yWWGStvkEG1Zmhx6uasJtWCJziofL", ParsePubkeyError::WrongSize, "43 characters, 31 bytes"},
    {std::string(44, 'z'), ParsePubkeyError::Invalid, "44 characters needing 33 bytes"},
    {std::string(33, '1'), ParsePubkeyError::Invalid, "33 zero bytes"},
    {"JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxF0", ParsePubkeyError::Invalid, "contains 0"},
    {"JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFO", ParsePubkeyError::Invalid, "contains O"},
    {"JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFI", ParsePubkeyError::Invalid, "contains I"},
    {"JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFl", ParsePubkeyError::Invalid, "contains l"},
    {"JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxF\xc3", ParsePubkeyError::Invalid, "non-ASCII"},
    {" JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxF", ParsePubkeyError::Invalid, "leading blank"},
};

TEST(PubkeyParse, RefusesBadTexts) {
  for (const auto& c : kBadTexts) {
    EXPECT_EQ(Pubkey::from_str(c.text).error(), c.error) << c.why;
    // The values are compared as ints because the hash parser returns its own error type, so its
    // enumerators must have the same numeric values as ParsePubkeyError's.
    EXPECT_EQ(static_cast<int>(orvane_hash::Hash::from_str(c.text).error()), static_cast<int>(c.error)) << c.why;
  }
}

TEST(PubkeyParse, ReadsBackItsOwnText) {
  // The default key is 32 zero bytes, and each leading zero byte encodes as one '1', so its text
  // is 32 '1's.
  EXPECT_EQ(Pubkey().to_string(), std::string(32, '1'));
  EXPECT_EQ(Pubkey::from_str(std::string(32, '1')).value(), Pubkey());

  Pubkey::Bytes all_ff{};
  all_ff.fill(0xFF);
  const Pubkey max(all_ff);
  EXPECT_EQ(max.to_string(), "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG");
  EXPECT_EQ(Pubkey::from_str(max.to_string()).value(), max);

  Pubkey::Bytes mixed{};
  // The cast keeps i * 37 modulo 256, which spreads the bytes over the whole range.
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<std::uint8_t>(i * 37);
  mixed[0] = 0;  // one leading zero byte becomes one leading '1'
  const Pubkey key(mixed);
  EXPECT_EQ(key.to_string().front(), '1');
  EXPECT_EQ(Pubkey::from_str(key.to_string()).value(), key);
}

TEST(PubkeyForms, DebugAndDisplayAreTheBareText) {
  Pubkey::Bytes all_ff{};
  all_ff.fill(0xFF);
  const Pubkey key(all_ff);
  EXPECT_EQ(platform::debug(key), key.to_string());
  EXPECT_EQ(fmt::format("{}", key), key.to_string());
  std::string sink = "key=";
  orvane_pubkey::write_as_base58(sink, key);
  EXPECT_EQ(sink, "key=" + key.to_string());
  EXPECT_EQ(platform::debug(ParsePubkeyError::WrongSize), "WrongSize");
  EXPECT_EQ(platform::debug(ParsePubkeyError::Invalid), "Invalid");
}

TEST(PubkeyOrder, ComparesBytesUnsignedFromTheFirst) {
  Pubkey::Bytes a{}, b{};
  a[0] = 0x7F;
  b[0] = 0x80;  // would sort first if bytes were signed
  EXPECT_LT(Pubkey(a), Pubkey(b));
  // The first bytes are now equal, and bytes 1 to 30 are zero in both, so the last byte decides.
  a[0] = b[0];
  a[31] = 1;
  EXPECT_GT(Pubkey(a), Pubkey(b));
  EXPECT_EQ(Pubkey::try_from_slice(a).value(), Pubkey(a));
  // A 31-byte slice is refused rather than padded.
  EXPECT_FALSE(Pubkey::try_from_slice(std::span(a).first(31)).has_value());
}

TEST(PubkeyNewUnique, CountsUpBigEndianInTheFirstEightBytes) {
  const Pubkey first = Pubkey::new_unique();
  const Pubkey second = Pubkey::new_unique();
  EXPECT_GE(counter_of(first), 1u);
  EXPECT_EQ(counter_of(second), counter_of(first) + 1);
  EXPECT_LT(first, second);
  for (const auto& key : {first, second}) {
    EXPECT_TRUE(std::all_of(key.to_bytes().begin() + 8, key.to_bytes().end(), [](auto b) { return b == 0; }));
  }
}

TEST(PubkeyNewUnique, ConcurrentCallersGetDistinctKeys) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  // The outer vector is sized before any thread starts, so each thread's reference to its own
  // inner vector stays valid and no two threads write to the same vector.
  std::vector<std::vector<Pubkey>> made(kThreads);
  std::vector<std::thread> threads;
  for (auto& out : made) {
    threads.emplace_back([&out] {
      for (int i = 0; i < kPerThread; ++i) out.push_back(Pubkey::new_unique());
    });
  }
  for (auto& t : threads) t.join();
  // Set order is byte order, which matches counter order because the counter sits big-endian in
  // the leading bytes, so begin and rbegin hold the lowest and highest counters.
  std::set<Pubkey> all;
  for (const auto& out : made) {
    // Each caller sees its own keys rise.
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    all.insert(out.begin(), out.end());
  }
  // The set drops equal keys, so a full count of 16000 shows that no key was handed out twice.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Together they used one unbroken run of the counter.
  EXPECT_EQ(counter_of(*all.rbegin()) - counter_of(*all.begin()) + 1, all.size());
}

}  // namespace
