// Memory and timer lateness while every node answers the largest bodies the service accepts, in
// the JSON shapes that cost the most. Prints its figures; checks nothing.
//
//   answer_memory_bench [--shape numbers|texts|records] [--prefetch 10] [--rounds 3] [--cut]
//
// A child process serves three loopback nodes (forked first, so its buffers are not counted):
// two Orvane nodes answering account reads with a body just under the account ceiling and
// claim submissions with one just under the small ceiling, and a Sui node answering transaction
// blocks with one just under its ceiling. `prefetch` requests run at once, each as the service
// makes one: two account reads, one Sui transaction read, two submissions; beside them one good
// account read per request goes to a node answering normally. A 10 ms timer on the same
// runtime (4 worker threads) records how late it fires.
//
// With --cut every large answer is just under its method's ceiling and cut short before its
// closing brackets, so each fails to parse with its containers still open; the figures then
// end with the peak RSS against the budget plus the margin stated in ARCHITECTURE.md.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/http_responder.hpp"
#include "orvane_rpc_client/nonblocking/methods.hpp"
#include "platform/http/budget.hpp"
#include "tolm_poller/sui_client.hpp"

namespace {

namespace rc = orvane_rpc_client::nonblocking::rpc_client;
using namespace std::chrono_literals;
constexpr std::size_t MiB = std::size_t{1} << 20;

std::size_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoull(line.substr(prefix.size())) * 1024;
  }
  return 0;
}

// What the process may hold beyond the answer budget (ARCHITECTURE.md, bounds table).
constexpr std::size_t kMarginBytes = 32 * MiB;

// A JSON-RPC answer of about `bytes` whose result is filled with `shape`; cut short, it ends
// inside its array, every container still open.
std::string answer_of(const std::string& shape, std::size_t bytes, bool cut = false) {
  const std::string head = R"({"jsonrpc":"2.0","id":0,"result":{"context":{"slot":1},"value":{"data":[)";
  const std::string tail = "]}}}";
  std::string item = "0";
  if (shape == "texts") item = '"' + std::string(62, 'x') + '"';
  if (shape == "records") item = R"({"a":0})";
  std::string out = head;
  out.reserve(bytes);
  while (out.size() + item.size() + 1 + tail.size() < bytes) {
    if (out.size() > head.size()) out += ',';
    out += item;
  }
  return cut ? out + ',' : out + tail;
}

const std::string kGoodAccount =
    R"({"jsonrpc":"2.0","id":0,"result":{"context":{"slot":1},"value":{"lamports":1,"data":["","base64+zstd"],)"
    R"("owner":"11111111111111111111111111111111","executable":false,"rentEpoch":0}}})";

struct Figures {
  std::atomic<std::int64_t> worst_late_us{0};
  std::atomic<int> good{0};
  std::atomic<int> good_failed{0};
  std::atomic<int> large_failed{0};
  std::atomic<bool> done{false};
};

boost::asio::awaitable<void> ticker(std::shared_ptr<Figures> f) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!f->done.load()) {
    const auto due = std::chrono::steady_clock::now() + 10ms;
    timer.expires_at(due);
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait);
    const auto late = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - due);
    std::int64_t seen = f->worst_late_us.load();
    while (late.count() > seen && !f->worst_late_us.compare_exchange_weak(seen, late.count())) {}
  }
}

