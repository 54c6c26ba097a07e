// The connection thread: connects, logs in, then loops over commands and incoming frames.
#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "convert.hpp"
#include "core.hpp"
#include "platform/debug.hpp"
#include "platform/log.hpp"

namespace platform::amqp::detail {
namespace {

constexpr int kPollTimeoutMs = 100;
constexpr int kFramesPerPump = 512;
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr int kDefaultHeartbeat = 65535;  // rabbitmq-c then takes the broker's proposal
constexpr int kDefaultFrameMax = 131072;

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

std::string os_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Why OpenSSL refused the broker's certificate, for the error text.
thread_local std::string tls_verify_failure;

int note_verify_failure(int ok, X509_STORE_CTX* store) {
  if (!ok && tls_verify_failure.empty()) {
    tls_verify_failure = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return ok;
}

// What is left until `deadline`, as rabbitmq-c takes it.
timeval time_left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// Waits until the connect in progress on `fd` has ended or `deadline` has passed; 0 when it
// succeeded, else -1 with errno set (ETIMEDOUT at the deadline).
int connect_outcome(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return -1;
  }
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  errno = err;
  return err == 0 ? 0 : -1;
}

// Our own connect, so that a refusal carries the operating system's reason; every address is
// tried within the one deadline.
Result<int> tcp_connect(const std::string& host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? os_text(errno) : std::string(gai_strerror(rc)));
  int last = ECONNREFUSED;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking from the start: rabbitmq-c expects it so, and the connect is bounded here.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && (errno == EINPROGRESS || errno == EINTR)) r = connect_outcome(fd, deadline);
    if (r == 0) {
      freeaddrinfo(found);
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return fd;
    }
    last = errno;
    ::close(fd);
    if (last == ETIMEDOUT && std::chrono::steady_clock::now() >= deadline) break;
  }
  freeaddrinfo(found);
  return fail(os_text(last));
}

Error reply_error(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
        return protocol_error(m->reply_code, text_of(m->reply_text));
      }
      if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
        return protocol_error(m->reply_code, text_of(m->reply_text));
      }
      return io_error(fmt::format("unexpected method {:#010x}", reply.reply.id));
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      // A peer that answers our protocol header with its own (another AMQP version) shows up
      // in rabbitmq-c as a wrong first frame; it does not tell which version was offered.
      if (reply.library_error == AMQP_STATUS_INCOMPATIBLE_AMQP_VERSION ||
          reply.library_error == AMQP_STATUS_WRONG_METHOD) {
        return Error("the server only supports AMQP versions other than 0-9-1");
      }
      return io_error(amqp_error_string2(reply.library_error));
    default:
      return io_error("the connection was closed");
  }
}

// Statuses after which the connection cannot go on; the others fail only the operation.
bool breaks_connection(int status) {
  switch (status) {
    case AMQP_STATUS_TABLE_TOO_BIG:
    case AMQP_STATUS_BAD_AMQP_DATA:
    case AMQP_STATUS_INVALID_PARAMETER:
    case AMQP_STATUS_UNKNOWN_CLASS:
    case AMQP_STATUS_UNKNOWN_METHOD:
      return false;
    default:
      return true;
  }
}

template <typename C>
void reject_command(C& c, const Error& error) {
  if constexpr (requires { c.done; }) c.done.complete(fail(error));
}

void reject(Command& command, const Error& error) {
  std::visit([&](auto& c) { reject_command(c, error); }, command);
}

std::string body_text(const std::vector<std::uint8_t>& body) {
  return std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

}  // namespace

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

