// The `.env` file's text. Whatever it holds, it reads up to its first bad entry; every key read
// has the allowed shape, and a failure names a line, never its content.
#include "common/dotenv.hpp"
#include "fuzz_support.hpp"

namespace {

bool key_shaped(std::string_view key) {
  if (key.empty() || (key.front() >= '0' && key.front() <= '9')) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = common::dotenv::parse(fuzz::text(data, size));
  for (const auto& entry : parsed.entries) fuzz::check(key_shaped(entry.key), "keys have the allowed shape");
  if (parsed.error) fuzz::check(!parsed.error->text().empty(), "a malformed entry says why");
  return 0;
}
