#pragma once
// A field that remembers how it arrived: with a value, as JSON null, or not at all.
#include <cassert>
#include <optional>
#include <utility>

#include "platform/error.hpp"
#include "platform/json/read.hpp"

namespace orvane_transaction_status_client_types::option_serializer {

template <typename T>
class OptionSerializer {
 public:
  enum class State { Value, Null, Absent };

  static OptionSerializer of(T value) { return OptionSerializer(std::move(value)); }
  static OptionSerializer null() { return OptionSerializer(State::Null); }
  static OptionSerializer absent() { return OptionSerializer(State::Absent); }

  OptionSerializer() = default;  // absent

  State state() const noexcept { return state_; }
  bool has_value() const noexcept { return state_ == State::Value; }
  bool is_null() const noexcept { return state_ == State::Null; }
  bool is_absent() const noexcept { return state_ == State::Absent; }

  const T& value() const {
    assert(has_value());
    return *value_;
  }
  // The value, or none in both other states.
  const std::optional<T>& as_optional() const noexcept { return value_; }

  friend bool operator==(const OptionSerializer&, const OptionSerializer&) = default;

 private:
  explicit OptionSerializer(T value) : state_(State::Value), value_(std::move(value)) {}
  explicit OptionSerializer(State state) : state_(state) {}

  State state_ = State::Absent;
  std::optional<T> value_;
};

// JSON null gives the null state, anything else is read as T. The absent state is the
// record's business: declare the field with RecordReader::defaulted and the default it takes.
template <typename T>
platform::Result<OptionSerializer<T>> read_json(platform::json::Tag<OptionSerializer<T>>,
                                                const platform::json::Value& v, const platform::json::Context& ctx) {
  if (v.is_null()) return OptionSerializer<T>::null();
  auto r = platform::json::read<T>(v, ctx);
  if (!r) return platform::fail(std::move(r.error()));
  return OptionSerializer<T>::of(std::move(*r));
}

}  // namespace orvane_transaction_status_client_types::option_serializer