void ConsumerQueue::push(Delivery delivery) {
  Completion<Result<std::optional<Delivery>>> taken;
  {
    std::lock_guard lock(mutex);
    if (ended) return;
    if (!waiter) {
      items.push_back(std::move(delivery));
      return;
    }
    taken = std::move(waiter);
  }
  taken.complete(std::optional<Delivery>(std::move(delivery)));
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

Status ConnectionCore::open(const ConnectionProperties& properties) {
  conn_ = amqp_new_connection();
  if (conn_ == nullptr) return fail(io_error("out of memory"));
  // One bound for the whole opening, so that a peer that drops our packets or never speaks fails
  // the connection in seconds, not after the kernel's retries (minutes) or never.
  const auto deadline = std::chrono::steady_clock::now() + (uri.connection_timeout.value_or(0) != 0
                                                                ? std::chrono::milliseconds(*uri.connection_timeout)
                                                                : kConnectTimeout);

  if (uri.tls) {
    amqp_socket_t* socket = amqp_ssl_socket_new(conn_);
    if (socket == nullptr) return fail(io_error("a TLS socket could not be created"));
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    // rabbitmq-c loads no trust store; without one nothing could be verified.
    if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return fail(io_error("the trusted root certificates could not be loaded"));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &note_verify_failure);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    const bool ip = is_ip_literal(uri.host);
    if (ip) {
      // rabbitmq-c's own check compares names only, so an address is left to OpenSSL.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, uri.host.c_str()) != 1) return fail(io_error("invalid IP address"));
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, uri.host.c_str(), uri.host.size()) != 1) {
        return fail(io_error("invalid host name"));
      }
    }
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, ip ? 0 : 1);
    tls_verify_failure.clear();
    const timeval left = time_left(deadline);
    const int status = amqp_socket_open_noblock(socket, uri.host.c_str(), uri.port, &left);
    if (status != AMQP_STATUS_OK) {
      std::string text = amqp_error_string2(status);
      if (!tls_verify_failure.empty()) text += ": " + tls_verify_failure;
      return fail(io_error(std::move(text)));
    }
  } else {
    auto fd = tcp_connect(uri.host, uri.port, deadline);
    if (!fd) return fail(io_error(fd.error().text()));
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (socket == nullptr) {
      ::close(*fd);
      return fail(io_error("a socket could not be created"));
    }
    amqp_tcp_socket_set_sockfd(socket, *fd);
  }

  if (properties.locale != "en_US") return fail(io_error("unsupported locale: " + properties.locale));
  FieldTable client = properties.client_properties;
  FieldTable capabilities;
  if (const FieldValue* given = client.find("capabilities")) {
    if (const auto* table = given->get_if<FieldTable>()) capabilities = *table;
  }
  // Without consumer_cancel_notify a deleted queue would leave its consumer silently dead.
  capabilities.insert("consumer_cancel_notify", true);
  capabilities.insert("publisher_confirms", true);
  capabilities.insert("basic.nack", true);
  // Without it a broker under an alarm stops reading our publications and never says why.
  capabilities.insert("connection.blocked", true);
  client.insert("capabilities", std::move(capabilities));
  Arena arena;
  amqp_table_t table = arena.table(client);

  const timeval login_left = time_left(deadline);
  if (amqp_set_handshake_timeout(conn_, &login_left) != AMQP_STATUS_OK) return fail(io_error("invalid time-out"));
  const int heartbeat_wanted = uri.heartbeat.value_or(0) != 0 ? *uri.heartbeat : kDefaultHeartbeat;
  const int frame_max_wanted = uri.frame_max.value_or(0) != 0 ? static_cast<int>(*uri.frame_max) : kDefaultFrameMax;
  const amqp_rpc_reply_t reply = amqp_login_with_properties(
      conn_, uri.vhost.c_str(), uri.channel_max.value_or(0), frame_max_wanted, heartbeat_wanted, &table,
      AMQP_SASL_METHOD_PLAIN, uri.user.c_str(), uri.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    Error e = reply_error(reply);
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t close_ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
    }
    return fail(std::move(e));
  }
  const int negotiated_channels = amqp_get_channel_max(conn_);
  channel_max =
      static_cast<std::uint16_t>(negotiated_channels <= 0 || negotiated_channels > 65535 ? 65535 : negotiated_channels);
  frame_max = static_cast<std::uint32_t>(amqp_get_frame_max(conn_));
  heartbeat = static_cast<std::uint16_t>(amqp_get_heartbeat(conn_));
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (getsockname(amqp_get_sockfd(conn_), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    if (local.ss_family == AF_INET) local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  }
  return ok();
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

// Reads what has arrived, including frames already buffered inside rabbitmq-c (which poll()
// cannot see), and gives rabbitmq-c the chance to send and check heartbeats.
void ConnectionCore::pump() {
  for (int i = 0; i < kFramesPerPump && !finished_; ++i) {
    amqp_frame_t frame;
    timeval zero{0, 0};
    const int status = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
    if (status == AMQP_STATUS_TIMEOUT) return;
    if (status != AMQP_STATUS_OK) {
      if (closing_) {
        finished_ = true;
        return;
      }
      lose(ConnectionState::Error, io_error(amqp_error_string2(status)));
      return;
    }
    handle(frame);
    if (!finished_) amqp_maybe_release_buffers_on_channel(conn_, frame.channel);
  }
}

void ConnectionCore::wait_for_input() {
  if (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) return;
  pollfd fds[2] = {{amqp_get_sockfd(conn_), POLLIN, 0}, {event_fd_, POLLIN, 0}};
  // Bounded so heartbeats are served and TLS bytes held inside OpenSSL are picked up.
  ::poll(fds, 2, kPollTimeoutMs);
}

bool ConnectionCore::is_current(const std::shared_ptr<ChannelCore>& channel) const {
  if (!channel || channel->state.load() != ChannelState::Connected) return false;
  auto it = channels_.find(channel->number.load());
  return it != channels_.end() && it->second == channel;
}

Status ConnectionCore::check_write(int status) {
  if (status == AMQP_STATUS_OK) return ok();
  Error e = io_error(amqp_error_string2(status));
  if (breaks_connection(status)) lose(ConnectionState::Error, e);
  return fail(std::move(e));
}

Status ConnectionCore::send_method(std::uint16_t channel, amqp_method_number_t id, void* method) {
  return check_write(amqp_send_method(conn_, channel, id, method));
}

void ConnectionCore::execute(Command& command) {
  std::visit([this](auto& c) { execute(c); }, command);
}

void ConnectionCore::execute(OpenChannel& c) {
  if (state.load() != ConnectionState::Connected || closing_) {
    c.done.complete(fail(connection_state_error(state.load())));
    return;
  }
  // The lowest number that is neither open nor still waiting for its close-ok.
  std::uint32_t number = 1;
  for (const auto& entry : channels_) {
    if (entry.first != number) break;
    ++number;
  }
  if (number > channel_max.load()) {
    c.done.complete(fail("the maximum number of channels for this connection has been reached"));
    return;
  }
  const auto n = static_cast<std::uint16_t>(number);
  c.channel->number = n;
  channels_[n] = c.channel;
  amqp_channel_open_t open{amqp_empty_bytes};
  if (Status sent = send_method(n, AMQP_CHANNEL_OPEN_METHOD, &open); !sent) {
    channels_.erase(n);
    c.done.complete(fail(sent.error()));
    return;
  }
  channels_opened.fetch_add(1, std::memory_order_relaxed);
  c.channel->rpcs.push_back(PendingRpc{AMQP_CHANNEL_OPEN_OK_METHOD, std::move(c.done), nullptr});
}

void ConnectionCore::execute(Rpc& c) {
  if (!is_current(c.channel)) {
    c.done.complete(fail(channel_state_error(c.channel->state.load())));
    return;
  }
  ChannelCore& ch = *c.channel;
  const std::uint16_t n = ch.number;
  Arena arena;
  amqp_method_number_t reply = 0;
  std::shared_ptr<ConsumerQueue> consumer;
  Status sent = std::visit(
      [&](auto& m) -> Status {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, ExchangeDeclare>) {
          amqp_exchange_declare_t d{};
          d.exchange = bytes_of(m.exchange);
          d.type = bytes_of(m.type);
          d.passive = m.options.passive;
          d.durable = m.options.durable;
          d.auto_delete = m.options.auto_delete;
          d.internal = m.options.internal;
          d.nowait = 0;
          d.arguments = arena.table(m.arguments);
          reply = AMQP_EXCHANGE_DECLARE_OK_METHOD;
          return send_method(n, AMQP_EXCHANGE_DECLARE_METHOD, &d);
        } else if constexpr (std::is_same_v<M, ExchangeDelete>) {
          amqp_exchange_delete_t d{};
          d.exchange = bytes_of(m.exchange);
          reply = AMQP_EXCHANGE_DELETE_OK_METHOD;
          return send_method(n, AMQP_EXCHANGE_DELETE_METHOD, &d);
        } else if constexpr (std::is_same_v<M, QueueDeclare>) {
          amqp_queue_declare_t d{};
          d.queue = bytes_of(m.queue);
          d.passive = m.options.passive;
          d.durable = m.options.durable;
          d.exclusive = m.options.exclusive;
          d.auto_delete = m.options.auto_delete;
          d.nowait = 0;
          d.arguments = arena.table(m.arguments);
          reply = AMQP_QUEUE_DECLARE_OK_METHOD;
          return send_method(n, AMQP_QUEUE_DECLARE_METHOD, &d);
        } else if constexpr (std::is_same_v<M, QueueBind>) {
          amqp_queue_bind_t d{};
          d.queue = bytes_of(m.queue);
          d.exchange = bytes_of(m.exchange);
          d.routing_key = bytes_of(m.routing_key);
          d.nowait = 0;
          d.arguments = arena.table(m.arguments);
          reply = AMQP_QUEUE_BIND_OK_METHOD;
          return send_method(n, AMQP_QUEUE_BIND_METHOD, &d);
        } else if constexpr (std::is_same_v<M, QueueDelete>) {
          amqp_queue_delete_t d{};
          d.queue = bytes_of(m.queue);
          reply = AMQP_QUEUE_DELETE_OK_METHOD;
          return send_method(n, AMQP_QUEUE_DELETE_METHOD, &d);
        } else if constexpr (std::is_same_v<M, BasicQos>) {
          amqp_basic_qos_t d{};
          d.prefetch_size = 0;
          d.prefetch_count = m.prefetch_count;
          d.global = m.global;
          reply = AMQP_BASIC_QOS_OK_METHOD;
          return send_method(n, AMQP_BASIC_QOS_METHOD, &d);
        } else if constexpr (std::is_same_v<M, ConfirmSelect>) {
          amqp_confirm_select_t d{};
          d.nowait = 0;
          reply = AMQP_CONFIRM_SELECT_OK_METHOD;
          return send_method(n, AMQP_CONFIRM_SELECT_METHOD, &d);
        } else {
          amqp_basic_consume_t d{};
          d.queue = bytes_of(m.queue);
          d.consumer_tag = bytes_of(m.tag);
          d.no_local = m.options.no_local;
          d.no_ack = m.options.no_ack;
          d.exclusive = m.options.exclusive;
          d.nowait = 0;
          d.arguments = arena.table(m.arguments);
          reply = AMQP_BASIC_CONSUME_OK_METHOD;
          consumer = m.target;
          return send_method(n, AMQP_BASIC_CONSUME_METHOD, &d);
        }
      },
      c.method);
  if (!sent) {
    c.done.complete(fail(sent.error()));
    return;
  }
  ch.rpcs.push_back(PendingRpc{reply, std::move(c.done), std::move(consumer)});
}

