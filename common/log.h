// The shared log: the one process-wide logger every unit writes through.
//
// Until openFile succeeds, lines go to standard error as "YYYY/MM/DD HH:MM:SS msg".
// Once it does, they go to the file as "YYYY/MM/DD HH:MM:SS file.cpp:NN: msg". Each
// line reaches its destination in a single write, and the file is opened for
// appending only, so lines of different threads and processes never interleave.
//
// One event is one physical line, and it shows as it is written: every control
// character inside a message is written in a visible form, "<CR>", "<LF>", "<NUL>",
// "<TAB>" and "<ESC>" by name, every other C0 control (0x01-0x1F) and DEL as "<0xNN>"
// (two upper-case hexadecimal digits), and the C1 controls U+0080-U+009F (in UTF-8) as
// "<U+NNNN>". So no text that reaches a message (a server's answer, a file name, a
// configured folder) can start a line of its own or act on the terminal of whoever
// reads the log. Backslash escapes are avoided on purpose: Windows paths are full of
// backslashes. After a write that failed or landed only in part, the next line
// starts with a line feed, so it is not glued to the cut one.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/local_time.h"
#include "common/text.h"  // common::cat, with which messages are built

namespace common::log {

// Writes one log line.
void print(std::string_view msg, std::source_location loc = std::source_location::current());

// Writes one log line and ends the process at once with exit status 1; nothing else
// runs after it.
[[noreturn]] void fatal(std::string_view msg,
                        std::source_location loc = std::source_location::current());

// Sends all further lines to the file at `path` (created when missing, appended to),
// with the source position in each line. On failure the log stays as it was.
Status openFile(const std::string& path);

// Formats one complete line including its final line feed. A message that already
// ends with a line feed gets no second one; every other control character in it is
// written visibly (see above).
std::string formatLine(const LocalTime& t, std::string_view file, unsigned line, bool withSource,
                       std::string_view msg);

}  // namespace common::log
