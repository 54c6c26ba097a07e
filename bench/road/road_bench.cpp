// The road benchmark: the real tolm-poller against a bare single-threaded harness doing the same
// I/O, over a private broker and stand-in Orvane and Sui nodes on loopback.
//
//   road_bench [--mode throughput|latency|slow|record] [--road claim|swap] [--requests N]
//              [--prefetch 10,100] [--rounds R] [--poller PATH] [--against PATH] [--log-level info]
//              [--timeout SECONDS]
//
// The broker comes from $TEST_AMQP_URL (scripts/bench starts a private one). Figures per side:
// acknowledged requests/s, the rate until the last span record reached the event exchange's
// queue, CPU and context switches per request (the whole child process, all threads), peak RSS.
// With --against, a second tolm-poller program (another build) runs in every round too, between
// the service and the bare harness, and its figures are printed beside the service's.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_amqp.hpp"
#include "bare_harness.hpp"
#include "testing/http_responder.hpp"
#include "road.hpp"
#include "testing/child_process.hpp"

#ifndef TOLM_POLLER_BIN
// Empty unless the build defines it. In that case read_options stops unless --poller names an
// executable.
#define TOLM_POLLER_BIN ""
#endif

namespace road_bench {
namespace {

using Clock = std::chrono::steady_clock;
using poller_testing::ChildProcess;
using poller_testing::HttpResponder;

// Steady-clock nanoseconds. run subtracts the child's line times from span arrival times taken
// here, so both must be on this basis.
std::int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Calls std::exit, so automatic objects in scope, such as a SpanWatch's thread, are not destroyed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "road_bench: %s\n", what.c_str());
  std::exit(1);
}

enum class Mode { Throughput, Latency, Slow, Record };

struct Options {
  Mode mode = Mode::Throughput;
  Road road = Road::Claim;
  // When unset, each mode uses its own default: 20000 for throughput, 500 for latency, and 50 per
  // unit of prefetch for slow.
  std::optional<std::uint64_t> requests;
  // Empty means the mode's default list; latency uses only the first entry.
  std::vector<std::uint16_t> prefetch;
  std::string poller = TOLM_POLLER_BIN;
  std::string against;  // another build of the service, compared round by round
  std::string log_level = "info";
  int timeout_s = 900;
  int rounds = 1;  // service and bare alternate; the medians are printed
  std::string amqp_url;
  long broker_pid = 0;  // ROAD_BENCH_BROKER_PID, for the broker's CPU figure
};

// run expects requests × 8 span records. One fewer leaves the run incomplete, and any extra adds a
// problem line.
constexpr std::uint64_t kSpansPerRequest = 8;  // both roads: see the record mode
// Latency mode drops the first five measurements unless there are 10 requests or fewer.
constexpr std::uint64_t kLatencyWarmUp = 5;
// The service is given up on when neither acknowledgements nor span records come for this long
// (the bare harness prints its count only at its end).
constexpr std::chrono::seconds kStallLimit{60};

// ---------------------------------------------------------------------------------------------
// The stand-in nodes: two Orvane nodes and one Sui node.

struct Nodes {
  HttpResponder orvane_a;
  HttpResponder orvane_b;
  HttpResponder sui;
  // All three nodes share one answer delay: slow mode gives 50 ms, the other modes 0.
  explicit Nodes(std::chrono::milliseconds delay)
      : orvane_a(orvane_answer, delay), orvane_b(orvane_answer, delay), sui(sui_answer, delay) {}
  // These counters add up over the life of the Nodes, so run records them before a side starts and
  // reports the differences.
  std::uint64_t served() const { return orvane_a.served() + orvane_b.served() + sui.served(); }
  std::uint64_t accepted() const { return orvane_a.accepted() + orvane_b.accepted() + sui.accepted(); }
  double busiest_cpu_seconds() const {
    return std::max({orvane_a.cpu_seconds(), orvane_b.cpu_seconds(), sui.cpu_seconds()});
  }
  // The fixed order (A, B, sui) lets run subtract a before-array from an after-array element by
  // element.
  std::array<double, 3> cpu_seconds() const {
    return {orvane_a.cpu_seconds(), orvane_b.cpu_seconds(), sui.cpu_seconds()};
  }
};

// ---------------------------------------------------------------------------------------------
// Span records as they reach a queue bound to the event exchange.

class SpanWatch {
 public:
  // Blocks until the consumer thread has declared, bound and started consuming its queue, so a
  // record published after construction is not missed. A setup failure comes back as the promise's
  // text and ends the program.
  SpanWatch(BrokerAddress address, std::string exchange, std::string queue, std::size_t keep) : keep_(keep) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, exchange, queue, p = std::move(ready)]() mutable {
      run(address, exchange, queue, std::move(p));
    });
    const std::string failure = started.get();
    if (!failure.empty()) {
      thread_.join();
      die("span queue: " + failure);
    }
  }
  // run polls stop_ between consume calls, each of which times out after 100 ms, so the join waits
  // about that long at most.
  ~SpanWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t count() const { return count_.load(); }
  std::int64_t last_ns() const { return last_ns_.load(); }
  std::vector<std::string> kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }
  // The arrival time of the n-th root record (from 1), or none within the limit.
  std::optional<std::int64_t> wait_root(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // n counts from 1, so wait_root(1) returns root_times_[0]. The predicate also covers roots
    // that arrived before the wait began and spurious wakeups.
    if (!cv_.wait_for(lock, limit, [&] { return root_times_.size() >= n; })) return std::nullopt;
    return root_times_[n - 1];
  }

 private:
  void run(const BrokerAddress& address, const std::string& exchange, const std::string& queue,
           std::promise<std::string> ready) {
    std::unique_ptr<BareConnection> conn;
    try {
      // The connection is opened on this thread and used only here, because a rabbitmq-c
      // connection state must not be shared between threads.
      conn = std::make_unique<BareConnection>(address);
      conn->declare_queue(queue, false, true);
      conn->bind(queue, exchange, "");
      conn->consume(queue, true);
    } catch (const std::exception& e) {
      // Each path sets the promise exactly once, so the constructor's get() always returns.
      ready.set_value(e.what());
      return;
    }
    ready.set_value("");
    // A 100 ms timeout lets the loop check stop_ even when no records arrive.
    timeval wait{0, 100000};
    while (!stop_) {
      // Lets the library free its buffers between messages, so memory does not grow over a long
      // run.
      amqp_maybe_release_buffers(conn->state());
      amqp_envelope_t envelope;
      amqp_rpc_reply_t reply = amqp_consume_message(conn->state(), &envelope, &wait, 0);
      if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
        // A timeout just loops back to check stop_. Any other failure ends the thread, after which
        // the counts stop growing and run sees a stall or its timeout.
        if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) continue;
        std::fprintf(stderr, "road_bench: the span queue's connection failed\n");
        return;
      }
      const std::int64_t now = mono_ns();
      const std::string_view body(static_cast<const char*>(envelope.message.body.bytes), envelope.message.body.len);
      // A root record is recognised by this exact compact text; a space after the colon would not
      // match.
      const bool root = body.find(R"("is_trace_terminating":true)") != std::string_view::npos;
      {
        // Kept bodies and root times are guarded by mutex_ for kept() and wait_root. count_ and
        // last_ns_ are atomics read without the lock.
        std::lock_guard lock(mutex_);
        if (kept_.size() < keep_) kept_.emplace_back(body);
        if (root) root_times_.push_back(now);
      }
      // Notified after the lock is released, so a woken waiter does not block on it at once.
      if (root) cv_.notify_all();
      last_ns_ = now;
      count_.fetch_add(1);
      amqp_destroy_envelope(&envelope);
    }
  }

  // Only the first keep_ bodies are kept; 0 keeps none.
  std::size_t keep_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::int64_t> last_ns_{0};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::int64_t> root_times_;
  std::vector<std::string> kept_;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// One run of one side.

