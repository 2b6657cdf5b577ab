// Reads another process's memory from outside, as a system tool would: finds the
// process by its image path, then prints its private bytes and working set
// (GetProcessMemoryInfo), the committed private memory in its address space
// (VirtualQueryEx) and, where the system supports it, the blocks of its heaps
// (Toolhelp32 Heap32First/Heap32Next). The product contains none of this.
//
//   heap_probe.exe --image PATH-SUFFIX [--threads | --regions | --modules]
//
// Output, one "name<TAB>value" per line (bytes): pid, private_usage, working_set,
// private_committed, heap_used, heap_free, heap_blocks (heap_* are -1 when the heap
// walk is not available). With --threads, instead, one line per thread of the
// process: "thread<TAB>tid<TAB>creation (100 ns since 1601)<TAB>module of its start
// address<TAB>description". With --regions, also one line per committed private
// region: "region<TAB>allocation base<TAB>base<TAB>size". With --modules, instead, one
// line per module loaded in the process (Toolhelp32 module snapshot):
// "module<TAB>file name".
#include <windows.h>
// after windows.h
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <string>
#include <string_view>
#include <vector>

#include "common/handles_win.h"

namespace {

using Handle = common::win::UniqueHandle;

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool endsWith(const std::wstring& s, const std::wstring& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The process whose image path ends with `suffix` (case-insensitive), or 0.
DWORD findProcess(const std::wstring& suffix) {
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return 0;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe)) {
    Handle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pe.th32ProcessID));
    if (!p) continue;
    wchar_t path[MAX_PATH * 2];
    DWORD n = MAX_PATH * 2;
    if (QueryFullProcessImageNameW(p.get(), 0, path, &n) && endsWith(lower(path), lower(suffix))) {
      return pe.th32ProcessID;
    }
  }
  return 0;
}

// The file name of the module of `proc` that holds `addr`, or "?".
std::wstring moduleOf(HANDLE proc, ULONG_PTR addr) {
  HMODULE mods[512];
  DWORD bytes = 0;
  if (!EnumProcessModulesEx(proc, mods, sizeof mods, &bytes, LIST_MODULES_ALL)) return L"?";
  for (DWORD i = 0; i < std::min<DWORD>(bytes / sizeof(HMODULE), 512); ++i) {
    MODULEINFO mi{};
    if (!GetModuleInformation(proc, mods[i], &mi, sizeof mi)) continue;
    const auto base = reinterpret_cast<ULONG_PTR>(mi.lpBaseOfDll);
    if (addr >= base && addr < base + mi.SizeOfImage) {
      wchar_t name[MAX_PATH];
      if (GetModuleBaseNameW(proc, mods[i], name, MAX_PATH)) return name;
    }
  }
  return L"?";
}

// Every thread of `pid`: its id, creation time, the module of its start address and
// its description, oldest first.
void listThreads(DWORD pid, HANDLE proc) {
  using QueryThread = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<QueryThread>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto describe = reinterpret_cast<Describe>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  struct Row {
    unsigned long long created;
    DWORD tid;
    std::wstring module, description;
  };
  std::vector<Row> rows;
  for (BOOL ok = Thread32First(snap.get(), &te); ok; ok = Thread32Next(snap.get(), &te)) {
    if (te.th32OwnerProcessID != pid) continue;
    Handle t(OpenThread(THREAD_QUERY_INFORMATION, FALSE, te.th32ThreadID));
    if (!t) continue;
    FILETIME c{}, e{}, k{}, u{};
    GetThreadTimes(t.get(), &c, &e, &k, &u);
    ULONG_PTR start = 0;
    // ThreadQuerySetWin32StartAddress
    if (query) query(t.get(), 9, &start, sizeof start, nullptr);
    PWSTR desc = nullptr;
    std::wstring d;
    if (describe && SUCCEEDED(describe(t.get(), &desc)) && desc) {
      d = desc;
      LocalFree(desc);
    }
    rows.push_back({(static_cast<unsigned long long>(c.dwHighDateTime) << 32) | c.dwLowDateTime,
                    te.th32ThreadID, moduleOf(proc, start), d});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.created != b.created ? a.created < b.created : a.tid < b.tid;
  });
  for (const Row& r : rows) {
    std::printf("thread\t%lu\t%llu\t%ls\t%ls\n", r.tid, r.created, r.module.c_str(),
                r.description.c_str());
  }
}

