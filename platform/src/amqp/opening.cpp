// Opening a connection: each address of the broker's host in turn, TCP (our own connect) or TLS, then
// the AMQP handshake and the login (our own, so that the wait for the broker's first frame has a
// bound of its own), all within one deadline.
#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "convert.hpp"
#include "core.hpp"
#include "platform/log.hpp"

namespace platform::amqp::detail {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(30);
// While another address of the host may still open, each wait for the peer's first bytes (the
// connect, the TLS handshake, the broker's connection.start) gives way after this long to the
// next address (it comes round again), so a dead or silent address costs seconds, not a share of
// the deadline.
constexpr auto kFirstBytesBound = std::chrono::seconds(2);
// An address that failed at once is not asked again sooner, so a host whose addresses all refuse
// is not hammered.
constexpr auto kRetryPause = std::chrono::milliseconds(250);
// rabbitmq-c's frame type for a protocol header the peer sent instead of connection.start
// (AMQP_PSEUDOFRAME_PROTOCOL_HEADER, in a header it does not install).
constexpr std::uint8_t kProtocolHeaderFrame = 'A';
constexpr int kDefaultHeartbeat = 65535;  // rabbitmq-c then takes the broker's proposal
constexpr int kDefaultFrameMax = 131072;
// A connection that dies without a word (a NAT entry dropped, a host gone without a reset) is
// noticed within 60 + 6 x 10 s of silence, even when the broker proposes no heartbeat.
constexpr int kKeepIdleSeconds = 60;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepProbes = 6;

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// What a TLS attempt on this thread has seen: why OpenSSL refused the broker's certificate (for
// the error text), whether its handshake began (SNI is set once), whether the peer sent anything
// in it, and the name SNI is to carry, as rabbitmq-c is given a numeric address.
struct TlsAttempt {
  std::string verify_failure;
  bool handshake_began = false;
  bool peer_spoke = false;
  const char* server_name = nullptr;  // the URL's host, as rabbitmq-c would have sent it
};
thread_local TlsAttempt tls_attempt;

int note_verify_failure(int ok, X509_STORE_CTX* store) {
  if (!ok && tls_attempt.verify_failure.empty()) {
    tls_attempt.verify_failure = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return ok;
}

// Runs before the client hello is built, so SNI names the URL's host and not the address.
void on_tls_state(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0 || tls_attempt.handshake_began) return;
  tls_attempt.handshake_began = true;
  if (tls_attempt.server_name != nullptr) {
    SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), tls_attempt.server_name);
  }
}

// Called for each record header and message read or written: one read is the peer's first bytes.
void on_tls_message(int write_p, int /*version*/, int /*content_type*/, const void* /*buf*/, std::size_t /*len*/,
                    SSL* /*ssl*/, void* /*arg*/) {
  if (write_p == 0) tls_attempt.peer_spoke = true;
}

struct AddressesFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using Addresses = std::unique_ptr<addrinfo, AddressesFree>;

// One address of the broker's host.
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  std::string numeric;  // for rabbitmq-c's TLS open
  std::string shown;    // "host:port", for log lines and error texts
};