void ConnectionCore::execute(Publish& c) {
  if (!is_current(c.channel)) {
    c.done.complete(fail(channel_state_error(c.channel->state.load())));
    return;
  }
  ChannelCore& ch = *c.channel;
  if (c.confirmed && !ch.confirm_mode) {
    c.done.complete(fail("the channel is not in confirm mode"));
    return;
  }
  // One publication at a time awaits its confirmation, so a basic.return (which names no
  // delivery tag) always belongs to the oldest one.
  if (ch.confirm_mode && (!ch.confirms.empty() || !ch.waiting.empty())) {
    ch.waiting.push_back(std::move(c));
    return;
  }
  send_publication(c);
}

void ConnectionCore::send_publication(Publish& c) {
  ChannelCore& ch = *c.channel;
  Arena arena;
  const amqp_basic_properties_t properties = arena.properties(c.properties);
  const amqp_bytes_t body{c.body.size(), c.body.data()};
  const int status = amqp_basic_publish(conn_, ch.number, bytes_of(c.exchange), bytes_of(c.routing_key),
                                        c.options.mandatory, c.options.immediate, &properties, body);
  if (status != AMQP_STATUS_OK) {
    Status written = check_write(status);
    c.done.complete(fail(written.error()));
    return;
  }
  if (ch.confirm_mode) {
    PendingConfirm pending{ch.next_sequence++, {}, std::nullopt};
    if (c.confirmed) pending.done = std::move(c.done);
    ch.confirms.push_back(std::move(pending));
  }
  c.done.complete(ok());
}

