// Errors as values: every fallible operation returns Result<T> (or Status) whose
// error is a common::Error. An Error's text follows the "prefix: cause" convention,
// and a wrapped error keeps its cause so callers can still ask for the underlying
// system error code.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace common {

class Error {
 public:
  // A leaf error with its own message; `code` is the system error code that caused
  // it (a Windows error code or errno), 0 when there is none.
  explicit Error(std::string text, uint32_t code = 0) : text_(std::move(text)), code_(code) {}

  // Builds "prefix: <cause text>" and keeps `cause` attached.
  static Error wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + ": " + cause.text_);
    e.code_ = cause.code_;
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // An error with a whole text of its own that still keeps `cause` attached, for
  // texts in which the cause is not simply the tail ("%w — %s").
  static Error withCause(std::string text, Error cause) {
    Error e(std::move(text));
    e.code_ = cause.code_;
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& text() const { return text_; }
  // The wrapped cause, or nullptr for a leaf.
  const Error* cause() const { return cause_.get(); }
  // The system error code of the innermost leaf that had one, else 0.
  uint32_t code() const { return code_; }
  // True when this error or any cause in its chain has the given text.
  bool has(std::string_view text) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->text_ == text) return true;
    }
    return false;
  }

 private:
  std::string text_;
  uint32_t code_ = 0;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that kept it from being made. Marked [[nodiscard]]: a result
// that nobody looks at is a failure nobody hears of, so a caller that truly does not
// care says so with a cast to void.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text, uint32_t code = 0) {
  return std::unexpected<Error>(Error(std::move(text), code));
}
inline std::unexpected<Error> failWrap(std::string_view prefix, Error cause) {
  return std::unexpected<Error>(Error::wrap(prefix, std::move(cause)));
}

}  // namespace common