// The addresses of `host`, in the resolver's order (its preference).
Result<std::vector<Address>> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return fail(rc == EAI_SYSTEM ? os_text(errno) : std::string(gai_strerror(rc)));
  const Addresses owned(found);
  std::vector<Address> out;
  for (const addrinfo* ai = owned.get(); ai != nullptr; ai = ai->ai_next) {
    char numeric[NI_MAXHOST];
    if (ai->ai_addrlen > sizeof(sockaddr_storage) ||
        getnameinfo(ai->ai_addr, ai->ai_addrlen, numeric, sizeof(numeric), nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    Address a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
    a.numeric = numeric;
    a.shown =
        ai->ai_family == AF_INET6 ? fmt::format("[{}]:{}", a.numeric, port) : fmt::format("{}:{}", a.numeric, port);
    out.push_back(std::move(a));
  }
  if (out.empty()) return fail(std::string(gai_strerror(EAI_NONAME)));
  return out;
}

// The address of each broker host and port that opened last: later openings (the cycle's other
// connection, the pools' next ones) try it first, so a dead address costs its share once per
// process rather than once per connection.
class OpenedAddresses {
 public:
  static OpenedAddresses& instance() {
    static auto* memory = new OpenedAddresses;  // never destroyed: connection threads may outlive it
    return *memory;
  }

  // `addresses` with the one that opened last for `key` first, while the host still has it.
  void put_first(const std::string& key, std::vector<Address>& addresses) {
    std::string numeric;
    {
      std::lock_guard lock(mutex_);
      const auto it = opened_.find(key);
      if (it == opened_.end()) return;
      numeric = it->second;
    }
    const auto found =
        std::find_if(addresses.begin(), addresses.end(), [&](const Address& a) { return a.numeric == numeric; });
    if (found != addresses.end()) std::rotate(addresses.begin(), found, found + 1);
  }

  void remember(const std::string& key, const std::string& numeric) {
    std::lock_guard lock(mutex_);
    // A service talks to one broker or a few; this only guards against a caller that makes up hosts.
    if (opened_.size() >= kMaxHosts && opened_.find(key) == opened_.end()) opened_.clear();
    opened_[key] = numeric;
  }

  void forget() {
    std::lock_guard lock(mutex_);
    opened_.clear();
  }

 private:
  static constexpr std::size_t kMaxHosts = 64;
  std::mutex mutex_;
  std::map<std::string, std::string> opened_;  // "host:port" of the URI -> numeric address
};

// An attempt's end: an equal share of the time left among `among` addresses, so an address that
// accepts and then hangs cannot use up the time of the others; with `among` 1, all the time left.
std::chrono::steady_clock::time_point share_of(std::chrono::steady_clock::time_point deadline, std::size_t among) {
  const auto now = std::chrono::steady_clock::now();
  if (among <= 1 || deadline <= now) return deadline;
  return now + (deadline - now) / static_cast<int>(among);
}

// How an attempt on one address failed, which decides whether it comes round again.
enum class Failed {
  Unanswered,  // the TCP connect got no answer in time
  AtOnce,      // the connect was refused (or the network said no)
  Dropped,     // the peer accepted, then closed or reset the connection
  Unheard,     // the peer accepted and sent nothing (no TLS record, no connection.start) within the bound
  Cut,         // a TLS handshake the peer had answered was cut by the bound (rabbitmq-c bounds it with
               // the connect)
  Final,       // silence for its whole share, a refused certificate, a refused login
};

bool comes_round_again(Failed f) { return f != Failed::Final; }
bool failed_at_once(Failed f) { return f == Failed::AtOnce || f == Failed::Dropped; }

// Sets TCP keep-alive on a broker socket; a failure only loses the early notice.
void keep_alive(int fd) {
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleSeconds, sizeof(kKeepIdleSeconds));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalSeconds, sizeof(kKeepIntervalSeconds));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof(kKeepProbes));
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

