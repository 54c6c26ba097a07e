#include "platform/amqp/uri.hpp"

#include <gtest/gtest.h>

namespace {

using platform::amqp::parse_uri;
using platform::amqp::Uri;

struct Good {
  const char* text;
  Uri expected;
};

Uri uri(bool tls, std::string user, std::string password, std::string host, std::uint16_t port, std::string vhost) {
  Uri u;
  u.tls = tls;
  u.user = std::move(user);
  u.password = platform::Secret(std::move(password));
  u.host = std::move(host);
  u.port = port;
  u.vhost = std::move(vhost);
  return u;
}

Uri tuned(Uri u, std::optional<std::uint16_t> heartbeat, std::optional<std::uint16_t> channel_max,
          std::optional<std::uint32_t> frame_max) {
  u.heartbeat = heartbeat;
  u.channel_max = channel_max;
  u.frame_max = frame_max;
  return u;
}

Uri timed(Uri u, std::uint32_t connection_timeout) {
  u.connection_timeout = connection_timeout;
  return u;
}

TEST(AmqpUri, ReadsEveryPart) {
  const std::vector<Good> cases = {
      {"amqp://127.0.0.1:5672/%2f", uri(false, "guest", "guest", "127.0.0.1", 5672, "/")},
      {"amqp://broker", uri(false, "guest", "guest", "broker", 5672, "/")},
      {"amqp://broker/", uri(false, "guest", "guest", "broker", 5672, "")},
      {"amqp://broker/prod", uri(false, "guest", "guest", "broker", 5672, "prod")},
      {"amqps://broker", uri(true, "guest", "guest", "broker", 5671, "/")},
      {"AmQpS://broker:1234/a%2Fb", uri(true, "guest", "guest", "broker", 1234, "a/b")},
      {"amqp://us%40er:p%3Ass%2F@broker/", uri(false, "us@er", "p:ss/", "broker", 5672, "")},
      {"amqp://user@broker", uri(false, "user", "", "broker", 5672, "/")},
      {"amqp://user:@broker", uri(false, "user", "", "broker", 5672, "/")},
      {"amqp://[::1]:5673/v", uri(false, "guest", "guest", "::1", 5673, "v")},
      {"amqp://", uri(false, "guest", "guest", "localhost", 5672, "/")},
      {"amqp://broker:/v", uri(false, "guest", "guest", "broker", 5672, "v")},
      {"amqp://broker/v?heartbeat=10&channel_max=5&frame_max=8192",
       tuned(uri(false, "guest", "guest", "broker", 5672, "v"), 10, 5, 8192)},
      {"amqp://broker/v?heartbeat=0&other=x", tuned(uri(false, "guest", "guest", "broker", 5672, "v"), 0, {}, {})},
      {"amqp://broker/v?&heartbeat=7&&=&flag&heartbeat=%39",
       tuned(uri(false, "guest", "guest", "broker", 5672, "v"), 9, {}, {})},
      {"amqp://broker?", uri(false, "guest", "guest", "broker", 5672, "/")},
      {"amqp://broker/v?connection_timeout=2500", timed(uri(false, "guest", "guest", "broker", 5672, "v"), 2500)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_uri(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    const Uri& u = *parsed;
    const Uri& e = c.expected;
    EXPECT_EQ(u.tls, e.tls) << c.text;
    EXPECT_EQ(u.user, e.user) << c.text;
    EXPECT_EQ(u.password.expose(), e.password.expose()) << c.text;
    EXPECT_EQ(u.host, e.host) << c.text;
    EXPECT_EQ(u.port, e.port) << c.text;
    EXPECT_EQ(u.vhost, e.vhost) << c.text;
    EXPECT_EQ(u.heartbeat, e.heartbeat) << c.text;
    EXPECT_EQ(u.channel_max, e.channel_max) << c.text;
    EXPECT_EQ(u.frame_max, e.frame_max) << c.text;
    EXPECT_EQ(u.connection_timeout, e.connection_timeout) << c.text;
  }
}

TEST(AmqpUri, RefusesWhatItCannotUse) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"http://broker/", "Invalid AMQP scheme: http"},
      {"amqpx://broker/", "Invalid AMQP scheme: amqpx"},
      {"localhost:5672", "Invalid AMQP scheme: localhost"},
      {"not a url", "invalid AMQP URI: "},
      {"", "invalid AMQP URI: "},
      {"amqp://broker:99999/", "invalid port: \"99999\""},
      {"amqp://broker:0/", "invalid port: \"0\""},
      {"amqp://broker/?heartbeat=x", "invalid heartbeat value: \"x\""},
      {"amqp://broker/?heartbeat=-1", "invalid heartbeat value: \"-1\""},
      {"amqp://broker/?channel_max=70000", "invalid channel_max value: \"70000\""},
      {"amqp://broker/?frame_max=100", "invalid frame_max value: 100 (at least 4096)"},
      {"amqp://broker/?connection_timeout=5s", "invalid connection_timeout value: \"5s\""},
      // Boost.URL's own parameter iterator crashed on these.
      {"amqp:?#", "invalid AMQP URI: expected \"//\" after the scheme"},
      {"amqp:?&#", "invalid AMQP URI: expected \"//\" after the scheme"},
      {"amqp:?", "invalid AMQP URI: expected \"//\" after the scheme"},
      {"amqp:broker", "invalid AMQP URI: expected \"//\" after the scheme"},
      {"amqp://broker/?#", "invalid AMQP URI: unexpected \"#\" (write it as %23)"},
      {"amqp://u:pa#ss@broker/", "invalid AMQP URI: unexpected \"#\" (write it as %23)"},
      {"amqp://broker/?heartbeat=1&#x", "invalid AMQP URI: unexpected \"#\" (write it as %23)"},
      {"amqp://broker/?heart%62eat=%78", "invalid heartbeat value: \"x\""},
  };
  for (const auto& [text, prefix] : cases) {
    auto parsed = parse_uri(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text().rfind(prefix, 0), 0u) << text << ": " << parsed.error().text();
  }
}

TEST(AmqpUri, RedactedFormHasNoPassword) {
  auto parsed = parse_uri("amqps://us%40er:s3cr3t@broker:1234/%2f?heartbeat=5&frame_max=8192&connection_timeout=900");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->redacted(), "amqps://us%40er@broker:1234/%2F?heartbeat=5&frame_max=8192&connection_timeout=900");
  auto v6 = parse_uri("amqp://u:p@[::1]/v");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->redacted(), "amqp://u@[::1]:5672/v");
  // A bad URL's error does not repeat the text it was given.
  auto bad = parse_uri("amqp://u:s3cr3t@broker:x/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detailed().find("s3cr3t"), std::string::npos) << bad.error().detailed();
}

}  // namespace
