#include "service/interactive_rule.h"

#include <algorithm>
#include <string_view>

namespace service {
namespace {

bool equalsNoCase(std::wstring_view a, std::wstring_view b) {
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c; };
  return std::ranges::equal(a, b, [&](wchar_t x, wchar_t y) { return lower(x) == lower(y); });
}

}  // namespace

bool interactiveFor(const std::optional<ParentProcess>& parent, bool servicesOutsideSessionZero) {
  if (!parent) return true;
  if (!servicesOutsideSessionZero && parent->session != 0u) return true;
  return !equalsNoCase(parent->image, L"services.exe");
}

}  // namespace service
