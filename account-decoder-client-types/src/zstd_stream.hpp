#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane_account_decoder_client_types::detail {

// Every frame of `input` decompressed in turn and joined. None when the stream is damaged,
// ends inside a frame, or would produce more than `max_output` bytes. Empty input gives no bytes.
std::optional<std::vector<std::uint8_t>> zstd_decompress_all(std::span<const std::uint8_t> input,
                                                             std::size_t max_output);

}  // namespace orvane_account_decoder_client_types::detail
