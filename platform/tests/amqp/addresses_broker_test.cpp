// A broker name with several addresses, some of them gone: the test binary's own `getaddrinfo`
// answers "localhost" with the addresses a test chooses, in its order.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/amqp/connection.hpp"
#include "testing/amqp.hpp"
#include "testing/broker_env.hpp"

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

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class AddressesTest : public poller_testing::ConnectionsClosedTest {
 protected:
  void TearDown() override {
    answer_localhost_with({});
    ::unsetenv("SSL_CERT_FILE");
    ConnectionsClosedTest::TearDown();
  }
};

// Every address is tried within the one opening deadline, TCP and TLS alike: an address that
// drops our packets takes only its share of it, the live one connects, and with no live one the
// whole deadline is used before the opening fails.
TEST_F(AddressesTest, AnAddressThatIsGoneDoesNotKeepTheConnectionFromALiveOne) {
  POLLER_REQUIRE_BROKER(env);
  // TEST_AMQP_URL is amqp://guest:guest@127.0.0.1:PORT/%2f.
  const std::string host_port = env.amqp_url.substr(env.amqp_url.find('@') + 1);
  const std::string amqp_port =
      host_port.substr(host_port.find(':') + 1, host_port.find('/') - host_port.find(':') - 1);
  const auto port = static_cast<std::uint16_t>(std::stoi(amqp_port));
  DroppingListener tcp_gone("127.0.0.2", port);
  DroppingListener tcp_gone_too("127.0.0.3", port);
  DroppingListener tls_gone("127.0.0.2", env.amqps_port);
  DroppingListener tls_gone_too("127.0.0.3", env.amqps_port);
  ASSERT_TRUE(tcp_gone.ok() && tcp_gone_too.ok() && tls_gone.ok() && tls_gone_too.ok());

  const std::string query = "?connection_timeout=2000";
  const std::string tcp = "amqp://guest:guest@localhost:" + amqp_port + "/%2f" + query;
  const std::string tls = env.amqps_url + query;
  const std::string timed_out = "IO error: Connection timed out (os error 110)";
  const std::string tls_timed_out = "IO error: request timed out";
  const struct {
    const char* name;
    std::string url;
    std::vector<std::string> addresses;
    bool trusted;
    std::string error;  // empty: connects
  } cases[] = {
      {"TCP, gone first", tcp, {"127.0.0.2", "127.0.0.1"}, true, ""},
      {"TCP, live first", tcp, {"127.0.0.1", "127.0.0.2"}, true, ""},
      {"TCP, all gone", tcp, {"127.0.0.2", "127.0.0.3"}, true, timed_out},
      {"TLS, gone first", tls, {"127.0.0.2", "127.0.0.1"}, true, ""},
      {"TLS, live first", tls, {"127.0.0.1", "127.0.0.2"}, true, ""},
      {"TLS, all gone", tls, {"127.0.0.2", "127.0.0.3"}, true, tls_timed_out},
      // The refusal is the outcome: it is not traded for the time-out of the address after it.
      {"TLS, certificate refused",
       tls,
       {"127.0.0.1", "127.0.0.2"},
       false,
       "self-signed certificate in certificate chain"},
  };
  const std::size_t descriptors = open_descriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
      EXPECT_NE(used.error().text().find(c.error), std::string::npos) << used.error().text();
      // Not given up before every address had its turn.
      if (c.error == timed_out || c.error == tls_timed_out) {
        EXPECT_GE(took, std::chrono::milliseconds(1900));
      }
    }
    ASSERT_TRUE(wait_for_connection_threads(std::chrono::seconds(10)));
    // An attempt that failed left no socket behind.
    EXPECT_EQ(open_descriptors(), descriptors);
  }
}

}  // namespace
