// Endpoint faults against the fan-out's judgements: two endpoints, the first serving the trusted
// account, claims (a read, then a submission) arriving at a steady rate and worked on by
// `prefetch` tasks, the first endpoint stalled, flapping, slower or rate-limiting.
//
//   endpoint_faults_bench stall|flap|slow|rate-limit [--lag MS] [--seconds S] [--rate N] [--prefetch P]
//
// stall, flap and slow script the endpoints' calls in process (the second answers in 5 ms, the
// first `--lag` later; its held calls end on the 30 s time-out), so the figures are the
// judgements' own; rate-limit runs the pool over HTTP
// against fake nodes, the first answering 429 with Retry-After: 1.
#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "../../common/src/orvane_rpc_pool_fan_out.hpp"
#include "common/orvane_rpc_pool.hpp"
#include "orvane_pubkey/pubkey.hpp"
#include "platform/async/runtime.hpp"
#include "testing/fake_node.hpp"

namespace {

namespace asio = boost::asio;
namespace client_error = orvane_rpc_client_api::client_error;
namespace detail = common::orvane_rpc_pool::detail;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Command-line settings. main fills them from flag pairs, then adjusts the lag and, for flap, the
// run length.
struct Options {
  std::string mode;
  int lag_ms = -1;  // the first endpoint's lag behind the second: 1,500 ms for slow, 20 ms otherwise
  // Length of the load in seconds. The claim count is seconds times rate, so 20 s at 30/s gives
  // 600.
  int seconds = 20;
  int rate = 30;
  // The number of workers in scripted mode, or the pool's calls in work in rate-limit mode. In
  // scripted mode no more than this many claims are in progress at once.
  int prefetch = 10;
};

// In scripted mode these are only labels compared by scripted, and no HTTP call is made to them.
const std::string kFirst = "http://first";
const std::string kSecond = "http://second";

// Waits on a timer on the coroutine's own executor, so the thread stays free for other coroutines
// meanwhile.
asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// When the first endpoint holds its calls (never answered until the time-out), by the time a call starts.
struct Script {
  std::string mode;
  milliseconds lag{0};
  // Set 100 ms after setup in run_scripted; every stall window and claim arrival is measured from
  // it.
  Clock::time_point start;
  // In stall mode the first endpoint holds calls started from 5 s up to 10 s. In flap mode it
  // holds them in every odd 5 s window: 7 s gives 7/5 = 1, so the call is held, and 12 s gives 2,
  // so it is answered. Slow mode and any other mode never hold calls; they only add lag.
  bool stalled(Clock::time_point at) const {
    const double s = std::chrono::duration<double>(at - start).count();
    if (mode == "stall") return s >= 5 && s < 10;
    if (mode == "flap") return static_cast<long>(s / 5) % 2 == 1;
    return false;
  }
};

// Answers a call by its URL alone. The second endpoint succeeds after 5 ms with its own URL as the
// value. The first either succeeds after 5 ms plus the lag or, if it is held when the call starts,
// fails after 30 s with a request error marked as a time-out.
asio::awaitable<client_error::Result<std::string>> scripted(std::string url, const Script* script) {
  if (url == kSecond) {
    co_await sleep_for(milliseconds(5));
    co_return url;
  }
  // The hold is judged once, at the call's start, so a call begun at 9.9 s in stall mode still
  // waits the full 30 s.
  if (script->stalled(Clock::now())) {
    co_await sleep_for(std::chrono::seconds(30));
    auto error = platform::http::HttpError::make(platform::http::HttpError::Kind::Request, url, "timed out");
    co_return tl::unexpected(client_error::Error(error.mark_timeout()));
  }
  co_await sleep_for(milliseconds(5) + script->lag);
  co_return url;
}

// Times of one claim: its scheduled arrival, the start of its read and the end of its submission.
// first_decided records whether the read took the first endpoint's answer.
struct Claim {
  Clock::time_point arrived, read_at, done;
  bool first_decided = false;
};

// One claim: a read in list order, then a submission decided by the first success.
asio::awaitable<void> work(const Script* script, Claim* claim) {
  // Ignores the Unwanted argument and routes every call through scripted.
  auto start = [script](std::string url, orvane_rpc_client::rpc_sender::Unwanted) {
    return scripted(std::move(url), script);
  };
  auto succeeded = [](const client_error::Result<std::string>& answer) { return answer.has_value(); };
  auto late = [](std::size_t, const client_error::Result<std::string>&) {};
  std::string decided;
  // Since each scripted success carries its endpoint's URL, decided names the endpoint whose
  // answer the read took; a failed answer leaves it unchanged.
  auto take = [&decided](std::size_t, client_error::Result<std::string> answer) {
    if (answer) decided = *answer;
  };
  const std::vector<std::string> urls{kFirst, kSecond};
  // read_at is taken before the read, so report_scripted can place the claim inside or outside a
  // stall window by when its calls began.
  claim->read_at = Clock::now();
  co_await detail::fan_out<std::string>(urls, start, detail::Decision::ListOrder, succeeded, take, late,
                                        detail::CallBudget{});
  claim->first_decided = decided == kFirst;
  // The submission's answers are discarded; it counts only through its duration, which ends at
  // done.
  auto ignore = [](std::size_t, client_error::Result<std::string>) {};
  co_await detail::fan_out<std::string>(urls, start, detail::Decision::FirstSuccess, succeeded, ignore, late,
                                        detail::CallBudget{});
  claim->done = Clock::now();
}

// Workers share next, so each claim goes to exactly one worker, in arrival order. A worker takes
// its next claim only after finishing the last one, so prefetch bounds the claims in progress.
asio::awaitable<void> worker(const Script* script, std::vector<Claim>* claims, std::atomic<std::size_t>* next) {
  for (;;) {
    const std::size_t i = next->fetch_add(1);
    if (i >= claims->size()) co_return;
    Claim& claim = (*claims)[i];
    // A claim whose time has already passed starts at once; its wait for a free worker then shows
    // in done minus arrived.
    if (claim.arrived > Clock::now()) co_await sleep_for(claim.arrived - Clock::now());
    co_await work(script, &claim);
  }
}

double seconds_since(Clock::time_point start, Clock::time_point at) {
  return std::chrono::duration<double>(at - start).count();
}

// Prints latency percentiles and how often the read was decided by the first endpoint. The share
// is given over all reads that began while the first endpoint answered and, for stall and flap,
// over reads after recovery.
void report_scripted(const Options& o, const Script& script, const std::vector<Claim>& claims) {
  std::vector<double> latencies;
  std::size_t healthy = 0, healthy_first = 0, recovered = 0, recovered_first = 0;
  Clock::time_point last_done = script.start;
  for (const Claim& c : claims) {
    latencies.push_back(std::chrono::duration<double>(c.done - c.arrived).count());
    last_done = std::max(last_done, c.done);
    const double s = seconds_since(script.start, c.read_at);
    if (!script.stalled(c.read_at)) {
      ++healthy;
      healthy_first += c.first_decided ? 1 : 0;
    }
    // Stall counts reads from 12 s on, 2 s after the hold ends at 10 s. Flap counts reads in 10–15
    // s, 20–25 s and so on: 23 s gives fmod 3 and counts, while 17 s gives 7 and does not.
    if ((o.mode == "stall" && s >= 12) || (o.mode == "flap" && std::fmod(s, 10.0) < 5 && s >= 10)) {
      ++recovered;
      recovered_first += c.first_decided ? 1 : 0;
    }
  }
  std::sort(latencies.begin(), latencies.end());
  // Picks the sorted latency at index q times (count − 1), rounded down; with 600 claims, p99
  // reads index 593.
  const auto at = [&](double q) {
    return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
  };
  std::printf("%s, first endpoint %d ms behind, %zu claims at %d/s, prefetch %d\n", o.mode.c_str(), o.lag_ms,
              claims.size(), o.rate, o.prefetch);
  std::printf("  latency p50 %.3f s, p99 %.3f s, max %.3f s; last claim done %.2f s after the load ended\n", at(0.5),
              at(0.99), latencies.back(), seconds_since(claims.back().arrived, last_done));
  // The max with 1 keeps the percentage finite when no read began outside a stall.
  std::printf("  reads decided by the first endpoint while it answers: %zu of %zu (%.1f %%)\n", healthy_first, healthy,
              100.0 * static_cast<double>(healthy_first) / static_cast<double>(std::max<std::size_t>(healthy, 1)));
  if (recovered > 0) {
    std::printf(
        "  from 2 s after each recovery (stall) / in the healthy windows after the first stall (flap): %zu of %zu (%.1f %%)\n",
        recovered_first, recovered, 100.0 * static_cast<double>(recovered_first) / static_cast<double>(recovered));
  }
}

int run_scripted(const Options& o) {
  // Starting 100 ms ahead gives the workers time to be spawned before the first arrival.
  Script script{o.mode, milliseconds(o.lag_ms), Clock::now() + milliseconds(100)};
  std::vector<Claim> claims(static_cast<std::size_t>(o.seconds * o.rate));
  for (std::size_t i = 0; i < claims.size(); ++i) {
    // Arrivals are evenly spaced at i × 1,000,000 / rate microseconds; at 30/s, claim 31 arrives
    // at 1,033,333 µs.
    claims[i].arrived = script.start + std::chrono::microseconds(static_cast<long>(i) * 1'000'000 / o.rate);
  }
  auto runtime = platform::async::Runtime::create(2);
  // Returns exit status 2 when the runtime cannot be made or started, the same as for a usage
  // error.
  if (!runtime || !runtime->start()) return 2;
  std::atomic<std::size_t> next{0};
  std::vector<std::future<void>> workers;
  for (int w = 0; w < o.prefetch; ++w) {
    workers.push_back(asio::co_spawn(runtime->context(), worker(&script, &claims, &next), asio::use_future));
  }
  // Returns only when every worker has run out of claims.
  for (auto& w : workers) w.get();
  report_scripted(o, script, claims);
  // std::_Exit does not flush stdio, so the report is flushed first.
  std::fflush(stdout);
  std::_Exit(0);  // the held calls would otherwise be waited for
}

// Sleeps until its arrival time, then reads request data for a fresh unique key and submits a
// claim whose hash is "0x" plus the index. Both results are discarded, since the only figure
// reported is the 429 node's call count.
asio::awaitable<void> claim_over_http(common::orvane_rpc_pool::OrvaneRpcPool pool, Clock::time_point at, int index) {
  if (at > Clock::now()) {
    auto pausing = sleep_for(at - Clock::now());
    co_await std::move(pausing);
  }
  auto reading = pool.get_request_data(orvane_pubkey::Pubkey::new_unique().to_string());
  co_await std::move(reading);
  auto submitting = pool.complete_request(
      common::shared_struct::CompleteClaim{orvane_cross_chain_primitives::types::chain::ChainId::Sui,
                                           "0x" + std::to_string(index), orvane_pubkey::Pubkey::new_unique()});
  co_await std::move(submitting);
}

// A pool has no empty state, and a task run to completion must yield a default-constructible value.
asio::awaitable<std::optional<common::orvane_rpc_pool::OrvaneRpcPool>> make_pool(std::vector<std::string> urls) {
  co_return co_await common::orvane_rpc_pool::OrvaneRpcPool::create(std::move(urls), platform::Secret(""), "mainnet", 1,
                                                                    1, platform::Secret(""));
}

int run_rate_limit(const Options& o) {
  using poller_testing::Reply;
  // limiting is listed first in the pool's URLs, so it plays the first endpoint.
  poller_testing::FakeNode limiting, good;
  // Both methods the claims use get a 429 with a one-second Retry-After from the first node.
  for (const char* method : {"getAccountInfo", "submitCrossChainClaim"}) {
    limiting.on(method, [](const poller_testing::RecordedRequest&) {
      return Reply::with_status(429).header("Retry-After", "1");
    });
  }
  // Canned getAccountInfo result, returned for every read by the second node.
  const nlohmann::ordered_json account = {{"context", {{"slot", 7}}},
                                          {"value",
                                           {{"lamports", 10},
                                            {"data", {"KLUv/QRYEQAABAIZZgLO", "base64+zstd"}},
                                            {"owner", orvane_pubkey::Pubkey::new_unique().to_string()},
                                            {"executable", false},
                                            {"rentEpoch", 0},
                                            {"space", 2}}}};
  good.on("getAccountInfo", [account](const poller_testing::RecordedRequest&) { return Reply::with_result(account); });
  good.on("submitCrossChainClaim", [](const poller_testing::RecordedRequest&) {
    return Reply::with_result({{"context", {{"slot", 7}}}, {"value", "Submitted"}});
  });
  auto runtime = platform::async::Runtime::create(2);
  if (!runtime || !runtime->start()) return 2;
  auto pool = runtime->block_on(make_pool({limiting.url(), good.url()}));
  // Sets how many calls the pool keeps in work, taken from --prefetch.
  pool->set_calls_in_work(static_cast<std::size_t>(o.prefetch));
  const int claims = o.seconds * o.rate;
  const auto start = Clock::now();
  std::vector<std::future<void>> running;
  // Unlike scripted mode, every claim is spawned up front and waits on its own timer, so no worker
  // limit applies; arrivals are spaced as in run_scripted.
  for (int i = 0; i < claims; ++i) {
    running.push_back(asio::co_spawn(
        runtime->context(), claim_over_http(*pool, start + std::chrono::microseconds(i * 1'000'000L / o.rate), i),
        asio::use_future));
  }
  for (auto& r : running) r.get();
  std::this_thread::sleep_for(std::chrono::seconds(7));  // every pause a 429 asked for has passed
  // Each claim is two operations, so with 600 claims and 300 calls to the 429 node the line reads
  // 0.50 per claim and 0.25 per operation.
  std::printf(
      "rate-limit: %d claims (a read and a submission each) at %d/s: the 429 endpoint got %zu calls, %.2f per claim, %.2f per operation\n",
      claims, o.rate, limiting.request_count(), static_cast<double>(limiting.request_count()) / claims,
      static_cast<double>(limiting.request_count()) / (2.0 * claims));
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    std::fprintf(
        stderr,
        "endpoint_faults_bench stall|flap|slow|rate-limit [--lag MS] [--seconds S] [--rate N] [--prefetch P]\n");
    return 2;
  }
  o.mode = argv[1];
  // Flags are read in pairs. An unknown flag, or a last flag without a value, is skipped, and a
  // non-numeric value reads as 0.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--lag")
      o.lag_ms = v;
    else if (a == "--seconds")
      o.seconds = v;
    else if (a == "--rate")
      o.rate = v;
    else if (a == "--prefetch")
      o.prefetch = v;
  }
  // Flap runs 120 s, giving twelve held windows, unless --seconds was given as something other
  // than 20.
  if (o.mode == "flap" && o.seconds == 20) o.seconds = 120;
  // A negative or missing --lag takes the mode's default.
  if (o.lag_ms < 0) o.lag_ms = o.mode == "slow" ? 1500 : 20;
  if (o.mode == "rate-limit") return run_rate_limit(o);
  // Every other mode string, known or not, runs scripted; any mode other than stall or flap never
  // holds calls.
  return run_scripted(o);
}
