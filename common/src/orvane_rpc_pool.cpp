/*
 * Reads request accounts and submits cross-chain completions through a pool of Orvane RPC
 * endpoints, fanning each call out to every endpoint at once. On mainnet the configured URLs are
 * used as given. On any other network the first URL seeds a cluster-node discovery that fills a
 * shared, lock-guarded list, and a detached refresher keeps replacing that list while any copy of
 * the pool lives. Each operation copies the list under a read lock, adds the auth token to each
 * URL and hands the URLs to the fan-out, which reuses a process-wide client per URL. A submission
 * repeats whole rounds, pausing after each failed one, until one endpoint accepts or the attempts
 * run out.
 */
#include "common/orvane_rpc_pool.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvane_cross_chain_core_primitives/rpc/request.hpp"
#include "orvane_cross_chain_primitives/types/chain.hpp"
#include "orvane_rpc_client/nonblocking/methods.hpp"
#include "orvane_rpc_client/nonblocking/rpc_client.hpp"
#include "orvane_rpc_pool_fan_out.hpp"
#include "platform/debug.hpp"
#include "platform/http/error.hpp"
#include "platform/http/url.hpp"
#include "platform/log.hpp"

namespace common::orvane_rpc_pool {
namespace {

namespace asio = boost::asio;
namespace client_error = orvane_rpc_client_api::client_error;
namespace rpc = orvane_rpc_client::nonblocking::rpc_client;
using orvane_cross_chain_core_primitives::rpc::request::CrossChainResponse;
using orvane_cross_chain_primitives::types::chain::to_u32;
using platform::async::RwLock;
using shared_struct::CompleteClaim;
using shared_struct::CompleteSwap;
using shared_struct::CompleteWithdrawal;

// Compared exactly, so any other spelling or case counts as a non-mainnet network.
constexpr std::string_view kMainnet = "mainnet";

// The node URLs of the cluster: "http://" and the rpc address of every node that has one.
asio::awaitable<client_error::Result<std::vector<std::string>>> get_cluster_node_urls(std::string seed_url) {
  // A fresh client rather than the cached one from client_for, and the seed URL is used without
  // the auth token.
  rpc::RpcClient client = rpc::RpcClient::create(std::move(seed_url));
  auto call = rpc::get_cluster_nodes(client);
  auto nodes = co_await std::move(call);
  // A failed cluster-nodes call passes its error on; an empty node list gives an empty URL list,
  // not an error.
  if (!nodes) co_return tl::unexpected(std::move(nodes.error()));
  std::vector<std::string> urls;
  for (const auto& node : *nodes) {
    // Nodes without an rpc address are skipped.
    if (node.rpc) urls.push_back("http://" + node.rpc->to_string());
  }
  co_return urls;
}

// Discovery that never throws: anything escaping counts as a failed discovery.
asio::awaitable<std::optional<std::vector<std::string>>> discover(std::string seed_url) {
  try {
    auto call = get_cluster_node_urls(std::move(seed_url));
    auto urls = co_await std::move(call);
    // A client error becomes nullopt without a log line here; only thrown exceptions are logged in
    // this function.
    if (!urls) co_return std::nullopt;
    co_return std::move(*urls);
  } catch (const std::exception& e) {
    platform::log::error(LOG_TARGET, "Cluster node discovery failed: {}", e.what());
  } catch (...) {
    platform::log::error(LOG_TARGET, "Cluster node discovery failed");
  }
  co_return std::nullopt;
}

// One refresh (`update_cluster_info`). Holds the list only while replacing it, so a released
// pool is not kept alive by its refresher between refreshes.
asio::awaitable<bool> update_cluster_info(std::weak_ptr<RwLock<std::vector<std::string>>> weak_urls,
                                          std::string seed_url) {
  auto discovering = discover(std::move(seed_url));
  auto urls = co_await std::move(discovering);
  // The list is locked only after discovery, so the slow network call never holds the pool alive.
  // Returning false tells the refresher that its pool is gone.
  auto shared = weak_urls.lock();
  if (!shared) co_return false;
  if (!urls) {
    platform::log::warn(LOG_TARGET, "Failed to get cluster nodes info from RPC");
    // A failed discovery keeps the previous list and still counts as a refresh, so the refresher
    // carries on.
    co_return true;
  }
  auto locking = RwLock<std::vector<std::string>>::write(std::move(shared));
  auto guard = co_await std::move(locking);
  *guard = std::move(*urls);
  co_return true;
}

// The endpoint refresher: refreshes at once and 200 ms after each refresh ends, until the last
// copy of its pool is gone.
asio::awaitable<void> run_refresher(std::weak_ptr<RwLock<std::vector<std::string>>> weak_urls, std::string seed_url) {
  try {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    // The loop ends either through the expiry check before each refresh or through the false from
    // update_cluster_info once the last pool copy is released.
    while (!weak_urls.expired()) {
      auto refreshing = update_cluster_info(weak_urls, seed_url);
      if (!co_await std::move(refreshing)) break;
      timer.expires_after(REFRESH_INTERVAL);
      auto waiting = timer.async_wait(asio::use_awaitable);
      co_await std::move(waiting);
    }
  } catch (const std::exception& e) {
    // Any exception, a failed timer wait among them, stops the refresher for good, and the list
    // then keeps its last contents.
    platform::log::error(LOG_TARGET, "Endpoint refresher stopped: {}", e.what());
  } catch (...) {
    platform::log::error(LOG_TARGET, "Endpoint refresher stopped");
  }
}

// Waits on a timer of the current executor; used between submission rounds.
asio::awaitable<void> pause(std::chrono::milliseconds delay) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, delay);
  auto waiting = timer.async_wait(asio::use_awaitable);
  co_await std::move(waiting);
}

