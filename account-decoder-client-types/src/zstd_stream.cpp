#include "zstd_stream.hpp"

#include <algorithm>
#include <memory>

// For ZSTD_findDecompressedSize and ZSTD_decompressBound (exported by the shared library too).
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace orvane_account_decoder_client_types::detail {

namespace {
struct DctxFree {
  void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};

// The largest window a streamed frame may ask for: its output is bounded by 16 MiB anyway.
constexpr int kWindowLogMax = 24;

// Decodes whose output is bounded by this go in one call through a buffer kept per thread.
constexpr std::size_t kScratchBytes = std::size_t{1} << 20;

// A context that grew past this (a streamed frame with a large window) is not kept.
constexpr std::size_t kKeptContextBytes = std::size_t{1} << 20;

// A context and buffers kept per thread: creating a context probes the CPU, which in a VM cost
// far more than the decompression of a small account.
struct Reusable {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx;
  std::vector<std::uint8_t> chunk;
  std::unique_ptr<std::uint8_t[]> scratch;

  ZSTD_DCtx* context() {
    if (!dctx) {
      dctx.reset(ZSTD_createDCtx());
      if (dctx && ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax))) dctx.reset();
    }
    return dctx.get();
  }
};

// The streamed decode: for frames that state no size, or output that may pass the scratch buffer.
std::optional<std::vector<std::uint8_t>> decode_streamed(Reusable& kept, std::span<const std::uint8_t> input,
                                                         std::size_t max_output) {
  ZSTD_DCtx* dctx = kept.context();
  if (dctx == nullptr) return std::nullopt;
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
  std::vector<std::uint8_t>& chunk = kept.chunk;

  std::vector<std::uint8_t> out;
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
}  // namespace

std::optional<std::vector<std::uint8_t>> zstd_decompress_all(std::span<const std::uint8_t> input,
                                                             std::size_t max_output) {
  std::vector<std::uint8_t> out;
  if (input.empty()) return out;
  thread_local Reusable kept;

  // One call where the frames bound their output: a one-shot decode holds no window of its own,
  // so the context stays small whatever window a frame declares. The bound is exact when every
  // frame states its size, else at most a block (128 KiB) per block. A damaged or cut stream has
  // no bound and is refused by the streamed decode.
  const unsigned long long exact = ZSTD_findDecompressedSize(input.data(), input.size());
  const unsigned long long bound = ZSTD_decompressBound(input.data(), input.size());
  const bool stated = exact != ZSTD_CONTENTSIZE_UNKNOWN && exact != ZSTD_CONTENTSIZE_ERROR;
  if (stated && exact > max_output) return std::nullopt;
  if (bound != ZSTD_CONTENTSIZE_ERROR && (stated || bound <= std::min(max_output, kScratchBytes))) {
    ZSTD_DCtx* dctx = kept.context();
    if (dctx == nullptr) return std::nullopt;
    if (stated) {
      out.resize(static_cast<std::size_t>(exact));
      const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), input.data(), input.size());
      if (ZSTD_isError(n) || n != out.size()) return std::nullopt;
      return out;
    }
    if (!kept.scratch) kept.scratch = std::make_unique_for_overwrite<std::uint8_t[]>(kScratchBytes);
    const std::size_t n =
        ZSTD_decompressDCtx(dctx, kept.scratch.get(), static_cast<std::size_t>(bound), input.data(), input.size());
    if (ZSTD_isError(n)) return std::nullopt;
    out.assign(kept.scratch.get(), kept.scratch.get() + n);
    return out;
  }
  return decode_streamed(kept, input, max_output);
}

}  // namespace orvane_account_decoder_client_types::detail
