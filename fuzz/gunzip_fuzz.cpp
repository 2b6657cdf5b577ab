// libFuzzer target for the inflation of gzip answers. The first two bytes of the input
// choose an output limit, a compression level and how the input is cut into pieces; the
// rest is used twice:
//  - as a gzip stream of its own (mostly damaged): inflated whole and piece by piece, the
//    output must be the same, never more than the limit, the limit reached exactly when
//    it overflowed, and a stream that overflowed or broke must take no further input;
//  - as data, compressed here with zlib into one or two gzip members: inflating that must
//    give the data back exactly (up to the limit), complete, and cut off at the limit
//    exactly when the data is longer.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upload/gunzip.h"

namespace {

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "gunzip_fuzz: %s\n", what);
  std::abort();
}

std::string gzipOf(std::string_view data, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    mismatch("deflateInit2");
  }
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) mismatch("deflate did not finish");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct Outcome {
  std::string data;
  bool complete;
  bool overflowed;
};

// Feeds `in` in pieces of `step` bytes (all at once for 0).
Outcome inflate(std::string_view in, size_t limit, size_t step) {
  upload::GzipStream s(limit);
  bool taking = true;
  if (step == 0) {
    taking = s.feed(in);
  } else {
    for (size_t i = 0; i < in.size(); i += step) {
      const bool took = s.feed(in.substr(i, step));
      if (!took) {
        taking = false;
        // Once refused, every later piece is refused too and changes nothing.
        const std::string before = s.data();
        if (s.feed(in.substr(i)) || s.data() != before) mismatch("a refusing stream took input");
        break;
      }
    }
  }
  if (s.data().size() > limit) mismatch("more output than the limit");
  if (s.overflowed() && s.data().size() != limit) mismatch("overflow before the limit");
  if (s.overflowed() && s.complete()) mismatch("overflowed and complete");
  if (taking && s.overflowed()) mismatch("overflowed but still taking input");
  return {s.data(), s.complete(), s.overflowed()};
}

void checkSame(const Outcome& a, const Outcome& b) {
  if (a.data != b.data) mismatch("pieces inflate to other data than the whole");
  if (a.complete != b.complete) mismatch("pieces and whole disagree on completeness");
  if (a.overflowed != b.overflowed) mismatch("pieces and whole disagree on overflow");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Limits from 0 up, and one that nothing reaches.
  const size_t limit = data[0] == 0xFF ? SIZE_MAX - 1 : static_cast<size_t>(data[0]) * 97;
  // Small pieces for small inputs; at most a few hundred pieces for any input.
  const size_t step = std::max<size_t>(data[1] & 0x3F, (size - 2) / 256);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The input itself as a stream.
  const Outcome whole = inflate(rest, limit, 0);
  checkSame(whole, inflate(rest, limit, step == 0 ? 1 : step));
  if (limit == SIZE_MAX - 1) {
    const upload::Inflated g = upload::gunzip(rest);
    if (g.data != whole.data || g.complete != whole.complete) mismatch("gunzip differs");
  }

  // The input as data: one member, or two (cut at `step` bytes) in a row.
  const int level = (data[1] >> 6) == 3 ? 0 : (data[1] >> 6) * 4 + 1;
  const size_t cut = std::min(rest.size(), step * 37);
  std::string stream = gzipOf(rest.substr(0, cut), level);
  if (cut < rest.size()) stream += gzipOf(rest.substr(cut), level);
  const bool over = rest.size() > limit;
  const std::string_view want = rest.substr(0, std::min(rest.size(), limit));
  for (size_t pieces : {size_t{0}, step + 1}) {
    const Outcome o = inflate(stream, limit, pieces);
    if (o.data != want) mismatch("round trip gave other data");
    if (o.overflowed != over) mismatch("round trip overflow wrong");
    if (!over && !o.complete) mismatch("round trip not complete");
  }
  if (limit == SIZE_MAX - 1) {
    const upload::Inflated g = upload::gunzip(stream);
    if (!g.complete || g.data != rest) mismatch("gunzip round trip");
  }
  return 0;
}
