/*
 * Tests reading node JSON into UiAccount and UiAccountData and decoding it to bytes. It covers
 * object and array forms, error texts, the untagged-union order, the base58 limit, zstd framing,
 * size and window limits, the owner check, debug forms and the writers. Helpers wrap a data value
 * in account JSON and compress with zstd as sized one-shot frames or unsized streaming frames.
 * That way both the one-call path and the streamed path of zstd_decompress_all are reached.
 */
#include "orvane_account_decoder_client_types/ui_account.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_account_decoder_client_types/ui_data_slice_config.hpp"
#include "platform/codec/base58.hpp"
#include "platform/codec/base64.hpp"
#include "platform/debug.hpp"
#include "platform/json/value.hpp"

namespace {

namespace adc = orvane_account_decoder_client_types;
using adc::UiAccount;
using adc::UiAccountData;
using adc::UiAccountEncoding;
using Bytes = std::vector<std::uint8_t>;

const std::string kOwner = "11111111111111111111111111111111";  // 32 zero bytes

platform::Result<UiAccount> read_account(const std::string& text) {
  auto value = platform::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return platform::json::read<UiAccount>(*value);
}

// An account in object form around the given "data" JSON.
std::string with_data(const std::string& data_json) {
  // lamports 5, a valid owner and rentEpoch 7 stay fixed, so only the data value decides whether
  // decode succeeds.
  return R"({"lamports":5,"data":)" + data_json + R"(,"owner":")" + kOwner + R"(","executable":false,"rentEpoch":7})";
}

// There is no escaping here: it is used only for base58 and base64 text, which contains no quotes.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// ZSTD_compress writes the content size into the frame header, so these frames take the one-call
// path, where every frame states its size.
Bytes zstd_frame(const Bytes& input, int level = 3) {
  Bytes out(ZSTD_compressBound(input.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A frame as a streaming compressor writes it: no content size stated, the window of the level.
Bytes zstd_unsized_frame(const Bytes& input, int window_log = 0) {
  // No size is pledged before streaming, so the header leaves the content size out, as the check
  // at the end confirms. A window_log of 0 keeps the level's default window.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log)));
  Bytes out(ZSTD_compressBound(input.size()) + 64);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue)));
  ZSTD_inBuffer none{nullptr, 0, 0};
  // A return of 0 means the frame is fully flushed; the 64 spare bytes over the bound leave room
  // for this.
  EXPECT_EQ(ZSTD_compressStream2(cctx, &o, &none, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

// Wraps the compressed bytes as ["<base64>","base64+zstd"], which is the Binary case.
std::string zstd_data(const Bytes& compressed) {
  // Started as a std::string: g++ 12 at -O3 reports `"[" + text` as a -Wrestrict overlap.
  return std::string("[") + quoted(platform::codec::base64_encode(compressed)) + R"(,"base64+zstd"])";
}

// Fails the test when the account does not read, so a none from this in a passing test means
// decode refused the data.
std::optional<Bytes> decoded_data(const std::string& data_json) {
  auto account = read_account(with_data(data_json));
  EXPECT_TRUE(account.has_value()) << data_json << ": " << account.error().text();
  if (!account) return std::nullopt;
  return account->data.decode();
}

// lamports at the largest u64 must read exactly, and the unknown key extra is ignored. "AQID" is
// base64 for bytes 1, 2, 3, which decode carries into the Account along with the other fields.
TEST(UiAccount, ReadsTheObjectForm) {
  auto account = read_account(R"({"lamports":18446744073709551615,"data":["AQID","base64"],"owner":")" + kOwner +
                              R"(","executable":true,"rentEpoch":3,"extra":{"ignored":[1,2]},"space":3})");
  ASSERT_TRUE(account.has_value()) << account.error().text();
  EXPECT_EQ(account->lamports, 18446744073709551615u);
  EXPECT_EQ(account->data, (UiAccountData{UiAccountData::Binary{"AQID", UiAccountEncoding::Base64}}));
  EXPECT_EQ(account->owner, kOwner);
  EXPECT_TRUE(account->executable);
  EXPECT_EQ(account->rent_epoch, 3u);
  EXPECT_EQ(account->space, 3u);

  auto decoded = account->decode();
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (orvane_account::Account{18446744073709551615u, {1, 2, 3}, orvane_pubkey::Pubkey(), true, 3}));
}

TEST(UiAccount, SpaceIsOptional) {
  // Both an absent space and an explicit null give none. Owner "o" reads because the owner is not
  // checked until decode.
  for (std::string_view space : {"", R"(,"space":null)"}) {
    auto account = read_account(R"({"lamports":1,"data":"","owner":"o","executable":false,"rentEpoch":0)" +
                                std::string(space) + "}");
    ASSERT_TRUE(account.has_value()) << account.error().text();
    EXPECT_EQ(account->space, std::nullopt);
  }
}

// Elements are taken in field order. The sixth may be null but may not be left out, as the
// five-element case in the next test shows.
TEST(UiAccount, ReadsTheArrayForm) {
  auto account = read_account(R"([1,["AQ==","base64"],"o",false,2,null])");
  ASSERT_TRUE(account.has_value()) << account.error().text();
  EXPECT_EQ(account->lamports, 1u);
  EXPECT_EQ(account->owner, "o");
  EXPECT_EQ(account->rent_epoch, 2u);
  EXPECT_EQ(account->space, std::nullopt);

  auto with_space = read_account(R"([1,"","o",false,2,9])");
  ASSERT_TRUE(with_space.has_value()) << with_space.error().text();
  EXPECT_EQ(with_space->space, 9u);
}

TEST(UiAccount, RefusesMalformedAccounts) {
  struct Case {
    std::string json;
    std::string error;
  };
  // These texts come from the shared reader. The array-length text uses the second name given to
  // RecordReader, and a surplus element gives a separate message.
  const Case cases[] = {
      {R"([1,"","o",false,2])", "invalid length 5, expected struct UiAccount with 6 elements"},
      {R"([1,"","o",false,2,null,0])", "invalid length 7, expected fewer elements in array"},
      {R"({"data":"","executable":false,"rentEpoch":0})", "missing field `lamports`"},
      {R"({"lamports":1,"data":"","executable":false,"rentEpoch":0})", "missing field `owner`"},
      {R"("account")", "invalid type: string \"account\", expected struct UiAccount"},
      {R"({"lamports":-1,"data":"","owner":"o","executable":false,"rentEpoch":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"lamports":1,"data":"","owner":"o","executable":false,"rentEpoch":0,"space":"1"})",
       "invalid type: string \"1\", expected u64"},
      {R"({"lamports":1,"data":"","owner":"o","executable":0,"rentEpoch":0})",
       "invalid type: integer `0`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto account = read_account(c.json);
    ASSERT_FALSE(account.has_value()) << c.json;
    EXPECT_EQ(account.error().text(), c.error) << c.json;
  }
}

TEST(UiAccountData, ShapesThatMatchNoCaseFailWithTheUnionText) {
  // Each of these fails every case: an unknown encoding name, one or three elements for Binary, an
  // object without space for Json, a number or null, and a non-string first element.
  for (std::string_view data : {R"(["AQ==","hex"])", R"(["AQ=="])", R"(["AQ==","base64","x"])",
                                R"({"program":"p","parsed":null})", "5", "null", R"([1,"base64"])"}) {
    auto account = read_account(with_data(std::string(data)));
    ASSERT_FALSE(account.has_value()) << data;
    EXPECT_EQ(account.error().text(), "data did not match any variant of untagged enum UiAccountData") << data;
  }
}

TEST(UiAccountData, ReadsEachCaseAndDecodesWhatCarriesBytes) {
  // Leading zero bytes become leading '1' digits in base58, so this value checks that they decode
  // back.
  const std::string b58 = platform::codec::base58_encode(Bytes{0, 0, 9, 200});
  struct Case {
    std::string data;
    UiAccountData expected;
    std::optional<Bytes> decoded;
  };
  // "10OIl" holds characters outside the base58 alphabet. The three-element array reads as Json
  // because that case is tried before Binary. Empty base64+zstd decodes to no bytes, while the
  // unpadded "AQ" fails base64 before zstd runs.
  const Case cases[] = {
      {quoted(b58), {UiAccountData::LegacyBinary{b58}}, Bytes{0, 0, 9, 200}},
      {quoted("10OIl"), {UiAccountData::LegacyBinary{"10OIl"}}, std::nullopt},
      {std::string("[") + quoted(b58) + R"(,"base58"])",
       {UiAccountData::Binary{b58, UiAccountEncoding::Base58}},
       Bytes{0, 0, 9, 200}},
      {R"(["AQI=","base64"])", {UiAccountData::Binary{"AQI=", UiAccountEncoding::Base64}}, Bytes{1, 2}},
      {R"(["AQI=",{"base64":null}])", {UiAccountData::Binary{"AQI=", UiAccountEncoding::Base64}}, Bytes{1, 2}},
      {R"(["AQ","base64"])", {UiAccountData::Binary{"AQ", UiAccountEncoding::Base64}}, std::nullopt},
      {R"(["AR==","base64"])", {UiAccountData::Binary{"AR==", UiAccountEncoding::Base64}}, std::nullopt},
      {R"(["A*==","base64"])", {UiAccountData::Binary{"A*==", UiAccountEncoding::Base64}}, std::nullopt},
      {R"(["AQI=","binary"])", {UiAccountData::Binary{"AQI=", UiAccountEncoding::Binary}}, std::nullopt},
      {R"(["AQI=","jsonParsed"])", {UiAccountData::Binary{"AQI=", UiAccountEncoding::JsonParsed}}, std::nullopt},
      {R"(["","base64+zstd"])", {UiAccountData::Binary{"", UiAccountEncoding::Base64Zstd}}, Bytes{}},
      {R"(["AQ","base64+zstd"])", {UiAccountData::Binary{"AQ", UiAccountEncoding::Base64Zstd}}, std::nullopt},
      {R"(["AQI=","base64",5])", {UiAccountData::Json{{"AQI=", "base64", 5}}}, std::nullopt},
      {R"({"program":"p","parsed":null,"space":0})", {UiAccountData::Json{{"p", nullptr, 0}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto account = read_account(with_data(c.data));
    ASSERT_TRUE(account.has_value()) << account.error().text();
    EXPECT_EQ(account->data, c.expected) << platform::debug(account->data);
    EXPECT_EQ(account->data.decode(), c.decoded);
    // UiAccount::decode fails exactly when the data does, since the owner from with_data is a
    // valid key.
    EXPECT_EQ(account->decode().has_value(), c.decoded.has_value());
  }
}

TEST(UiAccountData, Base58StopsAt128Bytes) {
  // A leading zero byte followed by 127 bytes of 0xFF makes 128 bytes, so a leading '1' digit and
  // full-value bytes are both decoded at the limit.
  Bytes largest(adc::MAX_BASE58_DATA_BYTES, 0xFF);
  largest[0] = 0;
  const std::string at_limit = platform::codec::base58_encode(largest);
  EXPECT_EQ(decoded_data(quoted(at_limit)), largest);
  EXPECT_EQ(decoded_data("[" + quoted(at_limit) + R"(,"base58"])"), largest);
  // 128 '1' digits decode to 128 zero bytes.
  EXPECT_EQ(decoded_data(quoted(std::string(adc::MAX_BASE58_DATA_BYTES, '1'))), Bytes(adc::MAX_BASE58_DATA_BYTES, 0));

  const std::string one_more = platform::codec::base58_encode(Bytes(adc::MAX_BASE58_DATA_BYTES + 1, 0xFF));
  const std::string zeros_more(adc::MAX_BASE58_DATA_BYTES + 1, '1');
  // 1 MB took minutes when the text's own length was the limit.
  const std::string huge(1'000'000, 'z');
  // Each text is refused in both the bare-string form and the tagged base58 form. The 129 '1'
  // digits are one byte past the limit, and the megabyte of 'z' is the case the length check
  // exists for.
  for (const auto* text : {&one_more, &zeros_more, &huge}) {
    EXPECT_EQ(decoded_data(quoted(*text)), std::nullopt) << text->size();
    EXPECT_EQ(decoded_data("[" + quoted(*text) + R"(,"base58"])"), std::nullopt) << text->size();
  }
}

// Two sized frames, the second at level 19, must decode to their outputs joined. first_size marks
// where the second frame begins.
TEST(UiAccountData, Base64ZstdJoinsEveryFrame) {
  const Bytes first(3000, 0xAB);
  Bytes second;
  for (int i = 0; i < 5000; ++i) second.push_back(static_cast<std::uint8_t>(i * 7));
  Bytes stream = zstd_frame(first);
  const std::size_t first_size = stream.size();
  const Bytes second_frame = zstd_frame(second, 19);
  stream.insert(stream.end(), second_frame.begin(), second_frame.end());

  Bytes joined = first;
  joined.insert(joined.end(), second.begin(), second.end());
  EXPECT_EQ(decoded_data(zstd_data(stream)), joined);

  // Cut inside the second frame, inside the first, and just after the first frame's header.
  for (std::size_t cut : {stream.size() - 1, first_size + second_frame.size() / 2, first_size - 1, std::size_t{6}}) {
    SCOPED_TRACE(cut);
    // A cut stream has no decompressed bound, so it goes to the streamed decode, which refuses a
    // stream that ends inside a frame.
    EXPECT_EQ(decoded_data(zstd_data(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)))),
              std::nullopt);
  }
}

// Frames that state no size: small ones, ones of more than a MiB, and a mix with a sized frame.
TEST(UiAccountData, Base64ZstdDecodesFramesOfUnstatedSize) {
  // The 441 bytes stay under the 1 MiB scratch bound and decode in one call, while the 3 MiB go
  // past it and are streamed. The mixed stream has no exact size because one of its frames states
  // none, so its bound is used instead.
  Bytes small;
  for (int i = 0; i < 441; ++i) small.push_back(static_cast<std::uint8_t>(i % 13));
  Bytes large;
  for (int i = 0; i < (3 << 20); ++i) large.push_back(static_cast<std::uint8_t>((i >> 9) ^ (i % 7)));
  const Bytes small_frame = zstd_unsized_frame(small);
  const Bytes large_frame = zstd_unsized_frame(large);
  Bytes mixed = zstd_frame(small);
  mixed.insert(mixed.end(), small_frame.begin(), small_frame.end());
  Bytes twice = small;
  twice.insert(twice.end(), small.begin(), small.end());
  struct Case {
    const char* name;
    Bytes stream;
    Bytes decoded;
  };
  for (const Case& c : {Case{"small", small_frame, small}, Case{"large", large_frame, large},
                        Case{"sized then unsized", mixed, twice}}) {
    SCOPED_TRACE(c.name);
    // Decoded twice: what a thread keeps from one decode must not change the next.
    for (int round = 0; round < 2; ++round) EXPECT_EQ(decoded_data(zstd_data(c.stream)), c.decoded);
    for (std::size_t cut : {c.stream.size() - 1, c.stream.size() / 2, std::size_t{6}}) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(decoded_data(zstd_data(Bytes(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(cut)))),
                std::nullopt);
    }
  }
}

TEST(UiAccountData, Base64ZstdRefusesDamagedStreams) {
  // Damage either after a valid frame or in the first byte must give none, not a partial result.
  Bytes frame = zstd_frame(Bytes(100, 1));
  Bytes garbage = frame;
  garbage.push_back(0x00);  // trailing bytes that start no frame
  EXPECT_EQ(decoded_data(zstd_data(garbage)), std::nullopt);

  Bytes bad_magic = frame;
  bad_magic[0] ^= 0xFF;
  EXPECT_EQ(decoded_data(zstd_data(bad_magic)), std::nullopt);
}

// Sized frames check the one-call path. Exactly 16 MiB passes, and one byte more is refused by the
// stated size before decoding. Two halves of ceiling/2+1 each exceed the ceiling by 2 bytes
// together.
TEST(UiAccountData, Base64ZstdOutputStopsAtSixteenMebibytes) {
  const std::size_t ceiling = adc::MAX_DECOMPRESSED_DATA_BYTES;
  ASSERT_EQ(ceiling, 16u << 20);

  const auto at_limit = decoded_data(zstd_data(zstd_frame(Bytes(ceiling, 0))));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), ceiling);

