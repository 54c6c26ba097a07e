// The request account's bytes, carried in a message, taken back to their layout.
#include <algorithm>
#include <span>
#include <utility>

#include "common/shared_struct.hpp"
#include "platform/log.hpp"

namespace common::shared_struct {

std::uint32_t request_chain_id(const RequestData& data) {
  return std::visit([](const auto& layout) { return layout.chain_id(); }, data);
}

namespace {

template <typename Layout>
platform::Result<RequestData> copy_layout(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != Layout::kSize) return platform::fail("InvalidAccountData");
  typename Layout::Bytes copy{};
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return RequestData(std::in_place_type<Layout>, copy);
}

}  // namespace

platform::Result<RequestData> decode_request_data(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return platform::fail("Request account data is empty");
  switch (bytes[0]) {
    case DepositRequest::kSelector: return copy_layout<DepositRequest>(bytes);
    case SwapRequest::kSelector: return copy_layout<SwapRequest>(bytes);
    case WithdrawalRequest::kSelector: return copy_layout<WithdrawalRequest>(bytes);
    default:
      platform::log::error("common::poller", "First byte has no match: {}", static_cast<unsigned>(bytes[0]));
      return platform::fail("No matching bytes");
  }
}

}  // namespace common::shared_struct
