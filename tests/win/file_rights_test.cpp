// Who may change the service's files: the judgement of security descriptors made
// from SDDL strings (or built entry by entry where SDDL cannot say it), the names of
// principals, the warning lines, and the check on real files. Wine keeps no
// descriptor set on a file (it gives back SYSTEM and the current user whatever was
// set), so the real files are checked on that default only and the table carries
// the rest.
#include <windows.h>

#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/handles_win.h"
#include "common/text.h"
#include "common/win.h"
#include "service/file_rights_win.h"
#include "tests/support/test_util.h"

namespace {

using common::win::fromWide;
using common::win::LocalMemory;
using service::ObjectKind;
using service::SidBytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using Descriptor = LocalMemory<void>;

// The common end of the expected warnings, compared word for word. It starts with the semicolon
// because it is joined directly to the text before it.
constexpr char kAdvice[] =
    "; the service runs as LocalSystem: keep its files in a folder that only administrators can "
    "change";
// The installing user of the table, and another user of the same machine.
constexpr wchar_t kInstaller[] = L"S-1-5-21-1-2-3-1001";
// Differs from the installer only in the last number. It is a narrow string because it is compared
// with the text that sidText and principalText return.
constexpr char kOtherUser[] = "S-1-5-21-1-2-3-1002";

// Returns a value, so it cannot use ASSERT; a string that does not parse is reported here and the
// table tests stop on the empty descriptor. The system allocates the result with LocalAlloc, hence
// the LocalMemory.
Descriptor fromSddl(const std::wstring& sddl) {
  Descriptor sd;
  EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                   sd.put(), nullptr))
      << fromWide(sddl) << ": " << GetLastError();
  return sd;
}

LocalMemory<void> sid(const wchar_t* text) {
  LocalMemory<void> s;
  EXPECT_TRUE(ConvertStringSidToSidW(text, s.put())) << GetLastError();
  return s;
}

// The cast is needed because the function takes a non-const pointer, though it only reads the SID.
// The "?" for an invalid SID equals none of the expected strings, so the comparison fails visibly.
std::string sidText(const SidBytes& s) {
  LocalMemory<wchar_t> text;
  if (!ConvertSidToStringSidW(const_cast<BYTE*>(s.data()), text.put())) return "?";
  return fromWide(text.get());
}

// The judgement's answer as SID strings, or "error: ..." when it failed.
std::vector<std::string> judged(PSECURITY_DESCRIPTOR sd, ObjectKind kind) {
  // The installer is the same for each judgement, so a row that grants rights to
  // S-1-5-21-1-2-3-1001 expects no name for it.
  auto installer = sid(kInstaller);
  auto who = service::whoCanChange(sd, kind, installer.get());
  // A failure becomes an ordinary element, so the comparison in the test fails and prints the
  // error's text.
  if (!who) return {"error: " + who.error().text()};
  std::vector<std::string> out;
  for (const SidBytes& s : *who) out.push_back(sidText(s));
  return out;
}

// The descriptor in self-relative form, as the system hands it out.
std::vector<BYTE> selfRelative(const std::wstring& sddl) {
  // Copying the bytes works only because the conversion from SDDL gives one block with offsets
  // inside. An absolute descriptor holds pointers, and its copy would still point at the memory
  // that sd frees.
  Descriptor sd = fromSddl(sddl);
  const auto* p = static_cast<const BYTE*>(sd.get());
  return std::vector<BYTE>(p, p + GetSecurityDescriptorLength(sd.get()));
}

// The SIDs behind the SDDL abbreviations BU, AU and WD used in the rows below.
constexpr char kUsers[] = "S-1-5-32-545";
constexpr char kAuthenticated[] = "S-1-5-11";
constexpr char kEveryone[] = "S-1-1-0";
// What Explorer calls Modify: read, write, execute and delete.
#define MODIFY L"0x1301bf"

