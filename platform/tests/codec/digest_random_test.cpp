#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/codec/digest.hpp"
#include "platform/codec/random.hpp"

namespace {

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

TEST(Digest, MatchesFipsVectorsForAbc) {
  EXPECT_EQ(hex(platform::codec::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string abc = "abc";
  EXPECT_EQ(hex(platform::codec::sha512(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), 3))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Digest, IncrementalStartsOverAfterFinish) {
  platform::codec::Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish(), platform::codec::sha256("abc"));
  EXPECT_EQ(h.finish(), platform::codec::sha256(""));
}

TEST(Uuid, IsVersionFourInLowerCaseHyphenatedForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = platform::codec::uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, ConcurrentFirstUseFillsEveryBuffer) {
  // The first calls race to initialise libsodium; each must still get random bytes.
  std::vector<std::array<std::uint8_t, 32>> out(8);
  std::vector<std::thread> threads;
  for (auto& buf : out) threads.emplace_back([&buf] { platform::codec::random_bytes(buf); });
  for (auto& t : threads) t.join();
  std::set<std::array<std::uint8_t, 32>> distinct(out.begin(), out.end());
  EXPECT_EQ(distinct.size(), out.size());
}

}  // namespace
