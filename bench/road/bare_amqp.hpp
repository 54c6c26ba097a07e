#pragma once
// Plain rabbitmq-c on one thread: the benchmark's own broker work (declarations, filling the
// queue, counting, reading span records) and the bare harness's connections.
#include <amqp.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace road_bench {

struct BrokerAddress {
  std::string host;
  int port = 5672;
  std::string user, password, vhost;
};

// From an amqp:// URL (the form scripts/broker prints).
BrokerAddress parse_broker_url(const std::string& url);

class BareConnection {
 public:
  explicit BareConnection(const BrokerAddress& address);
  ~BareConnection();
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;

  amqp_connection_state_t state() const { return conn_; }
  int fd() const { return amqp_get_sockfd(conn_); }

  // On channel 1, waiting for each reply.
  void declare_exchange(const std::string& name, const char* type, bool durable);
  void declare_queue(const std::string& name, bool durable, bool exclusive);
  void bind(const std::string& queue, const std::string& exchange, const std::string& key);
  void delete_queue(const std::string& name);
  void delete_exchange(const std::string& name);
  // Ready messages of a queue (a passive declaration).
  std::uint32_t ready(const std::string& queue);
  void qos(std::uint16_t prefetch);
  void consume(const std::string& queue, bool no_ack);
  void publish(const std::string& exchange, const std::string& key, std::string_view body, bool mandatory);

 private:
  amqp_connection_state_t conn_ = nullptr;
};

void expect_ok(amqp_rpc_reply_t reply, const char* what);

}  // namespace road_bench
