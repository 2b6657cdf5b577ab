#include "fsnotify/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace in = fsnotify::internal;
using fsnotify::Event;

struct Rec {
  uint32_t action;
  std::u16string name;
};

// Writes the lowest byte first, whatever the machine's own order: 4096 (0x1000) becomes 00 10 00
// 00. The caller must have made the buffer long enough, as nothing is checked here.
void putField(std::vector<unsigned char>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Records laid out as the system returns them (little-endian), each padded to four bytes.
std::vector<unsigned char> records(const std::vector<Rec>& recs) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i < recs.size(); ++i) {
    const size_t nameBytes = recs[i].name.size() * 2;
    // Rounds up to the next multiple of four. With a header of 12 bytes, "first" takes 12 + 10 =
    // 22 bytes and is padded to 24.
    const size_t len = (in::kRecordHeader + nameBytes + 3) / 4 * 4;
    const size_t off = out.size();
    out.resize(off + len);
    // The field holds the distance from the start of this record to the start of the next; 0 marks
    // the last one.
    putField(out, off + in::kRecordNextOffset,
             i + 1 < recs.size() ? static_cast<uint32_t>(len) : 0);
    putField(out, off + in::kRecordAction, recs[i].action);
    // The length is in bytes, not characters, and leaves out the padding.
    putField(out, off + in::kRecordNameLength, static_cast<uint32_t>(nameBytes));
    for (size_t k = 0; k < recs[i].name.size(); ++k) {
      out[off + in::kRecordHeader + 2 * k] = static_cast<unsigned char>(recs[i].name[k] & 0xFF);
      out[off + in::kRecordHeader + 2 * k + 1] = static_cast<unsigned char>(recs[i].name[k] >> 8);
    }
  }
  return out;
}

Event ev(std::string path, uint32_t ops, std::string from = {}) {
  return Event{std::move(path), ops, std::move(from)};
}

// Compares `watchEnded` too, so an event that wrongly reports the end of a watch fails its row.
bool sameEvent(const Event& a, const Event& b) {
  return a.path == b.path && a.ops == b.ops && a.renamedFrom == b.renamedFrom &&
         a.watchEnded == b.watchEnded;
}

