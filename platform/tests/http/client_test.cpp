/*
 * Tests the HTTP client and its engine against a local fake node. Requests must carry their
 * method, target, default and own headers, and body; responses give the status, headers looked up
 * in any case, and the decoded body. Failures are sorted into builder, request and body errors,
 * and their text names the URL without its token query parameter. HTTPS cases use generated
 * certificates and the SSL_CERT_FILE variable. The engine tests cover cancellation, a context
 * destroyed or shut down with an answer pending, an engine destroyed mid-request, and idle handles
 * after a burst, and most end by checking the engine still serves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../../src/http/engine_detail.hpp"
#include "platform/async/channel.hpp"
#include "platform/http/client.hpp"
#include "testing/http_responder.hpp"
#include "testing/certs.hpp"
#include "testing/fake_node.hpp"
#include "testing/run_async.hpp"

namespace {

using namespace std::chrono_literals;
using platform::http::Client;
using platform::http::ClientSettings;
using platform::http::Engine;
using platform::http::HttpError;
using platform::http::Outcome;
using poller_testing::FakeNode;
using poller_testing::Reply;
using poller_testing::run_async;

// Unwraps Client::create, throwing so a failed setup fails the test with the error text.
Client make_client(ClientSettings settings = {}, std::shared_ptr<Engine> engine = nullptr) {
  auto client = Client::create(std::move(settings), std::move(engine));
  if (!client) throw std::runtime_error(client.error().text());
  return *client;
}

// Posts body as JSON and runs the exchange to completion, returning the Outcome whether it
// succeeded or failed.
Outcome post(const Client& client, std::string url, std::string body = "{}") {
  return run_async(client.execute(platform::http::Request{
      platform::http::Method::Post, std::move(url), {{"Content-Type", "application/json"}}, std::move(body)}));
}

TEST(HttpClient, PostsJsonAndReturnsStatusHeadersAndBody) {
  FakeNode node;
  // Two values for one header; the lookups below return the first.
  node.push("ping", Reply::with_result("pong").header("X-Extra", "one").header("X-Extra", "two"));
  ClientSettings settings;
  settings.default_headers = {{"X-Client", "test/1.0"}};
  const Client client = make_client(settings);

  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"ping","params":null})";
  // The query is kept in the request target and in the response url.
  auto response = run_async(client.post_json(node.url() + "?token=abc", body));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"jsonrpc":"2.0","result":"pong","id":7})");
  ASSERT_NE(response->header("x-extra"), nullptr);
  // Header lookup ignores case in both directions.
  EXPECT_EQ(*response->header("X-EXTRA"), "one");
  EXPECT_EQ(response->url, node.url() + "?token=abc");

  const auto requests = node.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/?token=abc");
  EXPECT_EQ(requests[0].body, body);
  ASSERT_NE(requests[0].header("content-type"), nullptr);
  EXPECT_EQ(*requests[0].header("content-type"), "application/json");
  ASSERT_NE(requests[0].header("x-client"), nullptr);
  EXPECT_EQ(*requests[0].header("x-client"), "test/1.0");
  // The client asks for gzip, deflate and br, and never sends an Expect header, even with a body.
  ASSERT_NE(requests[0].header("accept-encoding"), nullptr);
  EXPECT_EQ(*requests[0].header("accept-encoding"), "gzip, deflate, br");
  EXPECT_EQ(requests[0].header("expect"), nullptr);
}

TEST(HttpClient, GetsWithTheQueryAndDecodesCompressedBodies) {
  FakeNode node;
  const std::string text(100000, 'a');
  node.fallback([&](const poller_testing::RecordedRequest& r) {
    if (r.path == "/gzip") return Reply::raw(200, text, "application/octet-stream").gzipped();
    return Reply::raw(200, text, "application/json");  // compressed by the server itself (br)
  });
  const Client client = make_client();

  auto gz = run_async(client.get(node.url() + "gzip?x=1"));
  ASSERT_TRUE(gz) << gz.error().text();
  ASSERT_NE(gz->header("content-encoding"), nullptr);
  EXPECT_EQ(*gz->header("content-encoding"), "gzip");
  // The body comes back decoded while the content-encoding header is kept.
  EXPECT_EQ(gz->body, text);

  auto plain = run_async(client.get(node.url() + "json"));
  ASSERT_TRUE(plain) << plain.error().text();
  ASSERT_NE(plain->header("content-encoding"), nullptr);
  EXPECT_EQ(*plain->header("content-encoding"), "br");
  EXPECT_EQ(plain->body, text);

  const auto requests = node.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/gzip?x=1");
}

TEST(HttpClient, FailedStatusesAreResponses) {
  FakeNode node;
  // A 503 is still a response, not an error; is_success is false for it.
  node.push("", Reply::with_status(503).header("Retry-After", "3"));
  auto response = post(make_client(), node.url());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 503);
  EXPECT_FALSE(response->is_success());
  ASSERT_NE(response->header("retry-after"), nullptr);
  EXPECT_EQ(*response->header("retry-after"), "3");
}

TEST(HttpClient, NeverFollowsRedirects) {
  FakeNode node;
  node.push("", Reply::with_status(302).header("Location", "/elsewhere"));
  auto response = post(make_client(), node.url());
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->status, 302);
  // Only one request reached the node, so the 302 was returned as it came.
  EXPECT_EQ(node.request_count(), 1u);
}

TEST(HttpClient, TimesOutAWholeExchange) {
  FakeNode node;
  node.push("", Reply::with_result(1).after(3s));
  ClientSettings settings;
  // 200ms covers the whole exchange, far below the node's 3s delay.
  settings.timeout = 200ms;
  const auto started = std::chrono::steady_clock::now();
  auto response = post(make_client(settings), node.url() + "?token=SECRET");
  ASSERT_FALSE(response);
  // Finishing in under 2s shows the timeout cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(response.error().kind(), HttpError::Kind::Request);
  EXPECT_TRUE(response.error().is_timeout());
  // The message begins with the URL without its token, and SECRET appears nowhere in it.
  EXPECT_EQ(response.error().to_string().rfind("error sending request for url (" + node.url() + "): ", 0), 0u)
      << response.error().to_string();
  EXPECT_EQ(response.error().to_string().find("SECRET"), std::string::npos);
}

TEST(HttpClient, RefusedConnectionsNameTheUrlWithoutTheToken) {
  std::string url;
  {
    // The node is destroyed at the end of this block, so nothing answers on its port any more.
    FakeNode gone;
    url = gone.url() + "rpc?a=1&token=SECRET";
  }
  auto response = post(make_client(), url);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), HttpError::Kind::Request);
  const std::string text = response.error().to_string();
  EXPECT_NE(text.find("for url (http://127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find("/rpc?a=1): "), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

TEST(HttpClient, RefusesUrlsThatAreNotHttp) {
  const Client client = make_client();
  // Other schemes, a missing scheme and text that is not a URL are all refused before sending, as
  // builder errors.
  for (const char* url : {"ftp://127.0.0.1/", "file:///etc/passwd", "127.0.0.1:80/", "not a url"}) {
    auto response = post(client, url);
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().kind(), HttpError::Kind::Builder) << url;
    EXPECT_EQ(response.error().to_string().rfind("builder error for url (", 0), 0u) << response.error().to_string();
  }
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  FakeNode node;
  ClientSettings settings;
  // The CR LF would start a new header line, so the client refuses the request and nothing reaches
  // the node.
  settings.default_headers = {{"X-Note", "a\r\nX-Injected: 1"}};
  auto response = post(make_client(settings), node.url());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), HttpError::Kind::Builder);
  EXPECT_EQ(node.request_count(), 0u);
}

// Transfers reuse kept handles and header lists: each request still sends exactly its own
// headers, and one that would split the request is refused even where its lines read as those
// of a request sent before.
TEST(HttpClient, EachRequestSendsItsOwnHeaders) {
  FakeNode node;
  node.fallback([](const poller_testing::RecordedRequest&) { return Reply::with_result("ok"); });
  ClientSettings settings;
  settings.default_headers = {{"X-Client", "test/1.0"}};
  const Client client = make_client(settings);
  const Client plain = make_client();
  using Headers = platform::http::Headers;
  struct Sent {
    const Client* client;
    Headers headers;
  };
  // Each entry differs from the one before in some header: another value, an added X-B, a client
  // without X-Client, and finally no headers at all, so a header left over from the previous
  // request would show.
  const std::vector<Sent> sent = {
      {&client, {{"X-A", "1"}}}, {&client, {{"X-A", "2"}}}, {&client, {{"X-A", "1"}, {"X-B", "2"}}},
      {&plain, {{"X-A", "1"}}},  {&client, {{"X-A", "1"}}}, {&client, {}},
  };
  for (const Sent& s : sent) {
    auto response = run_async(
        s.client->execute(platform::http::Request{platform::http::Method::Post, node.url(), s.headers, "{}"}));
    ASSERT_TRUE(response) << response.error().to_string();
  }
  // The split value reads like the X-A and X-B lines of the third request, yet it must still be
  // refused.
  auto split = run_async(client.execute(
      platform::http::Request{platform::http::Method::Post, node.url(), {{"X-A", "1\r\nX-B: 2"}}, "{}"}));
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().kind(), HttpError::Kind::Builder);

  const auto requests = node.requests();
  // The refused request never reached the node.
  ASSERT_EQ(requests.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const auto value = [&](std::string_view name) {
      const std::string* v = requests[i].header(name);
      return v == nullptr ? std::string("(none)") : *v;
    };
    EXPECT_EQ(value("x-client"), sent[i].client == &client ? "test/1.0" : "(none)");
    std::string a = "(none)", b = "(none)";
    // The expected values come from the headers sent; any header not sent must be absent.
    for (const auto& h : sent[i].headers) (h.name == "X-A" ? a : b) = h.value;
    EXPECT_EQ(value("x-a"), a);
    EXPECT_EQ(value("x-b"), b);
    EXPECT_EQ(value("expect"), "(none)");
  }
}

TEST(HttpClient, LimitsBodies) {
  FakeNode node;
  constexpr std::size_t limit = platform::http::kMaxBodyBytes;
  // One byte over the limit, chunked and then with a length, followed by exactly the limit, which
  // must pass.
  node.push("", Reply::streamed(limit + 1, /*chunked=*/true));
  node.push("", Reply::streamed(limit + 1, /*chunked=*/false));
  node.push("", Reply::streamed(limit, /*chunked=*/true));
  const Client client = make_client();
  // 67108864 is 64 MiB, the value of kMaxBodyBytes that the message names.
  const std::string expected =
      "request or response body error for url (" + node.url() + "): response body exceeds the limit of 67108864 bytes";
  for (int i = 0; i < 2; ++i) {
    auto response = post(client, node.url());
    ASSERT_FALSE(response) << i;
    EXPECT_EQ(response.error().kind(), HttpError::Kind::Body);
    EXPECT_EQ(response.error().to_string(), expected);
  }
  auto at_limit = post(client, node.url());
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_EQ(at_limit->body.size(), limit);
}

