#pragma once
// The poller's only road to the Orvane chain: an ordered list of endpoint URLs, every call sent to
// all of them at once. A submission, the sweep's send and its look-ups are decided by the first
// success to arrive; an account read and the sweep's blockhash by the list's order of preference,
// with a bounded head start for the earlier endpoints (none for one judged stuck or slow).
//
// Off "mainnet" the list is discovered through the first configured URL (the seed) and kept
// current by a detached refresher every 200 ms, which stops once the last copy of its pool is
// gone. Copies of a pool share the list. No text the pool writes or returns holds the access
// token: it travels only as the "token" query parameter of the URLs its clients call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/event_wrapper.hpp"
#include "common/shared_struct.hpp"
#include "orvane_pubkey/pubkey.hpp"
#include "orvane_signature/signature.hpp"
#include "platform/async/rw_lock.hpp"
#include "platform/error.hpp"
#include "platform/secret.hpp"

namespace common::orvane_rpc_pool {

namespace detail {
struct CallBudget;
}

inline constexpr std::string_view LOG_TARGET = "common::orvane_rpc_pool";

// The bridge program that sweeps update; fixed by the bridge's deployment.
inline constexpr std::string_view BRIDGE_PROGRAM_ID = "EEZzy2BceqYzkPc8A6nS2Ammvwhsz7BsW2FMSoBRuGp5";
orvane_pubkey::Pubkey bridge_program_id();

// The pause between two rediscoveries of the cluster's nodes.
inline constexpr std::chrono::milliseconds REFRESH_INTERVAL{200};

class OrvaneRpcPool {
 public:
  using EndpointList = std::vector<std::string>;
  using SharedEndpoints = std::shared_ptr<platform::async::RwLock<EndpointList>>;

  // Builds a pool. On exactly "mainnet" the list is `rpc_urls` unchanged and nothing is
  // contacted. Elsewhere the nodes are discovered through `rpc_urls[0]` (without the token; a
  // failure gives an empty list) and the refresher starts; an empty `rpc_urls` gives an empty list
  // and no refresher. Never fails. A retry delay beyond 365 days is taken as 365 days.
  static boost::asio::awaitable<OrvaneRpcPool> create(std::vector<std::string> rpc_urls, platform::Secret auth_token,
                                                      std::string network, std::uint64_t retry_delay_ms,
                                                      std::uint32_t retry_max_attempts, platform::Secret sweep_keypair);

  // The data bytes of the request account at `account_address` ("confirmed", "base64+zstd"):
  // the first endpoint in list order that has the account wins, but an endpoint listed later that
  // has it wins once the earlier ones have had HEAD_START (500 ms) since the first account came,
  // or at once when those still out are judged stuck or slow. One pass, no retry.
  boost::asio::awaitable<platform::Result<std::vector<std::uint8_t>>> get_request_data(
      std::string account_address) const;

  // Submits a swap, withdrawal or claim completion to every endpoint until one answers
  // `Submitted` (the first such answer to arrive ends the attempt), at most `retry_max_attempts`
  // times, pausing `retry_delay` after every failed attempt.
  boost::asio::awaitable<platform::Status> complete_request(shared_struct::CompleteData data) const;

  // Writes the sweep completion to the bridge program as a transaction signed with the sweep
  // key, sends it and looks it up until the chain returns it: at least 10 * `retry_max_attempts`
  // times and for the landing window (`SweepLookup`), pausing `retry_delay` (at least
  // `SweepLookup::min_pause`) after each miss. The step spans are opened below
  // `parent_event`, which is never ended here. A transaction that the chain executed with an
  // error fails the sweep.
  boost::asio::awaitable<platform::Status> complete_sweep(shared_struct::CompleteSweep data,
                                                          event_wrapper::EventWrapper parent_event) const;

  // A copy of the endpoint list as it stands.
  boost::asio::awaitable<EndpointList> rpc_urls() const;

  // How long a sent sweep transaction is looked up for at the least, since it can land until its
  // blockhash expires, and the shortest pause between two look-ups.
  struct SweepLookup {
    std::chrono::milliseconds window{90'000};
    std::chrono::milliseconds min_pause{500};
  };
  // Tests shorten these; the service keeps the defaults.
  void set_sweep_lookup(SweepLookup lookup) noexcept { sweep_lookup_ = lookup; }

  // The operations that may be in work at once (the poller's prefetch_count; 10 unless set).
  // The calls that decided operations leave running (in the whole process, every pool's) are
  // left to end on their own; once there are more than that many, the oldest of those stuck for
  // longer than the stuck bound are cancelled.
  void set_calls_in_work(std::size_t count) noexcept { calls_in_work_ = count; }

  std::chrono::milliseconds retry_delay() const noexcept { return retry_delay_; }
  std::uint32_t retry_max_attempts() const noexcept { return retry_max_attempts_; }

 private:
  OrvaneRpcPool(platform::Secret auth_token, platform::Secret sweep_keypair, std::chrono::milliseconds retry_delay,
                std::uint32_t retry_max_attempts, SharedEndpoints rpc_urls);

  // The operations run on a copy of the pool, so a call outlives the object it was made on.
  static boost::asio::awaitable<platform::Result<std::vector<std::uint8_t>>> read_request_data(
      OrvaneRpcPool pool, std::string account_address);
  static boost::asio::awaitable<platform::Status> submit_completion(OrvaneRpcPool pool,
                                                                    shared_struct::CompleteData data);
  static boost::asio::awaitable<platform::Status> sweep(OrvaneRpcPool pool, shared_struct::CompleteSweep data,
                                                        event_wrapper::EventWrapper parent_event);
  // The sweep's last step: the sent transaction looked up until the chain returns it.
  static boost::asio::awaitable<platform::Status> look_up_sweep(OrvaneRpcPool pool,
                                                                orvane_signature::Signature signature,
                                                                event_wrapper::EventWrapper parent_event);
  static boost::asio::awaitable<EndpointList> copy_urls(SharedEndpoints rpc_urls);

  // The URL that the client of one list entry calls: the entry with the token added.
  std::string call_url(const std::string& entry) const;
  // The per-call URLs of a fresh copy of the list.
  boost::asio::awaitable<EndpointList> call_urls() const;
  // What the fan-outs of this pool and its copies count their leftover calls against.
  detail::CallBudget call_budget() const;

  platform::Secret auth_token_;
  platform::Secret sweep_keypair_;
  std::chrono::milliseconds retry_delay_;
  std::uint32_t retry_max_attempts_;
  SharedEndpoints rpc_urls_;
  SweepLookup sweep_lookup_;
  std::size_t calls_in_work_ = 10;
};

}  // namespace common::orvane_rpc_pool
