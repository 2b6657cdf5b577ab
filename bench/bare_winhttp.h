// The bare synchronous WinHTTP client of the benchmarks (bench/winhttp_bench.cpp,
// bench/first_request_probe.cpp): the product's form, posted with nothing else
// around it.
#pragma once

#include <windows.h>
// after windows.h
#include <winhttp.h>

#include <string>
#include <string_view>

#include "common/handles_win.h"

namespace bench {

inline std::wstring arg(int argc, wchar_t** argv, std::wstring_view name, std::wstring fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

using Handle = common::win::WinHttpHandle;

// The same form as the product's: the key as field "id", the file as field "file".
inline std::string body(const std::string& boundary, const std::string& key,
                        const std::string& name, const std::string& data) {
  std::string b;
  b.reserve(data.size() + 512);
  b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n" + key + "\r\n";
  b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
       "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  b += data;
  b += "\r\n--" + boundary + "--\r\n";
  return b;
}

// Posts one body; the answer's status, or 0 when the exchange failed.
inline DWORD post(HINTERNET connect, const std::wstring& target, const std::wstring& headers,
                  std::string& payload) {
  Handle req(WinHttpOpenRequest(connect, L"POST", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!req.get()) return 0;
  if (!WinHttpSendRequest(req.get(), headers.c_str(), static_cast<DWORD>(-1), payload.data(),
                          static_cast<DWORD>(payload.size()), static_cast<DWORD>(payload.size()),
                          0) ||
      !WinHttpReceiveResponse(req.get(), nullptr)) {
    return 0;
  }
  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(req.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  char buf[4096];
  for (DWORD got = 0; WinHttpReadData(req.get(), buf, sizeof buf, &got) && got > 0;) {
  }
  return status;
}

}  // namespace bench