// The new name of a rename carries the old one only when the two records are neighbours; with
// another record between them it is a plain create. A lone surrogate becomes U+FFFD (EF BF BD),
// and a drive root gets no second backslash.
TEST(ChangeRecordDecode, EachRecordBecomesItsEvent) {
  const struct {
    const char* what;
    std::string folder;
    std::vector<Rec> recs;
    std::vector<Event> events;
  } rows[] = {
      {"added", "C:\\w", {{in::kActionAdded, u"a.air"}}, {ev("C:\\w\\a.air", fsnotify::Create)}},
      {"modified", "C:\\w", {{in::kActionModified, u"a"}}, {ev("C:\\w\\a", fsnotify::Write)}},
      {"removed", "C:\\w", {{in::kActionRemoved, u"a"}}, {ev("C:\\w\\a", fsnotify::Remove)}},
      {"rename pair",
       "C:\\w",
       {{in::kActionRenamedOldName, u"a"}, {in::kActionRenamedNewName, u"b"}},
       {ev("C:\\w\\a", fsnotify::Rename), ev("C:\\w\\b", fsnotify::Create, "C:\\w\\a")}},
      {"old name not just before",
       "C:\\w",
       {{in::kActionRenamedOldName, u"a"},
        {in::kActionModified, u"c"},
        {in::kActionRenamedNewName, u"b"}},
       {ev("C:\\w\\a", fsnotify::Rename), ev("C:\\w\\c", fsnotify::Write),
        ev("C:\\w\\b", fsnotify::Create)}},
      {"unknown action skipped",
       "C:\\w",
       {{in::kActionAdded, u"a"}, {99, u"x"}, {in::kActionRemoved, u"a"}},
       {ev("C:\\w\\a", fsnotify::Create), ev("C:\\w\\a", fsnotify::Remove)}},
      {"UTF-16 to UTF-8",
       "C:\\w",
       {{in::kActionAdded, u"\u00fc\u20ac\U0001F600.air"}},
       {ev("C:\\w\\\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80.air", fsnotify::Create)}},
      {"unpaired surrogate",
       "C:\\w",
       {{in::kActionAdded, std::u16string{u'a', char16_t{0xD800}}}},
       {ev("C:\\w\\a\xEF\xBF\xBD", fsnotify::Create)}},
      {"drive root", "C:\\", {{in::kActionAdded, u"a"}}, {ev("C:\\a", fsnotify::Create)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto buf = records(row.recs);
    // Fresh for each row, so an old name left over from one row cannot become the `renamedFrom` of
    // the next.
    std::string pendingOld;
    std::vector<Event> out;
    EXPECT_TRUE(in::decodeRecords(buf.data(), buf.size(), row.folder, pendingOld, out));
    ASSERT_EQ(out.size(), row.events.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_TRUE(sameEvent(out[i], row.events[i]))
          << i << ": " << out[i].path << " " << out[i].ops << " " << out[i].renamedFrom;
    }
  }
}

// The one table of malformed buffers: core_tests runs it natively and under Wine, so a
// new case goes here.
TEST(ChangeRecordDecode, RecordsRunningPastTheDataAreRefused) {
  const auto two = records({{in::kActionAdded, u"first"}, {in::kActionAdded, u"second"}});
  // Same sum as in records(), with 10 bytes for the five letters of "first". Adding 4 to it below
  // leaves just four bytes of the second header.
  const size_t firstLen = (in::kRecordHeader + 10 + 3) / 4 * 4;
  auto badNext = records({{in::kActionAdded, u"first"}});
  putField(badNext, in::kRecordNextOffset, 4096);
  auto longName = records({{in::kActionAdded, u"first"}});
  putField(longName, in::kRecordNameLength, 4096);
  // Each header read again four bytes on, as a record of its own: one event per four
  // bytes if it were taken.
  std::vector<unsigned char> overlapping(64);
  // Every field reads as 4, so each record points four bytes on, into its own header.
  for (size_t at = 0; at < overlapping.size(); at += 4) putField(overlapping, at, 4);
  auto nextInsideName = records({{in::kActionAdded, u"first"}, {in::kActionAdded, u"second"}});
  // Eight bytes into the ten-byte name, so the next record would begin at the "t" of "first".
  putField(nextInsideName, in::kRecordNextOffset, in::kRecordHeader + 8);

  const struct {
    const char* what;
    const std::vector<unsigned char>& buf;
    size_t size;
    // Number of events still delivered. A record with a bad next offset is itself intact and
    // counts; one whose name runs past the data does not.
    size_t kept;
  } rows[] = {
      {"name cut short", two, two.size() - 4, 1},
      {"header cut short", two, firstLen + 4, 1},
      {"next past the end", badNext, badNext.size(), 1},
      {"name length past the end", longName, longName.size(), 0},
      {"less than a header", two, 8, 0},
      {"nothing", two, 0, 0},
      {"next inside its own header", overlapping, overlapping.size(), 1},
      {"next inside its own name", nextInsideName, nextInsideName.size(), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string pendingOld;
    std::vector<Event> out;
    EXPECT_FALSE(in::decodeRecords(row.buf.data(), row.size, "C:\\w", pendingOld, out));
    EXPECT_EQ(out.size(), row.kept);
  }
}

// A watch the facility ends by itself: a word for each spelling the folder was added
// under, with the identity of the folder the watch was on (without it, a late word
// about a replaced watch would end the watch on the folder at the path now), and one
// for each file watched through the folder, without one.
TEST(EndedEvents, CarryTheFolderIdentityOfTheWatchThatEnded) {
  fsnotify::FolderId id;
  id.volume = 7;
  id.file[0] = 42;
  id.folder = true;
  const std::vector<Event> gone =
      in::endedEvents({"C:\\in", "C:\\IN", "C:\\in"}, id, "C:\\in", {"single.ama"});
  ASSERT_EQ(gone.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(gone[i].watchEnded);
    EXPECT_EQ(gone[i].ops, fsnotify::Remove);
    EXPECT_FALSE(gone[i].folder.differsFrom(id)) << gone[i].path;
    EXPECT_TRUE(gone[i].folder.known()) << gone[i].path << ": the word carries no identity";
  }
  EXPECT_EQ(gone[0].path, "C:\\in");
  EXPECT_EQ(gone[1].path, "C:\\IN");
  EXPECT_EQ(gone[2].path, "C:\\in\\single.ama");
  EXPECT_TRUE(gone[2].watchEnded);
  EXPECT_FALSE(gone[2].folder.known());
}

// A volume serial number of 0 is made sure of with the volume itself: a volume that
// did not answer leaves the identity unknown ("cannot tell"), so that it is never
// compared as 0 with the real number of the same volume, which would call one folder
// two and end its watch; a volume whose number is 0 keeps it.
TEST(VolumeConfirmed, AZeroSerialIsAskedOfTheVolume) {
  fsnotify::FolderId folder;
  folder.file[0] = 42;
  folder.folder = true;
  fsnotify::FolderId elsewhere = folder;
  elsewhere.volume = 7;
  const auto answers = [](uint32_t v) { return [v]() -> common::Result<uint32_t> { return v; }; };
  const auto noAnswer = []() -> common::Result<uint32_t> {
    return common::fail("volume serial number: Invalid function.", 1);
  };

  int asked = 0;
  const fsnotify::FolderId kept = in::withVolumeConfirmed(elsewhere, [&] {
    ++asked;
    return common::Result<uint32_t>(1u);
  });
  EXPECT_EQ(asked, 0) << "a number other than 0 needs no second question";
  EXPECT_EQ(kept.volume, 7u);

  const fsnotify::FolderId silent = in::withVolumeConfirmed(folder, noAnswer);
  EXPECT_FALSE(silent.known()) << "a volume that did not answer gave an identity";
  EXPECT_FALSE(silent.differsFrom(elsewhere));
  EXPECT_TRUE(silent.folder);

  const fsnotify::FolderId answered = in::withVolumeConfirmed(folder, answers(7));
  EXPECT_EQ(answered.volume, 7u);
  EXPECT_FALSE(answered.differsFrom(elsewhere));

  const fsnotify::FolderId zero = in::withVolumeConfirmed(folder, answers(0));
  EXPECT_TRUE(zero.known());
  EXPECT_EQ(zero.volume, 0u);
}

}  // namespace
