// Memory for a structure that comes and goes as a whole: every block it takes comes
// from one arena, and once the structure is empty the arena is given back to the
// system at once. (The process heap keeps what it took: under Wine a region of it
// stays as long as one block in it lives, so memory that a burst took would never
// return.) On Windows the arena is a private heap; elsewhere a pool of its own.
//
// Not for use by several threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>

namespace common {

class Arena final : public std::pmr::memory_resource {
 public:
  Arena();
  ~Arena() override;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Gives every block back to the system; nothing allocated from the arena may be
  // used afterwards. The arena serves again after it.
  void release();

 private:
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void* p, size_t bytes, size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace common