// One endpoint's account read; owns its client and key.
asio::awaitable<client_error::Result<orvane_rpc_client_api::response::Response<std::optional<orvane_account::Account>>>>
read_account(std::string url, orvane_pubkey::Pubkey key, orvane_rpc_client::rpc_sender::Unwanted unwanted) {
  // Takes the cached client for the URL and wraps it with this call's unwanted flags, so an answer
  // nobody will read can be dropped.
  rpc::RpcClient client = detail::client_for(url).dropping(std::move(unwanted));
  auto call =
      rpc::get_account_with_commitment(client, key, orvane_sdk::commitment_config::CommitmentConfig::confirmed());
  co_return co_await std::move(call);
}

asio::awaitable<client_error::Result<CrossChainResponse>> submit_one(std::string url, shared_struct::CompleteData data,
                                                                     orvane_rpc_client::rpc_sender::Unwanted unwanted) {
  rpc::RpcClient client = detail::client_for(url).dropping(std::move(unwanted));
  // Dispatches on the completion kind. Anything that is neither a swap nor a withdrawal is taken
  // as a claim, so a sweep has to be rejected before this point, as submit_completion does.
  if (const auto* swap = std::get_if<CompleteSwap>(&data)) {
    auto call = rpc::submit_cross_chain_complete_swap(client, to_u32(swap->chain_id), swap->transaction_hash,
                                                      swap->swap_request_id, swap->user, swap->input_mint,
                                                      swap->output_mint, swap->output_amount);
    co_return co_await std::move(call);
  }
  if (const auto* withdrawal = std::get_if<CompleteWithdrawal>(&data)) {
    auto call = rpc::submit_cross_chain_complete_withdrawal(client, to_u32(withdrawal->chain_id),
                                                            withdrawal->transaction_hash, withdrawal->user,
                                                            withdrawal->withdrawal_request_id, withdrawal->origin_mint);
    co_return co_await std::move(call);
  }
  const auto& claim = std::get<CompleteClaim>(data);
  auto call = rpc::submit_cross_chain_claim(client, to_u32(claim.chain_id), claim.transaction_hash,
                                            claim.request_account_address);
  co_return co_await std::move(call);
}

// Every completion kind has a transaction_hash, so one generic lambda serves all the alternatives.
const std::string& transaction_hash_of(const shared_struct::CompleteData& data) {
  return std::visit([](const auto& completion) -> const std::string& { return completion.transaction_hash; }, data);
}

}  // namespace

namespace detail {

// Rethrows the exception to recover its message; a non-standard exception becomes a fixed text.
client_error::Error escaped_error(const std::exception_ptr& escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    return client_error::Error::custom(e.what());
  } catch (...) {
    return client_error::Error::custom("unknown exception");
  }
}

// Only an HTTP error that reports a timeout counts; RPC, JSON and custom errors never do.
bool timed_out(const client_error::Error& error) noexcept {
  const auto* http = error.kind().get<client_error::ErrorKind::HttpError>();
  return http != nullptr && http->error.is_timeout();
}

