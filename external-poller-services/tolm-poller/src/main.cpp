// tolm_poller::main: the process entry.
#include <utility>

#include "common/dotenv.hpp"
#include "common/poller_config.hpp"
#include "platform/async/runtime.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"

int main(int argc, char** argv) {
  // 1. The runtime comes first; its worker threads start only once the environment is settled.
  auto runtime = platform::async::Runtime::create();
  if (!runtime) platform::fatal("Failed building the Runtime", runtime.error());

  // Start-up sequence, step 1: the `.env` file (a failure is ignored).
  (void)common::dotenv::load();

  // Step 2: the log subscriber.
  if (auto installed = platform::log::install(platform::log::settings_from_env()); !installed) {
    platform::fatal("Unable to install global subscriber", installed.error());
  }

  // Step 3: the configuration (exits 2, or 0 after help, inside). It loads the `.env` file once
  // more, so the workers start only after it.
  const common::poller_config::PollerConfig config = common::poller_config::PollerConfig::create(argc, argv);

  if (auto started = runtime->start(); !started) platform::fatal("Failed building the Runtime", started.error());

  // The chain logic, the heartbeat and the poller cycles are not built yet.
  (void)config;
  return 0;
}