TEST(HttpClient, LimitsDecodedBodiesNotCompressedOnes) {
  FakeNode node;
  // 4 MiB of zeros gzip to far less than 1 MiB, so the refusal shows the limit applies to the
  // decoded body.
  node.push("", Reply::raw(200, std::string(std::size_t{4} << 20, '\0'), "application/octet-stream").gzipped());
  ClientSettings settings;
  settings.max_body_bytes = std::size_t{1} << 20;
  auto response = post(make_client(settings), node.url());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), HttpError::Kind::Body);
}

class HttpsClient : public ::testing::Test {
 protected:
  // Both CA variables are cleared, so only what each test sets decides which CA the client trusts.
  void SetUp() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    auto certs = poller_testing::TestCerts::loopback();
    ASSERT_TRUE(certs) << certs.error().text();
    certs_ = *certs;
  }
  // Removes any SSL_CERT_FILE a test set, so it does not carry over to later tests in the process.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }
  std::shared_ptr<const poller_testing::TestCerts> certs_;
};

TEST_F(HttpsClient, AcceptsTheServerWithTheCaFromSslCertFile) {
  ::setenv("SSL_CERT_FILE", certs_->ca_file().c_str(), 1);
  FakeNode node(*certs_);
  node.push("", Reply::with_result("secure"));
  const Client client = make_client();
  // The client reads SSL_CERT_FILE when it is created and records the file in its settings.
  EXPECT_EQ(client.settings().ca_file, certs_->ca_file());
  auto response = post(client, node.url());
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->status, 200);
  EXPECT_NE(response->body.find("secure"), std::string::npos);
}