// Our own connect, so that a refusal carries the operating system's reason.
Result<int> tcp_connect(const Address& a, std::chrono::steady_clock::time_point until, Failed& failed) {
  // Non-blocking from the start: rabbitmq-c expects it so, and the connect is bounded here.
  const int fd = ::socket(a.family, a.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.protocol);
  if (fd < 0) return fail(os_text(errno));
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
  if (r != 0 && (errno == EINPROGRESS || errno == EINTR)) r = connect_outcome(fd, until);
  if (r != 0) {
    const int err = errno;
    ::close(fd);
    failed = err == ETIMEDOUT ? Failed::Unanswered : Failed::AtOnce;
    return fail(os_text(err));
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  keep_alive(fd);
  return fd;
}

// A TLS socket on `conn` to `address`, the broker's certificate checked against the URL's host
// by OpenSSL. rabbitmq-c is given the numeric address, as its own address loop ends at its first
// time-out. It connects and shakes hands within one time-out, `until`; `whole` says that `until` is
// the attempt's whole share (a cut there is then final).
Status open_tls(amqp_connection_state_t conn, const Uri& uri, const Address& address,
                std::chrono::steady_clock::time_point until, bool whole, Failed& failed) {
  failed = Failed::Final;
  amqp_socket_t* socket = amqp_ssl_socket_new(conn);
  if (socket == nullptr) return fail(io_error("a TLS socket could not be created"));
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  // rabbitmq-c loads no trust store; without one nothing could be verified.
  if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return fail(io_error("the trusted root certificates could not be loaded"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &note_verify_failure);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  if (is_ip_literal(uri.host)) {
    // rabbitmq-c's own check compares names only, so an address is left to OpenSSL.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, uri.host.c_str()) != 1) return fail(io_error("invalid IP address"));
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, uri.host.c_str(), uri.host.size()) != 1) {
      return fail(io_error("invalid host name"));
    }
  }
  amqp_ssl_socket_set_verify_peer(socket, 1);
  // rabbitmq-c would check the numeric address it is given; OpenSSL checks the URL's host.
  amqp_ssl_socket_set_verify_hostname(socket, 0);
  SSL_CTX_set_info_callback(ctx, &on_tls_state);
  SSL_CTX_set_msg_callback(ctx, &on_tls_message);
  tls_attempt.verify_failure.clear();
  tls_attempt.handshake_began = false;
  tls_attempt.peer_spoke = false;
  tls_attempt.server_name = uri.host.c_str();
  const timeval left = time_left(until);
  ERR_clear_error();
  errno = 0;
  const int status = amqp_socket_open_noblock(socket, address.numeric.c_str(), uri.port, &left);
  const int err = errno;
  tls_attempt.server_name = nullptr;
  if (status == AMQP_STATUS_OK) {
    keep_alive(amqp_get_sockfd(conn));
    return ok();
  }
  if (!tls_attempt.handshake_began) {
    // The TCP connect itself failed: the same words as for a plain connect.
    if (status == AMQP_STATUS_TIMEOUT) {
      failed = Failed::Unanswered;
      return fail(io_error(os_text(ETIMEDOUT)));
    }
    failed = Failed::AtOnce;
  } else if (!tls_attempt.verify_failure.empty()) {
    failed = Failed::Final;
  } else if (status == AMQP_STATUS_TIMEOUT) {
    // Silent for its whole share is final; cut short, it comes round again (a peer that had
    // answered, a slow handshake, with its whole share for the handshake then).
    failed = whole ? Failed::Final : tls_attempt.peer_spoke ? Failed::Cut : Failed::Unheard;
  } else {
    failed = Failed::Dropped;
  }
  std::string failure = library_failure(status, err);
  if (!tls_attempt.verify_failure.empty())
    failure = std::string(amqp_error_string2(status)) + ": " + tls_attempt.verify_failure;
  ERR_clear_error();
  return fail(io_error(std::move(failure)));
}

Status open_tcp(amqp_connection_state_t conn, const Address& address, std::chrono::steady_clock::time_point until,
                Failed& failed) {
  auto fd = tcp_connect(address, until, failed);
  if (!fd) return fail(io_error(fd.error().text()));
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr) {
    ::close(*fd);
    failed = Failed::Final;
    return fail(io_error("a socket could not be created"));
  }
  amqp_tcp_socket_set_sockfd(socket, *fd);
  return ok();
}

// The caller's client properties over those rabbitmq-c's own login announced, with the
// capabilities the connection relies on.
FieldTable announced(const ConnectionProperties& properties) {
  FieldTable client;
  client.insert("product", "rabbitmq-c");
  client.insert("version", amqp_version());
  client.insert("platform", "Linux");
  for (const FieldEntry& entry : properties.client_properties.entries()) client.insert(entry.name, entry.value);
  FieldTable capabilities;
  if (const FieldValue* given = client.find("capabilities")) {
    if (const auto* table = given->get_if<FieldTable>()) capabilities = *table;
  }
  // Without it a refused login is a closed socket, not the broker's reason.
  capabilities.insert("authentication_failure_close", true);
  // Without consumer_cancel_notify a deleted queue would leave its consumer silently dead.
  capabilities.insert("consumer_cancel_notify", true);
  capabilities.insert("publisher_confirms", true);
  capabilities.insert("basic.nack", true);
  // Without it a broker under an alarm stops reading our publications and never says why.
  capabilities.insert("connection.blocked", true);
  client.insert("capabilities", std::move(capabilities));
  return client;
}

