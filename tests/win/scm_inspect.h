// What the prefix's service control manager and registry hold for the service, read
// back by the tests that install it (the control actions, the Windows Installer
// package), and the clean-up that removes it again.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/handles_win.h"
#include "common/win.h"
#include "service/control_win.h"
#include "service/svcconfig.h"
#include "tests/support/log_lines.h"

namespace inspect {

using namespace std::chrono_literals;
using common::win::RegKey;
using common::win::ScHandle;

inline const std::wstring kName = common::win::toWide(service::kSvcConfig.name);
inline const std::wstring kServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\" + kName;
inline const std::wstring kEventLogKey =
    std::wstring(service::kEventLogApplicationKey) + L"\\" + kName;

inline ScHandle openScm() {
  return ScHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
}

inline ScHandle openService(const ScHandle& scm, DWORD access = SERVICE_ALL_ACCESS) {
  return ScHandle(OpenServiceW(scm.get(), kName.c_str(), access));
}

inline bool keyExists(const std::wstring& key) {
  RegKey k;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, k.put()) == ERROR_SUCCESS;
}
inline bool eventLogKeyExists() {
  return keyExists(kEventLogKey);
}

inline std::optional<SERVICE_STATUS_PROCESS> status(const ScHandle& svc) {
  SERVICE_STATUS_PROCESS sp{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&sp),
                            sizeof sp, &needed)) {
    return std::nullopt;
  }
  return sp;
}

inline DWORD serviceState(const ScHandle& svc) {
  auto sp = status(svc);
  return sp ? sp->dwCurrentState : 0;
}

// Stops the service if it runs, deletes it and its event-log source, and waits until
// the SCM has let go of it: the state every test starts from and leaves behind.
inline void removeEverything() {
  ScHandle scm = openScm();
  if (!scm) return;
  if (ScHandle svc = openService(scm)) {
    SERVICE_STATUS st{};
    if (ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) {
      (void)fakes::eventually([&] { return serviceState(svc) == SERVICE_STOPPED; }, 10s);
    }
    (void)DeleteService(svc.get());  // already marked for deletion is fine too
  }
  (void)fakes::eventually([&] { return !openService(scm, SERVICE_QUERY_STATUS); }, 10s);
  (void)RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventLogKey.c_str());  // may not exist
}

struct ServiceConfig {
  DWORD type = 0, startType = 0, errorControl = 0, tag = 0;
  std::string path, group, dependencies, account, displayName;
  bool operator==(const ServiceConfig&) const = default;
};

inline ServiceConfig queryConfig(const ScHandle& svc) {
  DWORD needed = 0;
  (void)QueryServiceConfigW(svc.get(), nullptr, 0, &needed);  // asks for the size only
  std::vector<BYTE> buf(needed);
  auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  EXPECT_TRUE(QueryServiceConfigW(svc.get(), qc, needed, &needed)) << GetLastError();
  auto text = [](const wchar_t* s) { return s ? common::win::fromWide(s) : std::string(); };
  return {qc->dwServiceType,          qc->dwStartType,
          qc->dwErrorControl,         qc->dwTagId,
          text(qc->lpBinaryPathName), text(qc->lpLoadOrderGroup),
          text(qc->lpDependencies),   text(qc->lpServiceStartName),
          text(qc->lpDisplayName)};
}

inline std::string queryDescription(const ScHandle& svc) {
  DWORD needed = 0;
  (void)QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  std::vector<BYTE> buf(needed);
  EXPECT_TRUE(
      QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, buf.data(), needed, &needed))
      << GetLastError();
  auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data());
  return d->lpDescription ? common::win::fromWide(d->lpDescription) : std::string();
}

// A registry value as stored: its type and its bytes.
struct RegValue {
  DWORD type = 0;
  std::vector<BYTE> data;
  bool operator==(const RegValue&) const = default;
};

inline std::optional<RegValue> readValue(const std::wstring& key, const wchar_t* name) {
  RegValue v;
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &v.type,
                   nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  v.data.resize(size);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &v.type,
                   v.data.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  v.data.resize(size);
  return v;
}

// Every value of a key under HKEY_LOCAL_MACHINE by name (UTF-8); empty when the key is missing.
inline std::map<std::string, RegValue> allValues(const std::wstring& key) {
  std::map<std::string, RegValue> out;
  RegKey k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, k.put()) != ERROR_SUCCESS) {
    return out;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[16384];
    DWORD nameLen = std::size(name), type = 0, size = 0;
    if (RegEnumValueW(k.get(), i, name, &nameLen, nullptr, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
      break;
    }
    RegValue v{type, std::vector<BYTE>(size)};
    nameLen = std::size(name);
    EXPECT_EQ(RegEnumValueW(k.get(), i, name, &nameLen, nullptr, &v.type, v.data.data(), &size),
              ERROR_SUCCESS);
    v.data.resize(size);
    out.emplace(common::win::fromWide(std::wstring_view(name, nameLen)), std::move(v));
  }
  return out;
}

inline DWORD dword(const RegValue& v) {
  DWORD d = 0;
  if (v.data.size() == sizeof d) memcpy(&d, v.data.data(), sizeof d);
  return d;
}
inline std::string text(const RegValue& v) {
  std::wstring_view s(reinterpret_cast<const wchar_t*>(v.data.data()),
                      v.data.size() / sizeof(wchar_t));
  while (!s.empty() && s.back() == L'\0') s.remove_suffix(1);
  return common::win::fromWide(s);
}

}  // namespace inspect
