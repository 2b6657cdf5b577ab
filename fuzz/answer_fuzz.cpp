// libFuzzer target for how the upload judges the server's answer. The input's first
// bytes give the status code, whether the body is gzip-encoded, its Content-Length, the
// body limit, the size of the pieces it arrives in and the uploaded path; the rest is the
// body as received. It is collected as the upload collects it and then judged.
//  - Collecting: never more than the limit; a plain body is a prefix of what arrived.
//  - Only status 200 is a success, and it stays silent only for a whole body that is the
//    success word (trimmed of Unicode white space, letter case folded; checked here by a
//    reading of its own).
//  - An error quotes the trimmed body as valid UTF-8, cut so that no sequence is split,
//    with the note of how much is missing; its length is bounded by the limit.
//  - The log line quotes it printable (no control bytes, valid UTF-8) and so that reading
//    the quotes back gives exactly the text.
//  - The judgement never learns the API key, so no text may hold a key that is neither in
//    the body nor in the path; collected with the key masked, none holds it unless the
//    path does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "fuzz/text_reading.h"
#include "upload/form.h"

namespace {

using fuzzcheck::at;
using fuzzcheck::trim;

[[noreturn]] void mismatch(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "answer_fuzz: %s\n  [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

constexpr std::string_view kKey = "K3y-0f-th3-0p3r4t0r";
constexpr std::string_view kPaths[] = {"C:\\data\\x.air", "C:\\data\\\xc3\xbcn\xc3\xaf.sik",
                                       "relative.ama", "C:\\a/b\\K3y-0f-th3-0p3r4t0r.air"};
constexpr std::string_view kEllipsis = " \xE2\x80\xA6 [";

bool isSuccessWord(std::string_view s) {
  std::string folded;
  for (size_t i = 0; i < s.size();) {
    auto c = at(s, i);
    if (!c) return false;
    char32_t cp = c->first;
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (cp == 0x17F) cp = 's';  // LATIN SMALL LETTER LONG S folds to s
    if (cp >= 0x80) return false;
    folded += static_cast<char>(cp);
    i += c->second;
  }
  return folded == "succesvol";
}

// Reads a quoted text back: escapes of quotes, backslashes, C's letters, \xNN (one
// byte), \uNNNN and \UNNNNNNNN (a code point).
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  const auto hex = [&](size_t from, size_t n) -> std::optional<uint32_t> {
    if (from + n > q.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = q[from + k];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  };
  for (size_t i = 0; i < q.size();) {
    const char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    const std::string_view simple = "\"\"\\\\a\ab\bf\fn\nr\rt\tv\v";
    if (size_t k = simple.find(e); k != std::string_view::npos && k % 2 == 0) {
      out += simple[k + 1];
      i += 2;
    } else if (e == 'x' || e == 'u' || e == 'U') {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      auto v = hex(i + 2, n);
      if (!v) return std::nullopt;
      if (e == 'x') {
        out += static_cast<char>(*v);
      } else {
        if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        common::appendUtf8(out, *v);
      }
      i += 2 + n;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool validUtf8(std::string_view s) {
  return common::sanitizeUtf8(s) == s;
}

// A cut body loses a sequence left incomplete at its end: a lead byte followed only by
// continuation bytes, fewer than its sequence needs.
std::string_view withoutSplitSequence(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const size_t need = c >= 0xC2 && c <= 0xDF   ? 2
                        : c >= 0xE0 && c <= 0xEF ? 3
                        : c >= 0xF0 && c <= 0xF4 ? 4
                                                 : 0;
    if (need > back) return s.substr(0, s.size() - back);
    break;
  }
  return s;
}

void judge(int code, const upload::AnswerBody& body, std::string_view path) {
  const upload::Verdict v = upload::judgeAnswer(code, body, path);
  const std::string_view bytes = body.bytes;
  std::string_view text = trim(body.truncated ? withoutSplitSequence(bytes) : bytes);
  std::string note;
  if (body.truncated) {
    const size_t end = static_cast<size_t>(text.data() - bytes.data()) + text.size();
    note = std::string(kEllipsis) +
           (body.total ? std::to_string(*body.total - end) + " more bytes]"
                       : "truncated after " + std::to_string(bytes.size()) + " bytes]");
  }

  const bool keyOutside = !bytes.contains(kKey) && !path.contains(kKey);
  if (code != 200) {
    if (v.status) mismatch("status other than 200 taken for success");
    if (!v.logLine.empty()) mismatch("a log line besides the error");
    const std::string& err = v.status.error().text();
    const std::string want =
        "server returned " + std::to_string(code) + ": " + common::sanitizeUtf8(text) + note;
    if (err != want) mismatch("error text", err);
    if (!validUtf8(err)) mismatch("error text is not valid UTF-8", err);
    if (err.size() > 3 * bytes.size() + note.size() + 32) mismatch("error text unbounded", err);
    if (keyOutside && err.contains(kKey)) mismatch("key text in the error", err);
    return;
  }
  if (!v.status) mismatch("status 200 not taken for success", v.status.error().text());
  const bool silent = !body.truncated && isSuccessWord(text);
  if (silent != v.logLine.empty()) mismatch("log line where none is due, or none where one is");
  if (v.logLine.empty()) return;
  const std::string prefix = "watcher: server response for " +
                             std::string(path.substr(path.find_last_of("\\/") + 1)) + ": ";
  if (!v.logLine.starts_with(prefix) || !v.logLine.ends_with(note)) {
    mismatch("log line layout", v.logLine);
  }
  const std::string_view quoted = std::string_view(v.logLine).substr(
      prefix.size(), v.logLine.size() - prefix.size() - note.size());
  for (char c : quoted) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) mismatch("control byte quoted", quoted);
  }
  if (!validUtf8(quoted)) mismatch("quoted text is not valid UTF-8", quoted);
  if (quoted.size() > 4 * bytes.size() + 2) mismatch("quoted text unbounded", quoted);
  const auto back = unquote(quoted);
  if (!back || *back != text) mismatch("quoted text does not read back as the body", quoted);
  if (keyOutside && v.logLine.contains(kKey)) mismatch("key text in the log line", v.logLine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const int code = (data[0] & 1) != 0
                       ? 200
                       : static_cast<int16_t>(static_cast<uint16_t>(data[0] | data[1] << 8));
  const bool gzip = (data[2] & 1) != 0;
  const bool hasLength = (data[2] & 2) != 0;
  const size_t limit = (data[2] >> 2) == 63 ? upload::kAnswerBodyLimit : (data[2] >> 2) * 5u;
  const size_t step = data[3] == 0 ? 1 : data[3];
  const uint64_t length = static_cast<uint64_t>(data[4] | data[5] << 8 | data[6] << 16);
  const std::string_view path = kPaths[data[7] & 3];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 8, size - 8);

  std::optional<uint64_t> contentLength;
  if (hasLength) contentLength = length;
  upload::BodyCollector collector(gzip, contentLength, limit);
  size_t offered = 0;
  while (offered < rest.size()) {
    const size_t n = std::min(collector.wanted(step), rest.size() - offered);
    if (n == 0) mismatch("collector wants nothing but has not refused");
    const bool more = collector.add(rest.substr(offered, n));
    offered += n;
    if (!more) break;
  }
  const upload::AnswerBody body = collector.finish();
  if (body.bytes.size() > limit) mismatch("body over the limit");
  if (body.truncated && body.bytes.size() != limit) mismatch("truncated before the limit");
  if (!gzip) {
    if (!rest.starts_with(body.bytes)) mismatch("plain body is not what arrived");
    if (!body.truncated && !contentLength && body.bytes.size() != rest.size()) {
      mismatch("plain body lost bytes below the limit");
    }
    if (body.total && (!body.truncated || *body.total != length || length <= body.bytes.size())) {
      mismatch("whole length where it is not known");
    }
  } else if (body.total) {
    mismatch("whole length of an inflated body");
  }
  judge(code, body, path);

  // The same bytes as a body that arrived whole.
  judge(code, upload::AnswerBody{body.bytes, false, std::nullopt, std::nullopt}, path);

  // Collected with the key masked, the texts never hold it, whatever the body holds.
  upload::BodyCollector masking(gzip, contentLength, upload::KeyMask(kKey), limit);
  for (size_t offered = 0; offered < rest.size();) {
    const size_t n = std::min(masking.wanted(step), rest.size() - offered);
    const bool more = masking.add(rest.substr(offered, n));
    offered += n;
    if (!more) break;
  }
  const upload::AnswerBody maskedBody = masking.finish();
  if (maskedBody.bytes.size() > limit) mismatch("masked body over the limit");
  const upload::Verdict v = upload::judgeAnswer(code, maskedBody, path);
  const std::string& text = v.status ? v.logLine : v.status.error().text();
  if (!path.contains(kKey) && text.contains(kKey)) mismatch("key in a masked text", text);
  return 0;
}
