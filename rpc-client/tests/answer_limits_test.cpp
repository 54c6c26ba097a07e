// What answers may take: per-method ceilings, and the process's memory with large answers.
#include <gtest/gtest.h>
#include <zstd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "orvane_rpc_client/http_sender.hpp"
#include "orvane_rpc_client/nonblocking/methods.hpp"
#include "platform/codec/base64.hpp"
#include "platform/debug.hpp"
#include "platform/http/budget.hpp"
#include "testing/fake_node.hpp"
#include "testing/json.hpp"
#include "testing/run_async.hpp"

namespace {

namespace rc = orvane_rpc_client::nonblocking::rpc_client;
using orvane_pubkey::Pubkey;
using orvane_sdk::commitment_config::CommitmentConfig;
using poller_testing::FakeNode;
using poller_testing::Reply;
using poller_testing::run_async;
constexpr std::size_t MiB = std::size_t{1} << 20;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

Pubkey key_of(std::uint8_t fill) {
  Pubkey::Bytes b{};
  b.fill(fill);
  return Pubkey(b);
}

// VmRSS or VmHWM of this process, in bytes.
std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

rc::Call<rc::Response<std::optional<orvane_account::Account>>> read_account(std::string url) {
  return rc::get_account_with_commitment(rc::RpcClient::create(std::move(url)), key_of(7),
                                         CommitmentConfig::confirmed());
}

TEST(AnswerLimits, ATenMebibyteAccountInBase64ZstdStillReads) {
  std::vector<std::uint8_t> data(10 * MiB);
  std::mt19937_64 random(12);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());  // incompressible: the largest body
  std::vector<std::uint8_t> packed(ZSTD_compressBound(data.size()));
  packed.resize(ZSTD_compress(packed.data(), packed.size(), data.data(), data.size(), 1));
  const std::string text = platform::codec::base64_encode(packed);
  ASSERT_GT(text.size(), 13 * MiB);

  FakeNode node;
  nlohmann::ordered_json value = {{"lamports", 1},
                                  {"data", {text, "base64+zstd"}},
                                  {"owner", key_of(9).to_string()},
                                  {"executable", false},
                                  {"rentEpoch", 0}};
  const nlohmann::ordered_json answer = {
      {"jsonrpc", "2.0"}, {"result", {{"context", {{"slot", 5}}}, {"value", value}}}, {"id", 0}};
  // Not a JSON content type, so the fake node does not spend seconds compressing it.
  node.push("getAccountInfo", Reply::raw(200, answer.dump(), "application/octet-stream"));
  auto read = run_async(read_account(node.url()));
  ASSERT_TRUE(read) << platform::debug(read.error());
  ASSERT_TRUE(read->value.has_value());
  EXPECT_EQ(read->value->data, data);
  EXPECT_EQ(platform::http::Budget::process()->used(), 0u);
}

TEST(AnswerLimits, SmallAnswersGetSmallCeilings) {
  using Kind = orvane_rpc_client_api::request::RpcRequest::Kind;
  using orvane_rpc_client::http_sender::answer_limits;
  EXPECT_EQ(answer_limits(Kind::GetAccountInfo).body_bytes, 16 * MiB);
  for (const Kind kind :
       {Kind::GetLatestBlockhash, Kind::GetHealth, Kind::SendTransaction, Kind::SubmitCrossChainClaim}) {
    EXPECT_EQ(answer_limits(kind).body_bytes, MiB);
  }

  FakeNode node;
  node.push("getLatestBlockhash", Reply::streamed(MiB + 1, true));
  auto hash = run_async(rc::get_latest_blockhash(rc::RpcClient::create(node.url())));
  ASSERT_FALSE(hash);
  EXPECT_NE(hash.error().to_string().find("response body exceeds the limit of 1048576 bytes"), std::string::npos)
      << hash.error().to_string();
}

// Eight account reads at once, each answered with a 60 MiB body: once all eight bodies (and,
// were they JSON, their parses) were held whole, half a gigabyte or more; now each stops at the
// account ceiling, and what they took goes back to the system afterwards.
TEST(AnswerLimits, LargeAnswersToConcurrentReadsStayWithinBounds) {
  using namespace boost::asio::experimental::awaitable_operators;
  platform::http::tune_allocator();
  FakeNode node;
  node.fallback([](const poller_testing::RecordedRequest&) { return Reply::streamed(60 * MiB, true); });
  const std::string url = node.url();
  auto warm = run_async(read_account(url));  // threads and pools exist before the baseline
  ASSERT_FALSE(warm);

  const std::size_t before = status_bytes("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from here
  auto [a, b, c, d, e, f, g, h] =
      run_async(read_account(url) && read_account(url) && read_account(url) && read_account(url) && read_account(url) &&
                read_account(url) && read_account(url) && read_account(url));
  const std::size_t peak = status_bytes("VmHWM");
  for (const auto* r : {&a, &b, &c, &d, &e, &f, &g, &h}) {
    ASSERT_FALSE(*r);
    EXPECT_NE(r->error().to_string().find("response body exceeds the limit of 16777216 bytes"), std::string::npos)
        << r->error().to_string();
  }
  EXPECT_EQ(platform::http::Budget::process()->used(), 0u);
  if (kSanitized) return;  // ASan keeps freed memory in quarantine and malloc_trim does not reach it
  EXPECT_LT(peak - std::min(peak, before), 320 * MiB);
  const std::size_t after = status_bytes("VmRSS");
  EXPECT_LT(after - std::min(after, before), 64 * MiB);
}

}  // namespace
