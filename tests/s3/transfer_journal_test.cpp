// The journals of transfers that may resume: what is read back, what counts
// as no journal, one process at a time, and the discarding of stale ones.
#include "s3/transfer_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orbika::s3 {
namespace {

using orbika::testing::TempDir;
namespace fs = std::filesystem;

// The blank in the local path and the non-ASCII letter in the key must survive the trip through
// the file. The size is 62914560 bytes and the part size 5242880, so the record describes twelve
// parts.
JournalRecord Upload(int64_t created) {
  JournalRecord record;
  record.kind = JournalRecord::Kind::kUpload;
  record.bucket = "b";
  record.key = "k/ü";
  record.local = "/home/u/big file.bin";
  record.size = 60 << 20;
  record.part_size = 5 << 20;
  record.created = created;
  record.upload_id = "2~abc";
  record.mtime_ns = 1700000000123456789;
  return record;
}

// Names that start with a dot do not count as journals here. The order is whatever the directory
// iterator yields, so compare the number of names or sort them first.
std::vector<std::string> JournalNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".")) names.push_back(name);
  }
  return names;
}

TEST(TransferJournalTest, WritesPrivatelyAndReadsBackWhatItWrote) {
  TempDir dir;
  const std::string folder = dir / "transfers";
  auto opened = TransferJournal::Open(folder, "upload\n/home/u/big file.bin\nb\nk/ü");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // Open answers in two layers: the result tells whether opening failed, the optional inside it
  // whether the journal could be had. Both are checked before the double dereference, and the
  // reference taken next is good only while `opened` lives.
  ASSERT_TRUE(opened->has_value());
  const TransferJournal& journal = **opened;
  EXPECT_FALSE(journal.Read().has_value()) << "nothing written yet";

  const JournalRecord record = Upload(std::time(nullptr));
  ASSERT_TRUE(journal.Write(record).ok());
  auto back = journal.Read();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->kind, record.kind);
  EXPECT_EQ(back->key, record.key);
  EXPECT_EQ(back->local, record.local);
  EXPECT_EQ(back->upload_id, record.upload_id);
  EXPECT_EQ(back->mtime_ns, record.mtime_ns);
  EXPECT_EQ(back->size, record.size);

  // The mask 0777 drops the file type bits from st_mode. What remains must grant access to the
  // owner alone, for the folder and for the journal in it.
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(journal.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another identity is another journal.
  auto other = TransferJournal::Open(folder, "upload\n/home/u/big file.bin\nb\nk/u");
  // The identities differ only in their last letter, ü against u. The first journal is still held,
  // so holding one does not block another in the same folder.
  ASSERT_TRUE(other.ok() && other->has_value());
  EXPECT_NE((*other)->path(), journal.path());
  EXPECT_FALSE((*other)->Read().has_value());

  journal.Remove();
  EXPECT_FALSE(journal.Read().has_value());
}

TEST(TransferJournalTest, AJournalInUseIsNotOpenedAgain) {
  TempDir dir;
  const std::string folder = dir / "transfers";
  auto first = TransferJournal::Open(folder, "download\nb\nk\n/tmp/x");
  ASSERT_TRUE(first.ok() && first->has_value());
  // Both holders are in one process, which asks more of the lock than two processes would: a POSIX
  // record lock taken with fcntl belongs to the process and would not refuse the second open.
  auto second = TransferJournal::Open(folder, "download\nb\nk\n/tmp/x");
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value()) << "two users of one journal";
  // Resetting the optional destroys the journal but leaves the result around it, and with the
  // journal goes its claim. The third open can succeed only after this.
  first->reset();
  auto third = TransferJournal::Open(folder, "download\nb\nk\n/tmp/x");
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->has_value()) << "the lock outlived its holder";
}

