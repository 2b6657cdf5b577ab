// What the platform's heap keeps of memory that was freed completely: the heap's
// share of the figures of a storm (bench/service_bench.py), without the product.
// Allocates blocks in the pattern of one debounce entry per path (the map's node and
// key, the timer's entry, its queue node and the action's copy of the path), frees
// every one of them, and prints the committed private memory of this process
// (VirtualQuery, as heap_probe reads it from outside) before, at the peak and after.
//
//   heap_retention.exe [--paths 10000] [--pin]
//
// With --pin, one more block is made after the others and kept while they are freed.
//
// Output: FIGURE lines (FIGURE<TAB>name<TAB>value<TAB>goal<TAB>info).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

unsigned long long committedPrivate() {
  unsigned long long total = 0;
  MEMORY_BASIC_INFORMATION m{};
  for (const char* a = nullptr; VirtualQuery(a, &m, sizeof m) == sizeof m;
       a = static_cast<const char*>(m.BaseAddress) + m.RegionSize) {
    if (m.State == MEM_COMMIT && m.Type == MEM_PRIVATE) total += m.RegionSize;
  }
  return total;
}

double mib(unsigned long long b) {
  return static_cast<double>(b) / (1024.0 * 1024.0);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int paths = 10000;
  bool pinned = false;
  for (int i = 1; i < argc; ++i) {
    if (std::wstring_view(argv[i]) == L"--paths" && i + 1 < argc) paths = _wtoi(argv[i + 1]);
    if (std::wstring_view(argv[i]) == L"--pin") pinned = true;
  }
  constexpr size_t kSizes[] = {96, 80, 112, 64, 80, 48};
  const auto before = committedPrivate();
  std::vector<void*> blocks;
  blocks.reserve(static_cast<size_t>(paths) * std::size(kSizes));
  for (int p = 0; p < paths; ++p) {
    for (size_t s : kSizes) {
      void* b = std::malloc(s);
      std::memset(b, p & 0xFF, s);
      blocks.push_back(b);
    }
  }
  // One block that outlives the storm, made at its end (a queue's chunk, a log
  // buffer): what the heap can give back depends on where such blocks lie.
  void* pin = pinned ? std::malloc(512) : nullptr;
  const auto peak = committedPrivate();
  // Freed in another order than made, as entries leave a hash map.
  for (size_t stride = 7, i = 0; i < stride; ++i) {
    for (size_t j = i; j < blocks.size(); j += stride) std::free(blocks[j]);
  }
  std::vector<void*>().swap(blocks);
  const auto after = committedPrivate();
  const char* name = pinned ? "platform_heap_kept_with_one_late_block" : "platform_heap_kept";
  std::printf("FIGURE\tmemory.%s_MiB\t%.1f of %.1f\t\tinfo\n", name,
              mib(after > before ? after - before : 0), mib(peak - before));
  std::free(pin);
  return 0;
}
