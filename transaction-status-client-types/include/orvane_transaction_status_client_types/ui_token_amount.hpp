#pragma once
// A token amount as a node renders it: the raw integer text beside its decimal forms.
#include <cstdint>
#include <optional>
#include <string>

namespace orvane_account_decoder_client_types::token {

struct UiTokenAmount {
  std::optional<double> ui_amount;
  std::uint8_t decimals = 0;
  std::string amount;
  std::string ui_amount_string;

  friend bool operator==(const UiTokenAmount&, const UiTokenAmount&) = default;
};

}  // namespace orvane_account_decoder_client_types::token
