// An Orvane node's JSON-RPC answer: the envelope and error object as the transport reads them,
// then the "result" as each method the service calls reads it.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "orvane_cross_chain_core_primitives/rpc/request.hpp"
#include "orvane_hash/hash.hpp"
#include "orvane_rpc_client/http_sender.hpp"
#include "orvane_rpc_client_api/client_error.hpp"
#include "orvane_rpc_client_api/response.hpp"
#include "orvane_signature/signature.hpp"
#include "platform/debug.hpp"
#include "platform/json/value.hpp"

FUZZ_QUIET_LOGS

namespace {

namespace api = orvane_rpc_client_api;
using platform::json::Value;

template <typename T>
std::optional<T> read_as(const Value& result) {
  auto read = platform::json::read<T>(result);
  if (!read) {
    (void)api::client_error::debug_form(api::client_error::Error::json(std::move(read.error())));
    return std::nullopt;
  }
  return std::move(*read);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = platform::json::parse(fuzz::text(data, size));
  if (!parsed) return 0;
  auto answer = orvane_rpc_client::http_sender::read_answer(std::move(*parsed), "http://127.0.0.1:8899/");
  if (!answer) {
    (void)answer.error().to_string();
    (void)api::client_error::debug_form(answer.error());
    return 0;
  }
  const Value& result = *answer;

  if (auto blockhash = read_as<api::response::Response<api::response::RpcBlockhash>>(result)) {
    (void)platform::debug(*blockhash);
    (void)orvane_hash::Hash::from_str(blockhash->value.blockhash);
  }
  if (auto nodes = read_as<std::vector<api::response::RpcContactInfo>>(result)) {
    for (const auto& node : *nodes) {
      (void)api::response::debug_form(node);
      if (node.rpc) (void)("http://" + node.rpc->to_string());
    }
  }
  if (auto submitted =
          read_as<api::response::Response<orvane_cross_chain_core_primitives::rpc::request::CrossChainResponse>>(
              result)) {
    (void)platform::debug(*submitted);
  }
  if (auto signature = read_as<std::string>(result)) (void)orvane_signature::Signature::from_str(*signature);
  return 0;
}
