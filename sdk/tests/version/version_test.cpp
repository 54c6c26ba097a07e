/*
 * Checks the default version numbers and their text, the feature-set number derived from the
 * identifier, and the built-in name table. The identifier must be the SHA-256 of the concatenated
 * ids in sorted order, so insertion order does not matter but dropping an entry does.
 */
#include "orvane_version/version.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_feature_set/feature_set.hpp"
#include "platform/codec/digest.hpp"

namespace {

TEST(Version, DefaultValuesAndText) {
  const orvane_version::Version v;
  EXPECT_EQ(v.major, 2);
  EXPECT_EQ(v.minor, 1);
  EXPECT_EQ(v.patch, 6);
  EXPECT_EQ(v.commit, 0u);
  EXPECT_EQ(v.client, 3);
  EXPECT_EQ(v.to_string(), "2.1.6");
  EXPECT_EQ(orvane_version::Version::default_version(), v);

  const auto& id = orvane_feature_set::ID().to_bytes();
  EXPECT_EQ(v.feature_set,
            static_cast<std::uint32_t>(id[0] | id[1] << 8 | id[2] << 16) | static_cast<std::uint32_t>(id[3]) << 24);
  // Only major, minor and patch reach the text, so the last three arguments leave it as "3.0.12".
  EXPECT_EQ(orvane_version::Version(3, 0, 12, 7, 9, 1).to_string(), "3.0.12");
}

TEST(FeatureSet, HoldsTheBuiltInFeaturesWithDistinctIds) {
  const auto& names = orvane_feature_set::FEATURE_NAMES();
  EXPECT_EQ(names.size(), 207u);
  EXPECT_EQ(&names, &orvane_feature_set::FEATURE_NAMES());
  for (const auto& [id, description] : names) EXPECT_FALSE(description.empty());
}

TEST(FeatureSet, IdIsTheDigestOfTheSortedIds) {
  const auto& names = orvane_feature_set::FEATURE_NAMES();
  std::vector<orvane_pubkey::Pubkey> ids;
  for (const auto& entry : names) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  std::vector<std::uint8_t> input;
  for (const auto& id : ids) input.insert(input.end(), id.to_bytes().begin(), id.to_bytes().end());
  // 207 ids of 32 bytes each give 6624 bytes.
  ASSERT_EQ(input.size(), 6624u);
  EXPECT_EQ(orvane_feature_set::ID(), orvane_hash::Hash(platform::codec::sha256(input)));

  // Listing the entries in another order does not change the identifier.
  orvane_feature_set::FeatureNames reordered(1);
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) reordered.emplace(*it, "x");
  EXPECT_EQ(orvane_feature_set::compute_id(reordered), orvane_feature_set::ID());
  // With one id gone the digest input changes, so the identifier must differ.
  reordered.erase(ids.front());
  EXPECT_NE(orvane_feature_set::compute_id(reordered), orvane_feature_set::ID());
}

}  // namespace