void ConnectionCore::send_waiting(const std::shared_ptr<ChannelCore>& channel) {
  ChannelCore& ch = *channel;
  while (ch.confirms.empty() && !ch.waiting.empty() && is_current(channel) && !finished_) {
    Publish next = std::move(ch.waiting.front());
    ch.waiting.pop_front();
    send_publication(next);
  }
}

void ConnectionCore::execute(PublishMany& c) {
  if (!is_current(c.channel)) {
    c.done.complete(fail(channel_state_error(c.channel->state.load())));
    return;
  }
  if (c.channel->confirm_mode) {
    c.done.complete(fail("the channel is in confirm mode"));
    return;
  }
  Arena arena;
  const amqp_basic_properties_t properties = arena.properties(c.properties);
  std::vector<Status> statuses;
  statuses.reserve(c.publications.size());
  for (const Publication& p : c.publications) {
    // A failed write may have lost the connection; what follows then fails without a write.
    if (finished_ || !is_current(c.channel)) {
      statuses.push_back(fail(finished_ ? connection_state_error(state.load())
                                        : channel_state_error(c.channel->state.load())));
      continue;
    }
    const amqp_bytes_t body{p.body.size(), const_cast<std::uint8_t*>(p.body.data())};
    const int status = amqp_basic_publish(conn_, c.channel->number, bytes_of(c.exchange), bytes_of(p.routing_key),
                                          c.options.mandatory, c.options.immediate, &properties, body);
    statuses.push_back(check_write(status));
  }
  c.done.complete(std::move(statuses));
}