// An answer means the endpoint replied: any RPC or JSON error, the rpc sender's unwanted-answer
// marker, or an HTTP error of the status, decode, redirect or upgrade kind. Any other HTTP kind or
// custom text is not an answer.
bool answered(const client_error::Error& error) noexcept {
  using Kind = platform::http::HttpError::Kind;
  const client_error::ErrorKind& kind = error.kind();
  if (kind.get<client_error::ErrorKind::RpcError>() != nullptr) return true;
  if (kind.get<client_error::ErrorKind::JsonError>() != nullptr) return true;
  if (const auto* custom = kind.get<client_error::ErrorKind::Custom>(); custom != nullptr) {
    return custom->text == orvane_rpc_client::rpc_sender::kUnwantedAnswer;
  }
  const auto* http = kind.get<client_error::ErrorKind::HttpError>();
  if (http == nullptr) return false;
  const Kind what = http->error.kind();
  return what == Kind::Status || what == Kind::Decode || what == Kind::Redirect || what == Kind::Upgrade;
}

rpc::RpcClient client_for(const std::string& url) {
  // At most 64 URLs are cached. A new URL arriving with 64 entries present clears the whole table,
  // so it holds one entry afterwards.
  static constexpr std::size_t kKept = 64;
  static std::mutex mutex;
  // Never destroyed: calls may still run on other threads while the process exits.
  static auto* clients = new std::unordered_map<std::string, rpc::RpcClient>();
  std::lock_guard lock(mutex);
  // The client is returned by value while the lock is still held.
  if (auto it = clients->find(url); it != clients->end()) return it->second;
  if (clients->size() >= kKept) clients->clear();
  return clients->emplace(url, rpc::RpcClient::create(url)).first->second;
}

}  // namespace detail

orvane_pubkey::Pubkey bridge_program_id() {
  // Parsed once on first use; the dereference requires BRIDGE_PROGRAM_ID to parse.
  static const orvane_pubkey::Pubkey id = *orvane_pubkey::Pubkey::from_str(BRIDGE_PROGRAM_ID);
  return id;
}

OrvaneRpcPool::OrvaneRpcPool(platform::Secret auth_token, platform::Secret sweep_keypair,
                             std::chrono::milliseconds retry_delay, std::uint32_t retry_max_attempts,
                             SharedEndpoints rpc_urls)
    : auth_token_(std::move(auth_token)),
      sweep_keypair_(std::move(sweep_keypair)),
      retry_delay_(retry_delay),
      retry_max_attempts_(retry_max_attempts),
      rpc_urls_(std::move(rpc_urls)) {}

asio::awaitable<OrvaneRpcPool> OrvaneRpcPool::create(std::vector<std::string> rpc_urls, platform::Secret auth_token,
                                                     std::string network, std::uint64_t retry_delay_ms,
                                                     std::uint32_t retry_max_attempts, platform::Secret sweep_keypair) {
  // The configuration refuses longer delays; clamped here too so the signed count never wraps.
  constexpr std::uint64_t longest = std::uint64_t{365} * 24 * 60 * 60 * 1000;
  // For example, a configured 18446744073709551615 ms becomes 31536000000 ms, which fits a signed
  // 64-bit count.
  const auto retry_delay = std::chrono::milliseconds(std::min(retry_delay_ms, longest));
  const bool mainnet = network == kMainnet;
  // Without a seed there is nothing to discover from; the pool runs with an empty list.
  std::optional<std::string> seed_url;
  // On mainnet nothing is discovered or refreshed. Elsewhere only the first configured URL is
  // used, as the seed, and the others are ignored.
  if (!mainnet && !rpc_urls.empty()) seed_url = rpc_urls.front();

  std::vector<std::string> endpoints;
  if (mainnet) {
    endpoints = std::move(rpc_urls);
  } else if (seed_url) {
    auto discovering = discover(*seed_url);
    auto discovered = co_await std::move(discovering);
    // A failed first discovery leaves the list empty until the refresher fills it.
    if (discovered) endpoints = std::move(*discovered);
  }

  OrvaneRpcPool pool(std::move(auth_token), std::move(sweep_keypair), retry_delay, retry_max_attempts,
                     RwLock<EndpointList>::create(std::move(endpoints)));
  if (seed_url) {
    auto executor = co_await asio::this_coro::executor;
    // The refresher gets only a weak pointer, so it never keeps the pool's list alive.
    std::weak_ptr<RwLock<EndpointList>> weak_urls = pool.rpc_urls_;
    // Detached, so create returns without waiting; the refresher's first run repeats the discovery
    // just done.
    asio::co_spawn(executor, run_refresher(std::move(weak_urls), std::move(*seed_url)), asio::detached);
  }
  co_return pool;
}

