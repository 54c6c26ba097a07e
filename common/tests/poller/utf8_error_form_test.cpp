#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "poller/road.hpp"

namespace {

using common::poller::detail::utf8_error_form;

std::string numbers(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

TEST(Utf8ErrorForm, ShowsTheFirst1024BytesAndTheBodysLength) {
  EXPECT_EQ(utf8_error_form("\x7b\xff\x7d"),
            "Some(FromUtf8Error { bytes: [123, 255, 125], error: Utf8Error { valid_up_to: 1, error_len: Some(1) } })");

  const std::string exact = std::string(1023, 'a') + "\xe2";
  EXPECT_EQ(utf8_error_form(exact), "Some(FromUtf8Error { bytes: [" + numbers(exact) +
                                        "], error: Utf8Error { valid_up_to: 1023, error_len: None } })");

  // A megabyte whose fault lies past the bytes shown: the fault is still found in the whole body.
  std::string big(1 << 20, 'a');
  big[0] = '\x01';
  big[600'000] = '\xff';
  const std::string form = utf8_error_form(big);
  EXPECT_EQ(form, "Some(FromUtf8Error { bytes: [" + numbers(std::string_view(big).substr(0, 1024)) +
                      ", ...(1048576 bytes)], error: Utf8Error { valid_up_to: 600000, error_len: Some(1) } })");
}

}  // namespace