bool breaks_socket(int status) {
  return status == AMQP_STATUS_SOCKET_ERROR || status == AMQP_STATUS_CONNECTION_CLOSED ||
         status == AMQP_STATUS_SSL_ERROR;
}

// The error for a handshake step that ended with `status` (`err`: errno right after it); `failed`
// says whether the address comes round again.
Error handshake_failure(int status, int err, Failed& failed) {
  failed = breaks_socket(status) ? Failed::Dropped : Failed::Final;
  // A peer that answers our protocol header with its own (another AMQP version) sends no
  // connection.start; which version it offered is not told.
  if (status == AMQP_STATUS_INCOMPATIBLE_AMQP_VERSION || status == AMQP_STATUS_WRONG_METHOD) {
    return Error("the server only supports AMQP versions other than 0-9-1");
  }
  Error e = io_error(library_failure(status, err));
  ERR_clear_error();
  return e;
}

// The next method on channel 0 within `until` (heartbeats skipped); a status other than
// AMQP_STATUS_OK when there is none, `err` the errno it left.
int next_method(amqp_connection_state_t conn, std::chrono::steady_clock::time_point until, amqp_method_t& method,
                int& err) {
  for (;;) {
    amqp_frame_t frame;
    timeval left = time_left(until);
    ERR_clear_error();
    errno = 0;
    const int status = amqp_simple_wait_frame_noblock(conn, &frame, &left);
    err = errno;
    if (status != AMQP_STATUS_OK) return status;
    if (frame.frame_type == AMQP_FRAME_HEARTBEAT) continue;
    if (frame.frame_type == kProtocolHeaderFrame) return AMQP_STATUS_INCOMPATIBLE_AMQP_VERSION;
    if (frame.frame_type != AMQP_FRAME_METHOD || frame.channel != 0) return AMQP_STATUS_WRONG_METHOD;
    method = frame.payload.method;
    return AMQP_STATUS_OK;
  }
}

int send_method_on_0(amqp_connection_state_t conn, amqp_method_number_t id, void* method, int& err) {
  ERR_clear_error();
  errno = 0;
  const int status = amqp_send_method(conn, 0, id, method);
  err = errno;
  return status;
}

// The broker refused the login or the virtual host with connection.close: its reason, and the
// close-ok it waits for.
Error closed_by_broker(amqp_connection_state_t conn, const amqp_method_t& method) {
  const auto* m = static_cast<const amqp_connection_close_t*>(method.decoded);
  Error e = protocol_error(m->reply_code, text_of(m->reply_text));
  amqp_connection_close_ok_t close_ok{};
  amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &close_ok);
  return e;
}

bool offers(amqp_bytes_t mechanisms, std::string_view wanted) {
  const std::string list = text_of(mechanisms);
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t end = std::min(list.find(' ', at), list.size());
    if (std::string_view(list).substr(at, end - at) == wanted) return true;
    at = end + 1;
  }
  return false;
}