TEST_F(HttpsClient, RefusesTheServerWithoutTheCa) {
  FakeNode node(*certs_);
  node.push("", Reply::with_result("secure"));
  auto response = post(make_client(), node.url() + "?token=SECRET");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), HttpError::Kind::Request);
  EXPECT_EQ(response.error().to_string().find("SECRET"), std::string::npos);
  // Verification fails during the handshake, so no request reaches the node.
  EXPECT_EQ(node.request_count(), 0u);
}

TEST_F(HttpsClient, RefusesACertificateForAnotherHost) {
  // A certificate for another host name whose CA is trusted, so only the host name check can
  // refuse it.
  auto other = poller_testing::TestCerts::make({"DNS:node.invalid"});
  ASSERT_TRUE(other) << other.error().text();
  FakeNode node(**other);
  ClientSettings settings;
  settings.ca_file = (*other)->ca_file();
  auto response = post(make_client(settings), node.url());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind(), HttpError::Kind::Request);
  EXPECT_EQ(node.request_count(), 0u);
}

// --- lifetime: every waiter is resumed once, and never after its context is gone ---

TEST(HttpEngine, CancellationEndsTheTransferAndResumesOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  FakeNode node;
  node.push("", Reply::with_result(1).after(3s));
  const Client client = make_client();
  int resumed = 0;
  auto task = [](Client c, std::string url, int* count) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
    auto request = c.execute(platform::http::Request{platform::http::Method::Get, url, {}, {}});
    auto deadline = timer.async_wait(boost::asio::use_awaitable);
    // || races the request against the 100ms timer, and the loser is cancelled.
    auto first_op = std::move(request) || std::move(deadline);
    auto first = co_await std::move(first_op);
    ++*count;
    EXPECT_EQ(first.index(), 1u);  // the timer won; the request was cancelled
  };
  const auto started = std::chrono::steady_clock::now();
  run_async(task(client, node.url(), &resumed));
  // The waiter was resumed once, and not again when the cancelled transfer ended.
  EXPECT_EQ(resumed, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The engine goes on serving.
  node.push("", Reply::with_result(2));
  auto after = post(client, node.url());
  ASSERT_TRUE(after) << after.error().to_string();
}