// Other: the --against build of the service.
enum class Side { Service, Other, Bare };

// Both service builds get the same treatment: the same environment, the stall limit, and SIGTERM
// at the end.
bool is_service(Side side) { return side != Side::Bare; }

struct RunParams {
  Road road = Road::Claim;
  std::uint16_t prefetch = 10;
  std::uint64_t requests = 0;
  bool one_at_a_time = false;  // the latency mode: publish, wait for the root record, repeat
  // Also decides whether run keeps up to 200 of the child's output lines.
  std::size_t keep_spans = 0;
};

struct SideResult {
  bool complete = false;
  std::uint64_t acked = 0;
  std::uint64_t spans = 0;
  std::uint64_t expected_spans = 0;
  double ack_rate = 0;
  double span_rate = 0;
  double cpu_us = 0;    // per request
  double switches = 0;  // per request
  double rss_mib = 0;
  double span_lag_ms = 0;              // last span record after the last acknowledgement
  double node_calls = 0;               // HTTP requests the nodes served, per request
  std::uint64_t node_connections = 0;  // TCP connections the nodes accepted
  double node_busy = 0;                // the busiest stand-in node's CPU share of the run's wall time
  double broker_cpu_us = -1;           // the broker's CPU per request, when its process is known
  std::uint32_t left_in_queue = 0;
  std::vector<double> latencies_ms;
  std::vector<std::string> problems;
  std::vector<std::string> spans_kept;
  std::vector<std::string> lines_kept;
};

// Shared by the child's line callback and run through a shared_ptr, so it lives as long as either.
// Every field is read and written under mutex.
struct Progress {
  std::mutex mutex;
  std::int64_t started_ns = 0;
  std::int64_t last_ack_ns = 0;
  std::uint64_t acked = 0;
  std::vector<std::string> problems;
  std::vector<std::string> lines;
  std::size_t keep_lines = 0;
  std::deque<std::string> tail;  // the last lines, shown when a side ends early

  std::vector<std::string> sanitizer;  // the start of a sanitizer's report, if one came

  // Called with mutex held, from the line callbacks.
  void remember(std::string_view line) {
    if (lines.size() < keep_lines) lines.emplace_back(line);
    // The report's lines, without the log lines interleaved with them.
    const bool log_line = line.size() > 4 && line.substr(0, 2) == "20" && line[4] == '-';
    // Once a report has begun, every later non-log line is taken, up to 40.
    if ((!sanitizer.empty() || line.find("Sanitizer") != std::string_view::npos ||
         line.find("runtime error:") != std::string_view::npos) &&
        !log_line && sanitizer.size() < 40) {
      sanitizer.emplace_back(line);
    }
    tail.emplace_back(line);
    // The tail holds the last 20 lines, for a side that ends early without a sanitizer report.
    if (tail.size() > 20) tail.pop_front();
  }
};

