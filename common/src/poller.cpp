/*
 * Assembles the pieces one poller cycle runs on, and reads request accounts. build_parts resolves
 * the chain id to its service name and opens two broker connections, one for requests and one for
 * events. It declares their exchanges, queues and binding one after another, then opens the
 * consumer and creates the RPC pool. Last, it starts a detached telemetry publisher that owns the
 * event connection and drains the channel whose sending end sits in the shared event factory.
 * get_request_data_from_orvane reads an account's bytes through the pool and decodes them with
 * deserialize_request_data.
 */
#include "common/poller.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "orvane_cross_chain_primitives/types/chain.hpp"
#include "platform/log.hpp"
#include "poller/road.hpp"

namespace common::poller {

namespace ces = shared_structs::checkpoint_event_struct;
using orvane_cross_chain_primitives::types::chain::ChainId;
using platform::Result;

// Two checks must pass: chain_id_try_from must accept the number, and the chain must be one of the
// four handled cases. A chain that converts but has no case falls to the default and fails with
// the same message as an unknown number.
Result<std::string> service_name(std::uint32_t chain_id) {
  auto chain = orvane_cross_chain_primitives::types::chain::chain_id_try_from(chain_id);
  if (chain) {
    switch (*chain) {
      case ChainId::Sui: return ces::to_string(ces::MicroserviceName::SuiPollerService);
      case ChainId::Solana: return ces::to_string(ces::MicroserviceName::SolanaPollerService);
      case ChainId::Base: return ces::to_string(ces::MicroserviceName::BasePollerService);
      case ChainId::Arbitrum: return ces::to_string(ces::MicroserviceName::ArbitrumPollerService);
      default: break;
    }
  }
  return platform::failf("Unknown chain id: {}", chain_id);
}

boost::asio::awaitable<Result<PollerParts>> build_parts(poller_config::PollerConfig config) {
  // Before any broker work: a cycle that fails on the chain id leaves no queue or binding behind.
  Result<std::string> name = service_name(config.chain_id);
  if (!name) co_return platform::fail(std::move(name).error());
  std::optional<std::string> exchange_name = config.exchange_name;
  // Checked before any connection is opened, so a missing queue name costs no broker round trip.
  if (!config.queue_name) co_return platform::fail("Missing queue name: QUEUE_NAME is not configured");
  // Each chain gets its own request queue: a queue name of q with chain id 7 gives q_7.
  std::string request_queue = *config.queue_name + "_" + std::to_string(config.chain_id);

  auto request_op = amqp::AmqpConnection::create(config.amqp_url, std::move(exchange_name), std::move(request_queue));
  Result<amqp::AmqpConnection> request_connection = co_await std::move(request_op);
  if (!request_connection) co_return platform::fail(std::move(request_connection).error());
  auto event_op = amqp::AmqpConnection::create(config.amqp_url, config.event_exchange, config.event_queue);
  Result<amqp::AmqpConnection> event_connection = co_await std::move(event_op);
  if (!event_connection) co_return platform::fail(std::move(event_connection).error());

  // In this order, the first failure ending the construction; each starts only when awaited.
  // An empty event queue name is not declared: the broker would make a new durable server-named
  // queue at every cycle, which nothing binds, reads or deletes.
  std::vector<boost::asio::awaitable<platform::Status>> declarations;
  declarations.push_back(request_connection->create_exchange(amqp::ExchangeType::Direct(), amqp::FieldTable{}));
  declarations.push_back(request_connection->create_queue(amqp::FieldTable{}));
  declarations.push_back(event_connection->create_exchange(amqp::ExchangeType::Fanout(), amqp::FieldTable{}));
  if (!config.event_queue.empty()) declarations.push_back(event_connection->create_queue(amqp::FieldTable{}));
  // Declared last, once the exchange and the queue both exist. The routing key is the decimal
  // chain id, so the direct exchange hands this queue only the requests published with that key.
  declarations.push_back(request_connection->bind_queue(std::to_string(config.chain_id), amqp::FieldTable{}));
  for (auto& declaration : declarations) {
    platform::Status done = co_await std::move(declaration);
    if (!done) co_return platform::fail(std::move(done).error());
  }
  // Opened only after every declaration succeeded; prefetch_count caps how many unacknowledged
  // deliveries the broker sends this consumer at once.
  auto consumer_op = request_connection->get_consumer(config.prefetch_count);
  Result<amqp::Consumer> consumer = co_await std::move(consumer_op);
  if (!consumer) co_return platform::fail(std::move(consumer).error());

  auto pool_op = orvane_rpc_pool::OrvaneRpcPool::create(config.orvane_rpc_urls, config.orvane_rpc_auth_token,
                                                        config.network, config.orvane_rpc_retry_delay,
                                                        config.orvane_rpc_retry_max_attempts, config.sweep_keypair);
  orvane_rpc_pool::OrvaneRpcPool rpc_pool = co_await std::move(pool_op);
  // Sized to the prefetch count, the same bound that limits how many deliveries can be in work.
  rpc_pool.set_calls_in_work(config.prefetch_count);

  auto [sender, receiver] = platform::async::unbounded_channel<GenericOtelEventPayload>();
  auto factory = std::make_shared<const event_factory::EventFactory>(
      event_factory::EventFactory{.event_sender = std::move(sender), .microservice_name = *name, .employee_id = 1});

  const auto executor = co_await boost::asio::this_coro::executor;
  // From here the publisher owns the event connection and runs detached, so its failures do not
  // reach this coroutine. The receiver is the only reader of the events the factory sends.
  boost::asio::co_spawn(executor, telemetry_publisher(std::move(receiver), std::move(*event_connection)),
                        boost::asio::detached);

  platform::log::info(LOG_TARGET, "{} initialized", *name);

  // The request connection is shared read-only, as each delivery task republishes on it when
  // requeuing.
  co_return PollerParts{
      .consumer = std::move(*consumer),
      .request_connection = std::make_shared<const amqp::AmqpConnection>(std::move(*request_connection)),
      .event_factory = std::move(factory),
      .rpc_pool = std::move(rpc_pool),
      .max_retry_count = config.fetch_tx_max_retry_count,
  };
}

// Wraps the synchronous decode as an awaitable, so it chains with the account read below and with
// the consumer loop's own decode.
boost::asio::awaitable<Result<shared_struct::RequestData>> deserialize_request_data(std::vector<std::uint8_t> bytes) {
  co_return shared_struct::decode_request_data(bytes);
}

boost::asio::awaitable<Result<shared_struct::RequestData>> get_request_data_from_orvane(
    orvane_rpc_pool::OrvaneRpcPool pool, std::string account_address) {
  auto read_op = pool.get_request_data(std::move(account_address));
  Result<std::vector<std::uint8_t>> bytes = co_await std::move(read_op);
  if (!bytes) co_return platform::fail(std::move(bytes).error());
  auto decode_op = deserialize_request_data(std::move(*bytes));
  co_return co_await std::move(decode_op);
}

}  // namespace common::poller
