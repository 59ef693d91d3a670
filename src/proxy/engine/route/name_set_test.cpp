/*
 * Checks the set's answers for new, repeated and absent names, across table growth and for names
 * that differ by one character or are empty.
 */
#include "proxy/engine/route/name_set.h"

#include <gtest/gtest.h>

#include <string>

namespace wrenmoor::proxy::engine::route {
namespace {

TEST(NameSet, KeepsEachNameOnceAcrossGrowth) {
  NameSet set;
  EXPECT_FALSE(set.Contains("a.example"));
  // Nothing is reserved, so the table doubles from 16 slots up to 16384 on the way.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(set.Insert("n" + std::to_string(i) + ".example"));
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(set.Insert("n" + std::to_string(i) + ".example"));
  EXPECT_EQ(set.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(set.Contains("n" + std::to_string(i) + ".example"));
  EXPECT_FALSE(set.Contains("n5000.example"));
  EXPECT_FALSE(set.Contains("n1.exampl"));
  EXPECT_FALSE(set.Contains(""));
}

TEST(NameSet, TellsApartNamesThatShareAPrefixOrAreEmpty) {
  NameSet set;
  set.Reserve(3);
  // The empty name adds no bytes, so "example.com" gets the same offset 0; hash and length tell
  // them apart.
  EXPECT_TRUE(set.Insert(""));
  EXPECT_TRUE(set.Insert("example.com"));
  EXPECT_TRUE(set.Insert("example.co"));
  EXPECT_FALSE(set.Insert(""));
  EXPECT_TRUE(set.Contains(""));
  EXPECT_TRUE(set.Contains("example.co"));
  EXPECT_FALSE(set.Contains("example.c"));
  EXPECT_FALSE(set.Contains("xample.com"));
}

}  // namespace
}  // namespace wrenmoor::proxy::engine::route
