// Consume-and-acknowledge throughput of the broker layer against a bare rabbitmq-c loop.
//
//   amqp_throughput [AMQP_URL]     (default: $TEST_AMQP_URL)
//
// Fills a queue with 100,000 small messages, consumes and acknowledges them with prefetch 100
// through common::amqp (acks from tasks of their own, as the poller does), fills it again and
// does the same with one thread calling rabbitmq-c directly; three rounds. Prints the rates and
// the ratio of the medians.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/amqp.hpp"
#include "platform/amqp/uri.hpp"

namespace {

// Each round publishes this many messages, and both consumers stop after exactly this many
// deliveries, so each rate is kMessages divided by the measured seconds.
constexpr int kMessages = 100000;
// Passed to basic.qos on the bare side and to get_consumer on the layer side, so both sides work
// with the same limit of 100 unacknowledged deliveries.
constexpr std::uint16_t kPrefetch = 100;
using Clock = std::chrono::steady_clock;

// Exits the whole process with status 1, so no round can report a rate from a partial run.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "amqp_throughput: %s\n", what.c_str());
  std::exit(1);
}

// Any reply type other than AMQP_RESPONSE_NORMAL aborts the benchmark, whether it is a library
// error or a server exception.
void check(amqp_rpc_reply_t reply, const char* what) {
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) die(std::string(what) + " failed");
}

// A bare rabbitmq-c connection with one open channel (number 1).
amqp_connection_state_t bare_connect(const platform::amqp::Uri& uri) {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr || amqp_socket_open(socket, uri.host.c_str(), uri.port) != AMQP_STATUS_OK) {
    die("cannot reach the broker");
  }
  // As the layer does: acknowledgements are small writes that must not wait for Nagle.
  const int one = 1;
  setsockopt(amqp_get_sockfd(conn), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Channel max 0 leaves the channel count to the broker, the frame maximum is 128 KiB and the
  // heartbeat is 60 seconds.
  check(amqp_login(conn, uri.vhost.c_str(), 0, 131072, 60, AMQP_SASL_METHOD_PLAIN, uri.user.c_str(),
                   uri.password.expose().c_str()),
        "login");
  // Channel 1 is the only channel the bare helpers open, and every later call in this file passes
  // 1.
  amqp_channel_open(conn, 1);
  check(amqp_get_rpc_reply(conn), "channel.open");
  return conn;
}

// Closes channel 1 before the connection and then frees the library state, so conn must not be
// used after this call.
void bare_close(amqp_connection_state_t conn) {
  amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

std::uint32_t ready(amqp_connection_state_t conn, const std::string& queue) {
  // Passive declare (passive=1) only checks that the queue exists; message_count comes from the
  // declare-ok that ok points to.
  auto* ok = amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
  check(amqp_get_rpc_reply(conn), "queue.declare");
  return ok->message_count;
}

void fill(const platform::amqp::Uri& uri, const std::string& queue) {
  amqp_connection_state_t conn = bare_connect(uri);
  // Non-passive, non-durable, non-exclusive and not auto-deleted, so the queue is created if
  // absent and stays between rounds until main deletes it.
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, amqp_empty_table);
  check(amqp_get_rpc_reply(conn), "queue.declare");
  const std::string body = R"({"request":"0123456789abcdef0123456789abcdef","retry_count":0})";
  for (int i = 0; i < kMessages; ++i) {
    // The empty exchange is the default exchange, which routes by queue name; mandatory and
    // immediate are off and no properties are sent.
    if (amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, nullptr,
                           amqp_cstring_bytes(body.c_str())) != AMQP_STATUS_OK) {
      die("publish failed");
    }
  }
  // Publishes are not confirmed, so this polls the ready count until the broker holds all
  // kMessages, and the consumer then starts against a full queue.
  while (ready(conn, queue) < kMessages) {}
  bare_close(conn);
}

double bare_consume(const platform::amqp::Uri& uri, const std::string& queue) {
  amqp_connection_state_t conn = bare_connect(uri);
  // Prefetch size 0 sets no byte limit, the count is kPrefetch, and global 0 applies the limit per
  // consumer.
  amqp_basic_qos(conn, 1, 0, kPrefetch, 0);
  check(amqp_get_rpc_reply(conn), "basic.qos");
  // The empty consumer tag lets the broker choose one; no_ack 0 means every delivery must be
  // acknowledged explicitly.
  amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 0, amqp_empty_table);
  check(amqp_get_rpc_reply(conn), "basic.consume");
  // Timing starts after the consumer is registered, so connecting and setup stay outside the
  // measured rate.
  const auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    // Lets rabbitmq-c release memory held from earlier frames when nothing is pending, which keeps
    // memory flat across 100,000 iterations.
    amqp_maybe_release_buffers(conn);
    amqp_envelope_t envelope;
    // A null timeout blocks until a delivery arrives.
    check(amqp_consume_message(conn, &envelope, nullptr, 0), "consume");
    // multiple=0 acknowledges only this delivery tag, one ack per message as on the layer side.
    if (amqp_basic_ack(conn, 1, envelope.delivery_tag, 0) != AMQP_STATUS_OK) die("ack failed");
    amqp_destroy_envelope(&envelope);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  bare_close(conn);
  return kMessages / seconds;
}

