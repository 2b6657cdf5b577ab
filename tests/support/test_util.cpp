/*
 * Gives tests unique scratch directories, UTF-8 text for paths, and plain file reading and
 * writing. A TempDir claims its directory in the constructor and hands out names inside it as
 * UTF-8; the destructor deletes the tree and ignores errors. Files are opened in binary mode, so
 * line ends keep their bytes.
 */
#include "tests/support/test_util.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testutil {

std::string utf8(const std::filesystem::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::filesystem::path fromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = "kfw-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
    auto candidate = base / name;
    // create_directory returns false when the directory already exists, and the next round tries
    // another name; other failures throw.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  // Error codes are used instead of exceptions, since a throw out of a destructor would end the
  // program.
  std::error_code ec;
  // Read-only files would block removal on Windows.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::path() const {
  return utf8(path_);
}
std::string TempDir::file(std::string_view name) const {
  return utf8(path_ / fromUtf8(name));
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Without a final line feed the rest of the text is the last line. Empty lines inside are
    // kept: "a\n\nb" gives "a", "" and "b".
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace testutil
