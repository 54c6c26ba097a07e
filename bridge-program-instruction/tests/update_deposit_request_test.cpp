/*
 * Compares encodings with hand-computed bytes. Also checks that `serialize` appends after existing
 * content, that instruction data is the discriminator followed by the payload, and how the debug
 * form quotes the hash.
 */
#include "p_bridge/instructions/update_deposit_request.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/debug.hpp"

namespace {

using p_bridge::instructions::update_deposit_request::UpdateDepositRequest;
using Bytes = std::vector<std::uint8_t>;

// A serialize error fails the running test but still returns whatever bytes were appended.
Bytes payload(const UpdateDepositRequest& r) {
  Bytes out;
  EXPECT_TRUE(r.serialize(out).has_value());
  return out;
}

TEST(UpdateDepositRequest, PayloadBytes) {
  EXPECT_EQ(payload({true, ""}), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(payload({true, "abc"}), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}));
  EXPECT_EQ(payload({false, "abc"}), (Bytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}));
  // 300 needs two length bytes (0x012C, so 2C 01), and the total is 1 + 4 + 300 = 305.
  const std::string long_hash(300, 'h');
  const auto p = payload({true, long_hash});
  ASSERT_EQ(p.size(), 305u);
  EXPECT_EQ((Bytes(p.begin(), p.begin() + 5)), (Bytes{0x01, 0x2C, 0x01, 0x00, 0x00}));
}

TEST(UpdateDepositRequest, AppendsToTheBufferAndFormsInstructionData) {
  Bytes out{0xEE};
  ASSERT_TRUE((UpdateDepositRequest{true, "abc"}.serialize(out).has_value()));
  EXPECT_EQ(out, (Bytes{0xEE, 0x01, 0x03, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63}));

  const std::string hash44(44, '5');
  const auto data = UpdateDepositRequest{true, hash44}.instruction_data();
  ASSERT_TRUE(data.has_value());
  // 1 discriminator + 1 flag + 4 length + 44 hash bytes = 50.
  ASSERT_EQ(data->size(), 50u);
  EXPECT_EQ((Bytes(data->begin(), data->begin() + 6)), (Bytes{0x04, 0x01, 44, 0x00, 0x00, 0x00}));
  EXPECT_EQ(std::string(data->begin() + 6, data->end()), hash44);
}

TEST(UpdateDepositRequest, DebugForm) {
  // The quote inside the hash appears escaped with a backslash within the quoted text.
  EXPECT_EQ(platform::debug(UpdateDepositRequest{true, "a\"b"}),
            "UpdateDepositRequest { completed: true, transaction_hash: \"a\\\"b\" }");
}

}  // namespace
