// The platform-free parts of the upload request: the query, the multipart body,
// and how the server's answer is judged.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "upload/gunzip.h"
#include "upload/mask.h"

namespace upload {

inline constexpr size_t kBoundaryRandomBytes = 30;
inline constexpr std::string_view kSuccessAnswer = "succesvol";

// "id=" + the key in query encoding: letters, digits and "-_.~" as they are,
// space as "+", every other byte as "%XX" (upper-case hex).
std::string formEncodeQuery(std::string_view apiKey);

// The multipart boundary: the random bytes as 60 lower-case hex digits.
std::string makeBoundary(const std::array<uint8_t, kBoundaryRandomBytes>& random);

// "multipart/form-data; boundary=<boundary>".
std::string multipartContentType(std::string_view boundary);

// A name made safe to stand between double quotes in a Content-Disposition header:
// backslash and double quote get a backslash before them, CR and LF become %0D and %0A.
std::string escapeQuotes(std::string_view name);

// The bytes of the body before and after the file's own bytes; the file part is
// named after the last element of `path`.
struct MultipartFrame {
  std::string head;
  std::string tail;
};
MultipartFrame multipartFrame(std::string_view boundary, std::string_view apiKey,
                              std::string_view path);

// Removes leading and trailing Unicode white space (the White_Space property) from
// UTF-8 text; a byte that is not part of valid UTF-8 is not white space.
std::string_view trimUnicodeSpace(std::string_view text);

// True when `text` is the success word under simple case folding (including the
// non-ASCII letters that fold onto one of its letters).
bool isSuccessAnswer(std::string_view text);

// How much of an answer body is read, judged and quoted (after gzip inflation).
// The success word is short; a longer answer is an error page or worse.
inline constexpr size_t kAnswerBodyLimit = 64 * 1024;

// The part of an answer body that was kept.
struct AnswerBody {
  std::string bytes;  // at most the limit
  // The answer went on past the limit; `bytes` is its beginning.
  bool truncated = false;
  // The whole body's length, when known (Content-Length of an uncompressed answer).
  std::optional<uint64_t> total;
  // How many bytes of the answer `bytes` stands for, where masking the key made that
  // differ from its own length.
  std::optional<size_t> source;
};

// Collects an answer body as its pieces arrive: an uncompressed one as it is, a
// gzip-encoded one inflated, in either case with the key masked, and no more than
// `limit` bytes of it after the masking. A cut never splits a mark.
class BodyCollector {
 public:
  // `contentLength` is the answer's Content-Length header, if it had one.
  BodyCollector(bool gzip, std::optional<uint64_t> contentLength, size_t limit = kAnswerBodyLimit);
  BodyCollector(bool gzip, std::optional<uint64_t> contentLength, KeyMask mask,
                size_t limit = kAnswerBodyLimit);

  // Takes the next piece as received; false once nothing more is wanted.
  bool add(std::string_view piece);
  // How many bytes the next read may ask for without taking more than is wanted.
  size_t wanted(size_t bufferSize) const;
  AnswerBody finish();

 private:
  size_t limit_;
  // The masked bytes kept before nothing more is wanted: one past the limit tells a
  // body of exactly the limit from a longer one, and with a key the end of the text
  // may still turn into a mark.
  size_t keep_;
  std::optional<uint64_t> contentLength_;
  std::unique_ptr<GzipStream> gzip_;  // only for a gzip-encoded answer
  size_t inflatedTaken_ = 0;          // of the gzip stream's output
  uint64_t received_ = 0;             // bytes of an uncompressed body so far
  MaskStream text_;
  bool truncated_ = false;
  bool done_ = false;
};

// The text of an answer body as it is judged and quoted: trimmed, and for a
// truncated body cut so that no UTF-8 sequence is split. `note` tells how much was
// left out (" … [N more bytes]", or " … [truncated after N bytes]" when the whole
// length is unknown); it is empty for a whole body.
struct AnswerText {
  std::string_view text;
  std::string note;
};
AnswerText answerText(const AnswerBody& body);

// What the upload makes of the server's final answer: an error for every status
// but 200; for 200 a log line (empty when none is due) when the trimmed body is not
// the success word. A truncated body is quoted with a note of how much is missing.
struct Verdict {
  common::Status status;
  std::string logLine;
};
Verdict judgeAnswer(int statusCode, const AnswerBody& body, std::string_view path);

}  // namespace upload
