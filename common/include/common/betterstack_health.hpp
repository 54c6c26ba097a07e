#pragma once
// The heartbeat towards the uptime monitor: while the service is alive, an HTTP GET of the
// configured URL every period; a failed request or a cleared alive flag ends the process with
// status 1, so that its supervisor can start it again.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"

namespace common::betterstack_health {

inline constexpr std::chrono::milliseconds HEARTBEAT_PERIOD{std::chrono::seconds(60)};
// A request without an answer by then counts as a failed heartbeat.
inline constexpr std::chrono::milliseconds HEARTBEAT_TIMEOUT{std::chrono::seconds(30)};

// Set at start-up, cleared by every failed poller cycle, never set again.
using AliveFlag = std::shared_ptr<std::atomic<bool>>;

struct HeartbeatTiming {
  std::chrono::milliseconds period = HEARTBEAT_PERIOD;
  std::chrono::milliseconds timeout = HEARTBEAT_TIMEOUT;
};

class BetterstackHealth {
 public:
  // Keeps a copy of the URL and a share of the flag; contacts nothing.
  BetterstackHealth(std::string url, AliveFlag alive, HeartbeatTiming timing = {})
      : url_(std::move(url)), alive_(std::move(alive)), timing_(timing) {}

  // Pause, request, repeat, for as long as the flag is set and every answer is a success (the
  // flag is tested again after each pause, so no request follows a failed cycle); returns
  // the error that stopped it: "Service is not alive, panicking for health check failure",
  // "Health check failed with status: 503 Service Unavailable" (the flag is cleared first) or the
  // HTTP client's error.
  boost::asio::awaitable<platform::Error> check_health() const;

  const std::string& url() const noexcept { return url_; }
  const AliveFlag& alive() const noexcept { return alive_; }

 private:
  std::string url_;
  AliveFlag alive_;
  HeartbeatTiming timing_;
};

// The detached heartbeat task: runs `check_health` and then ends the process with status 1.
boost::asio::awaitable<void> health_check_task(BetterstackHealth health);

}  // namespace common::betterstack_health
