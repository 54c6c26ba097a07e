#pragma once
// The one-line debug form used inside log lines and error texts.
//
// A type gets a debug form by declaring `std::string debug_form(const T&)` where ADL finds it.
// Texts are quoted and escaped, so outside text inserted this way cannot forge a log line.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform {

// `text` in double quotes with quotes, backslashes and non-printable characters escaped.
std::string debug_text(std::string_view text);

// An outside value in its debug form, bounded: its quoted_part (platform/utf8.hpp) is escaped
// and quoted, then its cut_note follows the closing quote. The cut comes before the escaping, so
// the escapes stay whole and the line stays bounded; a short value gives debug_text(value).
std::string debug_text_cut(std::string_view value);

// "5s", "1.5s", "500ms", "12µs", "0ns": the largest unit that fits.
std::string debug_duration(std::chrono::nanoseconds d);

template <typename T>
concept HasDebugForm = requires(const T& v) {
  { debug_form(v) } -> std::convertible_to<std::string>;
};

template <typename T>
std::string debug(const T& value);

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_map : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <typename T>
struct is_duration : std::false_type {};
template <typename R, typename P>
struct is_duration<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace detail

template <typename T>
std::string debug(const T& value) {
  if constexpr (HasDebugForm<T>) {
    return debug_form(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (sizeof(T) == 1) {
      return std::to_string(static_cast<int>(value));
    } else {
      return std::to_string(value);
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return debug_text(std::string_view(value));
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) return "None";
    return "Some(" + debug(*value) + ")";
  } else if constexpr (detail::is_vector<T>::value) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      out += debug(item);
    }
    return out + "]";
  } else if constexpr (detail::is_map<T>::value) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ", ";
      first = false;
      out += debug(k) + ": " + debug(v);
    }
    return out + "}";
  } else if constexpr (detail::is_duration<T>::value) {
    return debug_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else {
    static_assert(sizeof(T) == 0, "no debug form for this type");
  }
}

// Builds "Name { a: 1, b: \"x\" }" (or "Name" without fields).
class DebugRecord {
 public:
  explicit DebugRecord(std::string_view name) : out_(name) {}

  template <typename T>
  DebugRecord& field(std::string_view name, const T& value) {
    return raw_field(name, debug(value));
  }
  // A field whose debug form is already rendered.
  DebugRecord& raw_field(std::string_view name, std::string_view rendered);
  std::string finish();

 private:
  std::string out_;
  bool any_ = false;
};

// Builds "Name(a, b)" for tuple-like cases.
class DebugTuple {
 public:
  explicit DebugTuple(std::string_view name) : out_(name) {}

  template <typename T>
  DebugTuple& value(const T& v) {
    return raw_value(debug(v));
  }
  DebugTuple& raw_value(std::string_view rendered);
  std::string finish();

 private:
  std::string out_;
  bool any_ = false;
};

}  // namespace platform
