// The connection thread: its start, the command queue that feeds it, and its loop over commands
// and incoming frames. Opening the connection is in opening.cpp, running the commands in
// commands.cpp, reading the frames in frames.cpp.
#include <amqp.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core.hpp"
#include "platform/log.hpp"

namespace platform::amqp::detail {
namespace {

constexpr int kPollTimeoutMs = 100;

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t threads = 0;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: threads may outlive static destruction
  return *r;
}

void enter_registry() {
  std::lock_guard lock(registry().mutex);
  ++registry().threads;
}

void leave_registry() {
  {
    std::lock_guard lock(registry().mutex);
    --registry().threads;
  }
  registry().changed.notify_all();
}

std::atomic<std::uint64_t> next_connection_id{1};

template <typename C>
void reject_command(C& c, const Error& error) {
  if constexpr (requires { c.done; }) c.done.complete(fail(error));
}

void reject(Command& command, const Error& error) {
  std::visit([&](auto& c) { reject_command(c, error); }, command);
}

}  // namespace

std::string os_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

namespace {

bool tells_of_waiting(int err) {
  return err == 0 || err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EINTR;
}

std::string os_reason(int err, int fd) {
  if (const unsigned long ssl = ERR_peek_last_error(); ssl != 0) {
    if (const char* reason = ERR_reason_error_string(ssl)) return reason;
  }
  if (!tells_of_waiting(err)) return os_text(err);
  if (fd >= 0) {
    int pending = 0;
    socklen_t len = sizeof(pending);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) == 0 && !tells_of_waiting(pending)) {
      return os_text(pending);
    }
  }
  return {};
}

}  // namespace

std::string library_failure(int status, int err, int fd) {
  std::string text = amqp_error_string2(status);
  if (status == AMQP_STATUS_SOCKET_ERROR || status == AMQP_STATUS_SSL_ERROR ||
      status == AMQP_STATUS_SSL_CONNECTION_FAILED || status == AMQP_STATUS_CONNECTION_CLOSED) {
    if (std::string reason = os_reason(err, fd); !reason.empty()) text += ": " + reason;
  }
  return text;
}

Error io_error(std::string text) {
  Error inner(text);
  return inner.context("IO error: " + text);
}

Error protocol_error(std::uint16_t code, std::string_view text) {
  const std::string reply = fmt::format("{} {}", code, text);
  return Error(reply).context("protocol error: " + reply);
}

Error connection_state_error(ConnectionState state) {
  return Error(fmt::format("invalid connection state: {}", to_string(state)));
}

Error channel_state_error(ChannelState state) {
  return Error(fmt::format("invalid channel state: {}", to_string(state)));
}

void ConsumerQueue::hand_over(Completion<Result<std::optional<Delivery>>> reader, Delivery delivery) {
  reader.complete(std::optional<Delivery>(std::move(delivery)),
                  [queue = shared_from_this()](Result<std::optional<Delivery>> dropped) {
                    if (dropped && *dropped) queue->push_back_first(std::move(**dropped));
                  });
}

void ConsumerQueue::push(Delivery delivery) { enqueue(std::move(delivery), false); }

void ConsumerQueue::push_back_first(Delivery delivery) { enqueue(std::move(delivery), true); }

void ConsumerQueue::enqueue(Delivery delivery, bool first) {
  Completion<Result<std::optional<Delivery>>> taken;
  {
    std::lock_guard lock(mutex);
    // A delivery given back was in line before the end: only a failure drops it.
    if (first ? failed : ended) return;
    if (!waiter) {
      if (first) {
        items.push_front(std::move(delivery));
      } else {
        items.push_back(std::move(delivery));
      }
      return;
    }
    taken = std::move(waiter);
  }
  hand_over(std::move(taken), std::move(delivery));
}

void ConsumerQueue::end() {
  Completion<Result<std::optional<Delivery>>> taken;
  {
    std::lock_guard lock(mutex);
    if (ended) return;
    ended = true;
    taken = std::move(waiter);
  }
  taken.complete(std::optional<Delivery>());
}

void ConsumerQueue::fail(const Error& e) {
  Completion<Result<std::optional<Delivery>>> taken;
  std::deque<Delivery> dropped;
  {
    std::lock_guard lock(mutex);
    if (ended) return;
    ended = true;
    failed = true;
    // Their acknowledgements could only fail and the broker redelivers them: the reader gets
    // the error at once instead.
    dropped.swap(items);
    if (!waiter) {
      error = e;
      return;
    }
    taken = std::move(waiter);
  }
  taken.complete(platform::fail(e));
}

