#pragma once
// Parsing answer bodies away from the runtime's workers: the parse of a body of megabytes takes
// a thread for up to a second, and at prefetch 10 they would hold every worker, timers waiting.
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/http/budget.hpp"
#include "platform/json/value.hpp"

namespace platform::http {

// Bodies from this size are parsed on a pool of two threads of their own, smaller ones inline.
inline constexpr std::size_t kParseAwayBytes = std::size_t{256} << 10;

// json::scan(body), on the parse pool for bodies from kParseAwayBytes; the body comes back with
// it. `parsed_bytes` is json::parsed_size(body).
struct SizedBody {
  std::string body;
  std::size_t parsed_bytes = 0;
  json::Scanned scanned;
};
boost::asio::awaitable<SizedBody> size_body(std::string body);

// platform::json::parse(body, max_parsed_bytes) of a body sized by size_body, which spares it a
// scan; resumed on the caller's executor. The body is freed before this returns.
boost::asio::awaitable<Result<json::Value>> parse_body(SizedBody sized, std::size_t max_parsed_bytes);

// Leases from this size have their value freed on the parse pool: freeing millions of nodes
// takes a thread for a tenth of a second.
inline constexpr std::size_t kFreeAwayBytes = std::size_t{1} << 20;

// Frees `value`, then releases `lease`; resumes on the caller's executor once both are gone, so
// the budget is back when this returns.
boost::asio::awaitable<void> free_answer(json::Value value, Lease lease);

}  // namespace platform::http
