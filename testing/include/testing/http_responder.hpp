#pragma once
// A small HTTP/1.1 keep-alive responder on loopback: one epoll thread, answers computed by a
// handler from the request body, optionally held back by a fixed delay. Fast enough that a
// benchmark measures its client, not it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace poller_testing {

struct HttpExchange {
  std::string head;  // request line and headers, as received
  std::string body;
  std::string answer;
};

class HttpResponder {
 public:
  // The JSON answer to one request body.
  using Handler = std::function<std::string(std::string_view body)>;

  HttpResponder(Handler handler, std::chrono::milliseconds delay);
  ~HttpResponder();
  HttpResponder(const HttpResponder&) = delete;
  HttpResponder& operator=(const HttpResponder&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t served() const { return served_.load(std::memory_order_relaxed); }
  std::uint64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }
  // Requests whose connection the client closed before their held-back answer was due.
  std::uint64_t cut_off() const { return cut_off_.load(std::memory_order_relaxed); }
  // The most answers held back at once: the calls the node had in work together.
  std::uint64_t peak_held() const { return peak_held_.load(std::memory_order_relaxed); }
  // CPU time of the responder's thread so far.
  double cpu_seconds() const;

  // Keeps the first `limit` exchanges for inspection.
  void record(std::size_t limit);
  std::vector<HttpExchange> recorded() const;

 private:
  void run();

  Handler handler_;
  std::chrono::milliseconds delay_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> served_{0};
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> cut_off_{0};
  std::atomic<std::uint64_t> peak_held_{0};
  mutable std::mutex record_mutex_;
  std::size_t record_limit_ = 0;
  std::vector<HttpExchange> recorded_;
  std::thread thread_;
};

}  // namespace poller_testing
