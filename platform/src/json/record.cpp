#include "platform/json/record.hpp"

namespace platform::json {

RecordReader::RecordReader(const Value& v, const Context& ctx, std::string_view type_desc, std::string_view length_desc,
                           Forms forms)
    : ctx_(ctx), length_desc_(length_desc) {
  if (v.is_array() && forms != Forms::object_only) {
    array_ = &v;
  } else if (v.is_object() && forms != Forms::array_only) {
    members_.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members_.push_back(Member{it.key(), &it.value()});
    claimed_.assign(members_.size(), false);
  } else {
    error_ = invalid_type(v, type_desc);
    shape_error_ = true;
  }
}

RecordReader::RecordReader(std::span<const Member> members, const Context& ctx)
    : ctx_(ctx), members_(members.begin(), members.end()), claimed_(members.size(), false) {}

const Value* RecordReader::begin_field(std::string_view key, Presence presence) {
  const std::size_t index = fields_++;
  if (shape_error_) return nullptr;

  if (array_ != nullptr) {
    // Elements are read in order and the first failure ends the record.
    if (error_) return nullptr;
    current_ = index;
    if (index < array_->size()) return &(*array_)[index];
    if (presence != Presence::defaulted) {
      error_ = invalid_length(index, length_desc_);
      error_pos_ = index;
    }
    return nullptr;
  }

  std::size_t first = members_.size();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].key != key) continue;
    claimed_[i] = true;
    if (first == members_.size()) {
      first = i;
    } else if (!error_ || i < error_pos_) {
      // Only the second occurrence counts; a failure of the first value comes before it.
      error_ = duplicate_field(key);
      error_pos_ = i;
      break;
    }
  }
  if (first == members_.size()) {
    if (presence == Presence::required && !missing_) missing_ = missing_field(key);
    return nullptr;
  }
  // Values are read in the object's order, so a failure further on cannot win.
  if (error_ && error_pos_ < first) return nullptr;
  current_ = first;
  return members_[first].value;
}

void RecordReader::note_error(Error e) {
  if (!error_ || current_ < error_pos_) {
    error_ = std::move(e);
    error_pos_ = current_;
  }
}

Status RecordReader::finish() const {
  if (error_) return fail(*error_);
  if (array_ != nullptr) {
    if (array_->size() > fields_) {
      if (ctx_.set_aside) return fail(invalid_length(array_->size(), elements_in_sequence(fields_)));
      return fail(invalid_length(array_->size(), "fewer elements in array"));
    }
    return ok();
  }
  if (missing_) return fail(*missing_);
  return ok();
}

std::vector<Member> RecordReader::rest() const {
  std::vector<Member> out;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (!claimed_[i]) out.push_back(members_[i]);
  }
  return out;
}

}  // namespace platform::json