boost::asio::awaitable<void> one_request(std::shared_ptr<Figures> f, rc::RpcClient a, rc::RpcClient b,
                                         std::shared_ptr<tolm_poller::sui_client::SuiClient> sui, rc::RpcClient good) {
  using namespace boost::asio::experimental::awaitable_operators;
  orvane_pubkey::Pubkey key;
  auto read_a = rc::get_account_with_commitment(a, key, a.commitment());
  auto read_b = rc::get_account_with_commitment(b, key, b.commitment());
  auto block = sui->get_transaction_block("x");
  auto claim_a = rc::submit_cross_chain_claim(a, 1, "h", key);
  auto claim_b = rc::submit_cross_chain_claim(b, 1, "h", key);
  auto fine = rc::get_account_with_commitment(good, key, good.commitment());
  auto all = std::move(read_a) && std::move(read_b) && std::move(block) && std::move(claim_a) && std::move(claim_b) &&
             std::move(fine);
  auto [ra, rb, bl, ca, cb, ok] = co_await std::move(all);
  f->large_failed += !ra + !rb + !bl + !ca + !cb;
  if (ok)
    f->good += 1;
  else {
    f->good_failed += 1;
    std::fprintf(stderr, "good read failed: %s\n", ok.error().to_string().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string shape = "numbers";
  int prefetch = 10;
  int rounds = 3;
  bool cut = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--cut")
      cut = true;
    else if (i + 1 >= argc)
      break;
    else if (a == "--shape")
      shape = argv[++i];
    else if (a == "--prefetch")
      prefetch = std::stoi(argv[++i]);
    else if (a == "--rounds")
      rounds = std::stoi(argv[++i]);
  }
  int ports[2];
  if (pipe(ports) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    const std::string account = answer_of(shape, (cut ? 16 : 24) * MiB - 64, cut);
    const std::string small = answer_of(shape, MiB - 64, cut);
    const std::string block = answer_of(shape, tolm_poller::sui_client::kTransactionBlockBodyBytes - 64, cut);
    const std::string discover = R"({"jsonrpc":"2.0","id":0,"result":{"info":{"version":"1.0"},"methods":[]}})";
    poller_testing::HttpResponder orvane_a(
        [&](std::string_view body) { return body.find("getAccountInfo") != body.npos ? account : small; }, 0ms);
    poller_testing::HttpResponder orvane_b(
        [&](std::string_view body) { return body.find("getAccountInfo") != body.npos ? account : small; }, 0ms);
    poller_testing::HttpResponder sui(
        [&](std::string_view body) { return body.find("rpc.discover") != body.npos ? discover : block; }, 0ms);
    poller_testing::HttpResponder good([](std::string_view) { return kGoodAccount; }, 0ms);
    const std::uint16_t list[4] = {orvane_a.port(), orvane_b.port(), sui.port(), good.port()};
    if (write(ports[1], list, sizeof list) != sizeof list) _exit(1);
    pause();
    _exit(0);
  }
  std::uint16_t list[4];
  if (read(ports[0], list, sizeof list) != sizeof list) return 1;
  const auto url = [](std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); };

  platform::http::tune_allocator();
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });

  auto figures = std::make_shared<Figures>();
  const rc::RpcClient a = rc::RpcClient::create(url(list[0]));
  const rc::RpcClient b = rc::RpcClient::create(url(list[1]));
  const rc::RpcClient good = rc::RpcClient::create(url(list[3]));
  auto sui =
      boost::asio::co_spawn(io, tolm_poller::sui_client::SuiClient::build(url(list[2])), boost::asio::use_future).get();
  if (!sui) {
    std::fprintf(stderr, "sui client: %s\n", sui.error().text().c_str());
    return 1;
  }
  const std::size_t before = status_bytes("VmRSS");
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  boost::asio::co_spawn(io, ticker(figures), boost::asio::detached);
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::future<void>> running;
    for (int i = 0; i < prefetch; ++i) {
      running.push_back(boost::asio::co_spawn(io, one_request(figures, a, b, *sui, good), boost::asio::use_future));
    }
    for (auto& r : running) r.get();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures->done = true;
  const std::size_t peak = status_bytes("VmHWM");
  std::this_thread::sleep_for(200ms);
  const std::size_t after = status_bytes("VmRSS");
  const std::size_t budget_peak = platform::http::Budget::process()->peak();
  work.reset();
  io.stop();
  for (auto& t : workers) t.join();
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);

  std::printf("shape %s%s, prefetch %d, %d rounds of %d requests in %.2f s\n", shape.c_str(), cut ? " (cut)" : "",
              prefetch, rounds, prefetch, seconds);
  std::printf("  RSS before %.0f MiB, peak %.0f MiB, after %.0f MiB; budget peak %.0f of %.0f MiB\n",
              before / double(MiB), peak / double(MiB), after / double(MiB), budget_peak / double(MiB),
              platform::http::kAnswerBudgetBytes / double(MiB));
  std::printf("  large answers failed %d of %d; good reads %d ok, %d failed; timer at most %.1f ms late\n",
              figures->large_failed.load(), 5 * prefetch * rounds, figures->good.load(), figures->good_failed.load(),
              figures->worst_late_us.load() / 1000.0);
  const std::size_t bound = before + platform::http::kAnswerBudgetBytes + kMarginBytes;
  std::printf("  peak RSS %.0f MiB against %.0f MiB (RSS before + budget %.0f MiB + margin %.0f MiB): %s\n",
              peak / double(MiB), bound / double(MiB), platform::http::kAnswerBudgetBytes / double(MiB),
              kMarginBytes / double(MiB), peak <= bound ? "within" : "OVER");
  return 0;
}
