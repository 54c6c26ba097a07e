// Texts inside an Orvane node's answers that are parsed further: socket addresses of cluster
// nodes and the API version. Each reads back from its written form.
#include "fuzz_support.hpp"
#include "orvane_rpc_client_api/response.hpp"
#include "orvane_rpc_client_api/response_socket_addr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvane_rpc_client_api::response::RpcApiVersion;
  using orvane_rpc_client_api::response::SocketAddr;
  const std::string_view text = fuzz::text(data, size);
  if (auto addr = SocketAddr::parse(text)) {
    auto again = SocketAddr::parse(addr->to_string());
    fuzz::check(again.has_value() && *again == *addr, "a socket address reads back");
  }
  if (auto version = RpcApiVersion::parse(text)) {
    fuzz::check(version->to_string() == text, "a semantic version is written as it was sent");
  }
  return 0;
}
