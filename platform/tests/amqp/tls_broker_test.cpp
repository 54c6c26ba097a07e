// amqps against the broker's TLS listener, whose certificate names DNS:localhost only.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/amqp/connection.hpp"
#include "testing/amqp.hpp"
#include "testing/broker_env.hpp"

namespace {

using poller_testing::connect_and_use;

using namespace platform::amqp;
using boost::asio::awaitable;
using platform::Result;
using poller_testing::run_async;

// The trust store comes from SSL_CERT_FILE; it is set only while no connection thread runs.
class TlsTest : public poller_testing::ConnectionsClosedTest {
 protected:
  void TearDown() override {
    ConnectionsClosedTest::TearDown();
    ::unsetenv("SSL_CERT_FILE");
  }
  static void trust(const std::string& ca_file) { ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1); }
};

TEST_F(TlsTest, AcceptedWithTheCaAndTheNameInTheCertificate) {
  POLLER_REQUIRE_BROKER(env);
  trust(env.ca_file);
  auto used = run_async(connect_and_use(env.amqps_url));
  ASSERT_TRUE(used) << used.error().detailed();
  EXPECT_GT(*used, 0);
}

struct Refusal {
  const char* name;
  bool with_ca;
  std::string url;
  std::string reason;
};

TEST_F(TlsTest, RefusedWithoutTheCaOrForAnotherName) {
  POLLER_REQUIRE_BROKER(env);
  const std::string port = std::to_string(env.amqps_port);
  const std::vector<Refusal> cases = {
      {"no CA", false, env.amqps_url, "self-signed certificate in certificate chain"},
      {"IP literal not in the certificate", true, "amqps://guest:guest@127.0.0.1:" + port + "/%2f",
       "IP address mismatch"},
      {"scheme in capitals, same refusal", false, "AMQPS://guest:guest@localhost:" + port + "/%2f",
       "self-signed certificate in certificate chain"},
  };
  for (const auto& c : cases) {
    if (c.with_ca) {
      trust(env.ca_file);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
    auto used = run_async(connect_and_use(c.url));
    ASSERT_FALSE(used) << c.name;
    const std::string text = used.error().text();
    EXPECT_EQ(text.rfind("IO error: ", 0), 0u) << c.name << ": " << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ": " << text;
    ASSERT_TRUE(wait_for_connection_threads(std::chrono::seconds(10)));
  }
}

}  // namespace