  EXPECT_EQ(decoded_data(zstd_data(zstd_frame(Bytes(ceiling + 1, 0)))), std::nullopt);

  // Two frames each under the ceiling whose output together is over it.
  Bytes two = zstd_frame(Bytes(ceiling / 2 + 1, 0));
  const Bytes again = two;
  two.insert(two.end(), again.begin(), again.end());
  EXPECT_EQ(decoded_data(zstd_data(two)), std::nullopt);

  // The same where no frame states its size.
  const auto unsized_at_limit = decoded_data(zstd_data(zstd_unsized_frame(Bytes(ceiling, 0))));
  ASSERT_TRUE(unsized_at_limit.has_value());
  EXPECT_EQ(unsized_at_limit->size(), ceiling);
  // Unsized frames this large go through the streamed decode, whose running total against
  // max_output refuses the extra byte.
  EXPECT_EQ(decoded_data(zstd_data(zstd_unsized_frame(Bytes(ceiling + 1, 0)))), std::nullopt);
  Bytes two_unsized = zstd_unsized_frame(Bytes(ceiling / 2 + 1, 0));
  const Bytes again_unsized = two_unsized;
  two_unsized.insert(two_unsized.end(), again_unsized.begin(), again_unsized.end());
  EXPECT_EQ(decoded_data(zstd_data(two_unsized)), std::nullopt);

