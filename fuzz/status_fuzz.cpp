// libFuzzer target for the panel's service status. A fake system answers the query
// tool's run: the first input byte chooses whether the run succeeded and, if not, the
// runner's error; the rest is the tool's output. The status must be exactly what a
// reading of the rules written here gives: after a successful run the text for the
// first state word the output holds (RUNNING, STOPPED, START_PENDING, STOP_PENDING), or
// else the output trimmed of Unicode white space; after a failed run "Not installed"
// when the output, lower-cased, names "does not exist" or 1060, or else the error
// "sc query: <runner error> — <output>" with the runner's error kept as its cause;
// except that a run which ended with an exit status and wrote nothing but white space
// is "Not installed" when the system (as under Wine) says the service does not exist,
// and only then is the system asked. So the result is always one of the four texts,
// "Not installed", the trimmed output or an error starting "sc query: ". The tool is
// run as sc with "query" and the name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "fuzz/text_reading.h"
#include "gui/service_status.h"
#include "gui/view.h"

namespace {

using fuzzcheck::at;
using fuzzcheck::trim;

[[noreturn]] void mismatch(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "status_fuzz: %s\n  [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

constexpr std::string_view kName = "KorrindaleFileWatcher";
constexpr std::string_view kRunnerErrors[] = {"exit status 1060", "exit status 1",
                                              "exit status 0xc0000005",
                                              "exec: \"sc\": executable file not found in %PATH%"};

class FakeSystem final : public gui::panelSystem {
 public:
  FakeSystem(common::Status status, std::string output, bool lacks)
      : status_(std::move(status)), output_(std::move(output)), lacks_(lacks) {}
  common::Result<std::string> executablePath() override { return std::string("C:\\k.exe"); }
  gui::processResult runProcess(std::string_view program,
                                const std::vector<std::string>& args) override {
    ++runs;
    if (program != "sc" || args != std::vector<std::string>{"query", std::string(kName)}) {
      mismatch("the tool is not run as sc query <name>");
    }
    return {status_, output_};
  }
  bool silentScLacksService(std::string_view name) override {
    ++asked;
    if (name != kName) mismatch("the system asked about another service");
    return lacks_;
  }
  void startTask(std::function<void()>) override { mismatch("a task started"); }
  int runs = 0;
  int asked = 0;

 private:
  common::Status status_;
  std::string output_;
  bool lacks_;
};

std::string lowered(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = at(s, i);
    if (!c) {
      out += s[i++];
      continue;
    }
    if (c->first >= 'A' && c->first <= 'Z') {
      out += static_cast<char>(c->first + ('a' - 'A'));
    } else if (c->first == 0x212A) {
      out += 'k';
    } else if (c->first == 0x130) {
      out += 'i';
    } else {
      out.append(s.substr(i, c->second));
    }
    i += c->second;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool failed = (data[0] & 1) != 0;
  const std::string_view runnerError = kRunnerErrors[(data[0] >> 1) & 3];
  const std::string output(reinterpret_cast<const char*>(data) + 1, size - 1);

  common::Status status;
  if (failed) status = common::fail(std::string(runnerError));
  const bool lacks = (data[0] & 8) != 0;
  FakeSystem sys(status, output, lacks);
  const common::Result<std::string> got = gui::queryServiceStatus(sys, kName);
  if (sys.runs != 1) mismatch("the tool not run exactly once");

  const bool silentExit = failed && runnerError.starts_with("exit status ") && trim(output).empty();
  if (sys.asked != (silentExit ? 1 : 0)) {
    mismatch("the system asked about the service where the tool's answer decides, or not asked");
  }
  if (!failed) {
    if (!got) mismatch("a successful run gave an error", got.error().text());
    std::string want;
    constexpr std::pair<std::string_view, std::string_view> kStates[] = {
        {"RUNNING", "Running \u2705"},
        {"STOPPED", "Stopped \u23f9"},
        {"START_PENDING", "Starting\u2026 \u23f3"},
        {"STOP_PENDING", "Stopping\u2026 \u23f3"}};
    bool matched = false;
    for (const auto& [word, text] : kStates) {
      if (output.find(word) != std::string::npos) {
        want = text;
        matched = true;
        break;
      }
    }
    if (!matched) want = std::string(trim(output));
    if (*got != want) mismatch("status text differs from the rules", *got);
    return 0;
  }

  const std::string low = lowered(output);
  if (low.find("does not exist") != std::string::npos || low.find("1060") != std::string::npos) {
    if (!got || *got != "Not installed") mismatch("a missing service not read as such");
    return 0;
  }
  if (silentExit && lacks) {
    if (!got || *got != "Not installed") mismatch("a service missing under Wine not read as such");
    return 0;
  }
  if (got) mismatch("a failed run gave a status", *got);
  const std::string want = "sc query: " + std::string(runnerError) + " \u2014 " + output;
  if (got.error().text() != want) mismatch("error text differs", got.error().text());
  if (got.error().cause() == nullptr || got.error().cause()->text() != runnerError) {
    mismatch("the runner's error is not kept as the cause");
  }
  return 0;
}
