/*
 * Checks common::cleanPath against a table of Windows paths, purely as text.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/path.h"

namespace {

TEST(Paths, CleanPath) {
  // ".." removes the part before it, is dropped at a root and is kept when a relative path has
  // nothing left: in a\..\..\b the first removes "a", the second stays.
  const std::pair<std::string, std::string> rows[] = {
      {"C:\\Data", "C:\\Data"},
      {"C:\\Data\\", "C:\\Data"},
      {"C:/Data/In", "C:\\Data\\In"},
      {"C:\\\\Data\\\\\\In", "C:\\Data\\In"},
      {"C:\\Data\\.\\In\\..\\Out", "C:\\Data\\Out"},
      {"C:\\..\\Data", "C:\\Data"},
      {"C:\\", "C:\\"},
      {"C:/", "C:\\"},
      {"C:", "C:"},
      {"\\\\server\\share\\dir\\", "\\\\server\\share\\dir"},
      {"//server/share", "\\\\server\\share"},
      {"a\\..\\..\\b", "..\\b"},
      {"", "."},
      {".\\", "."},
      {"/a//b", "\\a\\b"},
      {"C:\\a\\..", "C:\\"},
      {"Z:\\Mess Daten\\Pr\xC3\xBC"
       "fung\\",
       "Z:\\Mess Daten\\Pr\xC3\xBC"
       "fung"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(common::cleanPath(in), out) << in;
}

}  // namespace