class Bench {
 public:
  // The broker URL is parsed once; each run and each SpanWatch open their own connections from it.
  explicit Bench(Options options) : options_(std::move(options)), address_(parse_broker_url(options_.amqp_url)) {}

  SideResult run(Side side, const RunParams& p, Nodes& nodes) {
    // The process id and a run counter are in every name, so successive runs, and benchmarks in
    // other processes on the same broker, do not share queues or exchanges.
    const std::string tag = "bench.road." + std::to_string(::getpid()) + "." + std::to_string(++run_number_);
    const std::string exchange = tag + ".requests";
    const std::string queue_base = tag + ".q";
    // The request queue's name is the base plus "_<chain id>", and it is bound with the chain id
    // as routing key. The service is given queue_base and the bare harness the full name.
    const std::string queue = queue_base + "_" + std::to_string(kChainId);
    const std::string event_exchange = tag + ".events";
    const std::string event_queue = tag + ".eventq";
    const std::string span_queue = tag + ".spans";

    BareConnection admin(address_);
    admin.declare_exchange(exchange, "direct", true);
    admin.declare_queue(queue, true, false);
    admin.bind(queue, exchange, std::to_string(kChainId));
    admin.declare_exchange(event_exchange, "fanout", true);
    // The span watcher is consuming before any request is published, so the first records are
    // caught.
    SpanWatch spans(address_, event_exchange, span_queue, p.keep_spans);

    // Outside latency mode, every request is queued before the side starts, and run waits for the
    // broker to report them all ready. The side's rate therefore leaves out publishing.
    if (!p.one_at_a_time) {
      for (std::uint64_t i = 0; i < p.requests; ++i) {
        admin.publish(exchange, std::to_string(kChainId), request_message(p.road, i).to_json(), false);
      }
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (admin.ready(queue) < p.requests) {
        if (Clock::now() > deadline) die("the request queue did not fill");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }

    auto progress = std::make_shared<Progress>();
    progress->keep_lines = p.keep_spans > 0 ? 200 : 0;
    // Readings taken before the child starts; the per-run figures below are differences from
    // these.
    const std::uint64_t served_before = nodes.served();
    const std::uint64_t accepted_before = nodes.accepted();
    const std::array<double, 3> node_cpu_before = nodes.cpu_seconds();
    const double broker_before = broker_cpu_seconds();
    const std::int64_t run_start = mono_ns();
    std::unique_ptr<ChildProcess> child;
    if (is_service(side)) {
      const std::vector<std::string> env = {
          "CHAIN_ID=" + std::to_string(kChainId),
          "AMQP_URL=" + options_.amqp_url,
          "PREFETCH_COUNT=" + std::to_string(p.prefetch),
          "EXCHANGE_NAME=" + exchange,
          "QUEUE_NAME=" + queue_base,
          "EVENT_EXCHANGE=" + event_exchange,
          "EVENT_QUEUE=" + event_queue,
          "ORVANE_RPC_URLS=" + nodes.orvane_a.url() + "," + nodes.orvane_b.url(),
          "EXTERNAL_RPC_URL=" + nodes.sui.url(),
          "NETWORK=mainnet",
          "CONTRACT_ADDRESS=" + kContract,
          "SPDLOG_LEVEL=" + options_.log_level,
          "NO_COLOR=1",
      };
      // This process's sanitizer options are passed on, so an instrumented service build uses the
      // same settings.
      std::vector<std::string> full_env = env;
      for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* v = std::getenv(name)) full_env.push_back(std::string(name) + "=" + v);
      }
      // A service's start and acknowledgements are counted from its log lines, each timed by the
      // callback's at argument.
      auto on_line = [progress](std::string_view line, std::int64_t at) {
        std::lock_guard lock(progress->mutex);
        if (line.find("Message processed successfully") != std::string_view::npos) {
          ++progress->acked;
          progress->last_ack_ns = at;
        } else if (progress->started_ns == 0 && line.find("Poller Started") != std::string_view::npos) {
          progress->started_ns = at;
        } else if ((line.find(" ERROR ") != std::string_view::npos || line.find(" WARN ") != std::string_view::npos) &&
                   progress->problems.size() < 10) {
          progress->problems.emplace_back(line);
        }
        progress->remember(line);
      };
      // No arguments are passed; the service is configured entirely through the environment.
      child = std::make_unique<ChildProcess>(side == Side::Other ? options_.against : options_.poller,
                                             std::vector<std::string>{}, full_env, on_line);
    } else {
      BareSettings s;
      s.amqp_url = options_.amqp_url;
      s.request_queue = queue;
      s.event_exchange = event_exchange;
      s.orvane_urls = {nodes.orvane_a.url(), nodes.orvane_b.url()};
      s.sui_url = nodes.sui.url();
      s.prefetch = p.prefetch;
      s.requests = p.requests;
      // The harness prints ready and then done <acked> <ns>; any other line is recorded as a
      // problem, up to 10.
      auto on_line = [progress](std::string_view line, std::int64_t at) {
        std::lock_guard lock(progress->mutex);
        if (line == "ready") {
          progress->started_ns = at;
        } else if (line.rfind("done ", 0) == 0) {
          // For example, "done 20000 123456789" sets acked to 20000 and last_ack_ns to 123456789.
          std::istringstream in{std::string(line.substr(5))};
          in >> progress->acked >> progress->last_ack_ns;
        } else if (progress->problems.size() < 10) {
          progress->problems.emplace_back(line);
        }
        progress->remember(line);
      };
      // Re-runs this benchmark's own program with bare as the first argument, which main sends to
      // run_bare. No extra environment entries are passed.
      child = std::make_unique<ChildProcess>("/proc/self/exe", bare_arguments(s), std::vector<std::string>{}, on_line);
    }

