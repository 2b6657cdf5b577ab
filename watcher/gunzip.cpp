#include "watcher/gunzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace watcher {
namespace {

// Owns an inflate state; ends it once.
class Inflater {
 public:
  Inflater() {
    // 16 + window bits: gzip framing only, no raw or zlib streams.
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool ok() const { return ok_; }
  z_stream& stream() { return zs_; }

 private:
  z_stream zs_{};
  bool ok_ = false;
};

}  // namespace

Inflated gunzip(std::string_view compressed) {
  Inflated out;
  if (compressed.empty()) return out;
  Inflater inf;
  if (!inf.ok()) return out;
  z_stream& zs = inf.stream();
  const auto* next = reinterpret_cast<const Bytef*>(compressed.data());
  size_t left = compressed.size();
  char buf[64 * 1024];
  for (;;) {
    if (zs.avail_in == 0 && left > 0) {
      const auto n = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
      zs.next_in = const_cast<Bytef*>(next);
      zs.avail_in = n;
      next += n;
      left -= n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.data.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0 && left == 0) {
        out.complete = true;
        return out;
      }
      // Another member follows; anything that is not a gzip header stops here.
      if (inflateReset(&zs) != Z_OK) return out;
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && left > 0) continue;
    return out;  // damaged data, or input that ends inside a member
  }
}

}  // namespace watcher
