#include "platform/http/url.hpp"

#include <algorithm>
#include <vector>

namespace platform::http {

namespace {

constexpr std::string_view kTokenKey = "token=";

// Where the query of `url` starts (the first '?') and ends (a '#' or the end); npos when none.
std::size_t query_start(std::string_view url) {
  const std::size_t q = url.find('?');
  const std::size_t f = url.find('#');
  if (q == std::string_view::npos || (f != std::string_view::npos && f < q)) return std::string_view::npos;
  return q;
}

// The user-information range [begin, at) of an "scheme://userinfo@host" URL; begin == at when
// there is none.
std::pair<std::size_t, std::size_t> userinfo_range(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {0, 0};
  const std::size_t begin = scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < begin) return {begin, begin};
  return {begin, at};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

// `text` with every occurrence of a secret replaced by "***" in one pass, trying `secrets` in their
// order at each place. What was written is never searched again: a secret made of '*' must not
// match inside the replacement of another (rescanning multiplied the text with every secret).
std::string replace_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto hit = std::find_if(secrets.begin(), secrets.end(), [&](const std::string& secret) {
      return !secret.empty() && text.substr(i, secret.size()) == secret;
    });
    if (hit == secrets.end()) {
      out.push_back(text[i++]);
    } else {
      out += "***";
      i += hit->size();
    }
  }
  return out;
}

// The values of the "token=" items of `url`, as they stand in it.
std::vector<std::string> token_values(std::string_view url) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = url.find(kTokenKey, pos)) != std::string_view::npos) {
    if (pos > 0 && (url[pos - 1] == '?' || url[pos - 1] == '&')) {
      const std::size_t begin = pos + kTokenKey.size();
      std::size_t end = url.find_first_of("&#", begin);
      if (end == std::string_view::npos) end = url.size();
      if (end > begin) out.emplace_back(url.substr(begin, end - begin));
    }
    pos += kTokenKey.size();
  }
  return out;
}

}  // namespace

std::string redact_url(std::string_view url) {
  std::string s(url);
  std::size_t pos = 0;
  while ((pos = s.find(kTokenKey, pos)) != std::string::npos) {
    if (pos == 0 || (s[pos - 1] != '?' && s[pos - 1] != '&')) {
      pos += kTokenKey.size();
      continue;
    }
    const std::size_t start = pos - 1;
    std::size_t end = s.find_first_of("&#", pos + kTokenKey.size());
    if (end == std::string::npos) end = s.size();
    if (s[start] == '?' && end < s.size() && s[end] == '&') {
      // Keep the "?" for the items that follow.
      s.erase(start + 1, end + 1 - (start + 1));
    } else {
      s.erase(start, end - start);
    }
    pos = start;
  }
  const auto [begin, at] = userinfo_range(s);
  if (at > begin) {
    const std::size_t colon = s.find(':', begin);
    if (colon != std::string::npos && colon < at) s.erase(colon, at - colon);
  }
  return s;
}

std::string scrub_secrets(std::string_view text, std::string_view url) {
  std::string out(text);
  if (url.empty()) return out;
  const std::string redacted = redact_url(url);
  if (redacted != url) replace_all(out, url, redacted);

  // The secrets in their places, whatever their length: every "token=" item's value and a
  // password between ':' and '@' of the URL.
  for (std::size_t pos = 0; (pos = out.find(kTokenKey, pos)) != std::string::npos;) {
    pos += kTokenKey.size();
    if (pos == kTokenKey.size() || (out[pos - kTokenKey.size() - 1] != '?' && out[pos - kTokenKey.size() - 1] != '&')) {
      continue;
    }
    std::size_t end = out.find_first_of("&# \t\r\n\"'<>()[]{}", pos);
    if (end == std::string::npos) end = out.size();
    if (end == pos || out.compare(pos, end - pos, "***") == 0) continue;
    out.replace(pos, end - pos, "***");
  }
  std::vector<std::string> secrets = token_values(url);
  const auto [begin, at] = userinfo_range(url);
  if (at > begin) {
    const std::size_t colon = url.find(':', begin);
    if (colon != std::string_view::npos && colon < at && at > colon + 1) {
      const std::string password(url.substr(colon + 1, at - colon - 1));
      replace_all(out, ":" + password + "@", ":***@");
      secrets.push_back(password);
    }
  }

  // Anywhere else only secrets long enough to be one: replacing a short one ("a") everywhere
  // would mangle the text without hiding anything.
  const std::size_t raw_count = secrets.size();
  for (std::size_t i = 0; i < raw_count; ++i) {
    std::string decoded = percent_decode(secrets[i]);
    if (decoded != secrets[i]) secrets.push_back(std::move(decoded));
  }
  std::erase_if(secrets, [](const std::string& s) { return s.size() < min_scrubbed_secret; });
  // Longest first, so a secret that contains another is replaced whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  return replace_secrets(out, secrets);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string with_token(std::string_view url, std::string_view token) {
  std::size_t fragment = url.find('#');
  if (fragment == std::string_view::npos) fragment = url.size();
  std::string out(url.substr(0, fragment));
  const std::size_t q = query_start(url);
  if (q == std::string_view::npos) {
    out.push_back('?');
  } else if (q + 1 < fragment) {
    out.push_back('&');
  }
  out += kTokenKey;
  out += percent_encode(token);
  out += url.substr(fragment);
  return out;
}

}  // namespace platform::http
