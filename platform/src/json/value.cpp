#include "platform/json/value.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace platform::json {
namespace {

using Array = Value::array_t;
using Object = Value::object_t;
using Pair = Object::value_type;

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ". They quote the token
// read last, which can be most of the text: long ones are cut (at a character boundary).
std::string library_text(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (what.size() <= kQuotedBytes) return std::string(what);
  return fmt::format("{}... ({} bytes)", quoted_part(what), what.size());
}

// What one heap block of `n` bytes takes from glibc's malloc: 8 bytes of header, 16-byte
// granules, 32 bytes at least.
constexpr std::size_t glibc_block(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); }

// The same from jemalloc: no header, 16-byte steps up to 128 bytes, then four size classes per
// doubling (a block just past a power of two takes up to a quarter more).
constexpr std::size_t jemalloc_block(std::size_t n) {
  if (n <= 8) return 8;
  if (n <= 128) return (n + 15) / 16 * 16;
  const std::size_t step = std::bit_floor(n - 1) / 4;
  return (n + step - 1) / step * step;
}

// Whichever allocator serves the program.
constexpr std::size_t block(std::size_t n) { return std::max(glibc_block(n), jemalloc_block(n)); }
static_assert(jemalloc_block(129) == 160 && jemalloc_block(1025) == 1280 && jemalloc_block(4096) == 4096);

// A long text's own buffer: the lexer's buffer moved into the value, grown to at most twice
// the text.
constexpr std::size_t text_buffer(std::size_t len) { return len < 16 ? 0 : block(2 * len + 1); }

// What the parser holds besides the value and its token buffers.
constexpr std::size_t parser_state = 4096;

constexpr bool is_structural(char c) {
  return c == ',' || c == ']' || c == '}' || c == ':' || c == '[' || c == '{' || c == '"' || c == ' ' || c == '\t' ||
         c == '\n' || c == '\r';
}

// Objects up to this many members find repeated keys by comparing every pair; larger ones sort.
constexpr std::size_t few_members = 16;

// The structural pre-pass: the member count of every array and object in order of opening,
// so that each container is reserved once at its final size (an ordered object that grows
// copies every member it holds), and an upper bound of the bytes the parsed value will hold.
struct Shape {
  std::vector<std::uint32_t> counts;
  std::size_t bytes = sizeof(Value);
  bool over = false;  // `bytes` passed the limit; the scan stopped there
};

