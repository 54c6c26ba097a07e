#pragma once
// A TCP listener on 127.0.0.1 that accepts every connection and never answers: the endpoint
// that is up but stuck. Its connections are closed when it goes (or on `hang_up`), so clients
// still waiting on it end then.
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
  // Closes every connection held and stops accepting.
  void hang_up();

 private:
  int listener_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<int> held_;
  std::size_t accepted_ = 0;
  bool stopped_ = false;
};

}  // namespace poller_testing
