#pragma once
// The `.env` loader: the first ".env" file found in the working directory or one of its
// parents supplies environment variables that are not set already. Real variables always win.
//
// Syntax, one entry per line: `KEY=VALUE`, optionally preceded by `export `; blank lines and lines
// starting with `#` are skipped. Keys are letters, digits, `_` and `.`, not starting with a digit.
// Values are unquoted (surrounding blanks trimmed, a ` #` starts a comment), single-quoted (literal)
// or double-quoted (escapes \n \r \t \\ \" \' \$); quoted values may span lines. No `$VAR`
// substitution is done. A malformed entry ends the loading; the entries before it stay applied.
//
// Setting variables is not thread-safe: load before any other thread of the process is started.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace common::dotenv {

struct Entry {
  std::string key;
  std::string value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The entries of a file's text in file order, up to the first malformed one; `error` tells which
// line (by number, never by content: a value may be a secret).
struct Parsed {
  std::vector<Entry> entries;
  std::optional<platform::Error> error;
};
Parsed parse(std::string_view content);

// The first regular file named ".env" in `start` or one of its parents; nullopt when none exists.
std::optional<std::filesystem::path> find_from(const std::filesystem::path& start);

// Applies the entries of `file`: each sets its variable only when the environment does not hold it.
// Stops at the first malformed entry (an error, the earlier entries applied).
platform::Status apply_file(const std::filesystem::path& file);

// Finds and applies the file from `start`; yields the file used, nullopt when there was none.
platform::Result<std::optional<std::filesystem::path>> load_from(const std::filesystem::path& start);

// The same from the working directory. Callers normally ignore a failure.
platform::Result<std::optional<std::filesystem::path>> load();

}  // namespace common::dotenv
