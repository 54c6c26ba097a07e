// The chain logic's errors: their texts and their debug names.
#include <array>
#include <string_view>

#include "common/shared_struct.hpp"

namespace common::shared_struct {
namespace {

// Indexed by the Error value's underlying number; the order must match the Error enum and
// kErrorNames, or texts and names pair up wrongly.
constexpr std::array<std::string_view, 13> kErrorTexts{
    "Transaction not found", "Transaction failed to decode",
    "Transaction failed",    "No instructions found",
    "No transaction found",  "No target token found",
    "No events found",       "No last event found",
    "No parsed data",        "Not a swap event",
    "No receipt found",      "No output amount found",
    "No swap event found",
};

constexpr std::array<std::string_view, 13> kErrorNames{
    "TransactionNotFound", "TransactionFailedToDecode",
    "TransactionFailed",   "NoInstructionsFound",
    "NoTransactionFound",  "NoTargetTokenFound",
    "NoEventsFound",       "NoLastEventFound",
    "NoParsedData",        "NotASwapEvent",
    "NoReceiptFound",      "NoOutputAmountFound",
    "NoSwapEventFound",
};

}  // namespace

// at() throws std::out_of_range for a value of 13 or more instead of reading past the table.
std::string to_string(Error e) { return std::string(kErrorTexts.at(static_cast<std::size_t>(e))); }

std::string debug_form(Error e) { return std::string(kErrorNames.at(static_cast<std::size_t>(e))); }

// The platform error carries the same text as to_string, e.g. "No receipt found".
platform::Error to_error(Error e) { return platform::Error(to_string(e)); }

}  // namespace common::shared_struct