// The AMQP handshake and the login, as rabbitmq-c's amqp_login_with_properties does them, with
// the broker's connection.start awaited until `heard_until` and the rest until `until`.
// Ours rather than the library's, whose one time-out for the whole handshake cannot tell a peer
// that never speaks from a broker that is slow to log in.
Status log_in(amqp_connection_state_t conn, const Uri& uri, const FieldTable& client,
              std::chrono::steady_clock::time_point heard_until, std::chrono::steady_clock::time_point until,
              Failed& failed) {
  failed = Failed::Final;
  int err = 0;
  ERR_clear_error();
  errno = 0;
  int status = amqp_send_header(conn);
  err = errno;
  if (status != AMQP_STATUS_OK) return fail(handshake_failure(status, err, failed));

  amqp_method_t method{};
  status = next_method(conn, heard_until, method, err);
  if (status == AMQP_STATUS_TIMEOUT && heard_until < until) {
    Error e = handshake_failure(status, err, failed);
    failed = Failed::Unheard;
    return fail(std::move(e));
  }
  if (status == AMQP_STATUS_OK && method.id != AMQP_CONNECTION_START_METHOD) status = AMQP_STATUS_WRONG_METHOD;
  if (status == AMQP_STATUS_OK) {
    const auto* start = static_cast<const amqp_connection_start_t*>(method.decoded);
    if (start->version_major != AMQP_PROTOCOL_VERSION_MAJOR || start->version_minor != AMQP_PROTOCOL_VERSION_MINOR) {
      status = AMQP_STATUS_INCOMPATIBLE_AMQP_VERSION;
    } else if (!offers(start->mechanisms, "PLAIN")) {
      status = AMQP_STATUS_BROKER_UNSUPPORTED_SASL_METHOD;
    }
  }
  if (status != AMQP_STATUS_OK) return fail(handshake_failure(status, err, failed));

  // The broker has spoken: the rest has the attempt's share.
  {
    Arena arena;
    // PLAIN: authorisation identity (none), user, password.
    std::string response;
    response.reserve(uri.user.size() + uri.password.expose().size() + 2);
    response.push_back('\0');
    response += uri.user;
    response.push_back('\0');
    response += uri.password.expose();
    amqp_connection_start_ok_t start_ok{};
    start_ok.client_properties = arena.table(client);
    start_ok.mechanism = amqp_cstring_bytes("PLAIN");
    start_ok.response = bytes_of(response);
    start_ok.locale = amqp_cstring_bytes("en_US");
    status = send_method_on_0(conn, AMQP_CONNECTION_START_OK_METHOD, &start_ok, err);
    OPENSSL_cleanse(response.data(), response.size());
  }
  amqp_maybe_release_buffers(conn);
  if (status != AMQP_STATUS_OK) return fail(handshake_failure(status, err, failed));

  status = next_method(conn, until, method, err);
  if (status == AMQP_STATUS_OK && method.id == AMQP_CONNECTION_CLOSE_METHOD)
    return fail(closed_by_broker(conn, method));
  if (status == AMQP_STATUS_OK && method.id != AMQP_CONNECTION_TUNE_METHOD) status = AMQP_STATUS_WRONG_METHOD;
  if (status != AMQP_STATUS_OK) return fail(handshake_failure(status, err, failed));
  // rabbitmq-c's rules: the lower of each limit where both give one; heartbeat 65535 so takes the
  // broker's proposal, and a broker proposing none leaves 65535 (TCP keep-alive does the rest).
  const auto* tune = static_cast<const amqp_connection_tune_t*>(method.decoded);
  int channel_max = uri.channel_max.value_or(0);
  int frame_max = uri.frame_max.value_or(0) != 0 ? static_cast<int>(*uri.frame_max) : kDefaultFrameMax;
  int heartbeat = uri.heartbeat.value_or(0) != 0 ? *uri.heartbeat : kDefaultHeartbeat;
  if (tune->channel_max != 0 && (tune->channel_max < channel_max || channel_max == 0)) {
    channel_max = tune->channel_max;
  } else if (tune->channel_max == 0 && channel_max == 0) {
    channel_max = UINT16_MAX;
  }
  if (tune->frame_max != 0 && static_cast<std::int64_t>(tune->frame_max) < frame_max) {
    frame_max = static_cast<int>(tune->frame_max);
  }
  if (tune->heartbeat != 0 && tune->heartbeat < heartbeat) heartbeat = tune->heartbeat;
  amqp_maybe_release_buffers(conn);
  if (const int tuned = amqp_tune_connection(conn, channel_max, frame_max, heartbeat); tuned != AMQP_STATUS_OK) {
    return fail(io_error(amqp_error_string2(tuned)));
  }
  amqp_connection_tune_ok_t tune_ok{};
  tune_ok.channel_max = static_cast<std::uint16_t>(channel_max);
  tune_ok.frame_max = static_cast<std::uint32_t>(frame_max);
  tune_ok.heartbeat = static_cast<std::uint16_t>(heartbeat);
  status = send_method_on_0(conn, AMQP_CONNECTION_TUNE_OK_METHOD, &tune_ok, err);
  if (status != AMQP_STATUS_OK) return fail(handshake_failure(status, err, failed));

  amqp_connection_open_t open{};
  open.virtual_host = bytes_of(uri.vhost);
  open.capabilities = amqp_empty_bytes;
  open.insist = 1;
  status = send_method_on_0(conn, AMQP_CONNECTION_OPEN_METHOD, &open, err);
  if (status == AMQP_STATUS_OK) status = next_method(conn, until, method, err);
  if (status == AMQP_STATUS_OK && method.id == AMQP_CONNECTION_CLOSE_METHOD)
    return fail(closed_by_broker(conn, method));
  if (status == AMQP_STATUS_OK && method.id != AMQP_CONNECTION_OPEN_OK_METHOD) status = AMQP_STATUS_WRONG_METHOD;
  amqp_maybe_release_buffers(conn);
  if (status != AMQP_STATUS_OK) return fail(handshake_failure(status, err, failed));
  return ok();
}

