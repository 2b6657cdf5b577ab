// A stand-in for Windows PowerShell as the panel uses it: records its command line
// and answers as the test told it (fake_tool.h). For the one command the panel gives,
//   -NoProfile -WindowStyle Hidden -Command "Start-Process -FilePath '<exe>'
//    -ArgumentList '<a>','<b>',... -Verb RunAs -Wait -WindowStyle Hidden"
// (its single-quoted literals read by PowerShell's rule, below)
// it can also stand in for the elevation prompt accepted: after the wait that
// "delay" and "hold" ask for (the prompt being open), when "powershell.launch" (or
// "powershell.N.launch") exists, it starts <exe> hidden with the arguments joined
// by spaces, as Start-Process does, waits for it to end, and leaves that process's
// output in "powershell.N.launched.out" and its exit code in
// "powershell.N.launched.exit" before answering. A command of any other form is
// answered with a message on standard error and exit code 1, so that a test sees it.
// A test that wants the operator to decline the prompt writes "1" to powershell.exit
// and PowerShell's message to powershell.out (without powershell.launch).
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "fake_tool.h"

namespace {

// What PowerShell takes for a single quote: the apostrophe and the typographic
// quotes U+2018, U+2019, U+201A and U+201B. Any of them opens and closes a literal,
// and inside one a pair of them stands for the first.
constexpr std::wstring_view kQuotes = L"'\u2018\u2019\u201A\u201B";

bool isQuote(wchar_t c) {
  return kQuotes.find(c) != std::wstring_view::npos;
}

// The text of a PowerShell single-quoted literal.
std::wstring unquote(const std::wstring& literal) {
  std::wstring out;
  for (size_t i = 1; i + 1 < literal.size(); ++i) {
    out += literal[i];
    if (isQuote(literal[i])) ++i;
  }
  return out;
}

struct startProcess {
  std::wstring exe;
  std::vector<std::wstring> args;
};

bool parse(const std::wstring& command, startProcess& out) {
  static const std::wstring q = L"[" + std::wstring(kQuotes) + L"]";
  static const std::wstring lit = q + L"(?:[^" + std::wstring(kQuotes) + L"]|" + q + q + L")*" + q;
  static const std::wregex whole(L"Start-Process -FilePath (" + lit + L") -ArgumentList (" + lit +
                                 L"(?:," + lit + L")*) -Verb RunAs -Wait -WindowStyle Hidden");
  std::wsmatch m;
  if (!std::regex_match(command, m, whole)) return false;
  out.exe = unquote(m[1].str());
  static const std::wregex one(lit);
  const std::wstring list = m[2].str();
  for (std::wsregex_iterator it(list.begin(), list.end(), one), end; it != end; ++it) {
    out.args.push_back(unquote(it->str()));
  }
  return true;
}

void writeFile(const std::wstring& path, const std::string& bytes) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) faketool::die("fake powershell: cannot write a result", 96);
  DWORD n = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  CloseHandle(h);
}

// Starts the executable as Start-Process would (arguments joined by spaces, no
// quoting of its own), hidden, and waits for it.
void launch(const faketool::Tool& tool, const startProcess& sp) {
  const std::wstring base = tool.dir() + L"powershell." + std::to_wstring(tool.call());
  std::wstring cmd = L"\"" + sp.exe + L"\"";
  for (const auto& a : sp.args) cmd += L" " + a;

  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const std::wstring outPath = base + L".launched.out";
  HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                           CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) faketool::die("fake powershell: cannot write a result", 96);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.wShowWindow = SW_HIDE;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(sp.exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    CloseHandle(out);
    faketool::write(STD_ERROR_HANDLE, "Start-Process : This command cannot be run (fake: error " +
                                          std::to_string(GetLastError()) + ")\n");
    ExitProcess(1);
  }
  CloseHandle(out);
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  writeFile(base + L".launched.exit", std::to_string(code));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  faketool::Tool tool(L"powershell");
  startProcess sp;
  if (argc != 6 || std::wstring(argv[1]) != L"-NoProfile" ||
      std::wstring(argv[2]) != L"-WindowStyle" || std::wstring(argv[3]) != L"Hidden" ||
      std::wstring(argv[4]) != L"-Command" || !parse(argv[5], sp)) {
    faketool::die("fake powershell: not the command of an elevated start", 1);
  }
  tool.waitAsTold();  // the prompt is open
  if (faketool::exists(tool.file(L"launch"))) launch(tool, sp);
  ExitProcess(tool.answerAsTold());
}
