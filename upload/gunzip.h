// Inflating a gzip-encoded answer body.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace upload {

// Inflates a gzip stream (one member or several in a row) as its pieces arrive,
// keeping at most `limit` bytes of output, so that a small input that inflates to
// a huge one costs no more than the limit. Inflating stops at the first damage, at
// the end of the stream or when the output would pass the limit.
class GzipStream {
 public:
  explicit GzipStream(size_t limit);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Inflates the next piece of input; false once no more input is taken (damage,
  // end of stream or limit reached).
  bool feed(std::string_view compressed);

  // The output so far, at most `limit` bytes.
  const std::string& data() const { return data_; }
  std::string takeData() { return std::move(data_); }
  // The stream ended cleanly (after its last member, with no input left over).
  bool complete() const { return state_ == State::inflating && memberEnded_; }
  // The stream held more output than `limit`; data() is its first `limit` bytes.
  bool overflowed() const { return state_ == State::overflowed; }

 private:
  enum class State { inflating, damaged, overflowed };
  struct Inflater;

  size_t limit_;
  std::unique_ptr<Inflater> inf_;
  std::string data_;
  State state_ = State::inflating;
  bool memberEnded_ = false;  // the last member ended and no input followed yet
};

// The bytes of a whole gzip stream. Inflating stops at the first damage or at the
// end of truncated input; `data` then holds what was inflated up to there and
// `complete` is false.
struct Inflated {
  std::string data;
  bool complete = false;
};
Inflated gunzip(std::string_view compressed);

}  // namespace upload
