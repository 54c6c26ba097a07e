#pragma once
// HTTP requests and responses as the client hands them over.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/budget.hpp"

namespace platform::http {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// In order; a name may appear more than once.
using Headers = std::vector<Header>;

// The first value of `name` (compared without regard to case), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;   // beside the client's default headers
  std::string body;  // POST only
  // The most bytes the answer's body may have; 0: the client's limit. Never above the client's.
  std::size_t max_body_bytes = 0;
};

struct Response {
  // The body's memory in the answer budget; reset it once the body is gone. First, so that
  // the body is freed before it goes.
  std::shared_ptr<Lease> lease;
  std::string url;  // the URL requested (never a redirect target: redirects are not followed)
  std::uint16_t status = 0;
  Headers headers;   // names in lower case, values without surrounding blanks, in arrival order
  std::string body;  // decoded (gzip, deflate, br)

  bool is_success() const noexcept { return status >= 200 && status <= 299; }
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

// "Response { url: \"http://h/\", status: 429, headers: {\"retry-after\": \"3\"} }", URL redacted;
// the body is left out.
std::string debug_form(const Response& response);

}  // namespace platform::http