    SideResult r;
    const auto deadline = Clock::now() + std::chrono::seconds(options_.timeout_s);
    const auto started = [&] {
      std::lock_guard lock(progress->mutex);
      return progress->started_ns;
    };
    // Waits for the start line, giving up if the child exits or the timeout passes. started_ns
    // then stays 0, and the run is not complete.
    while (started() == 0) {
      if (!child->running() || Clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // For example, 20000 requests expect 160000 span records.
    const std::uint64_t expected_spans = p.requests * kSpansPerRequest;
    const char* side_name = is_service(side) ? "service" : "bare";

    // In latency mode, publishing begins only once the side is consuming, and each request waits
    // for its root record before the next is sent.
    if (started() != 0 && p.one_at_a_time) {
      BareConnection publisher(address_);
      for (std::uint64_t i = 0; i < p.requests; ++i) {
        const std::string body = request_message(p.road, i).to_json();
        // Taken just before publishing, so each latency runs from publication to the root record's
        // arrival at the watcher.
        const std::int64_t sent = mono_ns();
        publisher.publish(exchange, std::to_string(kChainId), body, false);
        auto root = spans.wait_root(i + 1, std::chrono::seconds(30));
        if (!root) {
          r.problems.push_back("no root span record within 30 s for request " + std::to_string(i));
          break;
        }
        // The first few include connecting to the nodes: they are not the steady state.
        if (i >= kLatencyWarmUp || p.requests <= 2 * kLatencyWarmUp) {
          r.latencies_ms.push_back(static_cast<double>(*root - sent) / 1e6);
        }
      }
    }

    auto last_report = Clock::now();
    auto last_change = Clock::now();
    // The last seen (acked, spans) pair; any change resets the stall timer.
    std::pair<std::uint64_t, std::uint64_t> seen{0, 0};
    for (;;) {
      std::uint64_t acked = 0;
      {
        std::lock_guard lock(progress->mutex);
        acked = progress->acked;
      }
      if (std::pair(acked, spans.count()) != seen) {
        seen = {acked, spans.count()};
        last_change = Clock::now();
      } else if (Clock::now() - last_change > kStallLimit && is_service(side)) {
        r.problems.push_back("no progress for " + std::to_string(kStallLimit.count()) + " s");
        break;
      }
      // Complete needs the start line, every request acknowledged and at least the expected span
      // records; extra records are reported further down.
      if (started() != 0 && acked >= p.requests && spans.count() >= expected_spans) {
        r.complete = true;
        break;
      }
      if (!child->running()) break;  // settled below, once its last lines are read
      if (Clock::now() > deadline) break;
      if (Clock::now() - last_report > std::chrono::seconds(10)) {
        last_report = Clock::now();
        std::fprintf(stderr, "  %s prefetch %u: %llu/%llu acknowledged, %llu/%llu span records\n", side_name,
                     p.prefetch, static_cast<unsigned long long>(acked), static_cast<unsigned long long>(p.requests),
                     static_cast<unsigned long long>(spans.count()), static_cast<unsigned long long>(expected_spans));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A few more records would show that more arrive than a request should send.
    if (r.complete) std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Read before finish ends the child.
    const long hwm = child->peak_rss_kb();
    // Service sides get SIGTERM and up to 10 s; the bare harness gets 0 instead of a signal. The
    // rusage covers the whole child process.
    const rusage usage = child->finish(is_service(side) ? SIGTERM : 0, std::chrono::seconds(10));
    // At least 1, so per-request figures never divide by zero.
    const double n = static_cast<double>(std::max<std::uint64_t>(p.requests, 1));
    if (!r.complete) {
      // The bare harness ends by itself: its "done" line is read by now, its last span records
      // may still be on their way.
      std::uint64_t acked = 0;
      {
        std::lock_guard lock(progress->mutex);
        // Acknowledgements count only if the start line was seen.
        acked = progress->started_ns != 0 ? progress->acked : 0;
      }
      const auto limit = Clock::now() + std::chrono::seconds(5);
      // Waits up to 5 s, and only when every request is acknowledged but span records are still
      // missing.
      while (acked >= p.requests && spans.count() < expected_spans && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      r.complete = acked >= p.requests && spans.count() >= expected_spans;
    }
    {
      std::lock_guard lock(progress->mutex);
      r.acked = progress->acked;
      r.problems.insert(r.problems.end(), progress->problems.begin(), progress->problems.end());
      r.lines_kept = progress->lines;
      // Rates are measured from the start line. For example, 20000 acknowledgements with the last
      // one 4 s after the start give 5000/s. A zero or negative interval leaves the rate at 0.
      const double ack_s = static_cast<double>(progress->last_ack_ns - progress->started_ns) / 1e9;
      const double span_s = static_cast<double>(spans.last_ns() - progress->started_ns) / 1e9;
      if (ack_s > 0) r.ack_rate = static_cast<double>(r.acked) / ack_s;
      if (span_s > 0) r.span_rate = static_cast<double>(r.acked) / span_s;
      r.span_lag_ms = static_cast<double>(spans.last_ns() - progress->last_ack_ns) / 1e6;
    }
    r.spans = spans.count();
    r.expected_spans = expected_spans;
    r.spans_kept = spans.kept();
    // The child's user plus system time. For example, 3.2 s over 20000 requests gives 160 us per
    // request.
    const double cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.cpu_us = cpu_s * 1e6 / n;
    r.switches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw) / n;
    // The larger of the two peaks; ru_maxrss is in kilobytes on Linux, hence the division by 1024
    // for MiB.
    r.rss_mib = static_cast<double>(std::max(hwm, usage.ru_maxrss)) / 1024.0;
    r.node_calls = static_cast<double>(nodes.served() - served_before) / n;
    r.node_connections = nodes.accepted() - accepted_before;
    {
      const std::array<double, 3> after = nodes.cpu_seconds();
      // Each node's CPU seconds over the run's wall time. For example, 1.5 s over a 3 s run gives
      // 0.5 of a core; the largest across the three nodes is kept.
      const double wall = static_cast<double>(mono_ns() - run_start) / 1e9;
      for (std::size_t i = 0; i < after.size(); ++i) {
        r.node_busy = std::max(r.node_busy, (after[i] - node_cpu_before[i]) / wall);
      }
    }
    // Left at -1 when the broker's process is not known.
    if (broker_before >= 0) r.broker_cpu_us = (broker_cpu_seconds() - broker_before) * 1e6 / n;
    // Only for a service that exited before completing: the sanitizer report if one was seen,
    // otherwise the last 20 lines.
    if (!r.complete && is_service(side) && child->ended_early()) {
      r.problems.push_back("the service ended by itself (" + child->how_it_ended() + "); its last lines:");
      std::lock_guard lock(progress->mutex);
      for (const auto& line : progress->sanitizer.empty()
                                  ? std::vector<std::string>(progress->tail.begin(), progress->tail.end())
                                  : progress->sanitizer) {
        r.problems.push_back("    " + line);
      }
    }
    if (!r.complete) {
      r.problems.push_back(std::string(side_name) + " did not finish: " + std::to_string(r.acked) + "/" +
                           std::to_string(p.requests) + " acknowledged, " + std::to_string(r.spans) + "/" +
                           std::to_string(expected_spans) + " span records");
    }
    if (r.spans > expected_spans) {
      r.problems.push_back(std::to_string(r.spans) + " span records for " + std::to_string(p.requests) +
                           " requests (expected " + std::to_string(expected_spans) + ")");
    }

    // Counted before the queue is deleted; anything left means the side did not take every
    // request.
    r.left_in_queue = admin.ready(queue);
    admin.delete_queue(queue);
    admin.delete_queue(event_queue);
    admin.delete_exchange(exchange);
    admin.delete_exchange(event_exchange);
    return r;
  }

  const Options& options() const { return options_; }

 private:
  // User and system time of the broker's VM, or -1 when it is not known.
  double broker_cpu_seconds() const {
    // Reads /proc/<pid>/stat. The process name in field 2 may contain spaces, so parsing starts
    // after its last ')'.
    if (options_.broker_pid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(options_.broker_pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // Skipping ") " makes the first token field 3, so the counter matches the field numbers;
    // fields 14 and 15 are utime and stime in clock ticks.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::strtod(field.c_str(), nullptr);
      if (i == 15) {
        stime = std::strtod(field.c_str(), nullptr);
        break;
      }
    }
    // Ticks are turned into seconds with the system's clock-tick rate.
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  Options options_;
  BrokerAddress address_;
  int run_number_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Reporting.

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}
// A zero or negative denominator prints "-" instead of a ratio.
std::string ratio(double a, double b) { return b > 0 ? fixed(a / b, 2) : "-"; }

void row(const std::string& figure, const std::string& service, const std::string& bare, const std::string& r) {
  std::printf("  %-40s %12s %12s %8s\n", figure.c_str(), service.c_str(), bare.c_str(), r.c_str());
}

void print_problems(const char* side, const SideResult& r) {
  for (const auto& p : r.problems) std::printf("  ! %s: %s\n", side, p.c_str());
  if (r.left_in_queue != 0) std::printf("  ! %s: %u requests left in the queue\n", side, r.left_in_queue);
}

void print_pair(const SideResult& s, const SideResult& b) {
  row("figure", "service", "bare", "ratio");
  row("acknowledged requests/s", fixed(s.ack_rate, 0), fixed(b.ack_rate, 0), ratio(s.ack_rate, b.ack_rate));
  row("requests/s until the last span record", fixed(s.span_rate, 0), fixed(b.span_rate, 0),
      ratio(s.span_rate, b.span_rate));
  row("CPU us per request", fixed(s.cpu_us, 0), fixed(b.cpu_us, 0), ratio(s.cpu_us, b.cpu_us));
  row("context switches per request", fixed(s.switches, 1), fixed(b.switches, 1), ratio(s.switches, b.switches));
  row("peak RSS MiB", fixed(s.rss_mib, 1), fixed(b.rss_mib, 1), ratio(s.rss_mib, b.rss_mib));
  row("last span record after last ack, ms", fixed(s.span_lag_ms, 0), fixed(b.span_lag_ms, 0), "");
  row("node HTTP requests per request", fixed(s.node_calls, 2), fixed(b.node_calls, 2), "");
  row("node TCP connections opened", std::to_string(s.node_connections), std::to_string(b.node_connections), "");
  row("busiest stand-in node, share of a core", fixed(s.node_busy, 2), fixed(b.node_busy, 2), "");
  if (s.broker_cpu_us >= 0) {
    row("broker CPU us per request", fixed(s.broker_cpu_us, 0), fixed(b.broker_cpu_us, 0),
        ratio(s.broker_cpu_us, b.broker_cpu_us));
  }
  print_problems("service", s);
  print_problems("bare", b);
}

// Nearest rank with rounding. For 495 values and q = 0.99, the index is 0.99 × 494 + 0.5 = 489.56,
// truncated to 489. The min keeps q = 1 in range, and empty input gives 0. v is a copy, so the
// caller's order is kept.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[at];
}

// ---------------------------------------------------------------------------------------------

std::vector<std::uint16_t> read_list(const std::string& text) {
  // "1,100" gives {1, 100}. An empty or non-numeric item parses to 0 and stops the program.
  std::vector<std::uint16_t> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const long v = std::strtol(item.c_str(), nullptr, 10);
    if (v < 1 || v > 65535) die("bad prefetch value: " + item);
    out.push_back(static_cast<std::uint16_t>(v));
  }
  return out;
}

Options read_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument and advances i past it.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--mode") {
      const std::string m = value();
      if (m == "throughput")
        o.mode = Mode::Throughput;
      else if (m == "latency")
        o.mode = Mode::Latency;
      else if (m == "slow")
        o.mode = Mode::Slow;
      else if (m == "record")
        o.mode = Mode::Record;
      else
        die("unknown mode: " + m);
    } else if (a == "--road") {
      const std::string r = value();
      if (r == "claim")
        o.road = Road::Claim;
      else if (r == "swap")
        o.road = Road::Swap;
      else
        die("unknown road: " + r);
    } else if (a == "--requests") {
      // A non-number parses to 0 and is refused.
      o.requests = std::strtoull(value().c_str(), nullptr, 10);
      if (*o.requests == 0) die("--requests must be at least 1");
    } else if (a == "--prefetch") {
      o.prefetch = read_list(value());
    } else if (a == "--poller") {
      o.poller = value();
    } else if (a == "--against") {
      o.against = value();
    } else if (a == "--log-level") {
      o.log_level = value();
    } else if (a == "--rounds") {
      // Values below 1, and text that is not a number, become one round.
      o.rounds = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--timeout") {
      o.timeout_s = std::atoi(value().c_str());
    } else if (a == "--help" || a == "-h") {
      std::printf(
          "road_bench [--mode throughput|latency|slow|record] [--road claim|swap] [--requests N]\n"
          "           [--prefetch 10,100] [--rounds R] [--poller PATH] [--against PATH] [--log-level info]\n"
          "           [--timeout SECONDS]\n"
          "The broker comes from TEST_AMQP_URL; scripts/bench road starts a private one.\n");
      std::exit(0);
    } else {
      die("unknown argument: " + a);
    }
  }
  // The broker URL comes only from the environment; there is no command-line form.
  const char* url = std::getenv("TEST_AMQP_URL");
  if (url == nullptr || *url == '\0') die("TEST_AMQP_URL is not set (scripts/bench road starts a broker)");
  o.amqp_url = url;
  if (const char* pid = std::getenv("ROAD_BENCH_BROKER_PID")) o.broker_pid = std::strtol(pid, nullptr, 10);
  if (o.poller.empty() || ::access(o.poller.c_str(), X_OK) != 0) die("no tolm-poller program at '" + o.poller + "'");
  if (!o.against.empty() && ::access(o.against.c_str(), X_OK) != 0) {
    die("no tolm-poller program at '" + o.against + "'");
  }
  // The service's acknowledgements are counted from its "Message processed successfully" lines.
  if (o.log_level != "info" && o.log_level != "debug" && o.log_level != "trace") {
    die("--log-level must be info, debug or trace: acknowledgements are counted from the INFO lines");
  }
  return o;
}