TEST(TransferJournalTest, WhatCannotBeUnderstoodIsNoJournal) {
  TempDir dir;
  const std::string folder = dir / "transfers";
  auto opened = TransferJournal::Open(folder, "upload\nx");
  ASSERT_TRUE(opened.ok() && opened->has_value());
  const TransferJournal& journal = **opened;
  const std::string valid = R"({"format":1,"kind":"upload","bucket":"b","key":"k","local":"/f","size":10,"partSize":5,)"
                            R"("created":1,"uploadId":"u","mtimeNs":2})";
  // Written straight to the journal's path, past Write, so that Read meets text that Write would
  // not produce.
  orbika::testing::WriteFile(journal.path(), valid);
  ASSERT_TRUE(journal.Read().has_value()) << "the fixture itself must be readable";
  // In turn: an empty file, JSON cut short, JSON that is no object, an unknown format number, an
  // upload without its uploadId (cutting there drops mtimeNs too), and a download with 11 bytes
  // done of a size of 10.
  for (const std::string& text :
       {std::string(""), std::string("{\"format\":1,\"kind\":\"upl"), std::string("[]"),
        std::string(R"({"format":2,"kind":"upload"})"), valid.substr(0, valid.find(",\"uploadId\"")) + "}",
        std::string(R"({"format":1,"kind":"download","bucket":"b","key":"k","local":"/f",)"
                    R"("size":10,"partSize":5,"created":1,"etag":"e",)"
                    R"("temporary":"/t","done":11})")}) {
    SCOPED_TRACE(text);
    orbika::testing::WriteFile(journal.path(), text);
    EXPECT_FALSE(journal.Read().has_value());
  }
}

TEST(TransferJournalTest, StaleJournalsAreDiscardedWithWhatTheyKept) {
  TempDir dir;
  const std::string folder = dir / "transfers";
  const int64_t now = std::time(nullptr);
  // The ages used are six and eight days, 518400 and 691200 seconds, so the age limit must lie
  // between them for this test to hold.
  const int64_t eight_days_ago = now - 8 * 24 * 3600;
  // The journal is released when the lambda returns, so these files lie unheld when the discarding
  // starts. The identity doubles as the upload id, which lets the callback below tell which record
  // it was given.
  auto write = [&](const std::string& identity, int64_t created) {
    auto opened = TransferJournal::Open(folder, identity);
    EXPECT_TRUE(opened.ok() && opened->has_value());
    JournalRecord record = Upload(created);
    record.upload_id = identity;
    EXPECT_TRUE((*opened)->Write(record).ok());
    return (*opened)->path();
  };
  const std::string fresh = write("fresh", now - 6 * 24 * 3600);
  const std::string stale = write("stale", eight_days_ago);
  write("stale but in use", eight_days_ago);
  // Kept open until the end of the test: being held is all that sets this journal apart from the
  // stale one.
  auto in_use = TransferJournal::Open(folder, "stale but in use");
  ASSERT_TRUE(in_use.ok());
  // Written by the same process a moment ago, then reopened: ours again.
  ASSERT_TRUE(in_use->has_value());
  // An unreadable journal untouched for eight days, and one written just now.
  const std::string garbage_old = folder + "/0123.json";
  const std::string garbage_new = folder + "/4567.json";
  orbika::testing::WriteFile(garbage_old, "not json");
  orbika::testing::WriteFile(garbage_new, "not json");
  // Text that cannot be read gives no creation time, so the age has to come from the file itself.
  // Only the old file has its times set back.
  const utimbuf old_times{static_cast<time_t>(eight_days_ago), static_cast<time_t>(eight_days_ago)};
  ASSERT_EQ(::utime(garbage_old.c_str(), &old_times), 0);

  std::vector<std::string> discarded;
  // The callback sees the one stale record that could be read. The old unreadable file is removed
  // as well, but there is no record to report for it.
  DiscardStaleJournals(folder, [&](const JournalRecord& record) { discarded.push_back(record.upload_id); });
  EXPECT_EQ(discarded, std::vector<std::string>{"stale"});
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(garbage_old));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(garbage_new));
  EXPECT_TRUE(fs::exists((*in_use)->path())) << "a journal in use was discarded";
  // The three left are the fresh journal, the one in use and the new unreadable one.
  EXPECT_EQ(JournalNames(folder).size(), 3u);

  DiscardStaleJournals(dir / "missing", [&](const JournalRecord&) { ADD_FAILURE() << "nothing to discard"; });
}

}  // namespace
}  // namespace orbika::s3
