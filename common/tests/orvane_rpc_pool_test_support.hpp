#pragma once
// Shared set-up of the endpoint pool tests: a running runtime, the pool's WARN records captured,
// and helpers for scripting fake nodes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <zstd.h>

#include "common/orvane_rpc_pool.hpp"
#include "orvane_pubkey/pubkey.hpp"
#include "platform/codec/base64.hpp"
#include "platform/async/runtime.hpp"
#include "testing/fake_node.hpp"
#include "testing/log_capture.hpp"

namespace pool_test {

using common::orvane_rpc_pool::OrvaneRpcPool;
using nlohmann::ordered_json;
using poller_testing::FakeNode;
using poller_testing::RecordedRequest;
using poller_testing::Reply;

// The WARN records (every target), with the messages of the pool's own at hand.
class LogCapture : public poller_testing::LogCapture {
 public:
  LogCapture() : poller_testing::LogCapture("warn") {}
  std::vector<std::string> warnings() const { return messages(" WARN common::orvane_rpc_pool: "); }
};

// A pool has no empty state, and a task run to completion must yield a default-constructible value.
inline boost::asio::awaitable<std::optional<OrvaneRpcPool>> build(std::vector<std::string> urls, std::string token,
                                                                  std::string network, std::uint64_t retry_delay_ms,
                                                                  std::uint32_t retry_max_attempts,
                                                                  std::string sweep_keypair) {
  auto creating = OrvaneRpcPool::create(std::move(urls), platform::Secret(std::move(token)), std::move(network),
                                        retry_delay_ms, retry_max_attempts, platform::Secret(std::move(sweep_keypair)));
  co_return co_await std::move(creating);
}

class PoolTest : public ::testing::Test {
 protected:
  PoolTest() : runtime_(*platform::async::Runtime::create(2)) { EXPECT_TRUE(runtime_.start()); }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_.block_on(std::move(task));
  }

  OrvaneRpcPool make_pool(std::vector<std::string> urls, std::string network = "mainnet", std::string token = "",
                          std::uint64_t retry_delay_ms = 1, std::uint32_t retry_max_attempts = 3,
                          std::string sweep_keypair = "") {
    auto made = run(build(std::move(urls), std::move(token), std::move(network), retry_delay_ms, retry_max_attempts,
                          std::move(sweep_keypair)));
    return std::move(*made);
  }

  std::vector<std::string> urls_of(const OrvaneRpcPool& pool) { return run(pool.rpc_urls()); }

  // Polls `done` until it holds or five seconds pass.
  static bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  LogCapture log_;
  platform::async::Runtime runtime_;
};

// The requests of one JSON-RPC method that a node received.
inline std::vector<RecordedRequest> calls(const FakeNode& node, std::string_view method) {
  std::vector<RecordedRequest> out;
  for (auto& request : node.requests()) {
    if (request.rpc_method == method) out.push_back(std::move(request));
  }
  return out;
}

inline ordered_json context() { return {{"slot", 7}}; }

inline Reply in_response(ordered_json value) { return Reply::with_result({{"context", context()}, {"value", value}}); }

inline std::string zstd_base64(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> packed(ZSTD_compressBound(bytes.size()));
  const auto size = ZSTD_compress(packed.data(), packed.size(), bytes.data(), bytes.size(), 1);
  EXPECT_FALSE(ZSTD_isError(size));
  packed.resize(size);
  return platform::codec::base64_encode(packed);
}

// An account holding `data`, as a node answers a read.
inline Reply account_reply(const std::vector<std::uint8_t>& data) {
  return in_response({{"lamports", 10},
                      {"data", {zstd_base64(data), "base64+zstd"}},
                      {"owner", orvane_pubkey::Pubkey::new_unique().to_string()},
                      {"executable", false},
                      {"rentEpoch", 0},
                      {"space", data.size()}});
}

}  // namespace pool_test