void ConnectionCore::execute(Ack& c) {
  if (!is_current(c.channel)) {
    c.done.complete(fail(channel_state_error(c.channel->state.load())));
    return;
  }
  const std::uint16_t n = c.channel->number;
  int status = AMQP_STATUS_OK;
  switch (c.how) {
    case Settle::Ack:
      status = amqp_basic_ack(conn_, n, c.delivery_tag, 0);
      break;
    case Settle::Reject:
      status = amqp_basic_reject(conn_, n, c.delivery_tag, 0);
      break;
    case Settle::Requeue:
      status = amqp_basic_nack(conn_, n, c.delivery_tag, 0, 1);
      break;
  }
  c.done.complete(check_write(status));
}

void ConnectionCore::execute(CancelConsumer& c) {
  if (!is_current(c.channel)) return;
  ChannelCore& ch = *c.channel;
  auto it = ch.consumers.find(c.tag);
  if (it == ch.consumers.end()) return;  // the broker cancelled it already
  it->second->end();
  ch.consumers.erase(it);
  amqp_basic_cancel_t cancel{bytes_of(c.tag), 0};
  if (send_method(ch.number, AMQP_BASIC_CANCEL_METHOD, &cancel)) {
    ch.rpcs.push_back(PendingRpc{AMQP_BASIC_CANCEL_OK_METHOD, {}, nullptr});
  }
}

