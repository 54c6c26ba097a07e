// tolm_poller::main: the process entry.
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/betterstack_health.hpp"
#include "common/dotenv.hpp"
#include "common/poller.hpp"
#include "common/poller_config.hpp"
#include "platform/async/runtime.hpp"
#include "platform/error.hpp"
#include "platform/fatal.hpp"
#include "platform/http/budget.hpp"
#include "platform/log.hpp"
#include "tolm_poller/tolm_poller_logic.hpp"

namespace {

constexpr std::string_view kTarget = "tolm_poller";
// A failed cycle is not retried at once, so a broker that is down is not hammered.
constexpr std::chrono::seconds kCyclePause{1};

using common::betterstack_health::AliveFlag;
using common::poller_config::PollerConfig;
using tolm_poller::tolm_poller_logic::TolmPollerLogic;
using Poller = common::poller::Poller<TolmPollerLogic>;

// One poller cycle; an error when building or polling failed.
boost::asio::awaitable<platform::Error> run_cycle(PollerConfig config, TolmPollerLogic logic,
                                                  common::poller::WorkPermits permits,
                                                  common::poller::GiveBacks give_backs) {
  try {
    auto create_op = Poller::create(std::move(config), std::move(logic));
    platform::Result<Poller> poller = co_await std::move(create_op);
    if (!poller) co_return std::move(poller).error();
    auto poll_op = poller->poll(std::move(permits), std::move(give_backs));
    co_return co_await std::move(poll_op);
  } catch (const std::exception& e) {
    co_return platform::Error(std::string("poller cycle failed unexpectedly: ") + e.what());
  } catch (...) {
    co_return platform::Error("poller cycle failed unexpectedly");
  }
}

boost::asio::awaitable<void> start_up(PollerConfig config) {
  // The chain logic (a failure ends the process inside).
  auto logic_op = TolmPollerLogic::create(config.external_rpc_url, config.external_rpc_retry_initial_delay,
                                          config.external_rpc_retry_max_attempts);
  TolmPollerLogic logic = co_await std::move(logic_op);
  if (auto set = logic.set_contract_address(config.contract_address); !set) {
    platform::fatal("Invalid contract address", set.error());
  }

  // The alive flag and, with a heartbeat URL set, the heartbeat.
  const AliveFlag alive = std::make_shared<std::atomic<bool>>(true);
  common::betterstack_health::BetterstackHealth health(config.betterstack_health_url, alive);
  const auto executor = co_await boost::asio::this_coro::executor;
  if (!config.betterstack_health_url.empty()) {
    boost::asio::co_spawn(executor, common::betterstack_health::health_check_task(std::move(health)),
                          boost::asio::detached);
  }

  // Poller cycles without end. Their delivery tasks share one set of permits, so a cycle
  // that follows a lost connection waits for the tasks the last one left running, and one
  // ledger of give-backs, so a request's count survives the cycle's end.
  const common::poller::WorkPermits permits = common::poller::work_permits(config.prefetch_count);
  const common::poller::GiveBacks give_backs = common::poller::give_back_ledger();
  boost::asio::steady_timer pause(executor);
  for (;;) {
    auto cycle_op = run_cycle(config, logic, permits, give_backs);
    const platform::Error error = co_await std::move(cycle_op);
    platform::log::error(kTarget, "Error: {}", error.text());
    alive->store(false);
    pause.expires_after(kCyclePause);
    auto wait = pause.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait);
  }
}

// Each call to an endpoint holds a socket, and the soft limit (often 1,024) is far below the
// hard one: the soft limit is raised to the hard limit, as servers do. A failure is not fatal.
void raise_descriptor_limit() {
  rlimit limit{};
  // An unlimited hard limit is not a descriptor count the kernel takes.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max || limit.rlim_max == RLIM_INFINITY) {
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    platform::log::warn(kTarget, "Cannot raise the open file limit to {}: {}", limit.rlim_max,
                        std::generic_category().message(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Large answers give their memory back once read.
  platform::http::tune_allocator();

  // The runtime comes first; its worker threads start only once the environment is settled.
  auto runtime = platform::async::Runtime::create();
  if (!runtime) platform::fatal("Failed building the Runtime", runtime.error());

  // The `.env` file (a failure is ignored).
  (void)common::dotenv::load();

  // The log subscriber.
  if (auto installed = platform::log::install(platform::log::settings_from_env()); !installed) {
    platform::fatal("Unable to install global subscriber", installed.error());
  }
  raise_descriptor_limit();

  // The configuration (exits 2, or 0 after help, inside). It loads the `.env` file once
  // more, so the workers start only after it.
  PollerConfig config = PollerConfig::create(argc, argv);

  if (auto started = runtime->start(); !started) platform::fatal("Failed building the Runtime", started.error());

  // The start-up sequence never completes.
  try {
    runtime->block_on(start_up(std::move(config)));
  } catch (const std::exception& e) {
    platform::fatal("Start-up failed", platform::Error(e.what()));
  }
  platform::fatal("Start-up ended");
}
