#include "service/file_rights_win.h"

#include <sddl.h>

#include <cstddef>

#include "common/handles_win.h"
#include "common/path.h"
#include "common/text.h"
#include "common/win.h"

namespace service {
namespace {

using common::win::fromWide;
using common::win::LocalMemory;
using common::win::toWide;

// The rights that change a file: its data, its attributes, its existence, who may
// access it and who owns it.
constexpr ACCESS_MASK kChangeFile = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                    FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER;
// On a folder the first two read as add file and add subfolder; deleting a child
// (and then putting another in its place) changes it too.
constexpr ACCESS_MASK kChangeFolder =
    kChangeFile | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;

// SYSTEM, Administrators, TrustedInstaller and CREATOR OWNER.
constexpr const wchar_t* kExempt[] = {
    L"S-1-5-18",
    L"S-1-5-32-544",
    L"S-1-5-80-956008885-3425870675-2823207440-1453093307-186237244",
    L"S-1-3-0",
};
constexpr wchar_t kEveryone[] = L"S-1-1-0";

constexpr char kAdvice[] =
    "; the service runs as LocalSystem: keep its files in a folder that only administrators can "
    "change";

common::Result<SidBytes> sidFromString(const wchar_t* text) {
  LocalMemory<void> sid;
  if (!ConvertStringSidToSidW(text, sid.put())) {
    return std::unexpected(common::win::lastError("ConvertStringSidToSidW"));
  }
  const auto* p = static_cast<const BYTE*>(sid.get());
  return SidBytes(p, p + GetLengthSid(sid.get()));
}

SidBytes copySid(PSID sid) {
  const auto* p = static_cast<const BYTE*>(sid);
  return SidBytes(p, p + GetLengthSid(sid));
}

PSID asSid(const SidBytes& s) {
  return const_cast<BYTE*>(s.data());
}

// The rights an entry's mask grants once generic rights are mapped; MAXIMUM_ALLOWED
// asks for whatever the object allows, so it counts as every right.
ACCESS_MASK grantedRights(ACCESS_MASK mask) {
  if (mask & MAXIMUM_ALLOWED) mask |= FILE_ALL_ACCESS;
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  MapGenericMask(&mask, &mapping);
  return mask;
}

// The mask and SID of an allow entry that applies to the object itself; false for
// every other entry. Conditional allow entries count: their condition may hold.
bool allowEntry(const ACE_HEADER* ace, ACCESS_MASK& mask, PSID& sid) {
  if (ace->AceType != ACCESS_ALLOWED_ACE_TYPE && ace->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
    return false;
  }
  if (ace->AceFlags & INHERIT_ONLY_ACE) return false;
  // Both kinds start alike: header, mask, SID (the condition follows the SID).
  constexpr size_t sidOffset = offsetof(ACCESS_ALLOWED_ACE, SidStart);
  if (ace->AceSize < sidOffset + sizeof(SID)) return false;
  const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace);
  PSID s = const_cast<DWORD*>(&allowed->SidStart);
  if (!IsValidSid(s) || GetLengthSid(s) > ace->AceSize - sidOffset) return false;
  mask = allowed->Mask;
  sid = s;
  return true;
}

bool contains(const std::vector<SidBytes>& sids, PSID sid) {
  for (const SidBytes& s : sids) {
    if (EqualSid(asSid(s), sid)) return true;
  }
  return false;
}

// The user of this process's token: the one who installs.
common::Result<SidBytes> tokenUser() {
  common::win::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    return std::unexpected(common::win::lastError("OpenProcessToken"));
  }
  DWORD size = 0;
  (void)GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);  // asks for the size
  std::vector<BYTE> buf(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return std::unexpected(common::win::lastError("GetTokenInformation"));
  }
  return copySid(reinterpret_cast<const TOKEN_USER*>(buf.data())->User.Sid);
}

}  // namespace