void ConnectionCore::execute(CloseChannel& c) {
  if (!is_current(c.channel)) return;
  ChannelCore& ch = *c.channel;
  for (auto& [tag, queue] : ch.consumers) queue->end();
  ch.consumers.clear();
  amqp_channel_close_t close{200, bytes_of("OK"), 0, 0};
  if (!send_method(ch.number, AMQP_CHANNEL_CLOSE_METHOD, &close)) return;
  // The number stays taken until close-ok arrives; a return being read goes on being read.
  std::optional<Incoming> returning;
  if (ch.incoming && ch.incoming->returned) returning = std::move(ch.incoming);
  fail_channel(ch, ChannelState::Closing, channel_state_error(ChannelState::Closing));
  ch.incoming = std::move(returning);
}

void ConnectionCore::execute(CloseConnection&) {
  if (closing_ || finished_ || state.load() != ConnectionState::Connected) return;
  amqp_connection_close_t close{200, bytes_of("OK"), 0, 0};
  closing_ = true;
  state = ConnectionState::Closing;
  close_deadline_ = std::chrono::steady_clock::now() + kCloseTimeout;
  const Error closing = connection_state_error(ConnectionState::Closing);
  for (auto& [number, channel] : channels_) fail_channel(*channel, ChannelState::Closed, closing);
  channels_.clear();
  if (amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_METHOD, &close) != AMQP_STATUS_OK) {
    state = ConnectionState::Closed;
    finished_ = true;
  }
}

// Whether the content in progress on `ch` is still wanted.
static bool reading(const ChannelCore& ch) {
  const ChannelState now = ch.state.load();
  return now == ChannelState::Connected || (now == ChannelState::Closing && ch.incoming && ch.incoming->returned);
}

void ConnectionCore::handle(const amqp_frame_t& frame) {
  if (frame.channel == 0) {
    if (frame.frame_type == AMQP_FRAME_METHOD) handle_connection_method(frame.payload.method);
    return;
  }
  auto it = channels_.find(frame.channel);
  if (it == channels_.end()) return;
  const std::shared_ptr<ChannelCore> channel = it->second;
  ChannelCore& ch = *channel;
  switch (frame.frame_type) {
    case AMQP_FRAME_METHOD:
      handle_channel_method(channel, frame.payload.method);
      break;
    case AMQP_FRAME_HEADER: {
      if (!ch.incoming || ch.incoming->have_header || !reading(ch)) return;
      Incoming& in = *ch.incoming;
      in.have_header = true;
      in.body_size = frame.payload.properties.body_size;
      if (frame.payload.properties.class_id == AMQP_BASIC_CLASS && frame.payload.properties.decoded != nullptr) {
        in.properties = properties_from(*static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded));
      }
      in.body.reserve(in.body_size);
      if (in.body_size == 0) finish_content(channel);
      break;
    }
    case AMQP_FRAME_BODY: {
      if (!ch.incoming || !ch.incoming->have_header || !reading(ch)) return;
      Incoming& in = *ch.incoming;
      const auto* bytes = static_cast<const std::uint8_t*>(frame.payload.body_fragment.bytes);
      in.body.insert(in.body.end(), bytes, bytes + frame.payload.body_fragment.len);
      if (in.body.size() >= in.body_size) finish_content(channel);
      break;
    }
    default:
      break;
  }
}

void ConnectionCore::handle_connection_method(const amqp_method_t& method) {
  switch (method.id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const auto* m = static_cast<const amqp_connection_close_t*>(method.decoded);
      const Error e = protocol_error(m->reply_code, text_of(m->reply_text));
      amqp_connection_close_ok_t close_ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
      if (closing_) {
        state = ConnectionState::Closed;
        finished_ = true;
        return;
      }
      log::error(kLogTarget, "Connection to {} closed by the broker: {}", redacted, e.text());
      lose(ConnectionState::Closed, e);
      return;
    }
    case AMQP_CONNECTION_CLOSE_OK_METHOD:
      if (closing_) {
        state = ConnectionState::Closed;
        finished_ = true;
      }
      return;
    case AMQP_CONNECTION_BLOCKED_METHOD: {
      const auto* m = static_cast<const amqp_connection_blocked_t*>(method.decoded);
      log::warn(kLogTarget, "Broker blocked the connection: {}", text_of(m->reason));
      return;
    }
    case AMQP_CONNECTION_UNBLOCKED_METHOD:
      log::warn(kLogTarget, "Broker unblocked the connection");
      return;
    default:
      return;
  }
}

