/*
 * A loopback TCP server that accepts connections, reads whatever clients send and never replies,
 * keeping the bytes of each connection in accept order. A background thread polls the listener, an
 * eventfd and every held socket. It rebuilds its poll list from held_ under mutex_ on each round,
 * so changes made by hang_up or by accepts take effect on the next poll. The destructor calls
 * hang_up, sets ending_, wakes the thread and joins it before closing the listener and the
 * eventfd.
 */
#include "testing/black_hole.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace poller_testing {

BlackHole::BlackHole() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listener_, 128);
  socklen_t len = sizeof(addr);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last because serve reads listener_ and wake_.
  thread_ = std::thread([this] { serve(); });
}

void BlackHole::serve() {
  std::vector<pollfd> fds;
  char buffer[4096];
  for (;;) {
    // Slots 0 and 1 are always the listener and the wake-up, so held sockets start at index 2.
    fds.assign({{listener_, POLLIN, 0}, {wake_, POLLIN, 0}});
    {
      std::lock_guard lock(mutex_);
      for (const Held& h : held_) fds.push_back({h.fd, POLLIN, 0});
    }
    // A failed poll, such as one cut short by a signal, simply starts another round.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // Reading the non-semaphore eventfd resets its counter, so it stops reporting ready; the
    // descriptor is non-blocking, so this read cannot hang.
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_, &count, sizeof(count));
    }
    std::lock_guard lock(mutex_);
    if (ending_) return;
    // Each ready fd is looked up in held_ again, because hang_up may have closed and removed it
    // after the poll list was built.
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it->fd != fds[i].fd) continue;
        // MSG_DONTWAIT keeps a spurious wake-up from blocking the thread while it holds mutex_.
        const ssize_t n = ::recv(it->fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) {
          received_[it->index].append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(it->fd);
          // erase invalidates the iterator, which is why the search breaks right after; the
          // received_ entry stays, so its bytes remain readable.
          held_.erase(it);
        }
        break;
      }
    }
    if (fds[0].revents != 0) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // After hang_up, new clients are accepted and closed at once, so they see a close instead of
      // waiting in the backlog.
      if (stopped_) {
        ::close(client);
        continue;
      }
      // index is the position of the received_ entry added on the next line.
      held_.push_back(Held{client, received_.size()});
      received_.emplace_back();
    }
  }
}

BlackHole::~BlackHole() {
  hang_up();
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof(one));
  thread_.join();
  ::close(listener_);
  ::close(wake_);
}

std::string BlackHole::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// received_ never shrinks, so this counts every connection ever kept, while open() counts only
// those still held.
std::size_t BlackHole::accepted() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

std::size_t BlackHole::open() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

std::vector<std::string> BlackHole::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void BlackHole::hang_up() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const Held& h : held_) ::close(h.fd);
    held_.clear();
  }
  const std::uint64_t one = 1;
  // The wake-up makes serve rebuild its poll list without the closed descriptors.
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof(one));
}

}  // namespace poller_testing
