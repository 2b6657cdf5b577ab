#include "service/control_win.h"

#include <string>

#include "common/fs.h"
#include "common/handles_win.h"
#include "common/log.h"
#include "common/text.h"
#include "common/win.h"
#include "service/control.h"

namespace service {
namespace {

using common::win::RegKey;
using common::win::ScHandle;
using common::win::toWide;

// A failed system call: the system's text for its code.
common::Error sysErr(DWORD code) {
  return common::win::sysError("", code);
}
common::Error lastErr() {
  return sysErr(GetLastError());
}

std::wstring eventLogKey(const SvcConfig& cfg) {
  return std::wstring(kEventLogApplicationKey) + L"\\" + toWide(cfg.name);
}

DWORD startType(const SvcConfig& cfg) {
  for (const SvcOption& o : cfg.options) {
    if (o.key == "StartType") {
      if (o.value == "automatic") return SERVICE_AUTO_START;
      if (o.value == "disabled") return SERVICE_DISABLED;
    }
  }
  return SERVICE_DEMAND_START;
}

// The three values of the event-log source; nothing is written when the key exists.
// Returns the failure's text, empty on success.
std::string setupEventLogSource(const SvcConfig& cfg) {
  RegKey key;
  DWORD disposition = 0;
  const std::wstring path = eventLogKey(cfg);
  LSTATUS rc =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, key.put(), &disposition);
  if (rc != ERROR_SUCCESS) return common::win::errorText(static_cast<uint32_t>(rc));
  if (disposition == REG_OPENED_EXISTING_KEY) {
    return common::cat(common::win::fromWide(path), " registry key already exists");
  }
  const DWORD one = 1,
              types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  static constexpr wchar_t kMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";
  rc = RegSetValueExW(key.get(), L"CustomSource", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                      sizeof one);
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                        reinterpret_cast<const BYTE*>(kMessageFile), sizeof kMessageFile);
  }
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  if (rc != ERROR_SUCCESS) {
    // A key with missing values would pass for a complete one at the next install.
    (void)key.reset();
    (void)RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());  // best effort; rc is reported
    return common::win::errorText(static_cast<uint32_t>(rc));
  }
  return {};
}

common::Status install(const SvcConfig& cfg, const DescriptorReader& descriptors) {
  auto exe = common::fs::executablePath();
  if (!exe) return std::unexpected(exe.error());
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return std::unexpected(lastErr());
  const std::wstring name = toWide(cfg.name);
  if (ScHandle existing(OpenServiceW(scm.get(), name.c_str(), SERVICE_ALL_ACCESS)); existing) {
    return common::fail(common::cat("service ", cfg.name, " already exists"));
  }
  // The service will run as LocalSystem from this folder: say so if others could
  // change what it runs or reads. The install goes on either way.
  for (const std::string& line : serviceFileWarnings(*exe, descriptors)) {
    common::log::print(line);
  }
  const std::wstring display = toWide(cfg.displayName);
  const std::wstring binary = toWide(binaryPathText(*exe));
  // No load-order group, no tag, no dependencies, LocalSystem (no account, no password).
  ScHandle svc(CreateServiceW(scm.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, startType(cfg), SERVICE_ERROR_IGNORE,
                              binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!svc) return std::unexpected(lastErr());
  std::wstring description = toWide(cfg.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &desc)) {
    const DWORD code = GetLastError();
    (void)DeleteService(svc.get());  // undoing the creation; the description's error counts
    return std::unexpected(sysErr(code));
  }
  // A key left over from an earlier installation counts as registered.
  if (std::string err = setupEventLogSource(cfg);
      !err.empty() && err.find("exists") == std::string::npos) {
    (void)DeleteService(svc.get());  // undoing the creation; the event log's error counts
    return common::fail(common::cat("SetupEventLogSource() failed: ", err));
  }
  return {};
}

common::Status uninstall(const SvcConfig& cfg) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) return std::unexpected(lastErr());
  const std::wstring name = toWide(cfg.name);
  ScHandle svc(OpenServiceW(scm.get(), name.c_str(), SERVICE_ALL_ACCESS));
  if (!svc) return common::fail(common::cat("service ", cfg.name, " is not installed"));
  // A running service is not stopped: the SCM removes it once it has stopped.
  if (!DeleteService(svc.get())) return std::unexpected(lastErr());
  const std::wstring key = eventLogKey(cfg);
  if (LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str()); rc != ERROR_SUCCESS) {
    return common::fail(common::cat("RemoveEventLogSource() failed: ",
                                    common::win::errorText(static_cast<uint32_t>(rc))),
                        static_cast<uint32_t>(rc));
  }
  return {};
}

// The service opened for starting and stopping, through a connection with the least
// rights that allow it.
common::Result<ScHandle> openForControl(const SvcConfig& cfg, ScHandle& scm) {
  scm =
      ScHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!scm) return std::unexpected(lastErr());
  const std::wstring name = toWide(cfg.name);
  ScHandle svc(
      OpenServiceW(scm.get(), name.c_str(),
                   SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP));
  if (!svc) return std::unexpected(lastErr());
  return svc;
}

common::Status start(const SvcConfig& cfg) {
  ScHandle scm;
  auto svc = openForControl(cfg, scm);
  if (!svc) return std::unexpected(svc.error());
  // Returns once the SCM has accepted the request, not when the service runs.
  if (!StartServiceW(svc->get(), 0, nullptr)) return std::unexpected(lastErr());
  return {};
}

// The system's service kill time: HKLM\SYSTEM\CurrentControlSet\Control,
// "WaitToKillServiceTimeout", a text of milliseconds.
std::chrono::milliseconds killTime() {
  wchar_t buf[64];
  DWORD size = sizeof buf;
  LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control",
                            L"WaitToKillServiceTimeout", RRF_RT_REG_SZ, nullptr, buf, &size);
  if (rc != ERROR_SUCCESS) return killTimeFrom(std::nullopt);
  std::wstring_view text(buf, size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return killTimeFrom(common::win::fromWide(text));
}

common::Status stop(const SvcConfig& cfg) {
  ScHandle scm;
  auto svc = openForControl(cfg, scm);
  if (!svc) return std::unexpected(svc.error());
  SERVICE_STATUS status{};
  if (!ControlService(svc->get(), SERVICE_CONTROL_STOP, &status)) {
    return std::unexpected(lastErr());
  }
  const SC_HANDLE h = svc->get();
  return waitStopped(
      status.dwCurrentState == SERVICE_STOPPED, killTime(),
      {
          .stopped = [h]() -> common::Result<bool> {
            SERVICE_STATUS_PROCESS sp{};
            DWORD needed = 0;
            if (!QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp),
                                      sizeof sp, &needed)) {
              return std::unexpected(lastErr());
            }
            return sp.dwCurrentState == SERVICE_STOPPED;
          },
          .now = [] { return std::chrono::steady_clock::now(); },
          .sleep = [](std::chrono::milliseconds d) { Sleep(static_cast<DWORD>(d.count())); },
      });
}

}  // namespace

common::Status controlAction(const SvcConfig& cfg, std::string_view action,
                             const DescriptorReader& descriptors) {
  common::Status st;
  if (action == "install") {
    st = install(cfg, descriptors);
  } else if (action == "uninstall") {
    st = uninstall(cfg);
  } else if (action == "start") {
    st = start(cfg);
  } else if (action == "stop") {
    st = stop(cfg);
  } else {
    st = common::fail(common::cat("unknown action \"", action, "\""));
  }
  if (!st)
    return common::failWrap(common::cat("Failed to ", action, " ", cfg.displayName), st.error());
  return {};
}

}  // namespace service