TEST(HttpEngine, AContextDestroyedFirstIsNeverTouched) {
  FakeNode node;
  node.push("", Reply::with_result(1).after(300ms));
  const Client client = make_client();
  bool resumed = false;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [](Client c, std::string url, bool* flag) -> boost::asio::awaitable<void> {
          auto request = c.execute(platform::http::Request{platform::http::Method::Get, url, {}, {}});
          co_await std::move(request);
          *flag = true;
        }(client, node.url(), &resumed),
        boost::asio::detached);
    // Runs just long enough for the request to reach the engine, then the context is destroyed
    // with the coroutine still suspended.
    io.run_for(50ms);
  }
  // The answer arrives after the context is gone (a use after free shows under the sanitizers).
  std::this_thread::sleep_for(500ms);
  // The answer came after the context was gone, and the coroutine was never resumed.
  EXPECT_FALSE(resumed);
  auto after = post(client, node.url());
  ASSERT_TRUE(after) << after.error().to_string();
}

// An executor over an io_context whose hand-offs can be held up on their way in, as the engine
// thread is between taking a completion and posting it.
struct PostGate {
  // Shared by the test thread, the engine thread posting through GatedExecutor and the thread
  // destroying the context; every flag is read and written under this mutex and signalled through
  // changed.
  std::mutex mutex;
  std::condition_variable changed;
  // armed makes the next execute stop; it sets entered, waits for released, and gone is set once
  // the context's destruction has returned.
  bool armed = false;
  bool entered = false;
  bool released = false;
  bool gone = false;
};