// Whether the run did exactly what it should: every request acknowledged, every span record
// arrived and no more, nothing left in the queue.
bool clean(const SideResult& r) { return r.complete && r.spans == r.expected_spans && r.left_in_queue == 0; }

// {3,1,2} gives 2; {4,1,3,2} gives (2+3)/2 = 2.5; empty gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Each figure's median over the rounds; the latencies of all rounds together.
SideResult median_of(const std::vector<SideResult>& rounds) {
  // A single round is returned as is, with its problems and leftovers.
  if (rounds.size() == 1) return rounds.front();
  // Fields not listed below, such as acked, spans and node_connections, keep the first round's
  // values.
  SideResult m = rounds.front();
  const auto figure = [&](double SideResult::*field) {
    std::vector<double> v;
    for (const auto& r : rounds) v.push_back(r.*field);
    m.*field = median(std::move(v));
  };
  for (double SideResult::*field :
       {&SideResult::ack_rate, &SideResult::span_rate, &SideResult::cpu_us, &SideResult::switches, &SideResult::rss_mib,
        &SideResult::span_lag_ms, &SideResult::node_calls, &SideResult::node_busy, &SideResult::broker_cpu_us}) {
    figure(field);
  }
  m.latencies_ms.clear();
  m.problems.clear();
  m.left_in_queue = 0;
  for (const auto& r : rounds) {
    m.latencies_ms.insert(m.latencies_ms.end(), r.latencies_ms.begin(), r.latencies_ms.end());
    m.problems.insert(m.problems.end(), r.problems.begin(), r.problems.end());
    m.left_in_queue += r.left_in_queue;
    // complete becomes false if any round was not clean. left_in_queue is summed across rounds, so
    // any leftover makes the median unclean too.
    if (!clean(r)) m.complete = false;
  }
  return m;
}

