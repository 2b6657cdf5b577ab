// Runs a system tool as a hidden child process and collects what it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common::win {

// The outcome of one run: `status` is the runner's error (the program was not found
// or could not be started, or it ended with "exit status N"), `output` everything it
// wrote to standard output and standard error, in the order written.
struct ProcessRun {
  Status status;
  std::string output;
};

// The full path of the program to run for `name`. A bare name is looked up in the
// absolute folders of PATH, in their order, trying the name itself when it has an
// extension and then the name with each extension of PATHEXT (".COM;.EXE;.BAT;.CMD"
// when that is not set). The current directory is never a place to run from: when
// it holds a copy of the program too, that copy must be the very file found on PATH
// (the same name, or the same volume serial number and file index), and when it
// holds the only copy, or another one, the lookup fails. So it does when either
// file's volume does not say its serial number: "cannot tell whether the copy in the
// current directory (...) is the one found on PATH (...)" and the cause. A name with
// a folder part is taken as a path, tried with the same extensions, and not searched
// for.
Result<std::wstring> findProgram(std::string_view name);

// The volume serial number of an open file (a HANDLE), or why it could not be read.
using VolumeSerialReader = std::function<Result<uint32_t>(void* file)>;
// The system's reader: GetVolumeInformationByHandleW.
Result<uint32_t> systemVolumeSerial(void* file);
// findProgram with the volume serial numbers read by `volumeSerial`.
Result<std::wstring> findProgram(std::string_view name, const VolumeSerialReader& volumeSerial);

// Runs `program` (found by findProgram) with `args` joined into its command line by
// the standard Windows rules: window hidden (SW_HIDE), standard input from NUL,
// standard output and standard error on one pipe that is read to its end while the
// child runs, then the child's exit status. The child's current directory is the
// system directory (System32), whatever ours is. The child inherits those two handles and
// nothing else. Returns when the pipe has been closed by every process holding it
// and the child has ended; a grandchild that the child handed its output to keeps
// the run going until it closes it too.
ProcessRun runProgram(std::string_view program, const std::vector<std::string>& args);

}  // namespace common::win