common::Result<std::vector<SidBytes>> whoCanChange(PSECURITY_DESCRIPTOR sd, ObjectKind kind,
                                                   PSID installer) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return std::unexpected(common::win::lastError("GetSecurityDescriptorDacl"));
  }
  std::vector<SidBytes> out;
  if (!present || dacl == nullptr) {
    // No DACL: no access is checked at all.
    auto everyone = sidFromString(kEveryone);
    if (!everyone) return std::unexpected(everyone.error());
    out.push_back(std::move(*everyone));
    return out;
  }
  std::vector<SidBytes> exempt;
  for (const wchar_t* text : kExempt) {
    auto sid = sidFromString(text);
    if (!sid) return std::unexpected(sid.error());
    exempt.push_back(std::move(*sid));
  }
  if (installer != nullptr) exempt.push_back(copySid(installer));

  const ACCESS_MASK changing = kind == ObjectKind::folder ? kChangeFolder : kChangeFile;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return std::unexpected(common::win::lastError("GetAce"));
    ACCESS_MASK mask = 0;
    PSID sid = nullptr;
    if (!allowEntry(static_cast<const ACE_HEADER*>(entry), mask, sid)) continue;
    if ((grantedRights(mask) & changing) == 0) continue;
    if (contains(exempt, sid) || contains(out, sid)) continue;
    out.push_back(copySid(sid));
  }
  return out;
}

common::Result<std::vector<BYTE>> fileDescriptor(const std::string& path) {
  const std::wstring wide = toWide(path);
  std::vector<BYTE> buf;
  // The descriptor may grow between asking for its size and reading it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD needed = 0;
    if (GetFileSecurityW(wide.c_str(), DACL_SECURITY_INFORMATION,
                         buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()),
                         &needed)) {
      return buf;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER || needed <= buf.size()) {
      return std::unexpected(common::win::sysError("", code));
    }
    buf.resize(needed);
  }
  return common::fail("the security descriptor keeps growing");
}

std::string principalText(PSID sid) {
  DWORD nameLen = 0, domainLen = 0;
  SID_NAME_USE use{};
  (void)LookupAccountSidW(nullptr, sid, nullptr, &nameLen, nullptr, &domainLen, &use);
  if (nameLen > 0) {
    std::wstring name(nameLen, L'\0'), domain(domainLen, L'\0');
    if (LookupAccountSidW(nullptr, sid, name.data(), &nameLen, domainLen ? domain.data() : nullptr,
                          &domainLen, &use)) {
      name.resize(nameLen);
      domain.resize(domainLen);
      if (domain.empty()) return fromWide(name);
      return fromWide(domain) + "\\" + fromWide(name);
    }
  }
  LocalMemory<wchar_t> text;
  if (ConvertSidToStringSidW(sid, text.put())) return fromWide(text.get());
  return "(unreadable SID)";
}

namespace {

common::Result<std::vector<SidBytes>> judge(const CheckedObject& o, PSID installer) {
  if (o.readError) return std::unexpected(*o.readError);
  return whoCanChange(const_cast<BYTE*>(o.descriptor.data()), o.kind, installer);
}

}  // namespace

std::vector<std::string> fileWarnings(const std::vector<CheckedObject>& objects, PSID installer) {
  std::vector<std::string> lines;
  for (const CheckedObject& o : objects) {
    auto who = judge(o, installer);
    if (!who) {
      lines.push_back(common::cat("main: warning: cannot read who can change ", o.path, ": ",
                                  who.error().text(), kAdvice));
      continue;
    }
    if (who->empty()) continue;
    std::string names;
    for (const SidBytes& sid : *who) {
      if (!names.empty()) names += ", ";
      names += principalText(asSid(sid));
    }
    lines.push_back(common::cat("main: warning: ", o.path, " can be changed by ", names, kAdvice));
  }
  return lines;
}

std::vector<std::string> serviceFileWarnings(std::string_view exePath,
                                             const DescriptorReader& read) {
  const std::string exe(exePath);
  std::string folder = common::dirName(exe);
  // "C:" alone names the current folder of drive C, not its root.
  if (folder.size() == 2 && folder[1] == ':') folder += '\\';
  std::vector<CheckedObject> objects;
  const auto check = [&](const std::string& path, ObjectKind kind, bool mayBeMissing) {
    auto sd = read(path);
    if (sd) {
      objects.push_back({path, kind, std::move(*sd), std::nullopt});
    } else if (!mayBeMissing || sd.error().code() != ERROR_FILE_NOT_FOUND) {
      objects.push_back({path, kind, {}, std::move(sd.error())});
    }
  };
  check(exe, ObjectKind::file, false);
  check(common::joinPath(folder, "config.json"), ObjectKind::file, true);
  check(folder, ObjectKind::folder, false);
  // Without the token's user nobody is spared for installing: more warnings, not fewer.
  auto user = tokenUser();
  return fileWarnings(objects, user ? asSid(*user) : nullptr);
}

}  // namespace service
