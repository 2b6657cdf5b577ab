#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "common/fs.h"
#include "common/log_hooks.h"
#include "common/path.h"

namespace common::log {
namespace {

// The one piece of process-wide mutable state: where log lines go.
struct State {
  std::mutex mu;
  std::unique_ptr<fs::AppendFile> file;  // set by openFile
  bool cut = false;                      // the last write to `file` failed or landed only in part
  Sink capture;                          // set by exchangeSink
};

State& state() {
  static State s;
  return s;
}

// Appends `msg` with every control character written visibly, so that the message
// stays on one physical line and nothing in it acts on a terminal that shows the log:
// CR, LF, NUL and TAB by name, ESC too; every other C0 control and DEL as <0xNN>; the
// C1 controls (U+0080 to U+009F, two bytes in UTF-8) as <U+NNNN>. Every other byte,
// also one that is not part of valid UTF-8, stays as it is.
void appendEscaped(std::string& out, std::string_view msg) {
  for (size_t i = 0; i < msg.size(); ++i) {
    const auto c = static_cast<unsigned char>(msg[i]);
    if (c == 0xC2 && i + 1 < msg.size()) {
      const auto next = static_cast<unsigned char>(msg[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += "<U+00";
        appendHex(out, next, 2, HexCase::kUpper);
        out += '>';
        ++i;
        continue;
      }
    }
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\r':
        out += "<CR>";
        break;
      case '\n':
        out += "<LF>";
        break;
      case '\0':
        out += "<NUL>";
        break;
      case '\t':
        out += "<TAB>";
        break;
      case 0x1B:
        out += "<ESC>";
        break;
      default:
        out += "<0x";
        appendHex(out, c, 2, HexCase::kUpper);
        out += '>';
    }
  }
}

void appendTwo(std::string& out, int v) {
  out += static_cast<char>('0' + (v / 10) % 10);
  out += static_cast<char>('0' + v % 10);
}

void emit(std::string_view msg, const std::source_location& loc) {
  State& s = state();
  const LocalTime now = localNow();
  std::lock_guard lock(s.mu);
  if (s.capture) {
    s.capture(formatLine(now, loc.file_name(), loc.line(), true, msg));
    return;
  }
  if (s.file) {
    std::string line = formatLine(now, loc.file_name(), loc.line(), true, msg);
    // The file may end inside a cut line: start this one on a line of its own.
    if (s.cut) line.insert(line.begin(), '\n');
    // A failed write has nowhere better to go; the line is lost.
    s.cut = !s.file->write(line).has_value();
    return;
  }
  fs::writeStderr(formatLine(now, {}, 0, false, msg));
}

}  // namespace

std::string formatLine(const LocalTime& t, std::string_view file, unsigned line, bool withSource,
                       std::string_view msg) {
  std::string out;
  out.reserve(32 + file.size() + msg.size());
  out += std::to_string(t.year);
  out += '/';
  appendTwo(out, t.month);
  out += '/';
  appendTwo(out, t.day);
  out += ' ';
  appendTwo(out, t.hour);
  out += ':';
  appendTwo(out, t.minute);
  out += ':';
  appendTwo(out, t.second);
  out += ' ';
  if (withSource) {
    out += baseName(file);
    out += ':';
    out += std::to_string(line);
    out += ": ";
  }
  // The one final line feed a message may bring is the line's own end.
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  appendEscaped(out, msg);
  out += '\n';
  return out;
}

void print(std::string_view msg, std::source_location loc) {
  emit(msg, loc);
}

void fatal(std::string_view msg, std::source_location loc) {
  emit(msg, loc);
  std::_Exit(1);
}

Status openFile(const std::string& path) {
  auto file = fs::AppendFile::open(path);
  if (!file) return std::unexpected(file.error());
  State& s = state();
  std::lock_guard lock(s.mu);
  s.file = std::move(*file);
  s.cut = false;
  return {};
}

Sink exchangeSink(Sink sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  return std::exchange(s.capture, std::move(sink));
}

FileSlot exchangeFile(FileSlot slot) {
  State& s = state();
  std::lock_guard lock(s.mu);
  FileSlot previous{std::exchange(s.file, std::move(slot.file)), std::exchange(s.cut, slot.cut)};
  return previous;
}

}  // namespace common::log
