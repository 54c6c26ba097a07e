#pragma once
// The built-in feature table and the identifier of the feature set it spans.
#include <cstddef>
#include <string>
#include <unordered_map>

#include "orvane_hash/hash.hpp"
#include "orvane_pubkey/pubkey.hpp"

namespace orvane_feature_set {

inline constexpr std::size_t FEATURE_COUNT = 207;

using FeatureNames = std::unordered_map<orvane_pubkey::Pubkey, std::string>;

// Feature id -> description; built once on first use, safe under concurrent first calls.
const FeatureNames& FEATURE_NAMES();

// SHA-256 of the feature ids in ascending byte order; computed once on first use.
const orvane_hash::Hash& ID();

// The identifier of an arbitrary table, by the same rule (ids sorted, then hashed).
orvane_hash::Hash compute_id(const FeatureNames& names);

}  // namespace orvane_feature_set
