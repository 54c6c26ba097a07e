/*
 * Builds error chains: with_cause flattens a cause's text and its own causes into one list, and
 * detailed prints that list under "Caused by:".
 */
#include "platform/error.hpp"

namespace platform {

Error Error::with_cause(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.causes_.reserve(1 + cause.causes_.size());
  e.causes_.push_back(cause.text_);
  e.causes_.insert(e.causes_.end(), cause.causes_.begin(), cause.causes_.end());
  // The wrapping error takes on the cause's kind.
  e.kind_ = cause.kind_;
  return e;
}

std::string Error::detailed() const {
  if (causes_.empty()) return text_;
  std::string out = text_;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += "\n    ";
    out += causes_.front();
    return out;
  }
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    // Several causes are numbered from 0, right-aligned in five columns.
    out += fmt::format("\n{:>5}: {}", i, causes_[i]);
  }
  return out;
}

}  // namespace platform
