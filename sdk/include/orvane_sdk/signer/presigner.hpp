#pragma once
#include <string>

namespace orvane_sdk::signer::presigner {

enum class PresignerError { VerificationFailure };

// The case name.
std::string debug_form(PresignerError e);
std::string to_string(PresignerError e);

}  // namespace orvane_sdk::signer::presigner
