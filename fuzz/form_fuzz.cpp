// libFuzzer target for the query and the multipart body of an upload. The input holds the
// 30 random bytes of the boundary, then the API key, the path and the file's bytes
// separated by 0x00 bytes (the file's bytes may hold 0x00 themselves). The body must be
// read back by a strict multipart reader written here (RFC 2046 delimiters, RFC 7578
// parts, quoted-string parameters) as exactly two parts: "id" with the key's bytes and
// "file" with the file's bytes under the base name of the path (CR and LF in it written
// as %0D and %0A) and the type application/octet-stream, with nothing before the first
// delimiter or after the last. Only when the key or the file holds the delimiter itself
// (which a random boundary makes as good as impossible) is that not required. The
// boundary must be the random bytes in lower-case hex, and the query must hold only the
// unreserved characters, "+" and upper-case percent escapes, and decode back to the key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/form_whole.h"
#include "upload/form.h"

namespace {

[[noreturn]] void mismatch(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "form_fuzz: %s\n  [%.*s]\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

int hexValue(char c, bool upperOnly) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (!upperOnly && c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void checkQuery(std::string_view key) {
  const std::string q = upload::formEncodeQuery(key);
  if (!q.starts_with("id=")) mismatch("query does not start with id=", q);
  std::string back;
  for (size_t i = 3; i < q.size(); ++i) {
    const char c = q[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      back += c;
    } else if (c == '+') {
      back += ' ';
    } else if (c == '%' && i + 2 < q.size() && hexValue(q[i + 1], true) >= 0 &&
               hexValue(q[i + 2], true) >= 0) {
      const int v = hexValue(q[i + 1], true) * 16 + hexValue(q[i + 2], true);
      const bool unreserved = (v >= 'A' && v <= 'Z') || (v >= 'a' && v <= 'z') ||
                              (v >= '0' && v <= '9') || v == '-' || v == '_' || v == '.' ||
                              v == '~' || v == ' ';
      if (unreserved) mismatch("escape for a character that stands as it is", q);
      back += static_cast<char>(v);
      i += 2;
    } else {
      mismatch("query character that needs escaping", q);
    }
  }
  if (back != key) mismatch("query does not decode back to the key", q);
}

struct Part {
  std::vector<std::pair<std::string, std::string>> headers;  // name as written, value
  std::string content;
};

// One parameter value of a Content-Disposition header: a quoted-string whose backslash
// escapes any one character.
std::optional<std::string> quotedString(std::string_view& s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  for (; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') {
      if (++i == s.size()) return std::nullopt;
    } else if (s[i] == '\r' || s[i] == '\n') {
      return std::nullopt;
    }
    out += s[i];
  }
  if (i == s.size()) return std::nullopt;
  s.remove_prefix(i + 1);
  return out;
}

// "form-data; name=\"...\"[; filename=\"...\"]" into its parameters, in order.
std::optional<std::vector<std::pair<std::string, std::string>>> disposition(std::string_view v) {
  if (!v.starts_with("form-data")) return std::nullopt;
  v.remove_prefix(9);
  std::vector<std::pair<std::string, std::string>> params;
  while (!v.empty()) {
    if (!v.starts_with("; ")) return std::nullopt;
    v.remove_prefix(2);
    const size_t eq = v.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    std::string name(v.substr(0, eq));
    v.remove_prefix(eq + 1);
    auto value = quotedString(v);
    if (!value) return std::nullopt;
    params.emplace_back(std::move(name), std::move(*value));
  }
  return params;
}

// The parts of a multipart body with boundary `b`, or nothing when it is not one exactly.
std::optional<std::vector<Part>> readMultipart(std::string_view body, std::string_view b) {
  const std::string first = "--" + std::string(b) + "\r\n";
  const std::string delimiter = "\r\n--" + std::string(b);
  if (!body.starts_with(first)) return std::nullopt;
  body.remove_prefix(first.size());
  std::vector<Part> parts;
  for (;;) {
    Part p;
    // Header lines up to the empty line.
    for (;;) {
      const size_t eol = body.find("\r\n");
      if (eol == std::string_view::npos) return std::nullopt;
      const std::string_view line = body.substr(0, eol);
      body.remove_prefix(eol + 2);
      if (line.empty()) break;
      const size_t colon = line.find(": ");
      if (colon == std::string_view::npos || colon == 0) return std::nullopt;
      p.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    const size_t end = body.find(delimiter);
    if (end == std::string_view::npos) return std::nullopt;
    p.content = body.substr(0, end);
    parts.push_back(std::move(p));
    body.remove_prefix(end + delimiter.size());
    if (body == "--\r\n") return parts;  // the close delimiter, and nothing after it
    if (!body.starts_with("\r\n")) return std::nullopt;
    body.remove_prefix(2);
  }
}

std::string expectedFileName(std::string_view path) {
  const size_t cut = path.find_last_of("\\/");
  const std::string_view base = cut == std::string_view::npos ? path : path.substr(cut + 1);
  std::string out;
  for (char c : base) {
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

void checkBody(const std::array<uint8_t, upload::kBoundaryRandomBytes>& random,
               std::string_view key, std::string_view path, std::string_view file) {
  const std::string b = upload::makeBoundary(random);
  if (b.size() != 60) mismatch("boundary not 60 characters", b);
  for (size_t i = 0; i < random.size(); ++i) {
    const int hi = hexValue(b[2 * i], false), lo = hexValue(b[2 * i + 1], false);
    if (hi < 0 || lo < 0 || (b[2 * i] >= 'A' && b[2 * i] <= 'F') ||
        (b[2 * i + 1] >= 'A' && b[2 * i + 1] <= 'F') || hi * 16 + lo != random[i]) {
      mismatch("boundary is not the random bytes in lower-case hex", b);
    }
  }
  if (upload::multipartContentType(b) != "multipart/form-data; boundary=" + b) {
    mismatch("content type");
  }

  const std::string body = testutil::multipartBody(b, key, path, file);
  const upload::MultipartFrame frame = upload::multipartFrame(b, key, path);
  if (body != frame.head + std::string(file) + frame.tail) mismatch("body is not head, file, tail");

  const std::string delimiter = "--" + b;
  if (key.contains(delimiter) || file.contains(delimiter)) return;  // cannot be told apart

  auto parts = readMultipart(body, b);
  if (!parts) mismatch("body is no strict multipart body", body);
  if (parts->size() != 2) mismatch("not two parts");
  const Part& id = (*parts)[0];
  const Part& f = (*parts)[1];

  if (id.headers.size() != 1 || id.headers[0].first != "Content-Disposition") {
    mismatch("id part headers");
  }
  auto idParams = disposition(id.headers[0].second);
  if (!idParams || idParams->size() != 1 ||
      (*idParams)[0] != std::pair<std::string, std::string>{"name", "id"}) {
    mismatch("id part disposition", id.headers[0].second);
  }
  if (id.content != key) mismatch("id part does not hold the key's bytes");

  if (f.headers.size() != 2 || f.headers[0].first != "Content-Disposition" ||
      f.headers[1] !=
          std::pair<std::string, std::string>{"Content-Type", "application/octet-stream"}) {
    mismatch("file part headers");
  }
  auto fileParams = disposition(f.headers[0].second);
  if (!fileParams || fileParams->size() != 2 ||
      (*fileParams)[0] != std::pair<std::string, std::string>{"name", "file"} ||
      (*fileParams)[1].first != "filename") {
    mismatch("file part disposition", f.headers[0].second);
  }
  if ((*fileParams)[1].second != expectedFileName(path)) {
    mismatch("file name is not the path's base name", (*fileParams)[1].second);
  }
  if (f.content != file) mismatch("file part does not hold the file's bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint8_t, upload::kBoundaryRandomBytes> random{};
  if (size < random.size()) return 0;
  for (size_t i = 0; i < random.size(); ++i) random[i] = data[i];
  std::string_view rest(reinterpret_cast<const char*>(data) + random.size(), size - random.size());
  const size_t k = rest.find('\0');
  const std::string_view key = rest.substr(0, k);
  rest = k == std::string_view::npos ? std::string_view() : rest.substr(k + 1);
  const size_t p = rest.find('\0');
  const std::string_view path = rest.substr(0, p);
  const std::string_view file =
      p == std::string_view::npos ? std::string_view() : rest.substr(p + 1);

  checkQuery(key);
  checkQuery(rest);  // any bytes at all, 0x00 included
  checkBody(random, key, path, file);
  // The boundary's own characters in the contents.
  const std::string b = upload::makeBoundary(random);
  checkBody(random, b, b + "\\" + b, "--" + b.substr(0, 59));
  return 0;
}
