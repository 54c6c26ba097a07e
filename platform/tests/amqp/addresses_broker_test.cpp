// A broker name with several addresses, some of them gone: the test binary's own `getaddrinfo`
// answers "localhost" with the addresses a test chooses, in its order.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/amqp/connection.hpp"
#include "platform/amqp/uri.hpp"
#include "testing/amqp.hpp"
#include "testing/broker_env.hpp"
#include "testing/certs.hpp"
#include "testing/log_capture.hpp"

namespace {

using poller_testing::connect_and_use;

std::mutex addresses_mutex;
std::vector<std::string> localhost_addresses;  // empty: the system's answer

void answer_localhost_with(std::vector<std::string> addresses) {
  std::lock_guard lock(addresses_mutex);
  localhost_addresses = std::move(addresses);
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  std::vector<std::string> addresses;
  if (node != nullptr && std::strcmp(node, "localhost") == 0) {
    std::lock_guard lock(addresses_mutex);
    addresses = localhost_addresses;
  }
  if (addresses.empty()) return real(node, service, hints, res);
  addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
  numeric.ai_flags = (numeric.ai_flags & ~AI_ADDRCONFIG) | AI_NUMERICHOST;
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const auto& a : addresses) {
    const int rc = real(a.c_str(), service, &numeric, tail);
    if (rc != 0) {
      if (head != nullptr) freeaddrinfo(head);
      return rc;
    }
    while (*tail != nullptr) tail = &(*tail)->ai_next;
  }
  *res = head;
  return 0;
}

namespace {

using namespace platform::amqp;
using boost::asio::awaitable;
using platform::Result;
using poller_testing::run_async;

// A listener on `address`:`port` whose accept queue is full (backlog 0, one connection never
// taken): the kernel drops every further SYN, as for a host that is gone.
class DroppingListener {
 public:
  DroppingListener(const char* address, std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(listener_, 0) == 0;
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = ok_ && ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~DroppingListener() {
    ::close(filler_);
    ::close(listener_);
  }
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;

  bool ok() const { return ok_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  bool ok_ = false;
};

// Loopback addresses of this process's own for the nodes that fail, so that copies of a test run
// at once do not compete for the broker's ports on them.
std::string own_loopback(unsigned first) {
  const auto pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(first) + "." + std::to_string(pid / 254 % 256) + "." + std::to_string(pid % 254 + 1);
}
const std::string gone = own_loopback(2);
const std::string gone_too = own_loopback(3);
const std::string closed = own_loopback(4);  // nothing listens there: refused at once
const std::string restarting = own_loopback(5);
const std::string hanging = own_loopback(6);  // accepts, then says nothing

// What a node that accepts our connection does then.
enum class Then {
  Silent,       // says nothing, ever
  Reset,        // resets the connection after 300 ms (before the AMQP or TLS hello is answered)
  RefuseLogin,  // speaks AMQP up to connection.start and refuses the login as RabbitMQ does
};

// A node at `address`:`port` that accepts and then fails the client; with `certs`, behind a TLS
// handshake with that certificate first. It serves one connection at a time and holds the
// sockets it was given until it goes.
class FailingNode {
 public:
  FailingNode(const char* address, std::uint16_t port, Then then, const poller_testing::TestCerts* certs)
      : then_(then) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(listener_, 8) == 0;
    if (certs != nullptr) {
      tls_ = SSL_CTX_new(TLS_server_method());
      ok_ = ok_ && SSL_CTX_use_certificate_chain_file(tls_, certs->cert_file().c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(tls_, certs->key_file().c_str(), SSL_FILETYPE_PEM) == 1;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FailingNode() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof(one));
    thread_.join();
    for (auto& [fd, ssl] : held_) {
      SSL_free(ssl);
      ::close(fd);
    }
    SSL_CTX_free(tls_);
    ::close(listener_);
    ::close(wake_);
  }
  FailingNode(const FailingNode&) = delete;
  FailingNode& operator=(const FailingNode&) = delete;

  bool ok() const { return ok_; }
  std::size_t accepted() const { return accepted_; }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++accepted_;
      // A client that never ends its side must not hold this thread for ever.
      const timeval bound{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
      SSL* ssl = nullptr;
      if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, client);
      }
      held_.emplace_back(client, ssl);
      if (ssl != nullptr && SSL_accept(ssl) != 1) continue;  // the client refused the certificate
      if (then_ == Then::Reset) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const linger reset{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        SSL_free(ssl);
        ::close(client);
        held_.pop_back();
      } else if (then_ == Then::RefuseLogin) {
        refuse_login(client, ssl);
      }
    }
  }

