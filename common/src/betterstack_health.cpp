#include "common/betterstack_health.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/fatal.hpp"
#include "platform/http/client.hpp"
#include "platform/http/error.hpp"

namespace common::betterstack_health {

boost::asio::awaitable<platform::Error> BetterstackHealth::check_health() const {
  // Everything the loop needs is copied, so the loop never reaches back into this object.
  const std::string url = url_;
  const AliveFlag alive = alive_;
  const HeartbeatTiming timing = timing_;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto not_alive = [] { return platform::Error("Service is not alive, panicking for health check failure"); };
  for (;;) {
    if (!alive->load()) co_return not_alive();
    timer.expires_after(timing.period);
    auto pause = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(pause);
    // A cycle may have failed during the pause: a beat now would report a failed service as healthy.
    if (!alive->load()) co_return not_alive();

    platform::http::ClientSettings settings;
    settings.timeout = timing.timeout;
    platform::Result<platform::http::Client> client = platform::http::Client::create(std::move(settings));
    if (!client) co_return std::move(client).error();
    auto get_op = client->get(url);
    platform::Result<platform::http::Response> response = co_await std::move(get_op);
    if (!response) co_return std::move(response).error();
    if (!response->is_success()) {
      alive->store(false);
      const auto reason = platform::http::reason_phrase(response->status);
      co_return platform::Error::format("Health check failed with status: {} {}", response->status,
                                        reason ? *reason : std::string_view("<unknown status code>"));
    }
  }
}

boost::asio::awaitable<void> health_check_task(BetterstackHealth health) {
  try {
    auto op = health.check_health();
    (void)co_await std::move(op);
  } catch (...) {
    // Whatever stopped the heartbeat, the monitor must see the service go.
  }
  platform::exit_now(1);
}

}  // namespace common::betterstack_health
