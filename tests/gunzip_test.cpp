// Inflation of gzip answers.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/gzip.h"
#include "upload/gunzip.h"

namespace {

using namespace std::string_literals;
using testutil::gzipOf;

// Bytes from gzipOf go through upload::gunzip whole, joined, cut and spoiled, with complete and
// data checked each time.
TEST(Gunzip, InflatesWholeStreamsAndKeepsThePrefixOfBrokenOnes) {
  std::string big;
  // The largest product, 49999 * 7919 = 395942081, still fits an int.
  for (int i = 0; i < 50000; ++i) big += std::to_string(i * 7919 % 1000) + ",";
  const std::string a = gzipOf("succesvol"), b = gzipOf(big);

  auto r = upload::gunzip(a);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.data, "succesvol");

  r = upload::gunzip(b);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.data, big);

  r = upload::gunzip(a + b);  // two members in a row
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.data, "succesvol" + big);

  r = upload::gunzip(b.substr(0, b.size() / 2));  // cut off mid-stream
  EXPECT_FALSE(r.complete);
  EXPECT_GT(r.data.size(), 1000u);
  // How much half a stream yields depends on the compressor, so the prefix is compared at the
  // length returned.
  EXPECT_EQ(r.data, big.substr(0, r.data.size()));

  r = upload::gunzip(a + "trailing junk");
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.data, "succesvol");

  // Plain text, nothing at all, and the two gzip magic bytes alone.
  for (const std::string& bad : {"succesvol"s, ""s, "\x1F\x8B"s}) {
    r = upload::gunzip(bad);
    EXPECT_FALSE(r.complete) << bad;
    EXPECT_EQ(r.data, "") << bad;
  }
}

}  // namespace