TEST(FileRights, TheTableOfDescriptors) {
  struct Row {
    const char* what;
    std::wstring sddl;
    // The same mask can be judged differently by kind: 0x40, delete child, counts on a folder but
    // not on a file.
    ObjectKind kind;
    // The order matters, since the lists are compared element by element.
    std::vector<std::string> want;
  };
  using enum ObjectKind;
  // In the row with each principal once, Everyone's first entry is read only and does not count;
  // its place comes from the later GA entry, so it stands last, after AU and BU. In the drive root
  // row 0x1200a9 only reads and executes and the modify entry is inherit-only, which leaves the
  // 0x4 of Authenticated Users. "D:" is a DACL without entries and admits nobody, while "O:BA" has
  // no DACL and admits everyone.
  const Row rows[] = {
      {"Users with modify", L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;" MODIFY L";;;BU)", file, {kUsers}},
      {"Users with modify, inherited", L"D:(A;OICIID;" MODIFY L";;;BU)", folder, {kUsers}},
      {"Authenticated Users with add file on the folder",
       L"D:(A;;0x2;;;AU)",
       folder,
       {kAuthenticated}},
      {"Authenticated Users with add subfolder on the folder",
       L"D:(A;;0x4;;;AU)",
       folder,
       {kAuthenticated}},
      {"delete child on the folder", L"D:(A;;0x40;;;AU)", folder, {kAuthenticated}},
      {"delete child means nothing on a file", L"D:(A;;0x40;;;AU)", file, {}},
      {"Everyone read only", L"D:(A;;FR;;;WD)(A;;0x1200a9;;;WD)(A;;FRFX;;;BU)", folder, {}},
      {"inherit-only entry does not apply to the folder itself",
       L"D:(A;OICIIO;FA;;;BU)(A;OICIIO;" MODIFY L";;;AU)",
       folder,
       {}},
      // The usual root of a system drive: Authenticated Users may create folders
      // in it and modify what lies below.
      {"a drive root's rules",
       L"D:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
       L"(A;OICIIO;" MODIFY L";;;AU)(A;;0x4;;;AU)",
       folder,
       {kAuthenticated}},
      {"deny entry is not subtracted", L"D:(D;;FA;;;BU)(A;;FA;;;BU)", file, {kUsers}},
      {"deny entry alone grants nothing", L"D:(D;;FA;;;WD)", file, {}},
      {"generic write", L"D:(A;;GW;;;BU)", file, {kUsers}},
      {"generic all", L"D:(A;;GA;;;WD)", folder, {kEveryone}},
      {"generic read and execute", L"D:(A;;GRGX;;;BU)", folder, {}},
      {"maximum allowed", L"D:(A;;0x2000000;;;BU)", file, {kUsers}},
      {"the installing user", L"D:(A;;FA;;;S-1-5-21-1-2-3-1001)", folder, {}},
      {"another user", L"D:(A;;FA;;;S-1-5-21-1-2-3-1002)", file, {kOtherUser}},
      {"SYSTEM, Administrators, TrustedInstaller, CREATOR OWNER",
       L"D:(A;;FA;;;SY)(A;;FA;;;BA)"
       L"(A;;FA;;;S-1-5-80-956008885-3425870675-2823207440-1453093307-186237244)(A;;GA;;;CO)",
       folder,
       {}},
      {"each principal once, in the order of its first entry",
       L"D:(A;;FR;;;WD)(A;;0x2;;;AU)(A;;FA;;;BU)(A;;0x4;;;AU)(A;;GA;;;WD)",
       folder,
       {kAuthenticated, kUsers, kEveryone}},
      {"an empty DACL lets nobody in", L"D:", folder, {}},
      {"no DACL at all lets everyone in", L"O:BA", file, {kEveryone}},
  };
  for (const Row& row : rows) {
    Descriptor sd = fromSddl(row.sddl);
    // Ends the whole test, not just the row, so that no null descriptor reaches the judgement.
    ASSERT_TRUE(sd) << row.what;
    EXPECT_EQ(judged(sd.get(), row.kind), row.want) << row.what;
  }
}