// One pass over the text, token by token. Without `collect` only the bytes are counted, and the
// first counts kept in `inline_counts` when given: refusing costs no memory.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t limit, bool collect, Scanned* inline_counts = nullptr)
      : text_(text), limit_(limit), collect_(collect), inline_(inline_counts) {}

  Shape run() && {
    const std::size_t n = text_.size();
    for (std::size_t i = 0; i < n && !shape_.over && !stopped_; ++i) {
      const char c = text_[i];
      switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r': extend_run(weight_of(c)); break;
        case ':': extend_run(1); break;
        case '"': i = string_at(i); break;
        case '[':
        case '{': open_container(c == '{'); break;
        case ']':
        case '}': close_container(); break;
        case ',': comma(); break;
        default: i = scalar_at(i); break;
      }
    }
    finish();
    if (inline_ != nullptr) inline_->containers = containers_;
    return std::move(shape_);
  }

 private:
  struct Open {
    std::size_t index;
    std::size_t commas = 0;
    bool object;
    bool any = false;
    bool key_next;
  };

  static std::size_t weight_of(char c) { return static_cast<unsigned char>(c) <= 0x1F ? 8 : 1; }

  void charge(std::size_t bytes) {
    shape_.bytes += bytes;
    if (shape_.bytes > limit_) shape_.over = true;
  }

  // The lexer's token text runs from the start of the last string or number through every
  // structural character, literal and blank after it, and an error's text quotes it with each
  // control character as "<U+00XX>" (8 bytes): the run is weighed that way.
  void extend_run(std::size_t weight) {
    run_ += weight;
    longest_ = std::max(longest_, run_);
  }

  void member_seen() {
    if (!open_.empty()) open_.back().any = true;
  }

  // The string opening at `i`; returns the index of its closing quote (or the end).
  std::size_t string_at(std::size_t i) {
    const std::size_t n = text_.size();
    const std::size_t start = ++i;
    while (i < n && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
    const std::size_t len = std::min(i, n) - start;
    // Its quotes, and the one raw control character that would end it.
    run_ = 0;
    extend_run(len + 2 + 8);
    if (!open_.empty() && open_.back().key_next) {
      open_.back().key_next = false;
      charge(text_buffer(len));
    } else {
      charge(block(sizeof(Value::string_t)) + text_buffer(len));
    }
    member_seen();
    return i;
  }

  // A number or a literal starting at `i`: only the lexer's buffers hold its text. Returns the
  // index of its last character.
  std::size_t scalar_at(std::size_t i) {
    const char c = text_[i];
    std::size_t weight = weight_of(c);
    while (i + 1 < text_.size() && !is_structural(text_[i + 1])) weight += weight_of(text_[++i]);
    // A number starts the lexer's token text anew; a literal adds to it.
    if (c == '-' || (c >= '0' && c <= '9')) run_ = 0;
    extend_run(weight);
    member_seen();
    return i;
  }

  void open_container(bool object) {
    member_seen();
    extend_run(1);
    // The parse refuses this depth anyway; the prefix counted so far is all it builds.
    if (open_.size() >= static_cast<std::size_t>(max_depth)) {
      stopped_ = true;
      return;
    }
    open_.push_back(Open{containers_++, 0, object, false, object});
    if (collect_) shape_.counts.push_back(0);
    charge(block(object ? sizeof(Object) : sizeof(Array)) + 2 * sizeof(std::uint32_t));
  }

  void close_container() {
    extend_run(1);
    // A closing bracket with nothing open is where the parse stops at the latest.
    if (open_.empty()) {
      stopped_ = true;
      return;
    }
    close();
  }

  void comma() {
    extend_run(1);
    if (!open_.empty()) {
      ++open_.back().commas;
      open_.back().key_next = open_.back().object;
    }
  }

  // A container's members are charged, and its count kept, where it closes, or where the scan
  // ends with it still open: the parse builds it that far before it fails.
  void close() {
    const Open o = open_.back();
    open_.pop_back();
    const std::size_t count = o.any ? o.commas + 1 : 0;
    const auto kept =
        static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
    if (collect_) {
      shape_.counts[o.index] = kept;
    } else if (inline_ != nullptr && o.index < Scanned::kCounts) {
      inline_->counts[o.index] = kept;
    }
    if (count != 0) charge(block(count * (o.object ? sizeof(Pair) : sizeof(Value))));
    // The index sorted to find repeated keys, and the sort's buffer.
    if (o.object && count > few_members) charge(2 * block(count * sizeof(std::uint32_t)) + count / 8);
  }

  void finish() {
    // A text cut short, or a parse stopped early, still leaves its open containers built so far.
    const std::size_t open_capacity = open_.capacity();
    while (!open_.empty()) close();
    // The lexer keeps the longest token twice (its text and, for error messages, its bytes), each
    // grown by doubling, and an error's text quotes it; measured below 12 times its length.
    // Buffers grown by doubling sit on jemalloc's size classes, so its rounding adds nothing here.
    charge(open_capacity * sizeof(Open) + 12 * glibc_block(longest_) + parser_state);
  }

  std::string_view text_;
  std::size_t limit_;
  bool collect_;
  Scanned* inline_;
  Shape shape_;
  std::vector<Open> open_;
  std::size_t containers_ = 0;
  std::size_t longest_ = 0;
  std::size_t run_ = 0;
  bool stopped_ = false;  // nesting too deep, or a closing bracket with nothing open
};

Shape scan(std::string_view text, std::size_t limit, bool collect) { return Scanner(text, limit, collect).run(); }

// Empties a container children first, so each is freed holding no members: the library's
// destructor would first move them all into a vector of its own, as large again as the
// container. Recursion is as deep as the nesting, which parse() keeps within max_depth.
void empty_out(Value& v, int depth) {
  if (depth > max_depth) return;  // not from parse(): the library's destructor frees it
  if (v.is_array()) {
    Array& a = *v.get_ptr<Array*>();
    for (Value& e : a) {
      if (e.is_structured()) empty_out(e, depth + 1);
    }
    a.clear();
  } else if (v.is_object()) {
    Object& o = *v.get_ptr<Object*>();
    for (Pair& m : o) {
      if (m.second.is_structured()) empty_out(m.second, depth + 1);
    }
    o.clear();
  }
}

