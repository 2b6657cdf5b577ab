#include "upload/mask.h"

#include <algorithm>

#include "common/utf8.h"
#include "upload/form.h"

namespace upload {
namespace {

size_t characters(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) i += common::decodeUtf8(text, i).len;
  return n;
}

// A round of marks at one end can spell a form again only with a key that is part of
// the mark itself ("key>"); such a key is masked once per byte and no more.
constexpr int kMarkRounds = 4;

}  // namespace

KeyMask::KeyMask(std::string_view apiKey) {
  if (characters(apiKey) < kShortestMaskedKey) return;
  forms_.emplace_back(apiKey);
  std::string query = formEncodeQuery(apiKey).substr(3);
  if (query != apiKey) forms_.push_back(std::move(query));
  std::stable_sort(forms_.begin(), forms_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string KeyMask::apply(std::string_view text) const {
  if (empty()) return std::string(text);
  MaskStream s(*this);
  s.feed(text);
  return s.take();
}

common::Error KeyMask::apply(const common::Error& error) const {
  if (empty()) return error;
  if (error.cause() == nullptr) return common::Error(apply(error.text()), error.code());
  return common::Error::withCause(apply(error.text()), apply(*error.cause()));
}

void MaskStream::feed(std::string_view piece) {
  if (mask_.empty()) {
    out_.append(piece);
    return;
  }
  out_.reserve(out_.size() + piece.size());
  for (char c : piece) {
    out_ += c;
    markEnd();
  }
}

void MaskStream::markEnd() {
  for (int round = 0; round < kMarkRounds; ++round) {
    const std::string* form = nullptr;
    for (const std::string& f : mask_.forms()) {
      if (std::string_view(out_).ends_with(f)) {
        form = &f;
        break;
      }
    }
    if (form == nullptr) return;
    size_t start = out_.size() - form->size();
    size_t source = form->size();
    // Marks inside the form stand for their own bytes; one that the form begins
    // inside of joins the new mark whole, so that no piece of a mark is left.
    while (!marks_.empty() && marks_.back().at + kKeyMark.size() > start) {
      const Mark m = marks_.back();
      marks_.pop_back();
      if (m.at < start) {
        source += start - m.at;
        start = m.at;
      }
      source = source - kKeyMark.size() + m.source;
    }
    out_.replace(start, std::string::npos, kKeyMark);
    marks_.push_back({start, source});
  }
}

size_t MaskStream::cutBefore(size_t outBytes) const {
  outBytes = std::min(outBytes, out_.size());
  for (auto it = marks_.rbegin(); it != marks_.rend(); ++it) {
    if (it->at + kKeyMark.size() <= outBytes) break;
    if (it->at < outBytes) return it->at;
  }
  return outBytes;
}

size_t MaskStream::sourceBytes(size_t outBytes) const {
  size_t n = outBytes;
  for (const Mark& m : marks_) {
    if (m.at + kKeyMark.size() > outBytes) break;
    n = n - kKeyMark.size() + m.source;
  }
  return n;
}

}  // namespace upload
