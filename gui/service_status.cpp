#include "gui/service_status.h"

#include <utility>

#include "common/text.h"
#include "common/utf8.h"
#include "gui/panel_state.h"
#include "service/svcconfig.h"

namespace gui {

namespace {

constexpr std::string_view kDash = " \u2014 ";

// The text lower-cased for looking for ASCII words in it: every code point whose
// simple lower-case mapping is an ASCII letter becomes that letter (so the Kelvin
// sign reads as "k"); everything else, invalid bytes included, stays as it is.
std::string lowerForSearch(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const common::CodePoint c = common::decodeUtf8(text, i);
    const char32_t mapped =
        c.valid ? common::asciiCaseMapped(c.cp, common::CaseMapping::kSimpleLowercase) : c.cp;
    if (c.valid && mapped < 0x80) {
      out += common::asciiLower(std::string(1, static_cast<char>(mapped)));
    } else {
      out.append(text.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

bool isWhiteSpace(const common::CodePoint& c) {
  if (!c.valid) return false;
  switch (c.cp) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00a0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202f':
    case U'\u205f':
    case U'\u3000':
      return true;
    default:
      return c.cp >= U'\u2000' && c.cp <= U'\u200a';
  }
}

std::string trimWhiteSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const common::CodePoint c = common::decodeUtf8(text, begin);
    if (!isWhiteSpace(c)) break;
    begin += c.len;
  }
  size_t end = text.size();
  while (end > begin) {
    const common::CodePoint c = common::decodeUtf8Before(text, end);
    if (!isWhiteSpace(c)) break;
    end -= c.len;
  }
  return std::string(text.substr(begin, end - begin));
}

// The characters that PowerShell takes for a single quote: the apostrophe and the
// typographic quotes U+2018, U+2019, U+201A and U+201B (E2 80 98 to E2 80 9B in UTF-8).
// Any of them ends a single-quoted literal, so each is written twice inside one.
size_t singleQuoteLength(std::string_view text, size_t at) {
  if (text[at] == '\'') return 1;
  if (text.substr(at, 2) == "\xE2\x80" && at + 2 < text.size()) {
    const auto third = static_cast<unsigned char>(text[at + 2]);
    if (third >= 0x98 && third <= 0x9B) return 3;
  }
  return 0;
}

// A PowerShell single-quoted literal: every single quote inside is written twice.
std::string powershellLiteral(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = singleQuoteLength(text, i); n > 0) {
      out.append(text.substr(i, n));
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    out += text[i++];
  }
  out += '\'';
  return out;
}

struct stateText {
  std::string_view word;
  std::string_view status;
};

// Tried in this order: the first word the output contains wins.
constexpr stateText kStates[] = {
    {"RUNNING", "Running \u2705"},
    {"STOPPED", "Stopped \u23f9"},
    {"START_PENDING", "Starting\u2026 \u23f3"},
    {"STOP_PENDING", "Stopping\u2026 \u23f3"},
};

}  // namespace

common::Result<std::string> queryServiceStatus(panelSystem& sys, std::string_view name) {
  processResult run = sys.runProcess("sc", {"query", std::string(name)});
  if (!run.status) {
    const std::string lower = lowerForSearch(run.output);
    if (lower.contains("does not exist") || lower.contains("1060")) return "Not installed";
    // Where sc says nothing at all about a missing service and ends with 1 (Windows'
    // prints error 1060; common/quirks.h), for such a silent failure of a tool that did
    // run (the runner's "exit status N") the service control manager is asked
    // directly; a tool that could not be started stays an error.
    const common::Error& cause = run.status.error();
    if (cause.text().starts_with("exit status ") && trimWhiteSpace(run.output).empty() &&
        sys.silentScLacksService(name)) {
      return "Not installed";
    }
    return std::unexpected(common::Error::withCause(
        common::cat("sc query: ", cause.text(), kDash, run.output), cause));
  }
  for (const stateText& s : kStates) {
    if (run.output.contains(s.word)) return std::string(s.status);
  }
  return trimWhiteSpace(run.output);
}

common::Status runElevated(panelSystem& sys, std::string_view exe,
                           const std::vector<std::string>& args) {
  std::string list;
  for (const std::string& a : args) {
    if (!list.empty()) list += ',';
    list += powershellLiteral(a);
  }
  const std::string command =
      common::cat("Start-Process -FilePath ", powershellLiteral(exe), " -ArgumentList ", list,
                  " -Verb RunAs -Wait -WindowStyle Hidden");
  processResult run =
      sys.runProcess("powershell", {"-NoProfile", "-WindowStyle", "Hidden", "-Command", command});
  if (run.status) return {};
  const common::Error& cause = run.status.error();
  return std::unexpected(
      common::Error::withCause(common::cat(cause.text(), kDash, run.output), cause));
}

void panel::refreshStatus() {
  auto status = queryServiceStatus(*sys, service::kSvcConfig.name);
  std::string label;
  std::string shown;
  if (status) {
    shown = std::move(*status);
    label = common::cat("Status: ", shown);
  } else {
    label = common::cat("Status: error", kDash, status.error().text());
  }
  panelView* view = mw;
  if (view == nullptr) return;  // no window to show it in
  view->queueUpdate([this, view, label = std::move(label), shown = std::move(shown)] {
    view->setStatusText(label);
    updateButtonStates(shown);
  });
}

void panel::updateButtonStates(std::string_view status) {
  const std::string lower = lowerForSearch(status);
  const bool running = lower.contains("running");
  const bool notInstalled = lower.contains("not installed");
  const bool installed = !running && !notInstalled;
  mw->setButtonEnabled(serviceButton::install, notInstalled);
  mw->setButtonEnabled(serviceButton::uninstall, installed);
  mw->setButtonEnabled(serviceButton::start, installed);
  mw->setButtonEnabled(serviceButton::stop, running);
}

void panel::runSCM(std::string_view action) {
  auto exe = sys->executablePath();
  if (!exe) {
    showError("Cannot determine path to executable", exe.error());
    return;
  }
  if (action == "install" || action == "start") {
    if (common::Status saved = saveConfig(); !saved) {
      showError("Cannot save config before service action", saved.error());
      return;
    }
  }
  common::Status done = runElevated(*sys, *exe, {"--service", std::string(action)});
  if (done && action == "install") done = runElevated(*sys, *exe, {"--service", "start"});
  if (!done) showError(common::cat("Service action '", action, "' failed"), done.error());
  refreshStatus();
}

void panel::confirmUninstall() {
  const int answer =
      mw->messageBox("Uninstall service", "Are you sure you want to uninstall the Windows Service?",
                     kBoxYesNo | kBoxIconQuestion);
  if (answer != kAnswerYes) return;
  auto exe = sys->executablePath();
  if (!exe) {
    showError("Cannot determine path to executable", exe.error());
    return;
  }
  if (common::Status done = runElevated(*sys, *exe, {"--service", "uninstall"}); !done) {
    showError("Uninstall failed", done.error());
  }
  refreshStatus();
}

}  // namespace gui