  static bool read_n(int fd, SSL* ssl, std::size_t n) {
    char buffer[4096];
    while (n > 0) {
      const std::size_t want = std::min(n, sizeof(buffer));
      const int got =
          ssl != nullptr ? SSL_read(ssl, buffer, static_cast<int>(want)) : static_cast<int>(::read(fd, buffer, want));
      if (got <= 0) return false;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static void write_all(int fd, SSL* ssl, const std::string& bytes) {
    if (ssl != nullptr) {
      SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      [[maybe_unused]] auto n = ::write(fd, bytes.data(), bytes.size());
    }
  }
  static std::string method_frame(const std::string& payload) {
    std::string f("\x01\x00\x00", 3);
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>((payload.size() >> shift) & 0xff);
    return f + payload + "\xce";
  }

  // connection.start, then connection.close 403 for the client's start-ok.
  static void refuse_login(int fd, SSL* ssl) {
    if (!read_n(fd, ssl, 8)) return;  // the protocol header
    using namespace std::string_literals;
    write_all(fd, ssl,
              method_frame("\x00\x0a\x00\x0a\x00\x09"s + "\x00\x00\x00\x00"s + "\x00\x00\x00\x05PLAIN"s +
                           "\x00\x00\x00\x05"s + "en_US"s));
    unsigned char header[7];
    const int got = ssl != nullptr ? SSL_read(ssl, header, 7) : static_cast<int>(::read(fd, header, 7));
    if (got != 7) return;
    const std::size_t size =
        (std::size_t{header[3]} << 24) | (std::size_t{header[4]} << 16) | (std::size_t{header[5]} << 8) | header[6];
    if (!read_n(fd, ssl, size + 1)) return;  // start-ok and its frame end
    const std::string text = "ACCESS_REFUSED - Login was refused using authentication mechanism PLAIN";
    write_all(fd, ssl,
              method_frame("\x00\x0a\x00\x32\x01\x93"s + static_cast<char>(text.size()) + text + "\x00\x00\x00\x00"s));
  }

  Then then_;
  int listener_ = -1;
  int wake_ = -1;
  SSL_CTX* tls_ = nullptr;
  bool ok_ = false;
  std::atomic<std::size_t> accepted_{0};
  std::vector<std::pair<int, SSL*>> held_;  // the thread's own until it has ended
  std::thread thread_;
};

// A node at `address`:`port` that passes every connection on to the broker at 127.0.0.1:`port`,
// from `after` on; before that nothing listens there, so connects are refused at once, as while a
// broker node restarts.
class ForwardingNode {
 public:
  ForwardingNode(const char* address, std::uint16_t port, std::chrono::milliseconds after)
      : address_(address), port_(port) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    cut_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this, after] {
      pollfd w{wake_, POLLIN, 0};
      if (::poll(&w, 1, static_cast<int>(after.count())) != 0) return;
      serve();
    });
  }
  ~ForwardingNode() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof(one));
    thread_.join();
    for (int fd : fds_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    ::close(wake_);
    ::close(cut_);
  }
  ForwardingNode(const ForwardingNode&) = delete;
  ForwardingNode& operator=(const ForwardingNode&) = delete;

  // When it began to listen.
  std::chrono::steady_clock::time_point listening_since() const {
    std::lock_guard lock(mutex_);
    return since_;
  }
  bool ok() const { return !failed_; }

  // Resets every connection passed on so far, as a system does that gives a connection up: the
  // client's side gets a reset, the broker's side an end.
  void cut() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(cut_, &one, sizeof(one));
  }

 private:
  static sockaddr_in at(const char* address, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    return addr;
  }

  void serve() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    const sockaddr_in addr = at(address_.c_str(), port_);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 8) != 0) {
      failed_ = true;
      return;
    }
    {
      std::lock_guard lock(mutex_);
      since_ = std::chrono::steady_clock::now();
    }
    std::vector<std::pair<int, int>> pairs;  // client, broker
    char buffer[16384];
    for (;;) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}, {cut_, POLLIN, 0}};
      for (auto [client, broker] : pairs) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({broker, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[2].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(cut_, &count, sizeof(count));
        for (auto [client, broker] : pairs) {
          const linger reset{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
          ::close(client);
          ::close(broker);
          std::erase(fds_, client);
          std::erase(fds_, broker);
        }
        pairs.clear();
        continue;
      }
      if (fds[1].revents != 0) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = at("127.0.0.1", port_);
        fds_.push_back(client);
        fds_.push_back(broker);
        if (client >= 0 && ::connect(broker, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0) {
          pairs.emplace_back(client, broker);
        }
      }
      for (std::size_t i = 3; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const auto [client, broker] = pairs[(i - 3) / 2];
        const int from = fds[i].fd;
        const int to = from == client ? broker : client;
        const auto got = ::read(from, buffer, sizeof(buffer));
        if (got <= 0) {
          ::shutdown(to, SHUT_WR);
          continue;
        }
        [[maybe_unused]] auto n = ::write(to, buffer, static_cast<std::size_t>(got));
      }
    }
  }

  std::string address_;
  std::uint16_t port_;
  int listener_ = -1;
  int wake_ = -1;
  int cut_ = -1;
  std::atomic<bool> failed_{false};
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point since_{};
  std::vector<int> fds_;  // the thread's own until it has ended
  std::thread thread_;
};

