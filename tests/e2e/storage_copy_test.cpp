// `orbika storage bucket copy` of the real binary against the fake platform
// and the real object store: uploads (one request, or parts of 5 MiB), downloads
// in ranged parts, copies between buckets, checked on the store with aws, and
// a failed download that must leave the user's files alone.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "e2e/object_store_test_base.h"

namespace orbika::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr size_t kMiB = size_t{1} << 20;

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t value = random();
    for (size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<char>(value >> (8 * j));
  }
  return bytes;
}

std::string Md5(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The store's ETag of an object uploaded in parts of these sizes: the MD5 of
// the parts' binary MD5s, then "-<number of parts>". Part boundaries show in it.
std::string MultipartEtag(std::string_view data, const std::vector<size_t>& part_sizes) {
  std::string digests;
  size_t offset = 0;
  for (size_t size : part_sizes) {
    digests += Md5(data.substr(offset, size));
    offset += size;
  }
  return "\"" + Hex(Md5(digests)) + "-" + std::to_string(part_sizes.size()) + "\"";
}

class CopyTest : public ObjectStoreTest {
 protected:
  void SetUp() override {
    ObjectStoreTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(MakeBucket("media"));
  }

  fs::path Local(const std::string& name) const { return orbika_.home().path() / name; }

  fs::path WriteLocal(const std::string& name, const std::string& content) {
    fs::path path = Local(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  ProcessResult Copy(const std::string& from, const std::string& to, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"copy", "--from", from, "--to", to};
    args.insert(args.end(), more.begin(), more.end());
    return Bucket(args);
  }

  // The object's bytes as aws reads them.
  std::string ReadWithAws(const std::string& bucket, const std::string& key) {
    static int counter = 0;
    fs::path out = Local("aws-get-" + std::to_string(counter++));
    json got = S3Api({"get-object", "--bucket", bucket, "--key", key, out.string()});
    EXPECT_FALSE(got.is_null());
    return ReadAll(out);
  }

  // Files in the folder whose name looks like an unfinished download.
  std::vector<std::string> LeftoverParts(const fs::path& folder) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 5 && name.front() == '.' && name.substr(name.size() - 5) == ".part") found.push_back(name);
    }
    return found;
  }
};

// Keys with blanks, unicode, '%', '+' and '#' as a user writes them in a URL.
constexpr const char* kOddKey = "dir/big file \xC3\xBC%+#.bin";
constexpr const char* kOddKeyUrl = "s3://media/dir/big%20file%20%C3%BC%25+%23.bin";

TEST_F(CopyTest, TwelveMebibytesGoUpInThreePartsAndComeBackByteForByte) {
  const std::string content = RandomBytes(12 * kMiB, 1);
  const fs::path source = WriteLocal("big.bin", content);

  auto up = Copy(source.string(), kOddKeyUrl);
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_EQ(up.out, "Successfully copied object " + source.string() + " to " + kOddKey + "\n");
  EXPECT_EQ(up.err, "") << "no progress line when standard error is not a terminal";

  json head = S3Api({"head-object", "--bucket", "media", "--key", kOddKey});
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["ContentLength"], 12 * kMiB);
  EXPECT_EQ(head["ETag"], MultipartEtag(content, {5 * kMiB, 5 * kMiB, 2 * kMiB}));
  EXPECT_TRUE(ReadWithAws("media", kOddKey) == content) << "aws reads back other bytes";
  json uploads = S3Api({"list-multipart-uploads", "--bucket", "media"});
  EXPECT_FALSE(uploads.contains("Uploads") && !uploads["Uploads"].empty()) << uploads.dump();

  const fs::path back = Local("back.bin");
  auto down = Copy(kOddKeyUrl, back.string());
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(down.out, std::string("Successfully copied object ") + kOddKey + " to " + back.string() + "\n");
  EXPECT_TRUE(ReadAll(back) == content) << "the download differs from the upload";
  EXPECT_TRUE(LeftoverParts(orbika_.home().path()).empty());
}

TEST_F(CopyTest, SmallFileIsOneRequestAndJsonNamesBothEnds) {
  const std::string content = "a small object\n";
  const fs::path source = WriteLocal("small.txt", content);
  auto up = Copy(source.string(), "s3://media/notes/small.txt", {"--json"});
  ASSERT_EQ(up.exit_code, 0) << up.err;
  EXPECT_EQ(up.out,
            "{\n    \"result\": {\n        \"destination\": \"s3://media/notes/small.txt\",\n        \"operation\": "
            "\"cp\",\n        \"source\": \"" +
                source.string() + "\",\n        \"success\": true\n    },\n    \"returnCode\": \"SUCCESS\"\n}\n");
  json head = S3Api({"head-object", "--bucket", "media", "--key", "notes/small.txt"});
  ASSERT_TRUE(head.is_object());
  EXPECT_EQ(head["ETag"], "\"" + Hex(Md5(content)) + "\"") << "a single PutObject has the plain MD5 as ETag";

  // Exactly one part's worth still goes in one request.
  const std::string five = RandomBytes(5 * kMiB, 2);
  ASSERT_EQ(Copy(WriteLocal("five.bin", five).string(), "s3://media/five.bin").exit_code, 0);
  head = S3Api({"head-object", "--bucket", "media", "--key", "five.bin"});
  EXPECT_EQ(head["ETag"], "\"" + Hex(Md5(five)) + "\"");

  // An empty file makes an empty object, which downloads as an empty file.
  ASSERT_EQ(Copy(WriteLocal("empty", "").string(), "s3://media/empty").exit_code, 0);
  EXPECT_EQ(S3Api({"head-object", "--bucket", "media", "--key", "empty"})["ContentLength"], 0);
  auto down = Copy("s3://media/empty", Local("empty-back").string(), {"--json"});
  ASSERT_EQ(down.exit_code, 0) << down.err;
  ASSERT_TRUE(fs::exists(Local("empty-back")));
  EXPECT_EQ(fs::file_size(Local("empty-back")), 0u);
  EXPECT_EQ(down.out, "{\n    \"result\": {\n        \"destination\": \"" + Local("empty-back").string() +
                          "\",\n        \"operation\": \"cp\",\n        \"source\": \"s3://media/empty\",\n"
                          "        \"success\": true\n    },\n    \"returnCode\": \"SUCCESS\"\n}\n");
}

