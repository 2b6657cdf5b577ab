// libFuzzer target for the decoding of directory-change records. The input is one or two
// buffers as ReadDirectoryChangesW might return them (after a first byte choosing the
// watched folder and how the input is split). Each buffer is decoded from a copy of
// exactly its size, so that reading past it is caught. Every event must name an entry of
// the folder (the folder, one backslash unless it ends in one, then valid UTF-8), carry
// exactly one kind, and no buffer may give more events than it has room for records; a
// create that names a previous path must directly follow the rename event of that path,
// and the old path handed on to the next buffer is that of the last record only.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "fsnotify/decode.h"

namespace {

namespace in = fsnotify::internal;

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "decode_fuzz: %s\n", what);
  std::abort();
}

constexpr std::string_view kFolders[] = {"C:\\w", "C:\\", "\\\\srv\\share\\a b", "D:\\\xc3\xa9"};

void checkBuffer(std::string_view bytes, std::string_view folder, std::string& pendingOld,
                 bool& lastWasRename) {
  const std::vector<unsigned char> buf(bytes.begin(), bytes.end());  // exactly this size
  std::vector<fsnotify::Event> out;
  const std::string before = pendingOld;
  const bool whole = in::decodeRecords(buf.data(), buf.size(), folder, pendingOld, out);

  if (out.size() > buf.size() / in::kRecordHeader) mismatch("more events than records fit");
  const std::string prefix =
      std::string(folder) + (folder.empty() || folder.back() != '\\' ? "\\" : "");
  for (size_t i = 0; i < out.size(); ++i) {
    const fsnotify::Event& e = out[i];
    if (!e.path.starts_with(prefix)) mismatch("event path outside the folder");
    const std::string_view name = std::string_view(e.path).substr(prefix.size());
    if (common::sanitizeUtf8(name) != name) mismatch("entry name is not valid UTF-8");
    if (e.ops != fsnotify::Create && e.ops != fsnotify::Write && e.ops != fsnotify::Remove &&
        e.ops != fsnotify::Rename) {
      mismatch("event without exactly one of the four kinds");
    }
    if (e.watchEnded) mismatch("a decoded record ended the watch");
    if (!e.renamedFrom.empty()) {
      if (e.ops != fsnotify::Create) mismatch("previous path on an event that is no create");
      // The rename just before: in this buffer, or handed on from the last one.
      const bool fromHere =
          i > 0 && out[i - 1].ops == fsnotify::Rename && out[i - 1].path == e.renamedFrom;
      const bool fromBefore = i == 0 && lastWasRename && before == e.renamedFrom;
      if (!fromHere && !fromBefore) mismatch("previous path not that of the rename before");
      if (!e.renamedFrom.starts_with(prefix)) mismatch("previous path outside the folder");
    }
  }
  if (whole) {
    // What is handed on is the old path of a rename that ended the buffer, or nothing.
    if (!pendingOld.empty() &&
        (out.empty() || out.back().ops != fsnotify::Rename || out.back().path != pendingOld)) {
      mismatch("old path handed on that is not the last record's");
    }
  }
  lastWasRename = !pendingOld.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string_view folder = kFolders[data[0] & 3];
  const bool split = (data[0] & 4) != 0;
  const size_t cut = static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8;
  std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);

  std::string pendingOld;
  bool lastWasRename = false;
  if (split && cut < rest.size()) {
    checkBuffer(rest.substr(0, cut), folder, pendingOld, lastWasRename);
    rest.remove_prefix(cut);
  }
  checkBuffer(rest, folder, pendingOld, lastWasRename);
  return 0;
}
