#include "common/arena.h"

#include <new>

#ifdef _WIN32
#include <windows.h>

#include "common/handles_win.h"
#endif

namespace common {

#ifdef _WIN32

// A private heap, made on first use: HeapDestroy returns all of it to the system.
// HeapAlloc aligns to 16 bytes, which covers every type the watcher stores.
struct Arena::impl {
  win::Heap heap;

  HANDLE get() {
    if (!heap.valid()) (void)heap.reset(HeapCreate(HEAP_NO_SERIALIZE, 0, 0));
    if (!heap.valid()) throw std::bad_alloc();
    return heap.get();
  }
};

Arena::Arena() : impl_(std::make_unique<impl>()) {}
Arena::~Arena() = default;

void Arena::release() {
  (void)impl_->heap.reset();
}

void* Arena::do_allocate(size_t bytes, size_t alignment) {
  if (alignment > MEMORY_ALLOCATION_ALIGNMENT) throw std::bad_alloc();
  void* p = HeapAlloc(impl_->get(), HEAP_NO_SERIALIZE, bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void Arena::do_deallocate(void* p, size_t, size_t) {
  if (impl_->heap.valid()) HeapFree(impl_->heap.get(), HEAP_NO_SERIALIZE, p);
}

#else

struct Arena::impl {
  std::pmr::unsynchronized_pool_resource pool{std::pmr::new_delete_resource()};
};

Arena::Arena() : impl_(std::make_unique<impl>()) {}
Arena::~Arena() = default;

void Arena::release() {
  impl_->pool.release();
}

void* Arena::do_allocate(size_t bytes, size_t alignment) {
  return impl_->pool.allocate(bytes, alignment);
}

void Arena::do_deallocate(void* p, size_t bytes, size_t alignment) {
  impl_->pool.deallocate(p, bytes, alignment);
}

#endif

}  // namespace common
