// The decisions of folder transfers: which keys may become files below a
// folder, which keys clash as file and folder, when an ETag says a file holds
// the object's content, the kept times, and the exclude/include patterns.
#include "s3/sync_plan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orbika::s3 {
namespace {

using orbika::testing::TempDir;
using orbika::testing::WriteFile;

constexpr int64_t kMiB = int64_t{1} << 20;

TEST(UnsafeLocalKeyTest, RefusesEveryKeyThatWouldLeaveTheFolder) {
  struct Case {
    std::string key;
    bool safe;
  };
  const std::vector<Case> cases = {
      {"a", true},
      {"dir/sub/file.txt", true},
      {"blank name/\xC3\xBC%+#.bin", true},
      {"..hidden", true},
      {"a..b/c", true},
      {"", false},
      {"../x", false},
      {"a/../../x", false},
      {"a/..", false},
      {"..", false},
      {"./x", false},
      {"a/./b", false},
      {"/etc/x", false},
      {"a//b", false},
      {"a/", false},
      {"a\\b", false},
      {"..\\x", false},
      {std::string("a\0b", 3), false},
      {std::string(255, 'n'), true},
      {std::string(256, 'n'), false},
      {"ok/" + std::string(256, 'n') + "/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!UnsafeLocalKey(c.key).has_value(), c.safe) << "key: " << c.key;
  }
}

TEST(FileFolderClashesTest, FindsAFileThatWouldHaveToBeAFolderEvenFarBehind) {
  // In byte order, "a" comes first, then keys that merely begin with "a"
  // ("a!", "a-c", "a.txt"), and only then "a/b".
  FileFolderClashes clashes;
  for (const std::string key : {"a", "a!", "a-c", "a.txt"}) EXPECT_FALSE(clashes.Add(key)) << key;
  EXPECT_EQ(clashes.Add("a/b"), std::optional<std::string>("a"));
  EXPECT_EQ(clashes.Add("a/b/c"), std::optional<std::string>("a"));
  EXPECT_FALSE(clashes.Add("b"));
  EXPECT_FALSE(clashes.Add("b0/x"));
  EXPECT_FALSE(clashes.Add("c/d/e"));
  EXPECT_FALSE(clashes.Add("c/d/f")) << "sibling files of one folder do not clash";
  EXPECT_EQ(clashes.Add("c/d/f/g"), std::optional<std::string>("c/d/f"));
}

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string MultipartEtag(std::string_view data, int64_t part_size) {
  std::string digests;
  int64_t parts = 0;
  for (int64_t at = 0; at < static_cast<int64_t>(data.size()); at += part_size, ++parts) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    auto part = data.substr(static_cast<size_t>(at), static_cast<size_t>(part_size));
    EVP_Digest(part.data(), part.size(), digest, &size, EVP_md5(), nullptr);
    digests.append(reinterpret_cast<const char*>(digest), size);
  }
  return "\"" + Md5Hex(digests) + "-" + std::to_string(parts) + "\"";
}

std::string Bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

class EtagTest : public ::testing::Test {
 protected:
  std::optional<bool> Matches(const std::string& content, const std::string& etag) {
    WriteFile(dir_ / "f", content);
    int fd = ::open((dir_ / "f").c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    auto result = ContentMatchesEtag(fd, "f", static_cast<int64_t>(content.size()), etag);
    ::close(fd);
    EXPECT_TRUE(result.ok()) << result.error().message();
    return result ? *result : std::nullopt;
  }
  TempDir dir_;
};

TEST_F(EtagTest, PlainAndMultipartDigestsDecideAndOtherFormsTellNothing) {
  const std::string small = "hello\n";
  const std::string changed = "hellO\n";  // the same size
  EXPECT_EQ(Matches(small, "\"" + Md5Hex(small) + "\""), true);
  EXPECT_EQ(Matches(small, Md5Hex(small)), true) << "an ETag without quotes";
  EXPECT_EQ(Matches(changed, "\"" + Md5Hex(small) + "\""), false);
  EXPECT_EQ(Matches("", "\"d41d8cd98f00b204e9800998ecf8427e\""), true) << "the empty file";
  EXPECT_EQ(Matches(small, "\"not-a-digest\""), std::nullopt);
  EXPECT_EQ(Matches(small, "\"" + Md5Hex(small).substr(0, 31) + "\""), std::nullopt);

  const std::string big = Bytes(static_cast<size_t>(12 * kMiB + 3), 7);
  EXPECT_EQ(Matches(big, MultipartEtag(big, 5 * kMiB)), true) << "our own parts of 5 MiB";
  EXPECT_EQ(Matches(big, MultipartEtag(big, 8 * kMiB)), true) << "another tool's parts of 8 MiB";
  EXPECT_EQ(Matches(big, MultipartEtag(big, 7 * kMiB)), true) << "the smallest whole MiB that gives two parts";
  const std::string huge = Bytes(static_cast<size_t>(40 * kMiB), 8);
  EXPECT_EQ(Matches(huge, MultipartEtag(huge, 16 * kMiB)), true) << "a folder job's parts of 16 MiB";
  std::string other = big;
  other[6 * kMiB] ^= 1;
  EXPECT_EQ(Matches(other, MultipartEtag(big, 5 * kMiB)), false) << "a byte changed inside the second part";
  EXPECT_EQ(Matches(big, "\"" + Md5Hex(big) + "-40\""), std::nullopt) << "no part size we know gives 40 parts";
}

TEST(TimesTest, KeptAndListedTimesKeepEveryDigit) {
  EXPECT_EQ(MtimeText(1734503460123456789), "1734503460.123456789");
  EXPECT_EQ(MtimeText(5), "0.000000005");
  EXPECT_EQ(MtimeText(-1), "-1.999999999");
  EXPECT_EQ(ListingTimeNs("2024-05-01T10:20:30.123Z").value(), int64_t{1714558830123000000});
  EXPECT_EQ(ListingTimeNs("2024-05-01T10:20:30Z").value(), int64_t{1714558830000000000});
  EXPECT_FALSE(ListingTimeNs("yesterday").ok());
}

TEST(PathFilterTest, ExcludesUnlessIncludedAndRefusesBadPatterns) {
  auto filter = PathFilter::Make({"*.tmp", "cache/*", "logs/*/*.log"}, {"keep.tmp"});
  ASSERT_TRUE(filter.ok());
  struct Case {
    std::string key;
    bool selected;
  };
  for (const Case& c : std::vector<Case>{{"a.txt", true},
                                         {"a.tmp", false},
                                         {"dir/a.tmp", true},  // '*' stops at '/'
                                         {"keep.tmp", true},
                                         {"cache/x", false},
                                         {"cache/x/y", true},
                                         {"logs/2024/a.log", false},
                                         {"logs/a.log", true}}) {
    EXPECT_EQ(filter->Selects(c.key), c.selected) << c.key;
  }
  auto bad = PathFilter::Make({"[a"}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad pattern [a: syntax error in pattern");
}

}  // namespace
}  // namespace orbika::s3