// Builds the value from the parser's events straight into containers reserved at their final
// size. Keys repeated within an object are settled when it closes.
class Builder {
 public:
  // `counts` come from the caller's scan: together they are held to the most members the text
  // can hold, so a wrong scan costs no memory beyond the text's own.
  Builder(std::span<const std::uint32_t> counts, std::size_t text_bytes)
      : counts_(counts), members_left_(text_bytes / 2 + 1) {}
  // What a failed parse built is freed within the parse's charge.
  ~Builder() { release(root_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(Value::number_integer_t v) {
    // Only "-0" arrives as a signed zero; it is a floating-point value to the readers.
    if (v == 0) return put(Value(-0.0));
    return put(Value(v));
  }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  bool binary(Value::binary_t& v) { return put(Value::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool key(std::string& k) {
    Object& o = *frames_.back().object;
    o.emplace_back(std::move(k), Value());
    return true;
  }
  bool end_object() {
    settle_repeated_keys(*frames_.back().object);
    frames_.pop_back();
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = library_text(e);
    return false;
  }

  Value& result() { return root_; }
  std::string& error() { return error_; }

 private:
  struct Frame {
    Array* array = nullptr;
    Object* object = nullptr;
  };

  // The slot the next value goes to: the root, the next array element, or the value of the key
  // just read.
  Value& slot() {
    if (frames_.empty()) return root_;
    Frame& f = frames_.back();
    if (f.array != nullptr) return f.array->emplace_back();
    return f.object->back().second;
  }

  bool put(Value v) {
    slot() = std::move(v);
    return true;
  }

  bool open(Value container) {
    if (frames_.size() >= static_cast<std::size_t>(max_depth)) {
      error_ = "JSON nesting exceeds 256 levels";
      return false;
    }
    Value& v = slot();
    v = std::move(container);
    const std::size_t hint = std::min<std::size_t>(next_ < counts_.size() ? counts_[next_] : 0, members_left_);
    members_left_ -= hint;
    ++next_;
    // The heap containers never move, whatever happens to the slots holding them.
    if (v.is_array()) {
      Array* a = v.get_ptr<Array*>();
      a->reserve(hint);
      frames_.push_back(Frame{a, nullptr});
    } else {
      Object* o = v.get_ptr<Object*>();
      o->reserve(hint);
      frames_.push_back(Frame{nullptr, o});
    }
    return true;
  }

  // A repeated key keeps its first position and takes its last value.
  static void settle_repeated_keys(Object& object) {
    Object::Container& o = object;
    const std::size_t n = o.size();
    if (n < 2) return;
    std::vector<bool> dropped;
    const auto drop = [&](std::size_t first, std::size_t later) {
      if (dropped.empty()) dropped.assign(n, false);
      // Freed children-first before it is replaced: the library's destructor would take as much
      // again as the value holds, which the parse did not charge.
      release(o[first].second);
      o[first].second = std::move(o[later].second);
      dropped[later] = true;
    };
    if (n <= few_members) {
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          if (!dropped.empty() && dropped[j]) continue;
          if (o[j].first == o[i].first) {
            drop(j, i);
            break;
          }
        }
      }
    } else {
      std::vector<std::uint32_t> order(n);
      std::iota(order.begin(), order.end(), 0u);
      // Stable: equal keys stay in their order of arrival.
      std::stable_sort(order.begin(), order.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return o[a].first < o[b].first; });
      for (std::size_t i = 0; i < n;) {
        std::size_t j = i + 1;
        while (j < n && o[order[j]].first == o[order[i]].first) ++j;
        for (std::size_t k = i + 1; k < j; ++k) drop(order[i], order[k]);
        i = j;
      }
    }
    if (dropped.empty()) return;
    // Close the gaps in place (keys are const: rebuild each moved member where it lands).
    std::size_t w = 0;
    for (std::size_t r = 0; r < n; ++r) {
      if (dropped[r]) continue;
      if (w != r) {
        o[w].~Pair();
        new (&o[w]) Pair(std::move(o[r]));
      }
      ++w;
    }
    while (o.size() > w) o.pop_back();
  }

  std::span<const std::uint32_t> counts_;
  std::size_t members_left_;  // what the reserves may still take
  std::size_t next_ = 0;      // containers opened so far
  std::vector<Frame> frames_;
  Value root_;
  std::string error_;
};

}  // namespace

