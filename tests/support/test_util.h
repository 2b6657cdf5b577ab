// Helpers shared by the tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testutil {

// A fresh, empty directory that is removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& fsPath() const { return path_; }
  // The directory as UTF-8 text, or a file in it.
  std::string path() const;
  std::string file(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

std::string utf8(const std::filesystem::path& p);
std::filesystem::path fromUtf8(std::string_view s);

// Whole-file helpers that do not go through the code under test.
std::string readAll(const std::filesystem::path& p);
void writeAll(const std::filesystem::path& p, std::string_view data);

// Splits on '\n'; a final line feed does not produce an empty last element.
std::vector<std::string> lines(std::string_view text);

}  // namespace testutil
