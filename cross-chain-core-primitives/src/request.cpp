/*
 * Maps each CrossChainResponse to its name through one table indexed by the enumerator's value, so
 * the table must keep declaration order. The same table gives the debug form and the exact names
 * read_unit_enum accepts.
 */
#include "orvane_cross_chain_core_primitives/rpc/request.hpp"

#include <array>
#include <string_view>

namespace orvane_cross_chain_core_primitives::rpc::request {

namespace {
constexpr std::array<std::string_view, 6> kNames{"Submitted",     "ValidationFailed", "Duplicate",
                                                 "InvalidFormat", "InternalError",    "CantProcess"};
}  // namespace

std::string debug_form(CrossChainResponse response) {
  return std::string(kNames.at(static_cast<std::size_t>(response)));
}

platform::Result<CrossChainResponse> read_json(platform::json::Tag<CrossChainResponse>, const platform::json::Value& v,
                                               const platform::json::Context& ctx) {
  return platform::json::read_unit_enum<CrossChainResponse>(v, ctx, kNames);
}

}  // namespace orvane_cross_chain_core_primitives::rpc::request
