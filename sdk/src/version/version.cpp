/*
 * Fills a Version's feature_set from the feature-set ID and renders versions as dotted text or as
 * a debug record.
 */
#include "orvane_version/version.hpp"

#include <fmt/format.h>

#include "orvane_feature_set/feature_set.hpp"
#include "platform/debug.hpp"

namespace orvane_version {

Version::Version() {
  const auto& id = orvane_feature_set::ID().to_bytes();
  // Takes the first four ID bytes little-endian: bytes 01 02 03 04 give 0x04030201.
  feature_set = static_cast<std::uint32_t>(id[0]) | static_cast<std::uint32_t>(id[1]) << 8 |
                static_cast<std::uint32_t>(id[2]) << 16 | static_cast<std::uint32_t>(id[3]) << 24;
}

std::string Version::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::string debug_form(const Version& v) {
  return platform::DebugRecord("Version")
      .field("major", v.major)
      .field("minor", v.minor)
      .field("patch", v.patch)
      .field("commit", v.commit)
      .field("feature_set", v.feature_set)
      .field("client", v.client)
      .finish();
}

}  // namespace orvane_version