// The service and the bare harness over the same road, alternating for the given rounds, so a
// broker that warms up or slows down meets both alike.
// With --against, the other build runs between them in every round; its medians go to `other`.
std::pair<SideResult, SideResult> run_pair(Bench& bench, const RunParams& p, Nodes& nodes, const std::string& what,
                                           std::optional<SideResult>* other = nullptr) {
  std::vector<SideResult> service, against, bare;
  // Compares only when the caller asks for the other build's results and --against was given.
  const bool compare = other != nullptr && !bench.options().against.empty();
  // Each round runs the service, then the other build if compared, then the bare harness, all
  // against the same Nodes.
  for (int round = 0; round < bench.options().rounds; ++round) {
    std::fprintf(stderr, "%s, round %d: service...\n", what.c_str(), round + 1);
    service.push_back(bench.run(Side::Service, p, nodes));
    if (compare) {
      std::fprintf(stderr, "  other build...\n");
      against.push_back(bench.run(Side::Other, p, nodes));
    }
    std::fprintf(stderr, "  bare harness...\n");
    bare.push_back(bench.run(Side::Bare, p, nodes));
  }
  if (compare) *other = median_of(against);
  return {median_of(service), median_of(bare)};
}

// The service beside the other build, and each against the bare harness of the same rounds.
void print_against(const SideResult& s, const SideResult& o, const SideResult& b) {
  std::printf("  the service against the other build (--against), same rounds:\n");
  row("figure", "service", "other", "ratio");
  row("acknowledged requests/s", fixed(s.ack_rate, 0), fixed(o.ack_rate, 0), ratio(s.ack_rate, o.ack_rate));
  row("CPU us per request", fixed(s.cpu_us, 0), fixed(o.cpu_us, 0), ratio(s.cpu_us, o.cpu_us));
  row("CPU over the bare harness's", ratio(s.cpu_us, b.cpu_us), ratio(o.cpu_us, b.cpu_us), "");
  row("acknowledged rate over the bare harness's", ratio(s.ack_rate, b.ack_rate), ratio(o.ack_rate, b.ack_rate), "");
  row("context switches per request", fixed(s.switches, 1), fixed(o.switches, 1), "");
  row("peak RSS MiB", fixed(s.rss_mib, 1), fixed(o.rss_mib, 1), ratio(s.rss_mib, o.rss_mib));
  print_problems("other", o);
}

