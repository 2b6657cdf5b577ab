// Keeping the API key out of what an upload says: every text from outside that goes
// into a log line or an error (the server's answer, a redirect's address, a system
// message) has the key replaced by "<key>" first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace upload {

// What stands where the key was.
inline constexpr std::string_view kKeyMark = "<key>";
// A key shorter than this (in characters) is not masked: it would turn much of every
// answer into marks.
inline constexpr size_t kShortestMaskedKey = 4;

// The forms in which a key comes back: as it is and as the request's query encodes it.
class KeyMask {
 public:
  KeyMask() = default;
  explicit KeyMask(std::string_view apiKey);

  // Nothing to mask: no key, or one of fewer than kShortestMaskedKey characters.
  bool empty() const { return forms_.empty(); }
  // The byte length of the longest form (0 when empty).
  size_t longest() const { return forms_.empty() ? 0 : forms_.front().size(); }
  // Longest first.
  const std::vector<std::string>& forms() const { return forms_; }

  // `text` with every form of the key replaced by the mark.
  std::string apply(std::string_view text) const;
  // The error with each text of its chain masked; codes and causes kept.
  common::Error apply(const common::Error& error) const;

 private:
  std::vector<std::string> forms_;
};

// Masks a text that arrives in pieces. Each byte is appended, and whenever the text
// then ends in a form of the key, that end becomes a mark; so a mark beside other
// text that spells the key again (a key that holds "<" or ">") is masked too.
// The last longest() + kKeyMark.size() bytes of out() may still change.
class MaskStream {
 public:
  explicit MaskStream(KeyMask mask) : mask_(std::move(mask)) {}

  void feed(std::string_view piece);

  const KeyMask& mask() const { return mask_; }
  // The masked text so far.
  const std::string& out() const { return out_; }
  std::string take() { return std::move(out_); }
  // The longest prefix of out() no longer than `outBytes` that ends outside a mark.
  size_t cutBefore(size_t outBytes) const;
  // How many bytes of the text the first `outBytes` of out() stand for; `outBytes`
  // ends outside a mark (cutBefore).
  size_t sourceBytes(size_t outBytes) const;

 private:
  void markEnd();

  struct Mark {
    size_t at;      // where it stands in out_
    size_t source;  // the bytes of the text it stands for
  };
  KeyMask mask_;
  std::string out_;
  std::vector<Mark> marks_;
};

}  // namespace upload
