#pragma once
// The bare harness: one thread, rabbitmq-c and libcurl multi, doing a request's I/O as the
// service does it (same HTTP bodies to the same nodes, same span records, same acknowledgement).
#include <cstdint>
#include <string>
#include <vector>

#include "road.hpp"

namespace road_bench {

struct BareSettings {
  std::string amqp_url;
  std::string request_queue;
  std::string event_exchange;
  std::vector<std::string> orvane_urls;
  std::string sui_url;
  std::uint16_t prefetch = 10;
  std::uint64_t requests = 0;  // returns once this many are acknowledged
};

// Prints "ready" once consuming, and at the end "done <acked> <monotonic ns of the last ack>".
int run_bare(const BareSettings& settings);

// The arguments of the harness as a child process, and their reading.
std::vector<std::string> bare_arguments(const BareSettings& settings);
BareSettings read_bare_arguments(int argc, char** argv);

}  // namespace road_bench
