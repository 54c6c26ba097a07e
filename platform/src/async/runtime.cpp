#include "platform/async/runtime.hpp"

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "platform/async/processors.hpp"
#include "platform/log.hpp"

namespace platform::async {

struct Runtime::State {
  // Concurrency hint 1 although n threads run the context: a handler posted from a worker then
  // stays in that worker's own queue instead of waking another worker through the shared
  // condition variable. Locking is unchanged, and completions from other threads (curl, the
  // broker connections, timers) still wake idle workers, so the pool stays busy under load while
  // a request's chain of steps runs on one thread without a hand-off per step.
  explicit State(std::size_t n) : workers(n), context(1) {}

  std::size_t workers;
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  bool started = false;
};

namespace {

// A handler that throws would end run(); the worker logs it and goes on serving the context.
// (Detached tasks catch everything themselves; this is the last line.)
void worker_loop(boost::asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      platform::log::error("platform::async", "uncaught exception in a runtime worker: {}", e.what());
    } catch (...) {
      platform::log::error("platform::async", "uncaught exception in a runtime worker");
    }
  }
}

}  // namespace

Runtime::Runtime(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Runtime::Runtime(Runtime&&) noexcept = default;

Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    stop();
    join();
    state_ = std::move(other.state_);
  }
  return *this;
}

Runtime::~Runtime() {
  stop();
  join();
}

Result<Runtime> Runtime::create(std::size_t worker_threads) {
  std::size_t n = worker_threads;
  // The affinity mask and a cgroup quota bound what the process may run, whatever the host has.
  if (n == 0) n = available_processors();
  if (n == 0) n = 1;
  try {
    return Runtime(std::make_unique<State>(n));
  } catch (const std::exception& e) {
    return fail(Error::format("cannot create the I/O context: {}", e.what()));
  }
}

Status Runtime::start() {
  if (!state_) return fail("the runtime was moved from");
  if (state_->started) return ok();
  state_->guard.emplace(boost::asio::make_work_guard(state_->context));
  try {
    state_->threads.reserve(state_->workers);
    for (std::size_t i = 0; i < state_->workers; ++i) {
      state_->threads.emplace_back(worker_loop, std::ref(state_->context));
    }
  } catch (const std::exception& e) {
    stop();
    join();
    state_->context.restart();
    return fail(Error::format("cannot start a worker thread: {}", e.what()));
  }
  state_->started = true;
  return ok();
}

boost::asio::io_context::executor_type Runtime::executor() noexcept { return state_->context.get_executor(); }
boost::asio::io_context& Runtime::context() noexcept { return state_->context; }
std::size_t Runtime::worker_count() const noexcept { return state_ ? state_->workers : 0; }
bool Runtime::started() const noexcept { return state_ && state_->started; }

void Runtime::stop() noexcept {
  if (!state_) return;
  state_->guard.reset();
  state_->context.stop();
}

void Runtime::join() noexcept {
  if (!state_) return;
  const auto self = std::this_thread::get_id();
  for (auto& t : state_->threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
  state_->threads.clear();
}

}  // namespace platform::async