void ConnectionCore::handle_channel_method(const std::shared_ptr<ChannelCore>& channel, const amqp_method_t& method) {
  ChannelCore& ch = *channel;
  const std::uint16_t n = ch.number;
  if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_channel_close_t*>(method.decoded);
    const Error e = protocol_error(m->reply_code, text_of(m->reply_text));
    amqp_channel_close_ok_t close_ok{};
    if (!send_method(n, AMQP_CHANNEL_CLOSE_OK_METHOD, &close_ok)) return;
    closed_by_broker(channel, e);
    return;
  }
  if (method.id == AMQP_CHANNEL_CLOSE_OK_METHOD) {
    channels_.erase(n);
    const ChannelState now = ch.state.load() == ChannelState::Error ? ChannelState::Error : ChannelState::Closed;
    fail_channel(ch, now, channel_state_error(now));
    return;
  }
  // A channel we are closing ignores everything until its close-ok, except the returns of what it
  // published just before: a batch closes its channel right after its last publication.
  if (ch.state.load() == ChannelState::Error) return;
  if (ch.state.load() == ChannelState::Closing && method.id != AMQP_BASIC_RETURN_METHOD) return;

  switch (method.id) {
    case AMQP_CHANNEL_FLOW_METHOD: {
      const auto* m = static_cast<const amqp_channel_flow_t*>(method.decoded);
      amqp_channel_flow_ok_t flow_ok{m->active};
      send_method(n, AMQP_CHANNEL_FLOW_OK_METHOD, &flow_ok);
      return;
    }
    case AMQP_BASIC_DELIVER_METHOD: {
      const auto* m = static_cast<const amqp_basic_deliver_t*>(method.decoded);
      Incoming in;
      in.consumer_tag = text_of(m->consumer_tag);
      in.delivery_tag = m->delivery_tag;
      in.redelivered = m->redelivered != 0;
      in.exchange = text_of(m->exchange);
      in.routing_key = text_of(m->routing_key);
      ch.incoming = std::move(in);
      return;
    }
    case AMQP_BASIC_RETURN_METHOD: {
      const auto* m = static_cast<const amqp_basic_return_t*>(method.decoded);
      Incoming in;
      in.returned = true;
      in.reply_code = m->reply_code;
      in.reply_text = text_of(m->reply_text);
      in.exchange = text_of(m->exchange);
      in.routing_key = text_of(m->routing_key);
      ch.incoming = std::move(in);
      return;
    }
    case AMQP_BASIC_ACK_METHOD: {
      const auto* m = static_cast<const amqp_basic_ack_t*>(method.decoded);
      handle_confirm(channel, m->delivery_tag, m->multiple != 0, true);
      return;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto* m = static_cast<const amqp_basic_nack_t*>(method.decoded);
      handle_confirm(channel, m->delivery_tag, m->multiple != 0, false);
      return;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker ended the consumer (its queue was deleted, for one).
      const auto* m = static_cast<const amqp_basic_cancel_t*>(method.decoded);
      const std::string tag = text_of(m->consumer_tag);
      if (auto it = ch.consumers.find(tag); it != ch.consumers.end()) {
        it->second->end();
        ch.consumers.erase(it);
      }
      if (!m->nowait) {
        amqp_basic_cancel_ok_t cancel_ok{bytes_of(tag)};
        send_method(n, AMQP_BASIC_CANCEL_OK_METHOD, &cancel_ok);
      }
      return;
    }
    default:
      handle_reply(channel, method);
      return;
  }
}