void release(Value& v) noexcept {
  empty_out(v, 0);
  Value().swap(v);
}

std::size_t parsed_size_limit(std::size_t text_bytes) {
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
  if (text_bytes > (most - parsed_size_floor) / parsed_size_factor) return most;
  return parsed_size_factor * text_bytes + parsed_size_floor;
}

std::size_t parsed_size(std::string_view text) {
  return scan(text, std::numeric_limits<std::size_t>::max(), false).bytes;
}

Scanned scan(std::string_view text) {
  Scanned scanned;
  scanned.bytes = Scanner(text, std::numeric_limits<std::size_t>::max(), false, &scanned).run().bytes;
  return scanned;
}

Result<Value> parse(std::string_view text) { return parse(text, parsed_size_limit(text.size())); }

Result<Value> parse(std::string_view text, std::size_t max_parsed_bytes) {
  Scanned scanned;
  try {
    scanned = scan(text);
  } catch (const std::exception& e) {
    return fail(library_text(e));
  }
  return parse(text, max_parsed_bytes, scanned);
}

Result<Value> parse(std::string_view text, std::size_t max_parsed_bytes, const Scanned& scanned) {
  // The library's lexer takes a NUL for the end of the text and would accept what stands before it.
  if (const std::size_t at = text.find('\0'); at != std::string_view::npos) {
    return failf("invalid JSON: a raw NUL byte at offset {}", at);
  }
  try {
    // The scan charged every container, member slot and text buffer the value will hold, so
    // refusing here bounds the parse's memory by `max_parsed_bytes` before anything is built.
    if (scanned.bytes > max_parsed_bytes) {
      return failf("JSON value too large: {} bytes of text would take more than {} bytes parsed", text.size(),
                   max_parsed_bytes);
    }
    // Texts of more containers than the scan kept are scanned again for their counts, within
    // the limit now known to hold.
    Shape shape;
    std::span<const std::uint32_t> counts(scanned.counts.data(), std::min(scanned.containers, Scanned::kCounts));
    if (scanned.containers > Scanned::kCounts) {
      shape = scan(text, max_parsed_bytes, true);
      counts = shape.counts;
    }
    Builder b(counts, text.size());
    if (!Value::sax_parse(text.begin(), text.end(), &b)) {
      if (b.error().empty()) return fail("JSON parse failed");
      return fail(std::move(b.error()));
    }
    return std::move(b.result());
  } catch (const std::exception& e) {
    return fail(library_text(e));
  } catch (...) {
    return fail("JSON parse failed");
  }
}

std::string dump(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

namespace {

// Keeps the first bytes written (one more than are quoted, to find the cut) and counts the rest.
class HeadOutput final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    if (head_.size() <= kQuotedBytes) head_.append(s, std::min(length, kQuotedBytes + 1 - head_.size()));
    whole_ += length;
  }
  std::string quoted() const { return std::string(whole_escapes(quoted_part(head_))) + cut_note(whole_); }

 private:
  // `part` without an escape the cut went into (a lone `\` or `\u0` is no JSON). Only strings
  // hold backslashes and the library's escapes are well formed (`\"`, `\n`, `\u0001`), so they
  // are found by reading from the start.
  static std::string_view whole_escapes(std::string_view part) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (part[i] != '\\') continue;
      const std::size_t escape = i + 1 < part.size() && part[i + 1] == 'u' ? 6 : 2;
      if (i + escape > part.size()) return part.substr(0, i);
      i += escape - 1;
    }
    return part;
  }

  std::string head_;
  std::size_t whole_ = 0;
};

}  // namespace

std::string dump_cut(const Value& v) {
  auto out = std::make_shared<HeadOutput>();
  nlohmann::detail::serializer<Value> writer(out, ' ', Value::error_handler_t::replace);
  writer.dump(v, false, false, 0);
  return out->quoted();
}

}  // namespace platform::json

namespace nlohmann {
std::string debug_form(const ordered_json& v) { return platform::json::dump(v); }
}  // namespace nlohmann
