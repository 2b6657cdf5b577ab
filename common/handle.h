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
// closing it.
//
// Most kinds need no traits of their own: `ClosedBy` and `GivenBackTo` below make
// them from the close function, so that a kind is one line. This header has no
// platform dependency; the system's kinds are in common/handles_win.h.
#pragma once

#include <type_traits>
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

// How a close function says that it closed the handle, from what it returns.
namespace closed {
struct NonZero {  // a truth value, or an integer that is not zero (BOOL)
  template <class R>
  static bool ok(R r) noexcept {
    static_assert(std::is_integral_v<R>, "name the rule by which this function reports");
    return r != 0;
  }
};
struct Zero {  // a status that is zero on success (ERROR_SUCCESS)
  template <class R>
  static bool ok(R r) noexcept {
    return r == 0;
  }
};
struct NotNegative {  // a status that is negative on failure (NTSTATUS)
  template <class R>
  static bool ok(R r) noexcept {
    return r >= 0;
  }
};
struct Null {  // nothing left over (LocalFree hands back what it could not free)
  template <class R>
  static bool ok(R r) noexcept {
    return r == nullptr;
  }
};
}  // namespace closed

namespace internal {
template <class Rule, class F, class... Args>
bool closeWith(F close, Args... args) noexcept {
  if constexpr (std::is_void_v<decltype(close(args...))>) {
    close(args...);  // a function that returns nothing cannot fail
    return true;
  } else {
    return Rule::ok(close(args...));
  }
}
}  // namespace internal

// The traits of a kind whose handle of type `T` is empty when it is `T{}` and is
// closed by `Close(h)`, which reports by `Rule`. `IsOpen`, when given, is a function
// that tells which values are open handles, for kinds with more than one "none"
// value. So `Owned<ClosedBy<HKEY, &RegCloseKey, closed::Zero>>` owns registry keys.
template <class T, auto Close, class Rule = closed::NonZero, auto IsOpen = nullptr>
struct ClosedBy {
  using type = T;
  static T invalid() noexcept { return T{}; }
  static bool valid(T h) noexcept {
    if constexpr (std::is_null_pointer_v<decltype(IsOpen)>) {
      return h != T{};
    } else {
      return IsOpen(h);
    }
  }
  static bool close(T h) noexcept { return internal::closeWith<Rule>(Close, h); }
};

// The traits of a kind whose handle is given back to what it came from (a device
// context to its window, memory to its process): the owner holds both, is empty
// while the handle is `T{}`, and closes with `Close(from, handle)`, which reports
// by `Rule`.
template <class From, class T, auto Close, class Rule = closed::NonZero>
struct GivenBackTo {
  struct type {
    From from{};
    T handle{};
  };
  static type invalid() noexcept { return {}; }
  static bool valid(type h) noexcept { return h.handle != T{}; }
  static bool close(type h) noexcept { return internal::closeWith<Rule>(Close, h.from, h.handle); }
};

}  // namespace common
