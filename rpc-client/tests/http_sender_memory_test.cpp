// What the process holds while answers that fail to parse come in, against what the answer
// budget was told. This file has its own test binary, so it counts every allocation.
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/heap_count.hpp"
#include "orvane_rpc_client/http_sender.hpp"
#include "platform/http/budget.hpp"
#include "testing/run_async.hpp"

namespace {
using poller_testing::heap::live;
using poller_testing::heap::peak;
using poller_testing::heap::held;
}  // namespace

namespace {

using orvane_rpc_client::http_sender::HttpSender;
using orvane_rpc_client_api::request::RpcRequest;
using platform::json::Value;

constexpr std::size_t MiB = std::size_t{1} << 20;

// Sanitized builds run unoptimised and checked: the answers shrink.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// A loopback node in a child process of its own (forked before anything else runs, so what it
// sends is not counted here): one connection per answer, each answer sent once, in order.
class ForkedNode {
 public:
  explicit ForkedNode(const std::vector<std::string>& bodies) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    std::vector<std::string> replies;
    for (const auto& body : bodies) {
      replies.push_back("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    child_ = fork();
    if (child_ == 0) serve(replies);
    close(listener_);
  }
  ~ForkedNode() { waitpid(child_, nullptr, 0); }
  ForkedNode(const ForkedNode&) = delete;
  ForkedNode& operator=(const ForkedNode&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Only system calls from here: the child allocates nothing.
  [[noreturn]] void serve(const std::vector<std::string>& replies) {
    for (const auto& reply : replies) {
      const int c = accept(listener_, nullptr, nullptr);
      if (c < 0) _exit(1);
      // The request is small: its head and body come before the answer is wanted.
      char buf[8192];
      std::size_t have = 0;
      for (;;) {
        const ssize_t got = read(c, buf + have, sizeof buf - have);
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
        const std::string_view seen(buf, have);
        const std::size_t head = seen.find("\r\n\r\n");
        if (head == seen.npos) continue;
        const std::size_t at = seen.find("ontent-Length: ");
        std::size_t body = 0;
        for (std::size_t i = at + 15; at != seen.npos && i < head && buf[i] >= '0' && buf[i] <= '9'; ++i) {
          body = body * 10 + static_cast<std::size_t>(buf[i] - '0');
        }
        if (have >= head + 4 + body) break;
      }
      for (std::size_t sent = 0; sent < reply.size();) {
        const ssize_t put = write(c, reply.data() + sent, reply.size() - sent);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
      }
      shutdown(c, SHUT_WR);
      while (read(c, buf, sizeof buf) > 0) {}
      close(c);
    }
    _exit(0);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  pid_t child_ = -1;
};

std::string filled(std::string out, const std::string& item, std::size_t bytes, const std::string& tail) {
  for (std::size_t i = 0; out.size() + tail.size() < bytes; ++i) {
    if (i != 0) out += ',';
    out += item.empty() ? "\"k" + std::to_string(i) + "\":0" : item;
  }
  return out + tail;
}

TEST(HttpSenderMemory, TheBudgetCoversWhatAnswersThatFailToParseHold) {
  // Just under the account ceiling; in the order of what each holds, so each raises the
  // budget's peak and that peak is its own.
  const std::size_t size = sanitized ? 4 * MiB : 15 * MiB;
  const std::string head = R"({"jsonrpc":"2.0","id":0,"result":)";
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"an object never closed", filled(head + "{", "", size, ",")},
      {"an array never closed", filled(head + R"({"context":{"slot":1},"value":{"data":[)", "0", size, ",")},
      {"a long number, then a close too many", head + std::string(size, '1') + "]"},
  };
  std::vector<std::string> bodies;
  for (const auto& c : cases) bodies.push_back(c.body);
  ForkedNode node(bodies);
  HttpSender sender = HttpSender::create(node.url());
  const auto& budget = platform::http::Budget::process();

  for (const auto& c : cases) {
    const std::size_t budget_before = budget->peak();
    const std::size_t before = live.load();
    peak.store(before);
    auto answer = poller_testing::run_async(sender.send(RpcRequest::Kind::GetAccountInfo, Value::array()));
    const std::size_t most = peak.load() - before;
    EXPECT_FALSE(answer.has_value()) << c.name;
    ASSERT_GT(budget->peak(), budget_before) << c.name;
    // Beside the budget: the client's request, its transfer and the error (a few kilobytes), and
    // the allocator's rounding of the body's block (the body is held at the length it announced).
    void* block = std::malloc(c.body.size());
    const std::size_t rounding = held(block) - c.body.size();
    std::free(block);
    EXPECT_LE(most, budget->peak() + rounding + 64 * 1024)
        << c.name << ": held " << most << ", budget " << budget->peak() << ", rounding " << rounding;
    EXPECT_GT(most, c.body.size()) << c.name;  // the body at least, or nothing was counted
  }
}

}  // namespace
