/*
 * Eight threads each make their first calls into the version and feature-set accessors and keep
 * what they got. Half ask for the version before the identifier and half after. The test then
 * checks that every thread saw the same identifier object, the same name table and the same
 * feature-set number, and that the table holds 207 entries.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_feature_set/feature_set.hpp"
#include "orvane_version/version.hpp"

namespace {

// Its own process, so that the calls below are the very first uses.
TEST(FeatureSetFirstUse, ConcurrentFirstCallsSeeOneValue) {
  constexpr int kThreads = 8;
  std::vector<const orvane_hash::Hash*> ids(kThreads);
  std::vector<const orvane_feature_set::FeatureNames*> tables(kThreads);
  std::vector<std::uint32_t> feature_sets(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Even threads ask for the version first and odd ones for the identifier first, so both
      // first-call orders race.
      if (i % 2 == 0) {
        feature_sets[i] = orvane_version::Version().feature_set;
        ids[i] = &orvane_feature_set::ID();
      } else {
        ids[i] = &orvane_feature_set::ID();
        feature_sets[i] = orvane_version::Version().feature_set;
      }
      tables[i] = &orvane_feature_set::FEATURE_NAMES();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(ids[i], ids[0]);
    EXPECT_EQ(tables[i], tables[0]);
    EXPECT_EQ(feature_sets[i], feature_sets[0]);
  }
  EXPECT_EQ(tables[0]->size(), 207u);
}

}  // namespace