void ConnectionCore::handle_reply(const std::shared_ptr<ChannelCore>& channel, const amqp_method_t& method) {
  ChannelCore& ch = *channel;
  if (ch.rpcs.empty() || ch.rpcs.front().reply_id != method.id) {
    log::error(kLogTarget, "Unexpected method {:#010x} on channel {} of {}", method.id, ch.number.load(), redacted);
    return;
  }
  PendingRpc pending = std::move(ch.rpcs.front());
  ch.rpcs.pop_front();
  Reply reply;
  switch (method.id) {
    case AMQP_CHANNEL_OPEN_OK_METHOD:
      ch.state = ChannelState::Connected;
      break;
    case AMQP_QUEUE_DECLARE_OK_METHOD: {
      const auto* m = static_cast<const amqp_queue_declare_ok_t*>(method.decoded);
      reply.text = text_of(m->queue);
      reply.first = m->message_count;
      reply.second = m->consumer_count;
      break;
    }
    case AMQP_QUEUE_DELETE_OK_METHOD:
      reply.first = static_cast<const amqp_queue_delete_ok_t*>(method.decoded)->message_count;
      break;
    case AMQP_BASIC_CONSUME_OK_METHOD: {
      reply.text = text_of(static_cast<const amqp_basic_consume_ok_t*>(method.decoded)->consumer_tag);
      if (pending.consumer) ch.consumers[reply.text] = pending.consumer;
      break;
    }
    case AMQP_CONFIRM_SELECT_OK_METHOD:
      ch.confirm_mode = true;
      break;
    default:
      break;
  }
  pending.done.complete(std::move(reply));
}

void ConnectionCore::handle_confirm(const std::shared_ptr<ChannelCore>& channel, std::uint64_t tag, bool multiple,
                                    bool acked) {
  ChannelCore& ch = *channel;
  for (auto it = ch.confirms.begin(); it != ch.confirms.end();) {
    if (it->sequence > tag) break;
    if (!multiple && it->sequence != tag) {
      ++it;
      continue;
    }
    if (!acked) {
      it->done.complete(fail("publication not confirmed: the broker refused it (basic.nack)"));
    } else if (it->returned) {
      it->done.complete(fail(*it->returned));
    } else {
      it->done.complete(ok());
    }
    it = ch.confirms.erase(it);
  }
  send_waiting(channel);
}

void ConnectionCore::finish_content(const std::shared_ptr<ChannelCore>& channel) {
  ChannelCore& ch = *channel;
  Incoming in = std::move(*ch.incoming);
  ch.incoming.reset();
  if (!in.returned) {
    auto it = ch.consumers.find(in.consumer_tag);
    if (it == ch.consumers.end()) return;  // cancelled meanwhile; the broker takes it back on close
    it->second->push(Delivery{in.delivery_tag, in.redelivered, std::move(in.exchange), std::move(in.routing_key),
                              std::move(in.properties), std::move(in.body),
                              Acker(shared_from_this(), channel, in.delivery_tag)});
    return;
  }
  const std::string message = DebugRecord("BasicReturnMessage")
                                  .field("reply_code", in.reply_code)
                                  .field("reply_text", in.reply_text)
                                  .field("exchange", in.exchange)
                                  .field("routing_key", in.routing_key)
                                  .raw_field("properties", debug_form(in.properties))
                                  .field("data", body_text(in.body))
                                  .finish();
  log::write(log::Level::Warn, kLogTarget, "Server returned us a message", {log::Field{"message", message}});
  if (ch.confirm_mode && !ch.confirms.empty() && !ch.confirms.front().returned) {
    ch.confirms.front().returned =
        Error(fmt::format("publication not confirmed: the broker returned it: {} {}", in.reply_code, in.reply_text))
            .with_kind(Error::Kind::Unroutable);
  }
}

void ConnectionCore::closed_by_broker(const std::shared_ptr<ChannelCore>& channel, const Error& error) {
  ChannelCore& ch = *channel;
  const bool closing_ourselves = ch.state.load() == ChannelState::Closing;
  if (!closing_ourselves) {
    log::error(kLogTarget, "Channel {} of {} closed by the broker: {}", ch.number.load(), redacted, error.text());
  }
  for (auto& [tag, queue] : ch.consumers) queue->fail(error);
  ch.consumers.clear();
  fail_channel(ch, ChannelState::Error, error);
  // Both sides closing at once: our close-ok is still to come, so the number stays taken.
  if (!closing_ourselves) channels_.erase(ch.number);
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