TEST_F(CopyTest, DownloadsWhatAwsWroteAndReplacesAnExistingFileWhole) {
  // aws splits at its own part size (8 MiB): the download does not care.
  const std::string content = RandomBytes(11 * kMiB + 123, 3);
  const fs::path upload = WriteLocal("aws-upload.bin", content);
  auto put = Aws({"s3", "cp", upload.string(), "s3://media/from-aws.bin"});
  ASSERT_EQ(put.exit_code, 0) << put.err;

  const fs::path existing = WriteLocal("existing.bin", std::string(20 * kMiB, 'x'));
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  auto down = Copy("s3://media/from-aws.bin", existing.string());
  ASSERT_EQ(down.exit_code, 0) << down.err;
  EXPECT_TRUE(ReadAll(existing) == content) << "the longer old content must not survive past the object's end";
  struct stat st {};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file keeps its mode";

  // Through a symbolic link the file it points at is replaced, not the link.
  const fs::path link = Local("link.bin");
  fs::create_symlink(existing, link);
  const std::string small = "replaced through the link";
  ASSERT_EQ(Copy(WriteLocal("small", small).string(), "s3://media/small").exit_code, 0);
  ASSERT_EQ(Copy("s3://media/small", link.string()).exit_code, 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadAll(existing), small);
}

TEST_F(CopyTest, BucketToBucketCopiesOnTheStoreWithTheCleanedSource) {
  ASSERT_NO_FATAL_FAILURE(MakeBucket("archive"));
  ASSERT_NO_FATAL_FAILURE(PutWithAws("media", "dir/x", "copied bytes"));
  auto copied = Copy("s3://media/dir//x", "s3://archive/y");
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  EXPECT_EQ(copied.out, "Successfully copied object /media/dir/x to /archive/y\n");
  EXPECT_EQ(ReadWithAws("archive", "y"), "copied bytes");

  auto json_copy = Copy("s3://media/dir/x", "s3://archive/z/", {"--json"});
  ASSERT_EQ(json_copy.exit_code, 0) << json_copy.err;
  json result = json::parse(json_copy.out)["result"];
  EXPECT_EQ(result["source"], "s3://media/dir/x");
  EXPECT_EQ(result["destination"], "s3://archive/z/");
  EXPECT_EQ(ReadWithAws("archive", "z/"), "copied bytes");

  auto missing = Copy("s3://media/nothing-here", "s3://archive/w");
  EXPECT_EQ(missing.exit_code, 255);
  EXPECT_EQ(missing.err.rfind("failed to copy object: operation error S3: CopyObject, https response error "
                              "StatusCode: 404",
                              0),
            0u)
      << missing.err;
}

// The refusals found before any request (their texts, and that they ask the
// store nothing) are tested in process: tests/commands/storage_refusals_test.cpp.
// Here what only the real store shows: when the credentials are fetched, and
// what a download the store refuses leaves behind.
TEST_F(CopyTest, CredentialsComeAfterTheFlagsAndAFailedDownloadLeavesLocalFilesAlone) {
  // Missing flags are refused before anything else: no credentials fetched.
  auto refused = Bucket({"copy", "--from", "a.txt"});
  EXPECT_EQ(refused.exit_code, 255);
  EXPECT_EQ(refused.err, "both from and to arguments must be specified either\n");
  EXPECT_FALSE(fs::exists(CredentialsFile()));

  // Two local paths are refused after the credentials were obtained.
  auto local = Copy("a.txt", "b.txt");
  EXPECT_EQ(local.err, "copying between two local files is not supported\n");
  EXPECT_TRUE(fs::exists(CredentialsFile()));

  // A download that the store fails keeps the file as it was and creates none.
  const fs::path kept = WriteLocal("kept.txt", "precious");
  const fs::path absent = Local("absent.txt");
  for (const fs::path& target : {kept, absent}) {
    auto failed = Copy("s3://media/no-such-key", target.string());
    EXPECT_EQ(failed.exit_code, 255);
    EXPECT_EQ(failed.err.rfind("failed to get object: operation error S3: GetObject, https response error "
                               "StatusCode: 404",
                               0),
              0u)
        << failed.err;
  }
  EXPECT_EQ(ReadAll(kept), "precious");
  EXPECT_FALSE(fs::exists(absent));
  EXPECT_TRUE(LeftoverParts(orbika_.home().path()).empty());
}

}  // namespace
}  // namespace orbika::testing