std::uint16_t local_port_of(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return 0;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return 0;
}

// The bounds of one attempt.
struct Bounds {
  std::chrono::steady_clock::time_point until;  // its share: the whole opening on the address
  // Another address may still open: each wait for the peer's first bytes has kFirstBytesBound.
  bool short_waits = false;
  bool whole_tls = false;  // its TLS handshake, cut once after the peer had answered, has the share
};

// The end of a wait for the peer's first bytes that begins now.
std::chrono::steady_clock::time_point first_bytes_until(const Bounds& b) {
  return b.short_waits ? std::min(b.until, std::chrono::steady_clock::now() + kFirstBytesBound) : b.until;
}

// The whole opening on one address within its bounds: a rabbitmq-c state of its own, the socket,
// TLS and the login. A failed attempt's state goes with its socket and TLS state; `failed` says
// how it failed.
Result<amqp_connection_state_t> open_on(const Address& address, const Uri& uri, const FieldTable& client,
                                        const Bounds& b, Failed& failed) {
  failed = Failed::Final;
  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) return fail(io_error("out of memory"));
  Status opened = ok();
  if (uri.tls) {
    const auto tls_until = b.whole_tls ? b.until : first_bytes_until(b);
    opened = open_tls(conn, uri, address, tls_until, tls_until >= b.until, failed);
  } else {
    opened = open_tcp(conn, address, first_bytes_until(b), failed);
  }
  if (opened) opened = log_in(conn, uri, client, first_bytes_until(b), b.until, failed);
  if (!opened) {
    amqp_destroy_connection(conn);
    return fail(std::move(opened.error()));
  }
  return conn;
}

// Where one address stands in an opening.
struct Standing {
  bool failed = false;
  bool slow_tls = false;  // its TLS handshake was cut after the peer had answered: later it has its share
  Failed how = Failed::Final;
  std::chrono::steady_clock::time_point failed_at;
  std::string cause;
};

}  // namespace