// The WARN lines of an opening that gave up on a neighbour (`neighbour_line`) and, when the live
// address at `restarting` refused for a while, on that one too, in the order they were tried.
std::vector<std::string> expected_warnings(const std::string& neighbour_line, const std::string& url,
                                           std::uint16_t port, bool tls, bool live_refused, bool neighbour_first) {
  if (!live_refused) return {neighbour_line};
  const std::string refused = tls ? "IO error: a socket error occurred" : "IO error: Connection refused (os error 111)";
  const std::string live_line = "Giving up on address " + restarting + ":" + std::to_string(port) + " of " +
                                platform::amqp::parse_uri(url)->redacted() + ": " + refused;
  return neighbour_first ? std::vector<std::string>{neighbour_line, live_line}
                         : std::vector<std::string>{live_line, neighbour_line};
}

std::uint16_t amqp_port_of(const poller_testing::BrokerEnv& env) {
  // TEST_AMQP_URL is amqp://guest:guest@127.0.0.1:PORT/%2f.
  const std::string host_port = env.amqp_url.substr(env.amqp_url.find('@') + 1);
  return static_cast<std::uint16_t>(
      std::stoi(host_port.substr(host_port.find(':') + 1, host_port.find('/') - host_port.find(':') - 1)));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class AddressesTest : public poller_testing::ConnectionsClosedTest {
 protected:
  void SetUp() override { forget_opened_addresses(); }
  void TearDown() override {
    forget_opened_addresses();
    answer_localhost_with({});
    ::unsetenv("SSL_CERT_FILE");
    ConnectionsClosedTest::TearDown();
  }
};

// Every address is tried within the one opening deadline, TCP and TLS alike: the live one
// connects wherever it stands, and with no live one the opening fails with each address and its
// cause, having used the whole deadline unless each was refused at once.
TEST_F(AddressesTest, WithNoLiveAddressTheErrorNamesEachWithItsCause) {
  POLLER_REQUIRE_BROKER(env);
  const std::uint16_t port = amqp_port_of(env);
  DroppingListener tcp_gone(gone.c_str(), port);
  DroppingListener tcp_gone_too(gone_too.c_str(), port);
  DroppingListener tls_gone(gone.c_str(), env.amqps_port);
  DroppingListener tls_gone_too(gone_too.c_str(), env.amqps_port);
  ASSERT_TRUE(tcp_gone.ok() && tcp_gone_too.ok() && tls_gone.ok() && tls_gone_too.ok());

  // Where the opening ends as soon as the live broker answers, its time is ample even for the
  // broker's TLS on a loaded machine; only a wait for every address to fail is kept short.
  const std::string tcp = "amqp://guest:guest@localhost:" + std::to_string(port) + "/%2f?connection_timeout=";
  const std::string tls = env.amqps_url + "?connection_timeout=";
  const std::string timed_out = "IO error: Connection timed out (os error 110)";
  const std::string untrusted = "IO error: SSL handshake failed: self-signed certificate in certificate chain";
  const auto at = [](const std::string& address, std::uint16_t p) { return address + ":" + std::to_string(p); };
  const std::uint16_t tls_port = env.amqps_port;
  const struct {
    const char* name;
    std::string url;
    std::vector<std::string> addresses;
    bool trusted;
    std::string error;  // empty: connects
    bool whole_deadline;
  } cases[] = {
      {"TCP, live first", tcp + "10000", {"127.0.0.1", gone}, true, "", false},
      {"TCP, all gone",
       tcp + "2000",
       {gone, gone_too},
       true,
       timed_out + " (every address failed: " + at(gone, port) + ": " + timed_out + "; " + at(gone_too, port) + ": " +
           timed_out + ")",
       true},
      {"TLS, live first", tls + "10000", {"127.0.0.1", gone}, true, "", false},
      {"TLS, all gone",
       tls + "2000",
       {gone, gone_too},
       true,
       timed_out + " (every address failed: " + at(gone, tls_port) + ": " + timed_out + "; " + at(gone_too, tls_port) +
           ": " + timed_out + ")",
       true},
      // A refused certificate is one address's cause like any other; a refused connect hands its
      // share on and is asked again while time is left, whatever the others did, so it is the
      // last one tried.
      {"TLS, refused, then certificate refused",
       tls + "2000",
       {closed, "127.0.0.1"},
       false,
       "IO error: a socket error occurred (every address failed: " + at(closed, tls_port) +
           ": IO error: a socket error occurred; " + at("127.0.0.1", tls_port) + ": " + untrusted + ")",
       true},
  };
  const std::size_t descriptors = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_opened_addresses();
    answer_localhost_with(c.addresses);
    // Set only while no connection thread runs.
    if (c.trusted) {
      ::setenv("SSL_CERT_FILE", env.ca_file.c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    const auto start = std::chrono::steady_clock::now();
    auto used = run_async(connect_and_use(c.url));
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error.empty()) {
      EXPECT_TRUE(used) << used.error().detailed();
    } else {
      ASSERT_FALSE(used);
      EXPECT_EQ(used.error().text(), c.error);
      // Not given up before every address had its turn.
      if (c.whole_deadline) {
        EXPECT_GE(took, std::chrono::milliseconds(1900));
      }
    }
    ASSERT_TRUE(wait_for_connection_threads(std::chrono::seconds(10)));
    // An attempt that failed left no socket behind.
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

// Whatever fails on the first address once it has accepted our connection (silence, a reset, a
// refused certificate, a refused login), the opening moves on to the live one within its
// deadline, and says once why it gave the first one up.
TEST_F(AddressesTest, AnAddressThatFailsAfterAcceptingGivesWayToTheNext) {
  POLLER_REQUIRE_BROKER(env);
  const std::uint16_t amqp_port = amqp_port_of(env);
  auto trusted = poller_testing::TestCerts::make({"DNS:localhost"});
  auto untrusted = poller_testing::TestCerts::make({"DNS:localhost"});
  ASSERT_TRUE(trusted && untrusted);
  // The broker's CA and the trusted node's, one trust store.
  const std::string ca_file = (*trusted)->dir() + "/both.pem";
  {
    std::ifstream broker_ca(env.ca_file);
    std::ifstream node_ca((*trusted)->ca_file());
    std::ofstream both(ca_file);
    both << broker_ca.rdbuf() << node_ca.rdbuf();
  }
  // The live broker has half of it after the node's share, ample even for its TLS on a loaded
  // machine.
  const std::string query = "?connection_timeout=3000";
  const std::string tcp = "amqp://guest:guest@localhost:" + std::to_string(amqp_port) + "/%2f" + query;
  const std::string tls = env.amqps_url + query;
  const std::string refused =
      "protocol error: 403 ACCESS_REFUSED - Login was refused using authentication mechanism PLAIN";
  const auto* trusted_certs = trusted->get();
  const auto* untrusted_certs = untrusted->get();
  const struct {
    const char* name;
    bool tls;
    bool dropped;  // SYNs dropped instead of a node that accepts
    Then then;
    const poller_testing::TestCerts* certs;
    std::string cause;
  } cases[] = {
      {"TCP, SYN dropped", false, true, Then::Silent, nullptr, "IO error: Connection timed out (os error 110)"},
      {"TLS, SYN dropped", true, true, Then::Silent, nullptr, "IO error: Connection timed out (os error 110)"},
      {"TCP, silent", false, false, Then::Silent, nullptr, "IO error: request timed out"},
      {"TLS, silent in the hello", true, false, Then::Silent, nullptr, "IO error: request timed out"},
      {"TCP, reset", false, false, Then::Reset, nullptr,
       "IO error: a socket error occurred: Connection reset by peer (os error 104)"},
      {"TLS, reset in the hello", true, false, Then::Reset, nullptr,
       "IO error: SSL handshake failed: Connection reset by peer (os error 104)"},
      {"TLS, certificate refused", true, false, Then::Silent, untrusted_certs,
       "IO error: SSL handshake failed: unable to get local issuer certificate"},
      {"TLS, then silent", true, false, Then::Silent, trusted_certs, "IO error: request timed out"},
      {"TCP, login refused", false, false, Then::RefuseLogin, nullptr, refused},
      {"TLS, login refused", true, false, Then::RefuseLogin, trusted_certs, refused},
  };
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  answer_localhost_with({gone, "127.0.0.1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_opened_addresses();
    const std::uint16_t port = c.tls ? env.amqps_port : amqp_port;
    const std::string url = c.tls ? tls : tcp;
    const std::string warning = "Giving up on address " + gone + ":" + std::to_string(port) + " of " +
                                platform::amqp::parse_uri(url)->redacted() + ": " + c.cause;
    const std::size_t descriptors = open_descriptors();
    {
      std::optional<DroppingListener> dropping;
      std::optional<FailingNode> node;
      if (c.dropped) {
        ASSERT_TRUE(dropping.emplace(gone.c_str(), port).ok());
      } else {
        ASSERT_TRUE(node.emplace(gone.c_str(), port, c.then, c.certs).ok());
      }
      poller_testing::LogCapture logs("platform::amqp=warn");
      const auto start = std::chrono::steady_clock::now();
      auto used = run_async(connect_and_use(url));
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(used) << used.error().detailed();
      EXPECT_LT(took, std::chrono::milliseconds(3000));
      if (node) {
        EXPECT_EQ(node->accepted(), 1u);
      }
      EXPECT_EQ(logs.messages(" WARN platform::amqp: "), std::vector<std::string>{warning});
      ASSERT_TRUE(wait_for_connection_threads(std::chrono::seconds(10)));
    }
    // A given-up address left no socket or TLS state behind.
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

// The address that opened is the one later openings try first, so a dead address costs its
// share once, not once per connection.
TEST_F(AddressesTest, LaterOpeningsGoStraightToTheAddressThatOpened) {
  POLLER_REQUIRE_BROKER(env);
  const std::string query = "?connection_timeout=3000";
  const struct {
    const char* name;
    std::string url;
    std::uint16_t port;
  } cases[] = {
      {"TCP", "amqp://guest:guest@localhost:" + std::to_string(amqp_port_of(env)) + "/%2f" + query, amqp_port_of(env)},
      {"TLS", env.amqps_url + query, env.amqps_port},
  };
  ::setenv("SSL_CERT_FILE", env.ca_file.c_str(), 1);
  answer_localhost_with({gone, "127.0.0.1"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingNode silent(gone.c_str(), c.port, Then::Silent, nullptr);
    ASSERT_TRUE(silent.ok());
    poller_testing::LogCapture logs("platform::amqp=warn");
    std::chrono::steady_clock::duration took[2];
    for (auto& t : took) {
      const auto start = std::chrono::steady_clock::now();
      auto used = run_async(connect_and_use(c.url));
      t = std::chrono::steady_clock::now() - start;
      ASSERT_TRUE(used) << used.error().detailed();
    }
    // The first waited out the silent node's share (half of 3 s); the second never asked it.
    EXPECT_GE(took[0], std::chrono::milliseconds(1400));
    EXPECT_LT(took[1], took[0] - std::chrono::milliseconds(1000));
    EXPECT_EQ(silent.accepted(), 1u);
    EXPECT_EQ(logs.messages(" WARN platform::amqp: ").size(), 1u) << logs.text();
    ASSERT_TRUE(wait_for_connection_threads(std::chrono::seconds(10)));
  }
}

// While the host has other addresses, a connect that gets no answer gives way within seconds
// and every address that failed comes round again: a dead address never keeps the opening from
// a live one, neither at the start nor while the live one is back from a restart. Each address
// given up is logged once however often it comes round.
TEST_F(AddressesTest, AnAddressDownForAMomentIsFoundAgainWithinSeconds) {
  POLLER_REQUIRE_BROKER(env);
  const std::uint16_t amqp_port = amqp_port_of(env);
  const std::uint16_t tls_port = env.amqps_port;
  DroppingListener tcp_gone(gone.c_str(), amqp_port);
  DroppingListener tls_gone(gone.c_str(), tls_port);
  ASSERT_TRUE(tcp_gone.ok() && tls_gone.ok());
  // The default deadline of 30 s.
  const std::string tcp = "amqp://guest:guest@localhost:" + std::to_string(amqp_port) + "/%2f";
  const std::string tls = env.amqps_url;
  const std::string timed_out = "IO error: Connection timed out (os error 110)";
  const struct {
    const char* name;
    bool tls;
    bool gone_first;
    std::chrono::milliseconds down;  // how long the live address refuses
  } cases[] = {
      {"TCP, gone first", false, true, std::chrono::milliseconds(0)},
      {"TLS, gone first", true, true, std::chrono::milliseconds(0)},
      {"TCP, gone first, live back after 3 s", false, true, std::chrono::milliseconds(3000)},
      {"TCP, live back after 3 s, gone second", false, false, std::chrono::milliseconds(3000)},
      {"TLS, live back after 3 s, gone second", true, false, std::chrono::milliseconds(3000)},
  };
  ::setenv("SSL_CERT_FILE", env.ca_file.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_opened_addresses();
    const std::uint16_t port = c.tls ? tls_port : amqp_port;
    const std::string url = c.tls ? tls : tcp;
    answer_localhost_with(c.gone_first ? std::vector<std::string>{gone, restarting}
                                       : std::vector<std::string>{restarting, gone});
    poller_testing::LogCapture logs("platform::amqp=warn");
    const auto start = std::chrono::steady_clock::now();
    ForwardingNode live(restarting.c_str(), port, c.down);
    auto used = run_async(connect_and_use(url));
    const auto done = std::chrono::steady_clock::now();
    ASSERT_TRUE(live.ok());
    ASSERT_TRUE(used) << used.error().detailed();
    // One bound for the connect on the dead address, a pause and a round's slack.
    EXPECT_LT(done - live.listening_since(), std::chrono::milliseconds(4000));
    EXPECT_LT(done - start, c.down + std::chrono::milliseconds(4000));
    const auto redacted = platform::amqp::parse_uri(url)->redacted();
    const std::string gone_line =
        "Giving up on address " + gone + ":" + std::to_string(port) + " of " + redacted + ": " + timed_out;
    EXPECT_EQ(logs.messages(" WARN platform::amqp: "),
              expected_warnings(gone_line, url, port, c.tls, c.down.count() != 0, c.gone_first));
    ASSERT_TRUE(wait_for_connection_threads(std::chrono::seconds(10)));
  }
}

// A neighbour that accepts and then says nothing (a frozen broker host, a proxy that holds its
// clients) keeps the service from the live address no longer than a dead one does: while another
// address may still open, every wait for the peer's first bytes (the connect, the TLS handshake,
// the broker's connection.start) gives way after the short bound and comes round again, and the
// live address, refused for a moment, is asked again after the short pause whatever the silent
// one did. Each address is logged once.
TEST_F(AddressesTest, ASilentNeighbourNeverHoldsTheLiveAddressBack) {
  POLLER_REQUIRE_BROKER(env);
  const std::uint16_t amqp_port = amqp_port_of(env);
  const std::uint16_t tls_port = env.amqps_port;
  auto node_certs = poller_testing::TestCerts::make({"DNS:localhost"});
  ASSERT_TRUE(node_certs);
  // The broker's CA and the silent node's, one trust store.
  const std::string ca_file = (*node_certs)->dir() + "/both.pem";
  {
    std::ifstream broker_ca(env.ca_file);
    std::ifstream node_ca((*node_certs)->ca_file());
    std::ofstream both(ca_file);
    both << broker_ca.rdbuf() << node_ca.rdbuf();
  }
  // The default deadline of 30 s.
  const std::string tcp = "amqp://guest:guest@localhost:" + std::to_string(amqp_port) + "/%2f";
  const std::string tls = env.amqps_url;
  const auto* after_tls = node_certs->get();
  const struct {
    const char* name;
    bool tls;
    const poller_testing::TestCerts* certs;  // the silent node's TLS, if it gets that far
    bool silent_first;
    std::chrono::milliseconds down;  // how long the live address refuses
  } cases[] = {
      {"TCP, silent first", false, nullptr, true, std::chrono::milliseconds(0)},
      {"TLS, silent in the hello first", true, nullptr, true, std::chrono::milliseconds(0)},
      {"TLS, silent after TLS first", true, after_tls, true, std::chrono::milliseconds(0)},
      {"TCP, silent first, live back after 3 s", false, nullptr, true, std::chrono::milliseconds(3000)},
      {"TCP, live back after 3 s first, silent second", false, nullptr, false, std::chrono::milliseconds(3000)},
      {"TLS, live back after 3 s first, silent in the hello second", true, nullptr, false,
       std::chrono::milliseconds(3000)},
      {"TLS, live back after 3 s first, silent after TLS second", true, after_tls, false,
       std::chrono::milliseconds(3000)},
  };
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_opened_addresses();
    const std::uint16_t port = c.tls ? tls_port : amqp_port;
    const std::string url = c.tls ? tls : tcp;
    answer_localhost_with(c.silent_first ? std::vector<std::string>{hanging, restarting}
                                         : std::vector<std::string>{restarting, hanging});
    FailingNode silent(hanging.c_str(), port, Then::Silent, c.certs);
    ASSERT_TRUE(silent.ok());
    poller_testing::LogCapture logs("platform::amqp=warn");
    const auto start = std::chrono::steady_clock::now();
    ForwardingNode live(restarting.c_str(), port, c.down);
    auto used = run_async(connect_and_use(url));
    const auto done = std::chrono::steady_clock::now();
    ASSERT_TRUE(live.ok());
    ASSERT_TRUE(used) << used.error().detailed();
    // A short bound on the silent address, a pause and a round's slack; never a share of 30 s.
    EXPECT_LT(done - live.listening_since(), std::chrono::milliseconds(4000));
    EXPECT_LT(done - start, c.down + std::chrono::milliseconds(5000));
    EXPECT_GE(silent.accepted(), 1u);
    const auto redacted = platform::amqp::parse_uri(url)->redacted();
    const std::string silent_line = "Giving up on address " + hanging + ":" + std::to_string(port) + " of " + redacted +
                                    ": IO error: request timed out";
    EXPECT_EQ(logs.messages(" WARN platform::amqp: "),
              expected_warnings(silent_line, url, port, c.tls, c.down.count() != 0, c.silent_first));
    ASSERT_TRUE(wait_for_connection_threads(std::chrono::seconds(10)));
  }
}

// What cost nothing before still costs nothing: a refused first address, a live first one before
// a dead one, and a host of one refused address, which fails at once without a WARN line.
TEST_F(AddressesTest, WhatFailsAtOnceStillCostsNothing) {
  POLLER_REQUIRE_BROKER(env);
  const std::uint16_t amqp_port = amqp_port_of(env);
  const std::uint16_t tls_port = env.amqps_port;
  DroppingListener tcp_gone(gone.c_str(), amqp_port);
  DroppingListener tls_gone(gone.c_str(), tls_port);
  ASSERT_TRUE(tcp_gone.ok() && tls_gone.ok());
  const std::string tcp = "amqp://guest:guest@localhost:" + std::to_string(amqp_port) + "/%2f";
  const std::string tls = env.amqps_url;
  const struct {
    const char* name;
    bool tls;
    std::vector<std::string> addresses;
    std::string error;  // empty: connects
    std::size_t warnings;
  } cases[] = {
      {"TCP, refused first", false, {closed, "127.0.0.1"}, "", 1},
      {"TLS, refused first", true, {closed, "127.0.0.1"}, "", 1},
      {"TCP, live first, gone second", false, {"127.0.0.1", gone}, "", 0},
      {"TLS, live first, gone second", true, {"127.0.0.1", gone}, "", 0},
      {"TCP, one address, refused", false, {closed}, "IO error: Connection refused (os error 111)", 0},
      {"TLS, one address, refused", true, {closed}, "IO error: a socket error occurred", 0},
  };
  ::setenv("SSL_CERT_FILE", env.ca_file.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_opened_addresses();
    answer_localhost_with(c.addresses);
    poller_testing::LogCapture logs("platform::amqp=warn");
    const auto start = std::chrono::steady_clock::now();
    auto used = run_async(connect_and_use(c.tls ? tls : tcp));
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error.empty()) {
      EXPECT_TRUE(used) << used.error().detailed();
    } else {
      ASSERT_FALSE(used);
      EXPECT_EQ(used.error().text(), c.error);
    }
    // Milliseconds, as before; a bound or a pause would show as seconds.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(logs.messages(" WARN platform::amqp: ").size(), c.warnings) << logs.text();
    ASSERT_TRUE(wait_for_connection_threads(std::chrono::seconds(10)));
  }
}

// Consumes through `node`, has the node cut the connection, and gives the error the reader got.
awaitable<Result<std::string>> lost_while_consuming(std::string url, ForwardingNode* node) {
  auto connecting = poller_testing::connect(std::move(url));
  auto conn = co_await std::move(connecting);
  if (!conn) co_return platform::fail(conn.error());
  auto opening = conn->open_channel();
  auto ch = co_await std::move(opening);
  if (!ch) co_return platform::fail(ch.error());
  auto declaring = ch->queue_declare("", QueueDeclareOptions{.exclusive = true, .auto_delete = true}, {});
  auto queue = co_await std::move(declaring);
  if (!queue) co_return platform::fail(queue.error());
  auto consuming = Channel::basic_consume(std::move(*ch), queue->queue, "", ConsumeOptions{}, {});
  auto consumer = co_await std::move(consuming);
  if (!consumer) co_return platform::fail(consumer.error());
  node->cut();
  auto reading = consumer->next();
  auto item = co_await std::move(reading);
  if (item) co_return platform::fail("the consumer went on after the cut");
  co_return item.error().text();
}

// A connection that the system ends (here a reset; keep-alive's time-out reads the same way)
// says why: the OS reason follows rabbitmq-c's words in the "lost" line and in what the
// connection's operations get.
TEST_F(AddressesTest, ALostConnectionNamesTheSystemsReason) {
  POLLER_REQUIRE_BROKER(env);
  const struct {
    const char* name;
    std::string url;
    std::uint16_t port;
    std::string error;
  } cases[] = {
      {"TCP", "amqp://guest:guest@localhost:" + std::to_string(amqp_port_of(env)) + "/%2f", amqp_port_of(env),
       "IO error: a socket error occurred: Connection reset by peer (os error 104)"},
      {"TLS", env.amqps_url, env.amqps_port, "IO error: a SSL error occurred: Connection reset by peer (os error 104)"},
  };
  ::setenv("SSL_CERT_FILE", env.ca_file.c_str(), 1);
  answer_localhost_with({restarting});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardingNode node(restarting.c_str(), c.port, std::chrono::milliseconds(0));
    // It listens from its own thread: not refused for want of a moment.
    for (int i = 0; i < 5000 && node.ok() && node.listening_since() == std::chrono::steady_clock::time_point{}; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    poller_testing::LogCapture logs("platform::amqp=error");
    auto lost = run_async(lost_while_consuming(c.url, &node));
    ASSERT_TRUE(node.ok());
    ASSERT_TRUE(lost) << lost.error().detailed();
    EXPECT_EQ(*lost, c.error);
    EXPECT_EQ(logs.messages(" ERROR platform::amqp: "),
              std::vector<std::string>{"Connection to " + platform::amqp::parse_uri(c.url)->redacted() +
                                       " lost: " + c.error});
    ASSERT_TRUE(wait_for_connection_threads(std::chrono::seconds(10)));
  }
}

}  // namespace
