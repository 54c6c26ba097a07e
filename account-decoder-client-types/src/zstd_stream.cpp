#include "zstd_stream.hpp"

#include <memory>

#include <zstd.h>

namespace orvane_account_decoder_client_types::detail {

namespace {
struct DctxFree {
  void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};
}  // namespace

std::optional<std::vector<std::uint8_t>> zstd_decompress_all(std::span<const std::uint8_t> input,
                                                              std::size_t max_output) {
  std::vector<std::uint8_t> out;
  if (input.empty()) return out;

  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return std::nullopt;

  std::vector<std::uint8_t> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    const std::size_t consumed_before = in.pos;
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    const std::size_t ret = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(ret)) return std::nullopt;
    if (o.pos > max_output - out.size()) return std::nullopt;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(o.pos));
    // 0: the frame is complete and flushed; more input may start another frame.
    if (ret == 0 && in.pos == in.size) return out;
    // With fresh output room, a call that neither reads nor writes is waiting for input that
    // will not come: the stream ends inside a frame.
    if (in.pos == consumed_before && o.pos == 0) return std::nullopt;
  }
}

}  // namespace orvane_account_decoder_client_types::detail