// A minimal Asio executor that names the io_context as its context, never blocks its caller, and
// compares equal by context.
struct GatedExecutor {
  boost::asio::io_context* context;
  PostGate* gate;

  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *context; }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  GatedExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
  template <typename F>
  void execute(F f) const {
    {
      std::unique_lock lock(gate->mutex);
      if (gate->armed) {
        gate->entered = true;
        gate->changed.notify_all();
        // The posting thread stops here with the handler in hand until the test releases it, or
        // for at most 10s.
        gate->changed.wait_for(lock, 10s, [this] { return gate->released; });
      }
    }
    // The handler is then posted to the real io_context.
    boost::asio::post(context->get_executor(), std::move(f));
  }
  bool operator==(const GatedExecutor& other) const noexcept { return context == other.context; }
  bool operator!=(const GatedExecutor& other) const noexcept { return context != other.context; }
};

TEST(HttpEngine, AContextShutDownWhileItsAnswerIsPostedWaitsForThePost) {
  FakeNode node;
  node.push("", Reply::with_result(1).after(200ms));
  const Client client = make_client();
  PostGate gate;
  auto context = std::make_unique<boost::asio::io_context>();
  boost::asio::co_spawn(
      GatedExecutor{context.get(), &gate},
      [](Client c, std::string url) -> boost::asio::awaitable<void> {
        auto request = c.execute(platform::http::Request{platform::http::Method::Get, url, {}, {}});
        co_await std::move(request);
      }(client, node.url()),
      boost::asio::detached);
  // The request goes out, and its answer comes 200ms later, after this run has ended.
  context->run_for(50ms);  // the request is with the engine now
  {
    std::unique_lock lock(gate.mutex);
    gate.armed = true;
    // Waits until the engine thread is inside execute with the answer's handler.
    ASSERT_TRUE(gate.changed.wait_for(lock, 5s, [&] { return gate.entered; }));
  }
  // The engine thread has taken the answer's waiter and is posting it: the context's end waits.
  std::thread ending([&] {
    // Destroying the context has to wait while the engine is in the middle of posting to it.
    context.reset();
    std::lock_guard lock(gate.mutex);
    gate.gone = true;
    gate.changed.notify_all();
  });
  // Gives the destruction time to finish, if it were not waiting for the post.
  std::this_thread::sleep_for(200ms);
  bool ended_before_the_post = false;
  {
    std::lock_guard lock(gate.mutex);
    ended_before_the_post = gate.gone;
    // gone is read before the post is released, so true would mean the context ended first.
    gate.released = true;
    gate.changed.notify_all();
  }
  ending.join();
  EXPECT_FALSE(ended_before_the_post);
  // The engine goes on serving.
  node.push("", Reply::with_result(2));
  auto after = post(client, node.url());
  ASSERT_TRUE(after) << after.error().to_string();
}

