#pragma once
// The process's asynchronous runtime: one io_context run by a pool of worker threads.
//
// Built in two steps on purpose: `create` makes the io_context (start-up step 1) and `start` launches
// the workers later, once the `.env` file has been loaded, because setting environment variables
// while other threads run is unsafe.
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/error.hpp"

namespace platform::async {

class Runtime {
 public:
  // `worker_threads` 0 means the processors available to the process (affinity and cgroup
  // quota; at least 1). Starts no thread.
  static Result<Runtime> create(std::size_t worker_threads = 0);

  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the context and joins the workers.
  ~Runtime();

  // Launches the worker threads (once; later calls do nothing). They run until `stop`, whether or
  // not work is queued. Fails when a thread cannot be created (the ones made are stopped again).
  Status start();

  boost::asio::io_context::executor_type executor() noexcept;
  boost::asio::io_context& context() noexcept;
  std::size_t worker_count() const noexcept;
  bool started() const noexcept;

  // Lets every worker's run() return; queued handlers that have not run are dropped.
  void stop() noexcept;
  // Waits for the workers to end (after `stop`; otherwise it waits for ever). A worker thread
  // calling it does not wait for itself.
  void join() noexcept;

  // Runs `task` on the workers and waits for its result on the calling thread (never call it from
  // a worker). An exception that escapes `task` is rethrown here. Needs `start`.
  template <typename T>
  T block_on(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(context(), std::move(task), boost::asio::use_future).get();
  }

 private:
  struct State;
  explicit Runtime(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

}  // namespace platform::async
