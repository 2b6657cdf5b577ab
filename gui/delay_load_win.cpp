// The panel's system libraries (user32, gdi32, comctl32, ole32, shell32) are imported
// late: the delay-import libraries that kfw_gui links (cmake/delay_imports.cmake) load
// each one at the first call into it, so the service role never loads them. This file
// is linked into every executable that links the panel, as an object of its own:
//  - the empty descriptor that ends the executable's table of delay-load descriptors
//    (cmake/delay_directory.py points the image's delay-import directory at the table);
//  - what happens when a library or one of its functions cannot be had: a log line
//    that names it, and the end of the process, where the runtime's helper would raise
//    an exception nobody catches.
#include <windows.h>
// after windows.h
#include <delayimp.h>

#include <string>

#include "common/log.h"
#include "common/win.h"

// The linker sorts every library's descriptor, each in a section ".text$2", into one
// run; this section sorts right after them. Nothing refers to it, so the link keeps
// it only as a root of its own (-Wl,--require-defined, which kfw_delay_directory adds):
// --gc-sections drops every section that nothing reaches.
extern "C" [[gnu::section(".text$2z"), gnu::used,
             gnu::aligned(16)]] const ImgDelayDescr kfwDelayDescriptorsEnd{};

namespace {

std::string functionName(const DelayLoadProc& p) {
  if (p.fImportByName) return p.szProcName;
  return common::cat("#", p.dwOrdinal);
}

FARPROC WINAPI onDelayLoadFailure(unsigned notify, PDelayLoadInfo info) {
  const std::string dll = info->szDll != nullptr ? info->szDll : "?";
  if (notify == dliFailLoadLib) {
    common::log::fatal(common::cat("gui: cannot load ", dll, ": ",
                                   common::win::sysError("LoadLibrary", info->dwLastError).text()));
  }
  if (notify == dliFailGetProc) {
    common::log::fatal(
        common::cat("gui: ", dll, " has no function ", functionName(info->dlp), ": ",
                    common::win::sysError("GetProcAddress", info->dwLastError).text()));
  }
  return nullptr;
}

}  // namespace

// Read by the runtime's delay-load helper (__delayLoadHelper2).
PfnDliHook __pfnDliFailureHook2 = onDelayLoadFailure;
