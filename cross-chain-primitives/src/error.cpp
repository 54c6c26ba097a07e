/*
 * Gives each error Kind a case name and a display text from one table indexed by the Kind's value,
 * so the rows must stay in declaration order. The two text-carrying kinds end their display text
 * with ": " and append the detail. Their debug form adds the detail, quoted and escaped, in
 * parentheses.
 */
#include "orvane_cross_chain_primitives/error.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/debug.hpp"

namespace orvane_cross_chain_primitives::error {
namespace {

struct Entry {
  std::string_view name;
  std::string_view text;
};

constexpr std::array<Entry, 14> kEntries = {{
    {"InvalidAddressFormat", "Invalid address format"},
    {"InvalidChainId", "Invalid chain ID"},
    {"InvalidConfigFile", "Invalid config file"},
    {"InvalidDataFormat", "Invalid data format: "},
    {"InvalidProof", "Invalid proof"},
    {"EmptyMerkleRoot", "Empty merkle root in proof"},
    {"MerkleRootMismatch", "Merkle root mismatch: proof does not match current bank state"},
    {"InvalidTransactionFormat", "Invalid transaction format"},
    {"MissingBlockNumber", "The block number is missing"},
    {"NotFound", "Entry not found"},
    {"ExternalRpcError", "External RPC error"},
    {"ExternalTransactionFailed", "External transaction failed"},
    {"RpcError", "Failed to fetch from RPC: "},
    {"UnsupportedProofType", "The proof is not supported for this chain"},
}};

// Only the two factories for these kinds set detail_; every other kind leaves it empty, and
// to_string and debug_form ignore it for them.
bool carries_text(Error::Kind kind) { return kind == Error::Kind::InvalidDataFormat || kind == Error::Kind::RpcError; }

}  // namespace

std::string Error::to_string() const {
  // at() throws std::out_of_range for a value cast past the fourteen rows instead of reading
  // beyond the table.
  std::string out(kEntries.at(static_cast<std::size_t>(kind_)).text);
  if (carries_text(kind_)) out += detail_;
  return out;
}

std::string debug_form(const Error& e) {
  std::string out(kEntries.at(static_cast<std::size_t>(e.kind())).name);
  // Built by appending: g++ 12 at -O3 reports a chained operator+ as a -Wrestrict overlap.
  if (carries_text(e.kind())) {
    out += '(';
    out += platform::debug_text(e.detail());
    out += ')';
  }
  return out;
}

}  // namespace orvane_cross_chain_primitives::error