int throughput(Bench& bench) {
  const Options& o = bench.options();
  // 20000 requests unless --requests is given.
  const std::uint64_t n = o.requests.value_or(20000);
  // Each prefetch gets its own set of rounds and its own table.
  const auto prefetches = o.prefetch.empty() ? std::vector<std::uint16_t>{10, 100} : o.prefetch;
  Nodes nodes(std::chrono::milliseconds(0));
  int failures = 0;
  for (std::uint16_t prefetch : prefetches) {
    const RunParams p{.road = o.road, .prefetch = prefetch, .requests = n};
    const std::string what = std::string(road_name(o.road)) + " road, " + std::to_string(n) + " requests, prefetch " +
                             std::to_string(prefetch);
    std::optional<SideResult> other;
    const auto [s, b] = run_pair(bench, p, nodes, what, &other);
    std::printf("\n%s, instant nodes%s\n", what.c_str(), o.rounds > 1 ? ", medians" : "");
    print_pair(s, b);
    if (other) print_against(s, *other, b);
    std::fflush(stdout);
    // Each unclean side adds one failure; the exit status is 1 if there is any.
    failures += (clean(s) ? 0 : 1) + (clean(b) ? 0 : 1) + (other && !clean(*other) ? 1 : 0);
  }
  return failures == 0 ? 0 : 1;
}

int latency(Bench& bench) {
  const Options& o = bench.options();
  const std::uint64_t n = o.requests.value_or(500);
  // Only the first prefetch value is used.
  const std::uint16_t prefetch = o.prefetch.empty() ? 10 : o.prefetch.front();
  Nodes nodes(std::chrono::milliseconds(0));
  const RunParams p{.road = o.road, .prefetch = prefetch, .requests = n, .one_at_a_time = true};
  const auto [s, b] = run_pair(
      bench, p, nodes, std::string(road_name(o.road)) + " road, " + std::to_string(n) + " requests one at a time");
  std::printf(
      "\n%s road, %llu requests one at a time (prefetch %u): publication to root span record"
      " (the first %llu left out)\n",
      std::string(road_name(o.road)).c_str(), static_cast<unsigned long long>(n), prefetch,
      static_cast<unsigned long long>(kLatencyWarmUp));
  row("figure", "service", "bare", "ratio");
  const double sm = percentile(s.latencies_ms, 0.5), bm = percentile(b.latencies_ms, 0.5);
  const double s99 = percentile(s.latencies_ms, 0.99), b99 = percentile(b.latencies_ms, 0.99);
  row("median latency ms", fixed(sm, 2), fixed(bm, 2), ratio(sm, bm));
  row("p99 latency ms", fixed(s99, 2), fixed(b99, 2), ratio(s99, b99));
  row("CPU us per request", fixed(s.cpu_us, 0), fixed(b.cpu_us, 0), ratio(s.cpu_us, b.cpu_us));
  row("context switches per request", fixed(s.switches, 1), fixed(b.switches, 1), ratio(s.switches, b.switches));
  print_problems("service", s);
  print_problems("bare", b);
  return clean(s) && clean(b) ? 0 : 1;
}