  // A frame of unstated size decoded a block at a time may not ask for a window (the memory
  // the decode holds) beyond the ceiling.
  Bytes varied;
  // These bytes vary so the frame keeps real content. At 2 MiB they exceed the scratch bound, so
  // the streamed decode and its context's window limit apply: window log 25 is refused and 24
  // decodes.
  for (int i = 0; i < (2 << 20); ++i) varied.push_back(static_cast<std::uint8_t>(i * 2654435761u >> 24));
  EXPECT_EQ(decoded_data(zstd_data(zstd_unsized_frame(varied, 25))), std::nullopt);
  EXPECT_EQ(decoded_data(zstd_data(zstd_unsized_frame(varied, 24))), varied);
}

TEST(UiAccount, DecodeNeedsAnOwnerThatIsAKey) {
  const std::string b58_31 = platform::codec::base58_encode(Bytes(31, 0xCD));
  // 45 '1' digits are 45 zero bytes and the other text is 31 bytes, while kOwner's 32 bytes read
  // as a key. '0' is not a base58 digit. Empty legacy data decodes, so the owner alone makes
  // decode fail.
  for (const std::string& owner : {std::string(45, '1'), b58_31, std::string("0wner")}) {
    SCOPED_TRACE(owner);
    auto account =
        read_account(R"({"lamports":1,"data":"","owner":")" + owner + R"(","executable":false,"rentEpoch":0})");
    ASSERT_TRUE(account.has_value()) << account.error().text();
    EXPECT_EQ(account->decode(), std::nullopt);
  }
}

