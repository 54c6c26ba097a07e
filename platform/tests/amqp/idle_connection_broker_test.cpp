// The connection thread after bursts of commands: it must go back to sleeping in poll().
//
// Its wake-up is an eventfd that a submitting thread writes when it raises the "commands waiting"
// flag, and that the thread drains when it takes the commands and clears the flag. Should the
// write land after the thread has taken the commands (the submitter is preempted between raising
// the flag and writing), the eventfd stays readable with the flag clear: nothing drains it and the
// thread's poll() returns at once, a busy loop until the next command. Both changes happen under
// the command queue's lock, so they cannot come apart. This binary stretches the submitters'
// eventfd writes (below) so that such a gap, were it there, would be hit in nearly every burst.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/amqp/connection.hpp"
#include "testing/amqp.hpp"
#include "testing/broker_env.hpp"
#include "testing/run_async.hpp"

namespace {

std::atomic<bool> stretch_wakeups{false};

bool is_eventfd(int fd) {
  char target[64] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
  return n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == "anon_inode:[eventfd]";
}

bool on_connection_thread() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return std::string_view(name) == "amqp-connection";
}

}  // namespace

// Every write(2) of this process comes here: a wake-up written by a submitting thread is held
// back 300 µs first.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (size == sizeof(std::uint64_t) && stretch_wakeups.load(std::memory_order_relaxed) && is_eventfd(fd) &&
      !on_connection_thread()) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return ::syscall(SYS_write, fd, data, size);
}

namespace {

using namespace platform::amqp;
using boost::asio::awaitable;
using platform::Status;
using poller_testing::connect;
using poller_testing::run_async;

// The thread id of the one connection thread of the process.
std::optional<std::string> connection_thread() {
  std::optional<std::string> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "amqp-connection") {
      if (found) return std::nullopt;
      found = task.path().filename().string();
    }
  }
  return found;
}

// The thread's time on a processor so far (the first field of schedstat, in nanoseconds).
std::chrono::nanoseconds cpu_time(const std::string& tid) {
  std::ifstream stat("/proc/self/task/" + tid + "/schedstat");
  std::uint64_t ns = 0;
  stat >> ns;
  return std::chrono::nanoseconds(ns);
}

// Broker round trips one after another on a channel of its own: each is a command for the
// connection thread and a reply it reads.
awaitable<Status> round_trips(Connection conn, int count) {
  AWAIT(ch, conn.open_channel());
  if (!ch) co_return platform::fail(ch.error());
  for (int i = 0; i < count; ++i) {
    AWAIT(qos, ch->basic_qos(static_cast<std::uint16_t>(i + 1), false));
    if (!qos) co_return qos;
  }
  co_return platform::ok();
}

class IdleConnection : public poller_testing::ConnectionsClosedTest {};

TEST_F(IdleConnection, TheConnectionThreadSleepsAfterEachBurstOfCommands) {
  POLLER_REQUIRE_BROKER(env);
  auto conn = run_async(connect(env.amqp_url));
  ASSERT_TRUE(conn) << conn.error().detailed();
  const auto tid = connection_thread();
  ASSERT_TRUE(tid);

  stretch_wakeups = true;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> submitters;
    std::atomic<int> failed{0};
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&conn, &failed] {
        if (!run_async(round_trips(*conn, 40))) ++failed;
      });
    }
    for (auto& t : submitters) t.join();
    ASSERT_EQ(failed.load(), 0);

    // The channels' closings are the last commands; then nothing more comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto before = cpu_time(*tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto used = cpu_time(*tid) - before;
    // Idle, it wakes every 100 ms for heartbeats; a busy loop takes most of a processor.
    EXPECT_LT(used, std::chrono::milliseconds(15))
        << std::chrono::duration_cast<std::chrono::microseconds>(used).count() << " µs in 300 ms";
  }
  stretch_wakeups = false;
}

}  // namespace
