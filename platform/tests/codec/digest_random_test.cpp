/*
 * Checks the digest and random helpers. SHA-256 and SHA-512 must match the standard "abc" vectors,
 * and the incremental Sha256 must start over after finish. uuid_v4 must give lower-case version-4
 * ids that never repeat within a thread, across threads, or between a forked child and its parent.
 * random_bytes must fill every buffer even when several threads call it first at the same time.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/codec/digest.hpp"
#include "platform/codec/random.hpp"

namespace {

// Lower-case hex of a fixed-size digest, high nibble first: byte 0xab gives "ab".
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
  // A second finish with no update in between gives the digest of empty input, which shows finish
  // resets the state.
  EXPECT_EQ(h.finish(), platform::codec::sha256(""));
}

TEST(Uuid, IsVersionFourInLowerCaseHyphenatedForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = platform::codec::uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      // 8, 13, 18 and 23 are the hyphen positions of the 8-4-4-4-12 layout.
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Index 14 is the version digit; index 19 carries the variant bits 10xx, which in hex is one
    // of 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // All 200 ids are distinct.
  EXPECT_EQ(seen.size(), 200u);
}

// Every thread keys its own stream: none may repeat another's ids, nor a forked child its parent's.
TEST(Uuid, ThreadsAndForkedChildrenDrawDistinctIds) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (auto& mine : ids) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < kEach; ++i) mine.push_back(platform::codec::uuid_v4());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& mine : ids) seen.insert(mine.begin(), mine.end());
  EXPECT_EQ(seen.size(), std::size_t{kThreads} * kEach);

  (void)platform::codec::uuid_v4();  // this thread's stream is keyed before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // fork copies the parent's memory, generator state included, yet the child's next id must differ
  // from the parent's next one.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = platform::codec::uuid_v4();
    // _exit skips exit handlers and test teardown in the child; the exit status reports whether
    // all 36 bytes were written.
    _exit(write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  // With the parent's write end closed, read returns 0 rather than hanging if the child exits
  // without writing.
  close(fds[1]);
  const std::string parent_id = platform::codec::uuid_v4();
  std::string child_id(36, '\0');
  EXPECT_EQ(read(fds[0], child_id.data(), child_id.size()), 36);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(child_id, parent_id);
}

TEST(Random, ConcurrentFirstUseFillsEveryBuffer) {
  // The first calls race to initialise libsodium; each must still get random bytes.
  std::vector<std::array<std::uint8_t, 32>> out(8);
  std::vector<std::thread> threads;
  for (auto& buf : out) threads.emplace_back([&buf] { platform::codec::random_bytes(buf); });
  for (auto& t : threads) t.join();
  // Eight distinct buffers show no thread got another thread's bytes.
  std::set<std::array<std::uint8_t, 32>> distinct(out.begin(), out.end());
  EXPECT_EQ(distinct.size(), out.size());
}

}  // namespace