asio::awaitable<OrvaneRpcPool::EndpointList> OrvaneRpcPool::copy_urls(SharedEndpoints rpc_urls) {
  auto locking = RwLock<EndpointList>::read(std::move(rpc_urls));
  auto guard = co_await std::move(locking);
  // The list is copied while the read guard is held, so a refresh cannot change it mid-copy.
  co_return *guard;
}

asio::awaitable<OrvaneRpcPool::EndpointList> OrvaneRpcPool::rpc_urls() const { return copy_urls(rpc_urls_); }

std::string OrvaneRpcPool::call_url(const std::string& entry) const {
  // With no token the URL is used exactly as listed.
  if (auth_token_.empty()) return entry;
  return platform::http::with_token(entry, auth_token_.expose());
}

detail::CallBudget OrvaneRpcPool::call_budget() const { return detail::CallBudget{calls_in_work_}; }

asio::awaitable<OrvaneRpcPool::EndpointList> OrvaneRpcPool::call_urls() const {
  auto copying = copy_urls(rpc_urls_);
  EndpointList urls = co_await std::move(copying);
  for (auto& url : urls) url = call_url(url);
  co_return urls;
}

asio::awaitable<platform::Result<std::vector<std::uint8_t>>> OrvaneRpcPool::get_request_data(
    std::string account_address) const {
  // The pool is copied into the coroutine, so the read does not depend on this object staying
  // alive.
  return read_request_data(*this, std::move(account_address));
}

asio::awaitable<platform::Result<std::vector<std::uint8_t>>> OrvaneRpcPool::read_request_data(
    OrvaneRpcPool pool, std::string account_address) {
  auto key = orvane_pubkey::Pubkey::from_str(account_address);
  // An unparsable address fails before any endpoint is called.
  if (!key) co_return platform::fail(orvane_pubkey::debug_form(key.error()));

  auto listing = pool.call_urls();
  auto urls = co_await std::move(listing);
  const orvane_pubkey::Pubkey account = *key;
  // The key is captured by value because each started call may outlive this coroutine.
  auto start = [account](std::string url, orvane_rpc_client::rpc_sender::Unwanted unwanted) {
    return read_account(std::move(url), account, std::move(unwanted));
  };
  using Value = orvane_rpc_client_api::response::Response<std::optional<orvane_account::Account>>;
  // Success means an answer with the account in it. An answer without one is a failure, so another
  // endpoint's account can still decide.
  auto has_account = [](const client_error::Result<Value>& answer) { return answer && answer->value; };
  // An endpoint's failure, in time or late (an account that came after the read ended is not one).
  auto failed = [address = account_address](std::size_t, const client_error::Result<Value>& answer) {
    if (answer && answer->value) return;
    if (!answer) {
      // The debug form is built only when the line is written.
      if (platform::log::enabled(platform::log::Level::Warn, LOG_TARGET)) {
        platform::log::warn(LOG_TARGET, "RPC request failed: {}", client_error::debug_form(answer.error()));
      }
      return;
    }
    platform::log::warn(LOG_TARGET, "No value in response for account address: {}", platform::debug_text_cut(address));
  };
  std::optional<std::vector<std::uint8_t>> data;
  auto take = [&data, &failed, &has_account](std::size_t i, client_error::Result<Value> answer) {
    // Failures that reach take are logged by the same path as late failures.
    if (!has_account(answer)) return failed(i, answer);
    // Only the deciding answer sets data; fan_out hands take the earlier failures first and the
    // decider last.
    data = std::move(answer->value->data);
  };
  // Endpoints may disagree on an account: the list's order of preference holds.
  auto reading = detail::fan_out<Value>(std::move(urls), start, detail::Decision::ListOrder, has_account, take, failed,
                                        pool.call_budget());
  co_await std::move(reading);
  // With no success from any endpoint, including an empty list on which fan_out starts nothing,
  // the read fails.
  if (data) co_return std::move(*data);
  co_return platform::fail("All RPC endpoints failed to get the request data for account address: " +
                           platform::debug_text_cut(account_address));
}

