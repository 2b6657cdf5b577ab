// Starts a Windows process for a test and collects what it wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/handles_win.h"

namespace testutil {

struct ProcessResult {
  uint32_t exitCode = 0;
  bool timedOut = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `exe` with `args` (each quoted as needed), waits at most `timeoutMs`.
ProcessResult runProcess(const std::string& exe, const std::vector<std::string>& args,
                         uint32_t timeoutMs = 60000);

// A process that runs in the background until it ends or the test terminates it
// (on destruction at the latest). Its output goes nowhere.
class Background {
 public:
  Background(const std::string& exe, const std::vector<std::string>& args);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Terminates it if it still runs; returns its exit code.
  uint32_t terminate();
  uint32_t pid() const;

 private:
  common::win::UniqueHandle process_;
};

// A build-tree path as the Windows side sees it: Wine shows the Unix root as Z:.
std::string winBuildPath(std::string unixPath);

// The process's open handles. Wine's GetProcessHandleCount always says 0, so there
// the handle values are probed instead (Wine hands out the lowest free value first).
size_t openHandleCount();

// Quotes one argument by the rules CommandLineToArgvW reads back.
std::wstring quoteArg(const std::wstring& arg);

}  // namespace testutil