// Each descriptor holds a single entry with a single right, so a right missing from the
// judgement's mask cannot be hidden by another one granted beside it.
TEST(FileRights, EachRightThatChangesAnObjectCountsAlone) {
  struct Right {
    ACCESS_MASK mask;
    // Whether the right alone lets its holder change an object of that kind. Only
    // FILE_DELETE_CHILD differs between the two.
    bool file, folder;
  };
  const Right rights[] = {
      {FILE_WRITE_DATA, true, true},  {FILE_APPEND_DATA, true, true},
      {FILE_WRITE_EA, true, true},    {FILE_WRITE_ATTRIBUTES, true, true},
      {DELETE, true, true},           {WRITE_DAC, true, true},
      {WRITE_OWNER, true, true},      {FILE_DELETE_CHILD, false, true},
      {FILE_READ_DATA, false, false}, {FILE_READ_EA, false, false},
      {FILE_EXECUTE, false, false},   {FILE_READ_ATTRIBUTES, false, false},
      {READ_CONTROL, false, false},   {SYNCHRONIZE, false, false},
      {GENERIC_READ, false, false},   {GENERIC_EXECUTE, false, false},
      {GENERIC_WRITE, true, true},    {GENERIC_ALL, true, true},
  };
  for (const Right& r : rights) {
    std::ostringstream sddl;
    // The mask goes in as a number, so rights without an SDDL abbreviation can be tested too:
    // FILE_APPEND_DATA, which is 4, gives "D:(A;;0x4;;;BU)".
    sddl << "D:(A;;0x" << std::hex << r.mask << ";;;BU)";
    Descriptor sd = fromSddl(common::win::toWide(sddl.str()));
    ASSERT_TRUE(sd);
    // Turns the flag into the list that judged returns: Users alone, or nobody.
    const auto want = [](bool changes) {
      return changes ? std::vector<std::string>{kUsers} : std::vector<std::string>{};
    };
    EXPECT_EQ(judged(sd.get(), ObjectKind::file), want(r.file)) << std::hex << r.mask;
    EXPECT_EQ(judged(sd.get(), ObjectKind::folder), want(r.folder)) << std::hex << r.mask;
  }
}

// Descriptors that SDDL under Wine cannot give: a null DACL (Wine's
// "D:NO_ACCESS_CONTROL" gives an empty one) and a conditional entry ("XA").
TEST(FileRights, ANullDaclAndAConditionalEntryLetOthersChangeIt) {
  // This descriptor is in absolute form, unlike those made from SDDL, so the judgement is tried on
  // both forms.
  SECURITY_DESCRIPTOR nullDacl{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&nullDacl, SECURITY_DESCRIPTOR_REVISION));
  // TRUE with a null pointer says that a DACL is present but null, which grants everyone full
  // access; an ACL without entries would grant nothing.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&nullDacl, TRUE, nullptr, FALSE));
  EXPECT_EQ(judged(&nullDacl, ObjectKind::folder), std::vector<std::string>{kEveryone});

  // An allow entry whose condition follows the SID; whether it holds is not asked.
  auto users = sid(L"S-1-5-32-545");
  const DWORD sidLen = GetLengthSid(users.get());
  // Conditional entries are marked by "artx" at the start of the data after the SID. The array has
  // a ninth byte, the literal's terminator, which is not copied.
  const char condition[] = "artx\0\0\0\0";
  // The size counts from the offset of SidStart, because that field is already the first part of
  // the SID. For Users this is 8 + 16 + 8 = 32 bytes, a multiple of four as an entry's size must
  // be.
  std::vector<BYTE> ace(offsetof(ACCESS_ALLOWED_CALLBACK_ACE, SidStart) + sidLen + 8);
  auto* header = reinterpret_cast<ACCESS_ALLOWED_CALLBACK_ACE*>(ace.data());
  header->Header.AceType = ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
  // The size must include the condition; the SID's own length tells where the condition begins.
  header->Header.AceSize = static_cast<WORD>(ace.size());
  header->Mask = FILE_WRITE_DATA;
  memcpy(&header->SidStart, users.get(), sidLen);
  memcpy(ace.data() + ace.size() - 8, condition, 8);
  // An ACL is its header followed directly by its entries, here 8 + 32 = 40 bytes. The size is
  // exact, so a longer entry needs a larger buffer or AddAce fails.
  std::vector<BYTE> aclBuf(sizeof(ACL) + ace.size());
  auto* acl = reinterpret_cast<ACL*>(aclBuf.data());
  ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(aclBuf.size()), ACL_REVISION_DS));
  ASSERT_TRUE(AddAce(acl, ACL_REVISION_DS, 0, ace.data(), static_cast<DWORD>(ace.size())))
      << GetLastError();
  SECURITY_DESCRIPTOR conditional{};
  ASSERT_TRUE(InitializeSecurityDescriptor(&conditional, SECURITY_DESCRIPTOR_REVISION));
  // The descriptor only points to the ACL, so aclBuf has to live until the judgement is done.
  ASSERT_TRUE(SetSecurityDescriptorDacl(&conditional, TRUE, acl, FALSE));
  EXPECT_EQ(judged(&conditional, ObjectKind::file), std::vector<std::string>{kUsers});
}

