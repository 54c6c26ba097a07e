#pragma once
// The two roads of the benchmark (a claim and a swap on Sui) and what the stand-in nodes answer
// for them, built with the service's own types.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/shared_struct.hpp"

namespace road_bench {

enum class Road { Claim, Swap };

std::string_view road_name(Road road);

inline constexpr std::uint32_t kChainId = 101;
// The Sui package of the bridge; the swap road's event comes from it.
inline const std::string kContract = "0x" + std::string(62, '0') + "ab";

// The request account of the i-th request of a road, and the bytes every account of the road
// holds (the Orvane nodes answer for any of them).
std::string account_address(Road road, std::uint64_t i);
std::vector<std::uint8_t> account_bytes(Road road);

// The i-th request message of a road: a distinct Sui digest, the road's account.
common::shared_struct::PollerMessage request_message(Road road, std::uint64_t i);
// Its base58 digest.
std::string digest_of(std::uint64_t i);

// Answers of the stand-in nodes to one JSON-RPC body; unknown methods get a JSON-RPC error.
std::string orvane_answer(std::string_view body);
std::string sui_answer(std::string_view body);

// The value of `"key":` in a compact JSON text: a string's contents or a number's digits.
std::string_view json_field(std::string_view body, std::string_view key);

}  // namespace road_bench