int slow(Bench& bench) {
  const Options& o = bench.options();
  // Defaults to prefetch 1 and 100, so the summary compares the two ends.
  const auto prefetches = o.prefetch.empty() ? std::vector<std::uint16_t>{1, 100} : o.prefetch;
  Nodes nodes(std::chrono::milliseconds(50));
  std::map<std::uint16_t, std::pair<SideResult, SideResult>> results;
  std::map<std::uint16_t, SideResult> others;
  for (std::uint16_t prefetch : prefetches) {
    // Fifty requests per unit of prefetch: a steady state, where the start and the last few
    // requests weigh little (at five per unit they took a tenth off the rate), while prefetch 1
    // still ends in seconds.
    const std::uint64_t n = std::min<std::uint64_t>(o.requests.value_or(50ull * prefetch), 50ull * prefetch);
    const RunParams p{.road = o.road, .prefetch = prefetch, .requests = n};
    const std::string what = std::string(road_name(o.road)) + " road, " + std::to_string(n) + " requests, prefetch " +
                             std::to_string(prefetch);
    std::optional<SideResult> other;
    auto [s, b] = run_pair(bench, p, nodes, what + ", nodes 50 ms away", &other);
    std::printf("\n%s, every node answering after 50 ms%s\n", what.c_str(), o.rounds > 1 ? ", medians" : "");
    print_pair(s, b);
    if (other) {
      print_against(s, *other, b);
      others.emplace(prefetch, std::move(*other));
    }
    std::fflush(stdout);
    results.emplace(prefetch, std::make_pair(std::move(s), std::move(b)));
  }
  // results is a map, so begin is the lowest prefetch and rbegin the highest, whatever order they
  // were given in.
  if (results.size() >= 2) {
    const auto& low = results.begin()->second;
    const auto& high = results.rbegin()->second;
    std::printf("\nnodes 50 ms away: prefetch %u over prefetch %u\n", results.rbegin()->first, results.begin()->first);
    row("figure", "service", "bare", "");
    row("acknowledged rate, high over low prefetch", ratio(high.first.ack_rate, low.first.ack_rate),
        ratio(high.second.ack_rate, low.second.ack_rate), "");
    // Printed only when every prefetch has an other-build result.
    if (others.size() == results.size()) {
      row("the other build, high over low prefetch",
          ratio(others.rbegin()->second.ack_rate, others.begin()->second.ack_rate), "", "");
    }
  }
  bool ok = true;
  for (const auto& [prefetch, pair] : results) ok = ok && clean(pair.first) && clean(pair.second);
  return ok ? 0 : 1;
}

int record(Bench& bench) {
  const Options& o = bench.options();
  for (Side side : {Side::Service, Side::Bare}) {
    // New nodes for each side, so each side's recorded exchanges are its own.
    Nodes nodes(std::chrono::milliseconds(0));
    // Each node records up to 100 HTTP exchanges.
    for (HttpResponder* node : {&nodes.orvane_a, &nodes.orvane_b, &nodes.sui}) node->record(100);
    // One request at prefetch 10, keeping up to 100 span records and, through keep_spans, up to
    // 200 log lines.
    const RunParams p{.road = o.road, .prefetch = 10, .requests = 1, .keep_spans = 100};
    const SideResult r = bench.run(side, p, nodes);
    std::printf("==== %s, one %s request ====\n", is_service(side) ? "service" : "bare harness",
                std::string(road_name(o.road)).c_str());
    const std::pair<const char*, HttpResponder*> named[] = {
        {"orvane A", &nodes.orvane_a}, {"orvane B", &nodes.orvane_b}, {"sui", &nodes.sui}};
    for (const auto& [name, node] : named) {
      for (const auto& x : node->recorded()) {
        std::printf("---- %s\n%s\n\n%s\n  => %s\n", name, x.head.c_str(), x.body.c_str(), x.answer.c_str());
      }
    }
    std::printf("---- %zu span records\n", r.spans_kept.size());
    for (const auto& s : r.spans_kept) std::printf("%s\n", s.c_str());
    if (!r.lines_kept.empty()) {
      std::printf("---- log\n");
      for (const auto& l : r.lines_kept) std::printf("%s\n", l.c_str());
    }
    print_problems(is_service(side) ? "service" : "bare", r);
  }
  // Record mode always returns 0; its problems are printed, not counted.
  return 0;
}

}  // namespace
}  // namespace road_bench

int main(int argc, char** argv) {
  using namespace road_bench;
  // The child form: Bench::run starts this program with bare as the first argument, and the
  // remaining arguments go to the harness.
  if (argc > 1 && std::string(argv[1]) == "bare") return run_bare(read_bare_arguments(argc - 1, argv + 1));
  ::signal(SIGPIPE, SIG_IGN);
  try {
    Bench bench(read_options(argc, argv));
    switch (bench.options().mode) {
      case Mode::Throughput: return throughput(bench);
      case Mode::Latency: return latency(bench);
      case Mode::Slow: return slow(bench);
      case Mode::Record: return record(bench);
    }
  } catch (const std::exception& e) {
    die(e.what());
  }
  // Reached only if the mode switch falls through.
  return 0;
}
