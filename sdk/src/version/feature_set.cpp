/*
 * Provides the built-in feature table, keyed by ids derived from hashed labels, and one hash
 * identifying the whole set; each is computed once on first use and cached in a function-local
 * static.
 */
#include "orvane_feature_set/feature_set.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "orvane_sha256_hasher/hasher.hpp"
#include "platform/codec/digest.hpp"

namespace orvane_feature_set {
namespace {

// Our feature ids are derived, not listed: SHA-256 of a numbered label.
FeatureNames build_feature_names() {
  FeatureNames names;
  names.reserve(FEATURE_COUNT);
  for (std::size_t i = 0; i < FEATURE_COUNT; ++i) {
    const auto id = orvane_pubkey::Pubkey(platform::codec::sha256(fmt::format("orvane-feature-{}", i)));
    names.emplace(id, fmt::format("built-in feature {}", i));
  }
  return names;
}

}  // namespace

const FeatureNames& FEATURE_NAMES() {
  static const FeatureNames names = build_feature_names();
  return names;
}

orvane_hash::Hash compute_id(const FeatureNames& names) {
  std::vector<orvane_pubkey::Pubkey> ids;
  ids.reserve(names.size());
  for (const auto& entry : names) ids.push_back(entry.first);
  // Sorting makes the id independent of the map's iteration order. The sorted ids' bytes are fed
  // in sequence, and an empty table hashes no input.
  std::sort(ids.begin(), ids.end());
  orvane_sha256_hasher::Hasher hasher;
  for (const auto& id : ids) hasher.hash(id.as_span());
  return hasher.result();
}

const orvane_hash::Hash& ID() {
  static const orvane_hash::Hash id = compute_id(FEATURE_NAMES());
  return id;
}

}  // namespace orvane_feature_set