ConnectionCore::ConnectionCore(Uri u)
    : uri(std::move(u)), redacted(uri.redacted()), id(next_connection_id.fetch_add(1)) {
  event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ConnectionCore::~ConnectionCore() {
  if (conn_ != nullptr) amqp_destroy_connection(conn_);  // only after a thread that failed outright
  if (event_fd_ >= 0) ::close(event_fd_);
}

void ConnectionCore::start(ConnectionProperties properties, Completion<Status> connected) {
  state = ConnectionState::Connecting;
  if (event_fd_ < 0) {
    state = ConnectionState::Error;
    connected.complete(fail(io_error(os_text(errno))));
    return;
  }
  enter_registry();
  try {
    std::thread([self = shared_from_this(), properties = std::move(properties),
                 connected = std::move(connected)]() mutable {
      pthread_setname_np(pthread_self(), "amqp-connection");  // for top -H and the like
      try {
        self->run(std::move(properties), std::move(connected));
      } catch (...) {
        // Nothing may escape a thread; what run() could not handle ends the connection.
        log::error(kLogTarget, "Connection thread of {} failed", self->redacted);
        self->state = ConnectionState::Error;
        std::vector<Command> rest;
        {
          std::lock_guard lock(self->mutex_);
          self->stopped_ = true;
          rest.swap(self->commands_);
        }
        for (auto& c : rest) reject(c, connection_state_error(ConnectionState::Error));
      }
      self.reset();
      leave_registry();
    }).detach();
  } catch (const std::system_error&) {
    // The completion went with the thread's function and reports the failure on its way out.
    state = ConnectionState::Error;
    std::lock_guard lock(mutex_);
    stopped_ = true;
    leave_registry();
  }
}

void ConnectionCore::submit(Command command) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      commands_.push_back(std::move(command));
      // The flag and the eventfd change together under the lock (here and in take_commands).
      // Written after unlocking, a wake-up could land after the thread had already taken the
      // command and cleared the flag: the eventfd then stayed readable with nothing to drain it,
      // and the thread's poll returned at once until the next command.
      if (!signalled_) {
        signalled_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof(one));
      }
      return;
    }
  }
  reject(command, connection_state_error(state.load()));
}

void ConnectionCore::run(ConnectionProperties properties, Completion<Status> connected) {
  Status opened = ok();
  try {
    opened = open(properties);
  } catch (const std::exception& e) {
    opened = fail(io_error(e.what()));
  } catch (...) {
    opened = fail(io_error("unknown failure"));
  }
  if (!opened) {
    state = ConnectionState::Error;
    log::error(kLogTarget, "Failed to connect to {}: {}", redacted, opened.error().text());
    finished_ = true;
  } else {
    state = ConnectionState::Connected;
  }
  connected.complete(std::move(opened));

  if (!finished_) {
    try {
      serve();
    } catch (const std::exception& e) {
      lose(ConnectionState::Error, io_error(e.what()));
    } catch (...) {
      lose(ConnectionState::Error, io_error("unknown failure"));
    }
  }

  std::vector<Command> rest;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    rest.swap(commands_);
  }
  if (state == ConnectionState::Closing) state = ConnectionState::Closed;
  const Error gone = connection_state_error(state.load());
  for (auto& c : rest) reject(c, gone);
  for (auto& [number, channel] : channels_) fail_channel(*channel, ChannelState::Error, gone);
  channels_.clear();
  if (conn_ != nullptr) {
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
  }
}

void ConnectionCore::serve() {
  while (!finished_) {
    {
      // What this round completes reaches the callers' executors together, before we sleep.
      async::CompletionBatch batch;
      take_commands();
      if (finished_) break;
      pump();
      if (finished_) break;
    }
    if (closing_ && std::chrono::steady_clock::now() >= close_deadline_) break;
    wait_for_input();
  }
}

void ConnectionCore::take_commands() {
  {
    std::lock_guard lock(mutex_);
    if (!signalled_) return;
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(event_fd_, &count, sizeof(count));  // one read resets it
    batch_.swap(commands_);
    signalled_ = false;
  }
  // A burst of small writes (acknowledgements, mostly) leaves in as few segments as possible.
  const bool cork =
      (batch_.size() > 1 || (batch_.size() == 1 && std::holds_alternative<PublishMany>(batch_.front()))) && !uri.tls;
  const int sockfd = amqp_get_sockfd(conn_);
  int on = 1;
  if (cork) setsockopt(sockfd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on));
  for (auto& command : batch_) {
    if (finished_) {
      reject(command, connection_state_error(state.load()));
      continue;
    }
    try {
      execute(command);
    } catch (const std::exception& e) {
      reject(command, Error(e.what()));
    }
  }
  batch_.clear();
  int off = 0;
  if (cork && !finished_) setsockopt(sockfd, IPPROTO_TCP, TCP_CORK, &off, sizeof(off));
}

void ConnectionCore::wait_for_input() {
  if (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) return;
  pollfd fds[2] = {{amqp_get_sockfd(conn_), POLLIN, 0}, {event_fd_, POLLIN, 0}};
  // Bounded so heartbeats are served and TLS bytes held inside OpenSSL are picked up.
  ::poll(fds, 2, kPollTimeoutMs);
}

void ConnectionCore::fail_channel(ChannelCore& ch, ChannelState now, const Error& error) {
  ch.state = now;
  for (auto& rpc : ch.rpcs) rpc.done.complete(fail(error));
  ch.rpcs.clear();
  for (auto& confirm : ch.confirms) confirm.done.complete(fail(error));
  ch.confirms.clear();
  for (auto& waiting : ch.waiting) waiting.done.complete(fail(error));
  ch.waiting.clear();
  for (auto& [tag, queue] : ch.consumers) queue->fail(error);
  ch.consumers.clear();
  ch.incoming.reset();
}

void ConnectionCore::lose(ConnectionState now, const Error& error) {
  if (finished_) return;
  if (now == ConnectionState::Error) {
    log::error(kLogTarget, "Connection to {} lost: {}", redacted, error.text());
  }
  state = now;
  finished_ = true;
  for (auto& [number, channel] : channels_) fail_channel(*channel, ChannelState::Error, error);
  channels_.clear();
}

}  // namespace platform::amqp::detail

namespace platform::amqp {

bool wait_for_connection_threads(std::chrono::milliseconds timeout) {
  auto& r = detail::registry();
  std::unique_lock lock(r.mutex);
  return r.changed.wait_for(lock, timeout, [&] { return r.threads == 0; });
}

std::size_t connection_threads() {
  auto& r = detail::registry();
  std::lock_guard lock(r.mutex);
  return r.threads;
}

}  // namespace platform::amqp
