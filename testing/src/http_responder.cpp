/*
 * A single-threaded epoll HTTP/1.1 server on loopback that answers each request body with the
 * handler's text as a 200 application/json response, optionally holding every answer back by one
 * fixed delay. run owns all connection state. Other threads see only atomic counters and the
 * recorded exchanges under record_mutex_. epoll data holds ids, not descriptors: 0 is the
 * listener, 1 is the wake-up eventfd and 2 upward are connections, so an answer held for a dropped
 * connection is found missing by id. The destructor sets stop_, writes the eventfd and joins the
 * thread.
 */
#include "testing/http_responder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <deque>
#include <stdexcept>
#include <unordered_map>

namespace poller_testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
  int fd = -1;
  std::uint64_t id = 0;
  // Received bytes not yet answered; pipelined requests wait here.
  std::string in;
  // Bytes queued to send, of which the first out_at are already sent.
  std::string out;
  std::size_t out_at = 0;
  bool close_after = false;
  // Mirrors whether EPOLLOUT is registered, so epoll_ctl runs only on a change.
  bool want_write = false;
};

// An answer held back; with one fixed delay they fall due in the order they were made.
struct Due {
  Clock::time_point at;
  std::uint64_t id;
  std::string bytes;
  bool close_after;
};

// name must already be lowercase, since only line is folded; the match is a case-insensitive
// prefix test.
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

struct Head {
  std::size_t content_length = 0;
  bool close = false;
  bool expect_continue = false;
};

// head holds the request line and headers without the blank line; the request line is skipped. An
// unparsable Content-Length reads as 0, only a value of exactly "close" sets close, and any Expect
// header counts as 100-continue.
Head read_head(std::string_view head) {
  Head h;
  std::size_t at = head.find("\r\n");
  // at + 2 < size stops the walk at a trailing CRLF.
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, next == std::string_view::npos ? head.npos : next - at - 2);
    if (iequals_prefix(line, "content-length:")) {
      h.content_length = std::strtoull(std::string(trim(line.substr(15))).c_str(), nullptr, 10);
    } else if (iequals_prefix(line, "connection:")) {
      const std::string_view v = trim(line.substr(11));
      h.close = v.size() == 5 && iequals_prefix(v, "close");
    } else if (iequals_prefix(line, "expect:")) {
      h.expect_continue = true;
    }
    at = next;
  }
  // HTTP/1.0 closes unless asked otherwise; no client here speaks it, but be correct.
  if (head.substr(0, head.find("\r\n")).ends_with("HTTP/1.0")) h.close = true;
  return h;
}

// Every answer is 200 OK with an explicit length, so keep-alive clients can find its end.
std::string response_bytes(const std::string& body, bool close) {
  std::string out;
  out.reserve(body.size() + 128);
  out += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace

HttpResponder::HttpResponder(Handler handler, std::chrono::milliseconds delay)
    : handler_(std::move(handler)), delay_(delay) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the port back.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  if (::listen(listen_fd_, 1024) != 0) throw std::runtime_error("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // the listener
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev);
  ev.data.u64 = 1;  // the wake-up
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  thread_ = std::thread([this] { run(); });
}