// The last row's SID belongs to an invented machine, so there is no account to find and the SID
// itself is expected. Everyone shows that a name without a domain gets no leading backslash.
TEST(FileRights, PrincipalsAreNamedAsTheSystemResolvesThemElseByTheirSid) {
  struct Row {
    const wchar_t* sid;
    std::string want;
  };
  const Row rows[] = {
      {L"S-1-5-32-545", "BUILTIN\\Users"},
      {L"S-1-5-11", "NT AUTHORITY\\Authenticated Users"},
      {L"S-1-1-0", "Everyone"},  // no domain
      {L"S-1-5-21-1-2-3-1002", kOtherUser},
  };
  for (const Row& row : rows) {
    auto s = sid(row.sid);
    EXPECT_EQ(service::principalText(s.get()), row.want);
  }
}

// Four objects give three lines, in the order of the objects: the last folder can be changed only
// by the installing user and is left out.
TEST(FileRights, OneLinePerObjectNamingEveryoneWhoCanChangeIt) {
  auto installer = sid(kInstaller);
  std::vector<service::CheckedObject> objects;
  // Two entries that grant a change give one line with both names, in the order of the entries.
  objects.push_back({"C:\\K\\KorrindaleFileWatcher.exe",
                     ObjectKind::file,
                     selfRelative(L"D:(A;;FA;;;SY)(A;;" MODIFY L";;;BU)(A;;GW;;;AU)"),
                     {}});
  // The descriptor is empty and the error is set, as after a failed read; this must give a line of
  // its own and not pass as a file nobody can change.
  objects.push_back({"C:\\K\\config.json",
                     ObjectKind::file,
                     {},
                     common::Error("Access is denied.", ERROR_ACCESS_DENIED)});
  objects.push_back(
      {"C:\\K", ObjectKind::folder, selfRelative(L"D:(A;;FA;;;SY)(A;;0x4;;;AU)"), {}});
  objects.push_back(
      {"C:\\Other", ObjectKind::folder, selfRelative(L"D:(A;;FA;;;S-1-5-21-1-2-3-1001)"), {}});
  EXPECT_THAT(
      service::fileWarnings(objects, installer.get()),
      ElementsAre(common::cat("main: warning: C:\\K\\KorrindaleFileWatcher.exe can be changed by "
                              "BUILTIN\\Users, NT AUTHORITY\\Authenticated Users",
                              kAdvice),
                  common::cat("main: warning: cannot read who can change C:\\K\\config.json: "
                              "Access is denied.",
                              kAdvice),
                  common::cat("main: warning: C:\\K can be changed by NT AUTHORITY\\Authenticated "
                              "Users",
                              kAdvice)));
}

// Wine reports SYSTEM and the current user for these files, and neither is a principal to warn
// about, so no line is expected.
TEST(FileRights, TheRealFilesUnderWineGiveNoWarning) {
  testutil::TempDir dir;
  const std::string exe = dir.file("KorrindaleFileWatcher.exe");
  // Only the file's descriptor matters here; the file is not run, so two bytes are enough.
  testutil::writeAll(testutil::fromUtf8(exe), "MZ");
  // Without config.json, and with it.
  EXPECT_THAT(service::serviceFileWarnings(exe), IsEmpty());
  testutil::writeAll(dir.fsPath() / "config.json", R"({"api_key":"k"})");
  EXPECT_THAT(service::serviceFileWarnings(exe), IsEmpty());

  // A descriptor that cannot be read is one line naming the error; a missing
  // config.json is none.
  const std::string missing = dir.file("sub\\KorrindaleFileWatcher.exe");
  // The folder exists but stays empty, so both the executable and config.json are missing, and the
  // single line expected must be the executable's.
  CreateDirectoryW(common::win::toWide(dir.file("sub")).c_str(), nullptr);
  auto lines = service::serviceFileWarnings(missing);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  // The error's own text comes between the two parts and is left open; only the start and the
  // advice at the end are compared.
  EXPECT_THAT(lines[0], StartsWith("main: warning: cannot read who can change " + missing + ": "));
  EXPECT_THAT(lines[0], ::testing::EndsWith(kAdvice));
}

}  // namespace
