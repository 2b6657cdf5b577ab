#include "upload/form.h"

#include <algorithm>

#include "common/path.h"
#include "common/text.h"
#include "common/utf8.h"

namespace upload {
namespace {

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string formEncodeQuery(std::string_view apiKey) {
  std::string out = "id=";
  // Worst case, each byte becomes three: "a b/c" gives "id=a+b%2Fc".
  out.reserve(3 + apiKey.size() * 3);
  for (char ch : apiKey) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      common::appendPercentEncoded(out, c);
    }
  }
  return out;
}

std::string makeBoundary(const std::array<uint8_t, kBoundaryRandomBytes>& random) {
  return common::hexBytes(random.data(), random.size());
}

std::string multipartContentType(std::string_view boundary) {
  return "multipart/form-data; boundary=" + std::string(boundary);
}

std::string escapeQuotes(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        // A raw CR or LF would end the header line, and a backslash does not change that, so these
        // two are percent-encoded.
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

MultipartFrame multipartFrame(std::string_view boundary, std::string_view apiKey,
                              std::string_view path) {
  const std::string b(boundary);
  MultipartFrame f;
  f.head = "--" + b + "\r\n";
  f.head += "Content-Disposition: form-data; name=\"" + escapeQuotes("id") + "\"\r\n";
  f.head += "\r\n";
  f.head += apiKey;
  // The CRLF before "--" belongs to the delimiter, not to the part, so the key gains no bytes. The
  // tail starts the same way for the file's bytes.
  f.head += "\r\n--" + b + "\r\n";
  f.head += "Content-Disposition: form-data; name=\"" + escapeQuotes("file") + "\"; filename=\"" +
            escapeQuotes(common::baseName(path)) + "\"\r\n";
  f.head += "Content-Type: application/octet-stream\r\n";
  f.head += "\r\n";
  f.tail = "\r\n--" + b + "--\r\n";
  return f;
}

std::string_view trimUnicodeSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const common::CodePoint d = common::decodeUtf8(text, start);
    if (!d.valid || !isUnicodeSpace(d.cp)) break;
    start += d.len;
  }
  size_t end = text.size();
  while (end > start) {
    // Steps back by whole sequences: the A0 that ends "à" (C3 A0) is not taken for the space
    // U+00A0.
    const common::CodePoint d = common::decodeUtf8Before(text, end);
    if (!d.valid || !isUnicodeSpace(d.cp)) break;
    end -= d.len;
  }
  return text.substr(start, end - start);
}

bool isSuccessAnswer(std::string_view text) {
  return common::equalsAsciiIgnoringCase(text, kSuccessAnswer, common::CaseMapping::kSimpleFolding);
}

BodyCollector::BodyCollector(bool gzip, std::optional<uint64_t> contentLength, size_t limit)
    : BodyCollector(gzip, contentLength, KeyMask(), limit) {}

BodyCollector::BodyCollector(bool gzip, std::optional<uint64_t> contentLength, KeyMask mask,
                             size_t limit)
    : limit_(limit),
      keep_(mask.empty() ? limit + 1 : limit + 1 + mask.longest() + kKeyMark.size()),
      contentLength_(contentLength),
      text_(std::move(mask)) {
  if (gzip) {
    // Enough inflated text to fill what is kept even where every byte is part of a
    // long key, which shrinks to a mark.
    const size_t longest = text_.mask().longest();
    const size_t shrink = longest > kKeyMark.size() ? (longest + 4) / kKeyMark.size() : 1;
    gzip_ = std::make_unique<GzipStream>(keep_ * shrink);
  }
}

bool BodyCollector::add(std::string_view piece) {
  if (done_) return false;
  if (gzip_) {
    const bool more = gzip_->feed(piece);
    text_.feed(std::string_view(gzip_->data()).substr(inflatedTaken_));
    inflatedTaken_ = gzip_->data().size();
    if (!more) {
      truncated_ = gzip_->overflowed();
      done_ = true;
    }
  } else {
    received_ += piece.size();
    if (text_.mask().empty()) piece = piece.substr(0, keep_ - text_.out().size());
    text_.feed(piece);
    if (contentLength_ && received_ >= *contentLength_) done_ = true;
  }
  if (text_.out().size() >= keep_) {
    truncated_ = true;
    done_ = true;
  }
  return !done_;
}

size_t BodyCollector::wanted(size_t bufferSize) const {
  // Without a key, exactly what is kept; with one, how much of the answer that takes
  // is not known before it is read.
  if (gzip_ || !text_.mask().empty()) return bufferSize;
  return std::min(bufferSize, keep_ - text_.out().size());
}

AnswerBody BodyCollector::finish() {
  AnswerBody b;
  b.truncated = truncated_ || text_.out().size() > limit_;
  const size_t kept = b.truncated ? text_.cutBefore(limit_) : text_.out().size();
  const size_t source = text_.sourceBytes(kept);
  if (source != kept) b.source = source;
  b.bytes = text_.take();
  b.bytes.resize(kept);
  // Without inflation the announced length is the body's; a longer one was
  // not kept, so it is the one thing known about it.
  if (b.truncated && !gzip_ && contentLength_ && *contentLength_ > source) {
    b.total = contentLength_;
  }
  return b;
}

AnswerText answerText(const AnswerBody& body) {
  std::string_view kept = body.bytes;
  if (!body.truncated) return {trimUnicodeSpace(kept), {}};
  // Drop a sequence that the cut left incomplete: back up over continuation bytes
  // to the start byte, and drop it unless its sequence is whole.
  size_t end = kept.size();
  size_t start = end;
  for (int i = 0; i < 3 && start > 0; ++i) {
    const auto c = static_cast<unsigned char>(kept[start - 1]);
    if ((c & 0xC0) != 0x80) break;
    --start;
  }
  if (start > 0) {
    const size_t lead = start - 1;
    const auto c = static_cast<unsigned char>(kept[lead]);
    if (c >= 0xC2 && c <= 0xF4 && common::utf8SequenceLength(kept, lead) == 0 &&
        end - lead < (c >= 0xF0   ? 4u
                      : c >= 0xE0 ? 3u
                                  : 2u)) {
      end = lead;
    }
  }
  kept = kept.substr(0, end);
  const std::string_view text = trimUnicodeSpace(kept);
  const size_t quotedEnd = static_cast<size_t>(text.data() - body.bytes.data()) + text.size();
  std::string note;
  if (body.total) {
    // Every mark lies before the quoted text's end: only white space and a split
    // sequence are cut after it.
    const size_t source = body.source.value_or(body.bytes.size());
    note = common::cat(" \xE2\x80\xA6 [", *body.total - source + (body.bytes.size() - quotedEnd),
                       " more bytes]");
  } else {
    note = common::cat(" \xE2\x80\xA6 [truncated after ", body.bytes.size(), " bytes]");
  }
  return {text, note};
}

Verdict judgeAnswer(int statusCode, const AnswerBody& body, std::string_view path) {
  const AnswerText a = answerText(body);
  Verdict v;
  if (statusCode != 200) {
    v.status = common::fail(
        common::cat("server returned ", statusCode, ": ", common::sanitizeUtf8(a.text), a.note));
    return v;
  }
  // A truncated body is logged even if its text is the success word, as with that word followed by
  // spaces past the limit: the rest was not seen.
  if (body.truncated || !isSuccessAnswer(a.text)) {
    v.logLine = common::cat("watcher: server response for ", common::baseName(path), ": ",
                            common::quote(a.text), a.note);
  }
  return v;
}

}  // namespace upload
