// The one owner of system handles. Every kind of handle the program holds is
// owned through `Owned<Traits>`, where the traits describe the kind:
//
//   struct SomeTraits {
//     using type = ...;               // the raw handle
//     static type invalid();          // what an empty owner holds
//     static bool close(type h);      // closes h; false when the system refused
//     static bool valid(type h);      // optional: which values are open handles,
//   };                                // for kinds with more than one "none" value
//
// Without `valid`, every value but `invalid()` counts as an open handle.
//
// An owner closes what it holds exactly once: when it is destroyed, reset, or
// assigned another owner. It is move-only; `release` hands the handle back without
// closing it. This header has no platform dependency: the traits for the system's
// kinds live beside the code that uses them (common/win.h for kernel handles and
// LocalAlloc memory, upload/ for WinHTTP, common/sha256_win.cpp for BCrypt).
#pragma once

#include <utility>

namespace common {

template <class Traits>
class Owned {
 public:
  using type = typename Traits::type;

  Owned() noexcept = default;
  explicit Owned(type h) noexcept : h_(h) {}
  ~Owned() { (void)reset(); }

  Owned(Owned&& o) noexcept : h_(o.release()) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) (void)reset(o.release());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  type get() const noexcept { return h_; }
  bool valid() const noexcept { return open(h_); }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the handle up unclosed; the owner is empty afterwards.
  [[nodiscard]] type release() noexcept { return std::exchange(h_, Traits::invalid()); }

  // Closes the handle held (if any) and takes `h` instead. Returns false when the
  // close failed; nothing runs between the close and the return, so whatever the
  // close left behind (GetLastError for kernel handles) is still there to read.
  bool reset(type h = Traits::invalid()) noexcept {
    const type old = std::exchange(h_, h);
    return !open(old) || Traits::close(old);
  }

  // For calls that hand a new handle out through a pointer: closes the handle held
  // and returns where the new one is to be written.
  type* put() noexcept {
    (void)reset();
    return &h_;
  }

 private:
  static bool open(type h) noexcept {
    if constexpr (requires { Traits::valid(h); }) {
      return Traits::valid(h);
    } else {
      return h != Traits::invalid();
    }
  }

  type h_ = Traits::invalid();
};

}  // namespace common
