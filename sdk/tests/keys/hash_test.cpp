/*
 * Checks the incremental SHA-256 hasher against a fixed digest and against one-shot hashing under
 * many splits, then checks parsing of hash text.
 */
#include "orvane_hash/hash.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_sha256_hasher/hasher.hpp"
#include "platform/codec/digest.hpp"
#include "platform/debug.hpp"

namespace {

using orvane_hash::Hash;
using orvane_hash::ParseHashError;

// Reads two hex characters per byte for every byte of Hash::Bytes, so the input must be at least
// twice that long.
Hash from_hex(std::string_view hex) {
  Hash::Bytes b{};
  for (std::size_t i = 0; i < b.size(); ++i) {
    b[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return Hash(b);
}

const Hash kAbc = from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

TEST(Hasher, AbcInOneCallOrOneLetterAtATime) {
  orvane_sha256_hasher::Hasher whole;
  whole.hash(std::string_view("abc"));
  EXPECT_EQ(whole.result(), kAbc);

  orvane_sha256_hasher::Hasher pieces;
  pieces.hash(std::string_view("a"));
  // An empty piece must not change the running state.
  pieces.hash(std::string_view(""));
  pieces.hash(std::string_view("b"));
  pieces.hash(std::string_view("c"));
  EXPECT_EQ(pieces.result(), kAbc);
}

TEST(Hasher, AnySplitAcrossBlockBoundariesGivesTheSameDigest) {
  std::vector<std::uint8_t> input(300);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const Hash expected(platform::codec::sha256(input));
  // Cuts sit on both sides of the 64-byte block size and at 55/56, where SHA-256 padding stops
  // fitting in the final block; cuts 0 and 300 leave one piece empty.
  for (std::size_t cut : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 128u, 299u, 300u}) {
    orvane_sha256_hasher::Hasher h;
    h.hash(std::span(input).first(cut));
    h.hash(std::span(input).subspan(cut));
    EXPECT_EQ(h.result(), expected) << cut;
  }
}

TEST(HashParse, ReadsItsTextAndRefusesWrongSizes) {
  EXPECT_EQ(Hash(), Hash::from_str(std::string(32, '1')).value());
  EXPECT_EQ(Hash::from_str(kAbc.to_string()).value(), kAbc);
  EXPECT_EQ(platform::debug(kAbc), kAbc.to_string());
  // Text of 45 or 2 characters is refused as WrongSize, while 44 characters get past that check
  // and fail as Invalid.
  EXPECT_EQ(Hash::from_str(std::string(45, '1')).error(), ParseHashError::WrongSize);
  EXPECT_EQ(Hash::from_str("2g").error(), ParseHashError::WrongSize);
  EXPECT_EQ(Hash::from_str(std::string(44, 'z')).error(), ParseHashError::Invalid);
  EXPECT_EQ(platform::debug(ParseHashError::Invalid), "Invalid");
}

}  // namespace
