#include "bare_amqp.hpp"

#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/amqp/uri.hpp"

namespace road_bench {

BrokerAddress parse_broker_url(const std::string& url) {
  auto uri = platform::amqp::parse_uri(url);
  // Parser errors and TLS URLs both end in std::runtime_error, since the connections made here are
  // plain TCP.
  if (!uri) throw std::runtime_error("bad broker URL: " + uri.error().text());
  if (uri->tls) throw std::runtime_error("the benchmark wants an amqp:// URL");
  return BrokerAddress{uri->host, uri->port, uri->user, uri->password.expose(), uri->vhost};
}

void expect_ok(amqp_rpc_reply_t reply, const char* what) {
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) return;
  // Library errors give rabbitmq-c's own text, and any other reply that is not normal is reported
  // as refused; a channel close also adds the broker's reply text.
  std::string why = reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? amqp_error_string2(reply.library_error)
                                                                        : "refused by the broker";
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* close = static_cast<amqp_channel_close_t*>(reply.reply.decoded);
    why += ": " + std::string(static_cast<const char*>(close->reply_text.bytes), close->reply_text.len);
  }
  throw std::runtime_error(std::string(what) + " failed: " + why);
}

BareConnection::BareConnection(const BrokerAddress& address) {
  conn_ = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
  if (socket == nullptr || amqp_socket_open(socket, address.host.c_str(), address.port) != AMQP_STATUS_OK) {
    // The connection is freed here because the destructor does not run when the constructor
    // throws.
    amqp_destroy_connection(conn_);
    throw std::runtime_error("cannot reach the broker at " + address.host + ":" + std::to_string(address.port));
  }
  // Acknowledgements and span records are small writes that must not wait for Nagle.
  const int one = 1;
  setsockopt(amqp_get_sockfd(conn_), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Channel max 0, frame max 131,072 bytes and heartbeat 0, so no heartbeats are sent; this is a
  // PLAIN login with the URL's user and password.
  expect_ok(amqp_login(conn_, address.vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, address.user.c_str(),
                       address.password.c_str()),
            "login");
  amqp_channel_open(conn_, 1);
  expect_ok(amqp_get_rpc_reply(conn_), "channel.open");
}

BareConnection::~BareConnection() {
  amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
}

void BareConnection::declare_exchange(const std::string& name, const char* type, bool durable) {
  amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(type), 0, durable ? 1 : 0, 0, 0,
                        amqp_empty_table);
  expect_ok(amqp_get_rpc_reply(conn_), "exchange.declare");
}

void BareConnection::declare_queue(const std::string& name, bool durable, bool exclusive) {
  // An exclusive queue is also declared auto-delete.
  amqp_queue_declare(conn_, 1, amqp_cstring_bytes(name.c_str()), 0, durable ? 1 : 0, exclusive ? 1 : 0,
                     exclusive ? 1 : 0, amqp_empty_table);
  expect_ok(amqp_get_rpc_reply(conn_), "queue.declare");
}

void BareConnection::bind(const std::string& queue, const std::string& exchange, const std::string& key) {
  amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                  amqp_cstring_bytes(key.c_str()), amqp_empty_table);
  expect_ok(amqp_get_rpc_reply(conn_), "queue.bind");
}

void BareConnection::delete_queue(const std::string& name) {
  amqp_queue_delete(conn_, 1, amqp_cstring_bytes(name.c_str()), 0, 0);
  expect_ok(amqp_get_rpc_reply(conn_), "queue.delete");
}

void BareConnection::delete_exchange(const std::string& name) {
  amqp_exchange_delete(conn_, 1, amqp_cstring_bytes(name.c_str()), 0);
  expect_ok(amqp_get_rpc_reply(conn_), "exchange.delete");
}

std::uint32_t BareConnection::ready(const std::string& queue) {
  // With passive set to 1 this creates nothing and fails through expect_ok when the queue is
  // absent; the reply carries the ready message count.
  auto* ok = amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
  expect_ok(amqp_get_rpc_reply(conn_), "passive queue.declare");
  return ok->message_count;
}

void BareConnection::qos(std::uint16_t prefetch) {
  // Sets the prefetch count on channel 1, with no size limit and not global.
  amqp_basic_qos(conn_, 1, 0, prefetch, 0);
  expect_ok(amqp_get_rpc_reply(conn_), "basic.qos");
}

void BareConnection::consume(const std::string& queue, bool no_ack) {
  // An empty consumer tag lets the broker choose one; with no_ack false, every delivery must be
  // acknowledged.
  amqp_basic_consume(conn_, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, no_ack ? 1 : 0, 0,
                     amqp_empty_table);
  expect_ok(amqp_get_rpc_reply(conn_), "basic.consume");
}

void BareConnection::publish(const std::string& exchange, const std::string& key, std::string_view body,
                             bool mandatory) {
  amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
  // No message properties are sent, and the status is only local, so the call does not wait for
  // the broker.
  const int status = amqp_basic_publish(conn_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes(key.c_str()),
                                        mandatory ? 1 : 0, 0, nullptr, bytes);
  if (status != AMQP_STATUS_OK) throw std::runtime_error(std::string("publish failed: ") + amqp_error_string2(status));
}

}  // namespace road_bench