Status ConnectionCore::open(const ConnectionProperties& properties) {
  if (properties.locale != "en_US") return fail(io_error("unsupported locale: " + properties.locale));
  // One bound for the whole opening, so that a peer that drops our packets or never speaks fails
  // the connection in seconds, not after the kernel's retries (minutes) or never.
  const auto deadline =
      std::chrono::steady_clock::now() +
      (uri.connection_timeout.value_or(0) != 0 ? std::chrono::milliseconds(*uri.connection_timeout) : kConnectTimeout);
  auto found = resolve(uri.host, uri.port);
  if (!found) {
    return fail(io_error(uri.tls ? std::string(amqp_error_string2(AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED))
                                 : found.error().text()));
  }
  std::vector<Address>& addresses = *found;
  const std::string key = fmt::format("{}:{}", uri.host, uri.port);
  OpenedAddresses::instance().put_first(key, addresses);
  const FieldTable client = announced(properties);

  // Whatever fails on an address (connect, TLS, certificate, AMQP handshake, login) moves on to
  // the next one. Each attempt has an equal share of the time left among the addresses still in
  // play (those not yet tried and those that come round again). While another address is in play,
  // each wait for the peer's first bytes has at most kFirstBytesBound of the share: the connect,
  // the TLS handshake (with the connect, which rabbitmq-c bounds together), the broker's
  // connection.start; once the broker has spoken the attempt keeps its share. Addresses that got
  // no answer, sent nothing, refused or dropped the connection come round again, round after
  // round, until one opens or the deadline passes: one that is down for a moment is found again
  // within seconds, whatever the others do.
  const std::size_t n = addresses.size();
  const bool several = n > 1;
  std::vector<Standing> standing(n);
  std::vector<std::size_t> given_up;  // in the order they were first given up
  std::optional<Error> last;
  while (conn_ == nullptr) {
    bool tried = false;
    for (std::size_t i = 0; i < n && conn_ == nullptr; ++i) {
      Standing& s = standing[i];
      // The addresses that may still open. One that failed at once is asked again after a pause
      // for as long as time is left (a host with one address is asked once, below).
      const auto in_play = static_cast<std::size_t>(std::count_if(
          standing.begin(), standing.end(), [](const Standing& t) { return !t.failed || comes_round_again(t.how); }));
      if (s.failed && !comes_round_again(s.how)) continue;
      if (s.failed && failed_at_once(s.how)) {
        const auto again = std::min(s.failed_at + kRetryPause, deadline);
        std::this_thread::sleep_until(again);
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      tried = true;
      const Bounds bounds{share_of(deadline, in_play), in_play > 1, s.slow_tls};
      Failed how = Failed::Final;
      const Address& address = addresses[i];
      auto opened = open_on(address, uri, client, bounds, how);
      if (opened) {
        conn_ = *opened;
        OpenedAddresses::instance().remember(key, address.numeric);
        break;
      }
      if (how == Failed::Cut) s.slow_tls = true;
      if (!s.failed) {
        if (several) {
          log::warn(kLogTarget, "Giving up on address {} of {}: {}", address.shown, redacted, opened.error().text());
        }
        given_up.push_back(i);
      }
      s.failed = true;
      s.how = how;
      s.failed_at = std::chrono::steady_clock::now();
      s.cause = opened.error().text();
      last = std::move(opened.error());
    }
    if (!several || !tried || std::chrono::steady_clock::now() >= deadline) break;
  }
  if (conn_ == nullptr) {
    if (!last) return fail(io_error("no address to connect to"));
    if (given_up.size() == 1) return fail(std::move(*last));
    std::vector<std::string> causes;
    for (const std::size_t i : given_up) causes.push_back(fmt::format("{}: {}", addresses[i].shown, standing[i].cause));
    // The last address's text leads, so the error reads as before for those who match on it.
    return fail(last->context(fmt::format("{} (every address failed: {})", last->text(), fmt::join(causes, "; "))));
  }

  const int negotiated_channels = amqp_get_channel_max(conn_);
  channel_max =
      static_cast<std::uint16_t>(negotiated_channels <= 0 || negotiated_channels > 65535 ? 65535 : negotiated_channels);
  frame_max = static_cast<std::uint32_t>(amqp_get_frame_max(conn_));
  heartbeat = static_cast<std::uint16_t>(amqp_get_heartbeat(conn_));
  if (const std::uint16_t port = local_port_of(amqp_get_sockfd(conn_)); port != 0) local_port = port;
  return ok();
}

}  // namespace platform::amqp::detail

namespace platform::amqp {

void forget_opened_addresses() { detail::OpenedAddresses::instance().forget(); }

}  // namespace platform::amqp