// Shared through shared_ptr by every detached ack task, so the counters stay alive for as long as
// any task holds them.
struct Progress {
  int acked = 0;  // touched only on the single io_context thread
  int failed = 0;
};

boost::asio::awaitable<void> ack(platform::amqp::Acker acker, std::shared_ptr<Progress> progress) {
  auto op = acker.ack();
  platform::Status done = co_await std::move(op);
  // The conditional selects which counter to increment: a true Status counts as acked, anything
  // else as failed.
  ++(done ? progress->acked : progress->failed);
}

boost::asio::awaitable<double> layer_consume(std::string url, std::string queue) {
  auto creating =
      common::amqp::AmqpConnection::create(platform::Secret(std::move(url)), std::nullopt, std::move(queue));
  auto handle = co_await std::move(creating);
  if (!handle) die(handle.error().detailed());
  auto starting = handle->get_consumer(kPrefetch);
  auto consumer = co_await std::move(starting);
  if (!consumer) die(consumer.error().detailed());
  auto progress = std::make_shared<Progress>();
  auto executor = co_await boost::asio::this_coro::executor;
  const auto start = Clock::now();
  // Each ack runs as a detached task on the same executor, so reading the next delivery does not
  // wait for the previous acknowledgement.
  for (int i = 0; i < kMessages; ++i) {
    auto reading = consumer->next();
    auto item = co_await std::move(reading);
    // An error from next() and an empty item, which marks the end of the stream, both abort the
    // run.
    if (!item || !item->has_value()) die("the stream ended early");
    boost::asio::co_spawn(executor, ack((*item)->acker, progress), boost::asio::detached);
  }
  boost::asio::steady_timer timer(executor);
  // Detached tasks give no completion signal, so this polls every 100 µs until all acks have
  // finished; the time therefore covers every acknowledgement, as it does in the bare loop.
  while (progress->acked + progress->failed < kMessages) {
    timer.expires_after(std::chrono::microseconds(100));
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    co_await std::move(wait);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (progress->failed != 0) die("acknowledgements failed");
  co_return kMessages / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env_url = std::getenv("TEST_AMQP_URL");
  // The command-line argument takes precedence over TEST_AMQP_URL.
  const std::string url = argc > 1 ? argv[1] : (env_url != nullptr ? env_url : "");
  if (url.empty()) die("give the broker URL as the first argument or in TEST_AMQP_URL");
  auto uri = platform::amqp::parse_uri(url);
  if (!uri) die(uri.error().text());
  if (uri->tls) die("use an amqp:// URL");
  // The process id in the name keeps concurrent runs against one broker on separate queues.
  const std::string queue = "bench.amqp_throughput." + std::to_string(::getpid());

  // Alternating rounds, so a broker that warms up or slows down meets both sides alike.
  constexpr int kRounds = 3;
  std::vector<double> layer_rates;
  std::vector<double> bare_rates;
  for (int round = 0; round < kRounds; ++round) {
    // Each side consumes from a freshly filled queue of kMessages.
    fill(*uri, queue);
    boost::asio::io_context io;
    // io.run returns once the io_context runs out of work; get() then yields the rate or rethrows
    // what layer_consume threw.
    auto layer = boost::asio::co_spawn(io, layer_consume(url, queue), boost::asio::use_future);
    io.run();
    layer_rates.push_back(layer.get());
    // Called between the layer round and the bare round, with a ten-second limit.
    platform::amqp::wait_for_connection_threads(std::chrono::seconds(10));

    fill(*uri, queue);
    bare_rates.push_back(bare_consume(*uri, queue));
    std::printf("round %d             common::amqp %.0f msg/s, bare rabbitmq-c %.0f msg/s\n", round + 1,
                layer_rates.back(), bare_rates.back());
  }

  amqp_connection_state_t conn = bare_connect(*uri);
  // Deletes the queue unconditionally (if_unused 0, if_empty 0) once all rounds are done.
  amqp_queue_delete(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 0);
  bare_close(conn);

  std::sort(layer_rates.begin(), layer_rates.end());
  std::sort(bare_rates.begin(), bare_rates.end());
  // With three sorted rates, index 3/2 = 1 is the median; for example, 12000, 9000, 10000 sort to
  // 9000, 10000, 12000 and give 10000.
  const double layer_rate = layer_rates[kRounds / 2];
  const double bare_rate = bare_rates[kRounds / 2];
  std::printf("messages            %d per round (prefetch %u, manual ack)\n", kMessages, kPrefetch);
  std::printf("common::amqp        %.0f msg/s (median)\n", layer_rate);
  std::printf("bare rabbitmq-c     %.0f msg/s (median)\n", bare_rate);
  // For example, a layer median of 8400 against a bare median of 10000 prints 0.84.
  std::printf("ratio               %.2f (target >= 0.80)\n", layer_rate / bare_rate);
  return 0;
}