// Every module loaded in `pid`, in the snapshot's order.
bool listModules(DWORD pid) {
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid));
  if (!snap) {
    std::fprintf(stderr, "heap_probe: module snapshot: %lu\n", GetLastError());
    return false;
  }
  MODULEENTRY32W me{};
  me.dwSize = sizeof me;
  for (BOOL ok = Module32FirstW(snap.get(), &me); ok; ok = Module32NextW(snap.get(), &me)) {
    std::printf("module\t%ls\n", me.szModule);
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring image;
  bool threads = false, regions = false, modules = false;
  for (int i = 1; i < argc; ++i) {
    if (std::wstring_view(argv[i]) == L"--image" && i + 1 < argc) image = argv[i + 1];
    if (std::wstring_view(argv[i]) == L"--threads") threads = true;
    if (std::wstring_view(argv[i]) == L"--regions") regions = true;
    if (std::wstring_view(argv[i]) == L"--modules") modules = true;
  }
  for (auto& c : image) c = c == L'/' ? L'\\' : c;
  if (image.empty()) {
    std::fprintf(stderr, "usage: heap_probe.exe --image PATH-SUFFIX\n");
    return 2;
  }
  const DWORD pid = findProcess(image);
  if (pid == 0) {
    std::fprintf(stderr, "heap_probe: no process runs %ls\n", image.c_str());
    return 1;
  }
  Handle proc(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!proc) {
    std::fprintf(stderr, "heap_probe: OpenProcess: %lu\n", GetLastError());
    return 1;
  }
  std::printf("pid\t%lu\n", pid);
  if (threads) {
    listThreads(pid, proc.get());
    return 0;
  }
  if (modules) return listModules(pid) ? 0 : 1;

  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof pmc;
  if (GetProcessMemoryInfo(proc.get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                           sizeof pmc)) {
    std::printf("private_usage\t%llu\n", static_cast<unsigned long long>(pmc.PrivateUsage));
    std::printf("working_set\t%llu\n", static_cast<unsigned long long>(pmc.WorkingSetSize));
  }

  unsigned long long committed = 0;
  MEMORY_BASIC_INFORMATION mbi{};
  for (const char* a = nullptr; VirtualQueryEx(proc.get(), a, &mbi, sizeof mbi) == sizeof mbi;
       a = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize) {
    if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) committed += mbi.RegionSize;
    if (mbi.RegionSize == 0) break;
  }
  std::printf("private_committed\t%llu\n", committed);
  if (regions) {
    // Committed private memory by allocation (a heap's segments, a stack, ...).
    for (const char* a = nullptr; VirtualQueryEx(proc.get(), a, &mbi, sizeof mbi) == sizeof mbi;
         a = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize) {
      if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) {
        std::printf("region\t%p\t%p\t%llu\n", mbi.AllocationBase, mbi.BaseAddress,
                    static_cast<unsigned long long>(mbi.RegionSize));
      }
      if (mbi.RegionSize == 0) break;
    }
  }

  long long used = -1, freeBytes = -1, blocks = -1;
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPHEAPLIST, pid));
  HEAPLIST32 hl{};
  hl.dwSize = sizeof hl;
  if (snap && Heap32ListFirst(snap.get(), &hl)) {
    used = freeBytes = blocks = 0;
    do {
      HEAPENTRY32 he{};
      he.dwSize = sizeof he;
      for (BOOL ok = Heap32First(&he, pid, hl.th32HeapID); ok; ok = Heap32Next(&he)) {
        if (he.dwFlags & LF32_FREE) {
          freeBytes += static_cast<long long>(he.dwBlockSize);
        } else {
          used += static_cast<long long>(he.dwBlockSize);
          ++blocks;
        }
      }
    } while (Heap32ListNext(snap.get(), &hl));
  }
  std::printf("heap_used\t%lld\nheap_free\t%lld\nheap_blocks\t%lld\n", used, freeBytes, blocks);
  return 0;
}