TEST(HttpEngine, DestroyingTheEngineFailsRunningRequestsOnce) {
  FakeNode node;
  node.push("", Reply::with_result(1).after(3s));
  boost::asio::io_context io;
  int resumed = 0;
  std::optional<Outcome> outcome;
  {
    // A private engine whose last handles go at the end of this block.
    auto engine = Engine::create();
    ASSERT_TRUE(engine) << engine.error().text();
    const Client client = make_client({}, *engine);
    // The task holds the engine's internals but no handle of it.
    auto request = client.execute(platform::http::Request{platform::http::Method::Get, node.url(), {}, {}});
    boost::asio::co_spawn(
        io,
        [](boost::asio::awaitable<Outcome> r, int* count, std::optional<Outcome>* out) -> boost::asio::awaitable<void> {
          out->emplace(co_await std::move(r));
          ++*count;
        }(std::move(request), &resumed, &outcome),
        boost::asio::detached);
    // By now the transfer is running and the coroutine waits on it.
    io.run_for(100ms);
    EXPECT_EQ(resumed, 0);
  }  // the last handles of the engine go here
  const auto started = std::chrono::steady_clock::now();
  // With the engine gone, the pending request must complete with an error so io.run returns, long
  // before the 3s reply.
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(resumed, 1);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().to_string(),
            "error sending request for url (" + node.url() + "): the HTTP client was shut down");
}

// One transfer of a burst: whether it was answered 200.
boost::asio::awaitable<void> burst_one(Client client, std::string url, platform::async::UnboundedSender<bool> done) {
  // Sends true through the channel for a 200 answer, and false for any error or other status.
  auto exchange = client.execute(platform::http::Request{
      platform::http::Method::Post, std::move(url), {{"Content-Type", "application/json"}}, "{}"});
  const Outcome outcome = co_await std::move(exchange);
  done.send(outcome && outcome->status == 200);
}

// `count` transfers at once: how many were answered 200.
boost::asio::awaitable<int> burst(Client client, std::string url, int count) {
  auto [sender, receiver] = platform::async::unbounded_channel<bool>();
  auto executor = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < count; ++i)
    boost::asio::co_spawn(executor, burst_one(client, url, sender), boost::asio::detached);
  { auto released = std::move(sender); }
  int succeeded = 0;
  for (;;) {
    auto receiving = receiver.recv_many(static_cast<std::size_t>(count));
    // The loop stops on an empty batch, which comes once every sender is gone and nothing is left
    // to read.
    auto batch = co_await std::move(receiving);
    if (batch.empty()) break;
    for (const bool ok : batch) succeeded += ok ? 1 : 0;
  }
  co_return succeeded;
}

// An engine keeps idle handles for as many transfers as are in flight now: those of a burst go
// once it has passed, down to the few a quiet load keeps.
TEST(HttpEngine, IdleHandlesComeDownAfterABurst) {
  constexpr int kBurst = 200;
  // Every request is held 300ms before its fixed answer, so the burst's transfers overlap.
  poller_testing::HttpResponder node(
      [](std::string_view) { return std::string(R"({"jsonrpc":"2.0","result":1,"id":0})"); }, 300ms);
  auto engine = Engine::create();
  ASSERT_TRUE(engine) << engine.error().text();
  const Client client = make_client({}, *engine);
  EXPECT_EQ(run_async(burst(client, node.url(), kBurst), 2), kBurst);
  EXPECT_GE(node.peak_held(), 100u);  // the burst was in flight at once
  // One more request after the burst is the quiet load the idle handles must shrink to.
  ASSERT_TRUE(post(client, node.url()));
  // idle_counts is the engine's internal counter; 200 transfers were in use, and at most 64 idle
  // handles may remain.
  EXPECT_LE(platform::http::detail::idle_counts().load(), 64u);
}

}  // namespace