TEST(UiAccount, DebugFormShowsEveryField) {
  // The owner holds a quote, which the debug form shows escaped. Encodings show by enumerator
  // name, and a null space shows as None.
  auto account = read_account(R"([1,["AQ==","base64+zstd"],"o\"",false,2,null])");
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(platform::debug(*account),
            R"(UiAccount { lamports: 1, data: Binary("AQ==", Base64Zstd), owner: "o\"", executable: false, )"
            R"(rent_epoch: 2, space: None })");
  auto parsed = read_account(with_data(R"({"program":"p","parsed":{"a":[1]},"space":4})"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(platform::debug(parsed->data), R"(Json(ParsedAccount { program: "p", parsed: {"a":[1]}, space: 4 }))");
  EXPECT_EQ(platform::debug(UiAccountData{UiAccountData::LegacyBinary{"x"}}), R"(LegacyBinary("x"))");
}

TEST(UiAccountWriters, EncodingAndSliceAreTextObjectOrNull) {
  using platform::json::dump;
  // The writers give the wire text, not the enumerator name, and null for an empty optional.
  EXPECT_EQ(dump(adc::write_json(std::optional(UiAccountEncoding::Base64Zstd))), R"("base64+zstd")");
  EXPECT_EQ(dump(adc::write_json(std::optional(UiAccountEncoding::JsonParsed))), R"("jsonParsed")");
  EXPECT_EQ(dump(adc::write_json(std::optional<UiAccountEncoding>())), "null");
  EXPECT_EQ(dump(adc::write_json(std::optional(adc::UiDataSliceConfig{8, 32}))), R"({"offset":8,"length":32})");
  EXPECT_EQ(dump(adc::write_json(std::optional<adc::UiDataSliceConfig>())), "null");
}

}  // namespace
