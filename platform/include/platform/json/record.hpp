#pragma once
// Reading records: a JSON object keyed by the record's key names, or a JSON array of its
// fields in declaration order.
//
//   Result<UiAccount> read_json(Tag<UiAccount>, const Value& v, const Context& ctx) {
//     UiAccount a;
//     RecordReader r(v, ctx, "struct UiAccount", "struct UiAccount with 6 elements");
//     r.required("lamports", a.lamports)
//         .required("data", a.data)
//         .required("owner", a.owner)
//         .required("executable", a.executable)
//         .required("rentEpoch", a.rent_epoch)
//         .optional("space", a.space);
//     if (auto s = r.finish(); !s) return fail(std::move(s.error()));
//     return a;
//   }
//
// Declare the fields in declaration order (that is the array form's order), then call finish()
// once; only after a successful finish() are the outputs meaningful (on failure drop them:
// nothing is partly filled). Each field is read with read<T> (read.hpp) and the reader's context,
// or with a reader callable `(const Value&, const Context&) -> Result<X>` given as last argument.
//
// Rules finish() applies:
// - neither object nor array (or a form the record does not accept): "invalid type: <found>,
//   expected <type_desc>".
// - object form: keys compared exactly; unknown keys skipped unread; a value that fails to
//   read fails the record, the first such key in the object's order winning; then the first
//   required key missing in declaration order fails with "missing field `key`". A known key met
//   twice (only possible in members taken apart by hand) fails with "duplicate field `key`" at
//   its second place. An optional
//   field absent or null is none; a defaulted field absent takes its default.
// - array form: element i for field i; null is none for an optional field; defaulted fields
//   may be left off the end. Too few elements: "invalid length <i>, expected <length_desc>"
//   where i is the position of the first required/optional field without an element. Too many:
//   "invalid length <size>, expected fewer elements in array", or, in the set-aside context,
//   "... expected N elements in sequence" (N = number of fields declared).
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/read.hpp"
#include "platform/json/value.hpp"

namespace platform::json {

// One member of an object: its key and value (both point into the object).
struct Member {
  std::string_view key;
  const Value* value = nullptr;
};

class RecordReader {
 public:
  enum class Forms { object_or_array, object_only, array_only };

  // `type_desc` ("struct UiAccount") and `length_desc` ("struct UiAccount with 6 elements")
  // must outlive the reader (string literals, normally). For Forms::array_only (tuples and
  // tuple cases) declare the elements with element().
  RecordReader(const Value& v, const Context& ctx, std::string_view type_desc, std::string_view length_desc,
               Forms forms = Forms::object_or_array);

  // Object form over members taken apart beforehand: the set-aside members of a flattened
  // record (see rest()). Pass Context::aside() for those.
  RecordReader(std::span<const Member> members, const Context& ctx);

  template <typename T>
  RecordReader& required(std::string_view key, T& out) {
    return required(key, out, reader<T>);
  }
  template <typename T, typename F>
  RecordReader& required(std::string_view key, T& out, F&& read_fn) {
    if (const Value* v = begin_field(key, Presence::required)) assign(read_fn(*v, ctx_), out);
    return *this;
  }

  // Absent (object form) or null: none.
  template <typename T>
  RecordReader& optional(std::string_view key, std::optional<T>& out) {
    return optional(key, out, reader<T>);
  }
  template <typename T, typename F>
  RecordReader& optional(std::string_view key, std::optional<T>& out, F&& read_fn) {
    out.reset();
    const Value* v = begin_field(key, Presence::optional);
    if (v == nullptr || v->is_null()) return *this;
    auto r = read_fn(*v, ctx_);
    if (r) {
      out.emplace(std::move(*r));
    } else {
      note_error(std::move(r.error()));
    }
    return *this;
  }

  // Absent key, or no element at the end of the array: `fallback`. A present value, null
  // included, is read as T (a three-state type reads null as its null state).
  template <typename T, typename U>
  RecordReader& defaulted(std::string_view key, T& out, U&& fallback) {
    return defaulted(key, out, std::forward<U>(fallback), reader<T>);
  }
  template <typename T, typename U, typename F>
  RecordReader& defaulted(std::string_view key, T& out, U&& fallback, F&& read_fn) {
    out = std::forward<U>(fallback);
    if (const Value* v = begin_field(key, Presence::defaulted)) assign(read_fn(*v, ctx_), out);
    return *this;
  }

  // A positional element (array form only): a required field without a key.
  template <typename T>
  RecordReader& element(T& out) {
    return required(std::string_view(), out);
  }
  template <typename T, typename F>
  RecordReader& element(T& out, F&& read_fn) {
    return required(std::string_view(), out, std::forward<F>(read_fn));
  }

  // The outcome, by the rules above.
  Status finish() const;

  // Object form: the members whose keys no declared field named, in their order. This is how a
  // flattened record is read: declare the outer fields, finish(), then read the inner record
  // with RecordReader(rest(), Context::aside()).
  std::vector<Member> rest() const;

  bool array_form() const noexcept { return array_ != nullptr; }
  const Context& context() const noexcept { return ctx_; }

 private:
  enum class Presence { required, optional, defaulted };

  // The value for the next declared field, or nullptr when there is nothing to read (absent,
  // or an earlier error already decides the outcome). Records missing fields and lengths.
  const Value* begin_field(std::string_view key, Presence presence);
  // Records a reading failure of the field last begun.
  void note_error(Error e);

  template <typename R, typename T>
  void assign(R&& r, T& out) {
    if (r) {
      out = std::move(*r);
    } else {
      note_error(std::move(r.error()));
    }
  }

  Context ctx_;
  std::string_view length_desc_;
  const Value* array_ = nullptr;  // set in array form
  std::vector<Member> members_;   // object form
  std::vector<bool> claimed_;     // object form: members named by a field
  std::size_t fields_ = 0;        // fields declared so far
  std::size_t current_ = 0;       // position (member or element) of the field last begun
  std::optional<Error> error_;    // the failure that wins so far
  std::size_t error_pos_ = 0;
  bool shape_error_ = false;      // neither form: nothing else is looked at
  std::optional<Error> missing_;  // object form: first required key missing
};

}  // namespace platform::json