asio::awaitable<platform::Status> OrvaneRpcPool::complete_request(shared_struct::CompleteData data) const {
  return submit_completion(*this, std::move(data));
}

asio::awaitable<platform::Status> OrvaneRpcPool::submit_completion(OrvaneRpcPool pool,
                                                                   shared_struct::CompleteData data) {
  // The hash is cut for the logs once, before any round starts.
  const std::string hash = platform::debug_text_cut(transaction_hash_of(data));
  if (std::holds_alternative<shared_struct::CompleteSweep>(data)) {
    // Rejected before any round, since submit_one has no sweep case.
    co_return platform::fail("A sweep completion is sent with complete_sweep, not submitted; tx_request hash: " + hash);
  }
  // A retry_max_attempts_ of 0 makes no round and fails at once. For example, 3 attempts make at
  // most 3 rounds, each failed one followed by a pause, the last included.
  for (std::uint32_t attempt = 0; attempt < pool.retry_max_attempts_; ++attempt) {
    // The list is copied afresh each round, so a refresh between rounds is picked up.
    auto copying = copy_urls(pool.rpc_urls_);
    EndpointList entries = co_await std::move(copying);
    EndpointList urls;
    urls.reserve(entries.size());
    // entries keeps the bare URLs for logging, and urls holds the token-bearing ones for the
    // calls.
    for (const auto& entry : entries) urls.push_back(pool.call_url(entry));

    // data is copied into the lambda and from there into each call, so a call that outlives the
    // round owns its own copy.
    auto start = [data](std::string url, orvane_rpc_client::rpc_sender::Unwanted unwanted) {
      return submit_one(std::move(url), data, std::move(unwanted));
    };
    auto is_submitted = [](const client_error::Result<CrossChainResponse>& answer) {
      return answer && *answer == CrossChainResponse::Submitted;
    };
    // An endpoint's failure, in time or late; or its acceptance after the round ended without
    // one, so that a failed trace can be matched with what landed.
    auto failed = [shown = std::make_shared<const EndpointList>(std::move(entries)), hash](
                      std::size_t i, const client_error::Result<CrossChainResponse>& answer) {
      // All formatting is skipped when warnings are off. The bare URLs are held in a shared copy,
      // so a late call running after the round can still index them, and they are redacted before
      // they are logged.
      if (!platform::log::enabled(platform::log::Level::Warn, LOG_TARGET)) return;
      if (answer && *answer == CrossChainResponse::Submitted) {
        platform::log::warn(LOG_TARGET,
                            "RPC submission on: [{}] accepted after its round ended for tx_request hash: {}",
                            platform::http::redact_url((*shown)[i]), hash);
        return;
      }
      // why is the debug form of a response other than Submitted, or the debug form of the client
      // error.
      const std::string why = answer ? orvane_cross_chain_core_primitives::rpc::request::debug_form(*answer)
                                     : client_error::debug_form(answer.error());
      platform::log::warn(LOG_TARGET, "RPC submission on: [{}] failed: {} for tx_request hash: {}",
                          platform::http::redact_url((*shown)[i]), why, hash);
    };
    // submitted is set only by take, which fan_out runs inside this coroutine, so a plain bool
    // suffices.
    bool submitted = false;
    auto take = [&submitted, &failed, &is_submitted](std::size_t i, client_error::Result<CrossChainResponse> answer) {
      if (is_submitted(answer)) {
        submitted = true;
        return;
      }
      failed(i, answer);
    };
    // One endpoint that took the submission is enough.
    auto submitting = detail::fan_out<CrossChainResponse>(std::move(urls), start, detail::Decision::FirstSuccess,
                                                          is_submitted, take, failed, pool.call_budget());
    co_await std::move(submitting);
    if (submitted) co_return platform::ok();
    // retry_delay_ is the clamped value from create.
    auto pausing = pause(pool.retry_delay_);
    co_await std::move(pausing);
  }
  // Reached when every round has failed or when no round was allowed.
  co_return platform::fail("All RPC endpoints failed to submit the request for tx_request hash: " + hash);
}

}  // namespace common::orvane_rpc_pool
