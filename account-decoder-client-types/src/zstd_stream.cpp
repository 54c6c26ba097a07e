#include "zstd_stream.hpp"

#include <memory>

#include <zstd.h>

namespace orvane_account_decoder_client_types::detail {

namespace {
struct DctxFree {
  void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

// A context and an output chunk kept per thread: making them anew for every account cost more
// than the decompression of a small one.
struct Reusable {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx;
  std::vector<std::uint8_t> chunk;
};

// A context that grew past this (a frame with a large window) is not kept.
constexpr std::size_t kKeptContextBytes = std::size_t{1} << 20;
}  // namespace

std::optional<std::vector<std::uint8_t>> zstd_decompress_all(std::span<const std::uint8_t> input,
                                                             std::size_t max_output) {
  std::vector<std::uint8_t> out;
  if (input.empty()) return out;

  thread_local Reusable kept;
  if (!kept.dctx) kept.dctx.reset(ZSTD_createDCtx());
  if (!kept.dctx) return std::nullopt;
  if (kept.chunk.empty()) kept.chunk.resize(ZSTD_DStreamOutSize());
  // Whatever way this call ends, the context is left clean or dropped.
  struct Release {
    Reusable& r;
    ~Release() {
      if (ZSTD_sizeof_DCtx(r.dctx.get()) > kKeptContextBytes) {
        r.dctx.reset();
      } else {
        ZSTD_DCtx_reset(r.dctx.get(), ZSTD_reset_session_only);
      }
    }
  } release{kept};
  ZSTD_DCtx* dctx = kept.dctx.get();
  std::vector<std::uint8_t>& chunk = kept.chunk;

  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    const std::size_t consumed_before = in.pos;
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    const std::size_t ret = ZSTD_decompressStream(dctx, &o, &in);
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
