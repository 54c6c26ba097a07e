#pragma once
// A TCP listener on 127.0.0.1 that accepts every connection and never answers: the endpoint
// that is up but stuck. It reads what arrives and closes a connection once the peer has closed
// it; the others it holds until it goes (or `hang_up`), so clients still waiting on it end then.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace poller_testing {

class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  // "http://127.0.0.1:PORT/".
  std::string url() const;
  std::uint16_t port() const noexcept { return port_; }
  // Connections accepted so far.
  std::size_t accepted() const;
  // Connections accepted and not yet closed by the peer.
  std::size_t open() const;
  // The bytes received so far, one text per accepted connection.
  std::vector<std::string> received() const;
  // Closes every connection held and stops accepting.
  void hang_up();

 private:
  struct Held {
    int fd = -1;
    std::size_t index = 0;  // into received_
  };
  void serve();

  int listener_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Held> held_;
  std::vector<std::string> received_;
  bool stopped_ = false;
  bool ending_ = false;
};

}  // namespace poller_testing
