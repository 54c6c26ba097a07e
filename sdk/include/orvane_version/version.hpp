#pragma once
// The client version the RPC client announces to Orvane nodes.
#include <cstdint>
#include <string>

namespace orvane_version {

struct Version {
  // The default version; its feature_set is taken from orvane_feature_set::ID (computed once).
  Version();
  Version(std::uint16_t major_, std::uint16_t minor_, std::uint16_t patch_, std::uint32_t commit_,
          std::uint32_t feature_set_, std::uint16_t client_)
      : major(major_), minor(minor_), patch(patch_), commit(commit_), feature_set(feature_set_), client(client_) {}

  std::uint16_t major = 2;
  std::uint16_t minor = 1;
  std::uint16_t patch = 6;
  std::uint32_t commit = 0;
  std::uint32_t feature_set = 0;
  std::uint16_t client = 3;

  // The same as Version().
  static Version default_version() { return Version(); }

  // "major.minor.patch", e.g. "2.1.6".
  std::string to_string() const;

  friend bool operator==(const Version&, const Version&) = default;
};

std::string debug_form(const Version& v);

}  // namespace orvane_version
