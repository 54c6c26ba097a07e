/*
 * Loads .env files into the process environment. Parser walks the text once with a position and a
 * 1-based line counter, collecting entries until the first malformed one, where it stops and
 * records an error naming that line; entries read before it are kept. find_from looks for a
 * regular .env file in the start directory and then each parent up to the root. apply_file sets
 * every parsed variable that is not already set, even when parsing stopped early, and then reports
 * the parse error; load and load_from add the search, starting at the working directory.
 */
#include "common/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

namespace common::dotenv {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }
// Keys may start with a letter, '_' or '.', and digits are allowed only after the first character.
bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.'; }
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9'); }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Parsed run() {
    Parsed out;
    for (;;) {
      skip_blanks();
      if (at_end()) break;
      if (at_line_end()) {
        skip_line_end();
        continue;
      }
      if (peek() == '#') {
        skip_to_line_end();
        continue;
      }
      // The line is noted before parsing because a quoted value spanning lines advances line_, and
      // the error must name the line where the entry began.
      const std::size_t entry_line = line_;
      Entry e;
      if (const char* problem = entry(e)) {
        out.error = platform::Error::format("malformed entry on line {} of the .env file: {}", entry_line, problem);
        break;
      }
      out.entries.push_back(std::move(e));
    }
    return out;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  bool at_line_end() const {
    if (at_end()) return true;
    if (peek() == '\n') return true;
    // A lone '\r' counts as a line end only before '\n' or at the end of text; inside "a\rb" it
    // stays part of the value.
    return peek() == '\r' && (pos_ + 1 == s_.size() || s_[pos_ + 1] == '\n');
  }
  void skip_line_end() {
    if (at_end()) return;
    if (peek() == '\r') ++pos_;
    if (!at_end() && peek() == '\n') {
      ++pos_;
      // Only '\n' advances the line counter, so "\r\n" counts as one line.
      ++line_;
    }
  }
  void skip_blanks() {
    while (!at_end() && blank(peek())) ++pos_;
  }
  void skip_to_line_end() {
    while (!at_line_end()) ++pos_;
  }

  // One entry from the current position; a description of the fault when it is malformed.
  const char* entry(Entry& e) {
    static constexpr std::string_view kExport = "export";
    // "export" is skipped only when a blank follows it, so "exportFOO=1" is read as the key
    // exportFOO.
    if (s_.substr(pos_, kExport.size()) == kExport && pos_ + kExport.size() < s_.size() &&
        blank(s_[pos_ + kExport.size()])) {
      pos_ += kExport.size();
      skip_blanks();
    }
    if (at_end() || !key_start(peek())) return "expected a variable name";
    const std::size_t key_begin = pos_;
    while (!at_end() && key_char(peek())) ++pos_;
    e.key = std::string(s_.substr(key_begin, pos_ - key_begin));
    skip_blanks();
    if (at_end() || peek() != '=') return "expected '=' after the variable name";
    ++pos_;
    skip_blanks();
    // Records whether a blank sits right before the value: "A= #x" gives an empty value, while
    // "A=#x" gives "#x".
    const bool blank_before = pos_ > 0 && blank(s_[pos_ - 1]);
    if (!at_end() && peek() == '"') {
      if (const char* p = double_quoted(e.value)) return p;
      if (const char* p = after_quoted()) return p;
    } else if (!at_end() && peek() == '\'') {
      if (const char* p = single_quoted(e.value)) return p;
      if (const char* p = after_quoted()) return p;
    } else {
      unquoted(e.value, blank_before);
    }
    // Values are later passed to setenv as C strings, where an embedded NUL would cut the value
    // short.
    if (e.value.find('\0') != std::string::npos) return "a value may not hold a NUL byte";
    return nullptr;
  }

  void unquoted(std::string& value, bool blank_before) {
    const std::size_t begin = pos_;
    std::size_t end = pos_;
    bool prev_blank = blank_before;
    while (!at_line_end()) {
      const char c = peek();
      // '#' starts a comment only after a blank, so "a#b" stays one value.
      if (c == '#' && prev_blank) {
        skip_to_line_end();
        break;
      }
      prev_blank = blank(c);
      ++pos_;
      // end moves only past non-blank characters, so trailing blanks are dropped: "b c  " becomes
      // "b c".
      if (!prev_blank) end = pos_;
    }
    value = std::string(s_.substr(begin, end - begin));
    skip_line_end();
  }

  const char* double_quoted(std::string& value) {
    ++pos_;  // opening quote
    for (;;) {
      if (at_end()) return "unterminated double-quoted value";
      const char c = peek();
      ++pos_;
      if (c == '"') return nullptr;
      // A newline inside double quotes stays in the value and still counts toward line numbers.
      if (c == '\n') ++line_;
      if (c != '\\') {
        value += c;
        continue;
      }
      if (at_end()) return "unterminated double-quoted value";
      const char x = peek();
      ++pos_;
      // Only these escapes are known; any other, such as "\x", makes the entry malformed.
      switch (x) {
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case '\\':
        case '"':
        case '\'':
        case '$': value += x; break;
        default: return "unknown escape in a double-quoted value";
      }
    }
  }

  // Single quotes keep their content literally, with no escapes.
  const char* single_quoted(std::string& value) {
    ++pos_;
    const std::size_t begin = pos_;
    for (;;) {
      if (at_end()) return "unterminated single-quoted value";
      const char c = peek();
      if (c == '\'') break;
      if (c == '\n') ++line_;
      ++pos_;
    }
    value = std::string(s_.substr(begin, pos_ - begin));
    ++pos_;  // closing quote
    return nullptr;
  }

  // After a closing quote only blanks and a comment may follow on the line.
  const char* after_quoted() {
    skip_blanks();
    if (!at_line_end() && peek() == '#') skip_to_line_end();
    if (!at_line_end()) return "unexpected text after a quoted value";
    skip_line_end();
    return nullptr;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

Parsed parse(std::string_view content) { return Parser(content).run(); }

std::optional<std::filesystem::path> find_from(const std::filesystem::path& start) {
  std::error_code ec;
  // A relative start is made absolute first, so the climb covers every ancestor.
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return std::nullopt;
  dir = dir.lexically_normal();
  for (;;) {
    std::filesystem::path candidate = dir / ".env";
    // An error checking the candidate counts as not found, and the search goes on to the parent.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    std::filesystem::path parent = dir.parent_path();
    // The root is its own parent, which ends the climb there.
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

platform::Status apply_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return platform::failf("cannot open {}", file.string());
  std::ifstream in(file, std::ios::binary);
  if (!in) return platform::failf("cannot open {}", file.string());
  std::string content;
  try {
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return platform::failf("cannot read {}", file.string());
  }
  if (in.bad()) return platform::failf("cannot read {}", file.string());
  Parsed parsed = parse(content);
  for (const Entry& e : parsed.entries) {
    // Variables already in the environment keep their values; the .env file only fills gaps.
    if (std::getenv(e.key.c_str()) != nullptr) continue;
    if (::setenv(e.key.c_str(), e.value.c_str(), 0) != 0) {
      return platform::failf("cannot set the environment variable {}", e.key);
    }
  }
  // Entries before a malformed line have already been set when this error is returned.
  if (parsed.error) {
    return platform::fail(platform::Error::with_cause(fmt::format("cannot load {}", file.string()), *parsed.error));
  }
  return platform::ok();
}

platform::Result<std::optional<std::filesystem::path>> load_from(const std::filesystem::path& start) {
  auto file = find_from(start);
  // Finding no file is success, with an empty path.
  if (!file) return std::optional<std::filesystem::path>{};
  if (auto s = apply_file(*file); !s) return platform::fail(s.error());
  return file;
}

platform::Result<std::optional<std::filesystem::path>> load() {
  std::error_code ec;
  // Without a readable working directory there is no starting point, so loading fails.
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return platform::failf("cannot read the working directory: {}", ec.message());
  return load_from(cwd);
}

}  // namespace common::dotenv
