#include "upload/gunzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <limits>

namespace upload {

// Owns an inflate state; ends it once.
struct GzipStream::Inflater {
  Inflater() {
    // 16 + window bits: gzip framing only, no raw or zlib streams.
    ok = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK;
  }
  ~Inflater() {
    if (ok) inflateEnd(&zs);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  z_stream zs{};
  bool ok = false;
};

GzipStream::GzipStream(size_t limit) : limit_(limit), inf_(std::make_unique<Inflater>()) {
  if (!inf_->ok) state_ = State::damaged;
}

GzipStream::~GzipStream() = default;

bool GzipStream::feed(std::string_view compressed) {
  if (state_ != State::inflating) return false;
  if (compressed.empty()) return true;
  z_stream& zs = inf_->zs;
  if (memberEnded_) {
    // Another member follows; anything that is not a gzip header stops here.
    if (inflateReset(&zs) != Z_OK) {
      state_ = State::damaged;
      return false;
    }
    memberEnded_ = false;
  }
  const auto* next = reinterpret_cast<const Bytef*>(compressed.data());
  size_t left = compressed.size();
  char buf[16 * 1024];
  for (;;) {
    if (zs.avail_in == 0 && left > 0) {
      const auto n = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
      zs.next_in = const_cast<Bytef*>(next);
      zs.avail_in = n;
      next += n;
      left -= n;
    }
    // Never more output than fits under the limit, plus one byte to notice that
    // the stream goes on past it.
    const size_t room = limit_ - data_.size() + 1;
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(std::min(sizeof buf, room));
    const uInt offered = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = offered - zs.avail_out;
    if (data_.size() + got > limit_) {
      data_.append(buf, limit_ - data_.size());
      state_ = State::overflowed;
      return false;
    }
    data_.append(buf, got);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0 && left == 0) {
        // Clean so far; the next piece, if any, must be another member.
        memberEnded_ = true;
        return true;
      }
      if (inflateReset(&zs) != Z_OK) {
        state_ = State::damaged;
        return false;
      }
      continue;
    }
    if (rc == Z_OK) {
      if (zs.avail_in == 0 && left == 0 && zs.avail_out != 0) return true;  // wants more input
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      if (left > 0) continue;
      return true;  // all input used up inside a member: wants more
    }
    state_ = State::damaged;  // damaged data
    return false;
  }
}

Inflated gunzip(std::string_view compressed) {
  GzipStream s(std::numeric_limits<size_t>::max() - 1);
  s.feed(compressed);
  Inflated out;
  // A stream counts as whole when its last member ended with the input.
  out.complete = s.complete();
  out.data = s.takeData();
  return out;
}

}  // namespace upload
