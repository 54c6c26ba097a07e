#include "platform/json/value.hpp"

#include <exception>
#include <string>

namespace platform::json {
namespace {

// Thrown from the parser callback to abandon a parse; caught in parse().
struct Abandon {
  const char* text;
};

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string library_text(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  const Value::parser_callback_t limit = [](int depth, Value::parse_event_t event, Value& parsed) {
    using E = Value::parse_event_t;
    if ((event == E::object_start || event == E::array_start) && depth >= max_depth) {
      throw Abandon{"JSON nesting exceeds 256 levels"};
    }
    if (event == E::value) {
      if (parsed.type() == Value::value_t::number_integer && parsed.get<std::int64_t>() == 0) {
        // Only "-0" arrives as a signed zero; it is a floating-point value to the readers.
        parsed = -0.0;
      }
    }
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), limit);
  } catch (const Abandon& a) {
    return fail(a.text);
  } catch (const std::exception& e) {
    return fail(library_text(e));
  } catch (...) {
    return fail("JSON parse failed");
  }
}

std::string dump(const Value& v) {
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace platform::json

namespace nlohmann {
std::string debug_form(const ordered_json& v) { return platform::json::dump(v); }
}  // namespace nlohmann