HttpResponder::~HttpResponder() {
  // The eventfd write makes epoll_wait return so the loop sees stop_.
  stop_ = true;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

double HttpResponder::cpu_seconds() const {
  clockid_t clock{};
  timespec ts{};
  // CPU time used by the server thread, including handler calls; 0 when it cannot be read.
  // native_handle is not const, hence the cast.
  if (::pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0) return 0;
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Keeps the first limit exchanges; once that many are held, later ones are not stored.
void HttpResponder::record(std::size_t limit) {
  std::lock_guard lock(record_mutex_);
  record_limit_ = limit;
}

std::vector<HttpExchange> HttpResponder::recorded() const {
  std::lock_guard lock(record_mutex_);
  return recorded_;
}

void HttpResponder::run() {
  // Connection ids start at 2: 0 and 1 name the listener and the wake-up.
  std::uint64_t next_id = 2;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::deque<Due> due;
  std::vector<epoll_event> events(256);
  char buf[65536];

  const auto set_interest = [&](Connection& c, bool write) {
    if (c.want_write == write) return;
    c.want_write = write;
    epoll_event ev{};
    ev.events = EPOLLIN | (write ? EPOLLOUT : 0u);
    ev.data.u64 = c.id;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
  };
  const auto drop = [&](std::uint64_t id) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    ::close(it->second->fd);
    connections.erase(it);
  };
  // Writes what is queued; false when the connection is gone.
  const auto flush = [&](Connection& c) -> bool {
    while (c.out_at < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          set_interest(c, true);
          return true;
        }
        if (errno == EINTR) continue;
        return false;
      }
      c.out_at += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.out_at = 0;
    set_interest(c, false);
    // Once all bytes are sent, a close_after connection reports false so the caller drops it.
    return !c.close_after;
  };
  const auto queue_answer = [&](Connection& c, std::string bytes, bool close) {
    c.out += bytes;
    if (close) c.close_after = true;
  };
  // Answers every complete request in the input; false when the connection is gone.
  const auto serve = [&](Connection& c) -> bool {
    bool wrote = false;
    for (;;) {
      const std::size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) break;
      const Head head = read_head(std::string_view(c.in).substr(0, end));
      // For example, a head ending at offset 100 with Content-Length 20 needs 124 bytes before it
      // is answered.
      const std::size_t total = end + 4 + head.content_length;
      if (c.in.size() < total) {
        // Sent only while exactly the head has arrived, so each request gets at most one 100
        // Continue.
        if (head.expect_continue && c.in.size() == end + 4) {
          c.out += "HTTP/1.1 100 Continue\r\n\r\n";
          wrote = true;
        }
        break;
      }
      const std::string_view body = std::string_view(c.in).substr(end + 4, head.content_length);
      std::string answer = handler_(body);
      served_.fetch_add(1, std::memory_order_relaxed);
      {
        std::lock_guard lock(record_mutex_);
        if (recorded_.size() < record_limit_) {
          recorded_.push_back({c.in.substr(0, end), std::string(body), answer});
        }
      }
      std::string bytes = response_bytes(answer, head.close);
      c.in.erase(0, total);
      // A delayed answer goes to the shared due queue instead of the connection; with one fixed
      // delay and a steady clock, the queue stays sorted by due time.
      if (delay_.count() > 0) {
        due.push_back(Due{Clock::now() + delay_, c.id, std::move(bytes), head.close});
        if (due.size() > peak_held_.load(std::memory_order_relaxed)) {
          peak_held_.store(due.size(), std::memory_order_relaxed);
        }
      } else {
        queue_answer(c, std::move(bytes), head.close);
        wrote = true;
      }
      // After a close request, later pipelined requests get no answer.
      if (head.close) break;
    }
    return wrote ? flush(c) : true;
  };

  while (!stop_.load()) {
    int timeout = -1;
    if (!due.empty()) {
      // Rounding up keeps the wait from ending just before the answer falls due; an overdue answer
      // gives 0.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due.front().at - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
    }
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
      if (id == 1) continue;  // stop_ is looked at by the loop
      if (id == 0) {
        // Accept until the listener reports no more, since one event may cover many pending
        // clients.
        for (;;) {
          const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          accepted_.fetch_add(1, std::memory_order_relaxed);
          const int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto c = std::make_unique<Connection>();
          c->fd = fd;
          c->id = next_id++;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = c->id;
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
          connections.emplace(c->id, std::move(c));
        }
        continue;
      }
      auto it = connections.find(id);
      if (it == connections.end()) continue;
      Connection& c = *it->second;
      const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
      bool alive = true;
      // Pending writes go first, and a connection they close is not read.
      if (what & EPOLLOUT) alive = flush(c);
      if (alive && (what & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        for (;;) {
          const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
          if (got > 0) {
            c.in.append(buf, static_cast<std::size_t>(got));
            // A short read means the socket is empty for now, saving a recv that would only return
            // EAGAIN.
            if (static_cast<std::size_t>(got) < sizeof buf) break;
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (got < 0 && errno == EINTR) continue;
          alive = false;  // closed by the peer or failed
          break;
        }
        if (alive) alive = serve(c);
      }
      if (!alive) drop(id);
    }
    const auto now = Clock::now();
    // Held answers are released after the events; one whose connection is gone counts in cut_off_.
    while (!due.empty() && due.front().at <= now) {
      Due d = std::move(due.front());
      due.pop_front();
      auto it = connections.find(d.id);
      if (it == connections.end()) {
        cut_off_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      queue_answer(*it->second, std::move(d.bytes), d.close_after);
      if (!flush(*it->second)) drop(d.id);
    }
  }
  // On stop, open connections are closed and answers still held are dropped.
  for (auto& [id, c] : connections) ::close(c->fd);
}

}  // namespace poller_testing
