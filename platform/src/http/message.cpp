/*
 * Looks up headers by name without regard to case, and renders a response for debugging with its
 * URL redacted and its headers laid out in a brace-delimited list.
 */
#include "platform/http/message.hpp"

#include <cctype>

#include "platform/debug.hpp"
#include "platform/http/url.hpp"

namespace platform::http {

namespace {
// Compares byte by byte through `tolower`; the cast to unsigned char keeps bytes above 127 out of
// the undefined negative range.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

// Returns the first match in list order, or nullptr. The pointer refers into `headers`, so it
// stays valid only while that container is unchanged.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equal_ignoring_case(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string debug_form(const Response& response) {
  // Every header is printed in its stored order, duplicates included, e.g. {"a": "1", "b": "2"}.
  std::string headers = "{";
  bool first = true;
  for (const auto& h : response.headers) {
    if (!first) headers += ", ";
    first = false;
    headers += debug_text(h.name);
    headers += ": ";
    headers += debug_text(h.value);
  }
  headers += "}";
  return DebugRecord("Response")
      .field("url", redact_url(response.url))
      .field("status", response.status)
      .raw_field("headers", headers)
      .finish();
}

}  // namespace platform::http
