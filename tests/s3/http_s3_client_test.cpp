/*
 * Drives the HTTP S3 client against a local TLS server and checks both directions: the path,
 * query, headers and body that are sent, and the results or errors made from canned XML answers.
 * Most tests register a handler, call one operation on a client from the fixture's Client method
 * and then take the recorded requests. Waiting between attempts goes through a replaceable sleep
 * function, so retry tests count the waits without spending the time. The connection tests do
 * without the recording server and use raw sockets or an unusable endpoint instead.
 */
#include "s3/http_s3_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "s3/transfer.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "util/url.h"

namespace orbika::s3 {
namespace {

using namespace std::chrono_literals;

class HttpS3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::MakeTestCa(dir_.path().string());
    server_ = std::make_unique<testing::RecordingServer>(ca_, "/store");
    // A failed assertion in SetUp skips the test body, so no test runs against an endpoint without
    // a real port.
    ASSERT_GT(server_->port(), 0);
    // Makes the client accept the server's certificate, which this test's own CA signed. The
    // variable is process-wide, hence TearDown.
    setenv("SSL_CERT_FILE", ca_.ca_cert.c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // A client for https://127.0.0.1:<port>/store whose waits between attempts
  // are recorded instead of slept.
  std::unique_ptr<S3Client> Client(int max_attempts = 3) {
    HttpS3ClientOptions options;
    // The trailing slash must not double the one before the bucket: bucket "b" and key "k" still
    // arrive as "/b/k" below the base path. The interrupt test gives the same endpoint without the
    // slash.
    options.endpoint = server_->BaseUrl() + "/store/";
    options.region = "test-region";
    options.credentials = {"AKID", "secret-key", "session-token"};
    options.max_attempts = max_attempts;
    // The function captures the fixture, so a client must not outlive its test. It reports a
    // cancelled context as a real sleep would, which lets the retry loop stop there.
    options.sleep = [this](const util::Context& ctx, std::chrono::milliseconds delay) -> util::Status {
      delays_.push_back(delay);
      if (auto err = ctx.Err()) return *err;
      return util::Ok();
    };
    return NewHttpS3Client(std::move(options));
  }

  static void Xml(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    // Error documents may carry a RequestId of their own, so this value differs from theirs and
    // shows which one is used.
    res.set_header("x-amz-request-id", "req-1");
    res.set_content(body, "application/xml");
  }

  testing::TempDir dir_;
  testing::TestCa ca_;
  std::unique_ptr<testing::RecordingServer> server_;
  std::vector<std::chrono::milliseconds> delays_;
  util::Context ctx_;
};

// Whatever a key holds, the request names it path-style below the endpoint's
// base path, encoded so that the store decodes it back to the same key.
TEST_F(HttpS3ClientTest, KeysTravelPathStyleAndSurviveEncoding) {
  // Any GET below the base path is answered, so a wrongly encoded key fails in the path comparison
  // with both texts shown, not as a missing route.
  server_->OnPrefix("GET", "/",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  struct Case {
    std::string bucket;
    std::string key;
    std::string path;
  };
  // A blank becomes "%20" and not "+", and a real plus becomes "%2B", so the two stay apart. "?"
  // and "#" would otherwise end the path. Double slashes and dot segments must stay as they are,
  // since "a//b" and "a/b" are different keys. The last key is UTF-8 and is escaped byte by byte.
  const Case cases[] = {
      {"b", "dir/x.txt", "/b/dir/x.txt"},
      {"my.bucket.example", "a", "/my.bucket.example/a"},
      {"b", "with blank+plus%percent", "/b/with%20blank%2Bplus%25percent"},
      {"b", "q?hash#end", "/b/q%3Fhash%23end"},
      {"b", "double//slash/./dot/../up", "/b/double//slash/./dot/../up"},
      {"b", "\xc3\xa9t\xc3\xa9", "/b/%C3%A9t%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto client = Client();
    auto got = client->GetObject(ctx_, {c.bucket, c.key});
    ASSERT_TRUE(got.ok()) << got.error().message();
    auto requests = server_->TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, c.path);
    EXPECT_EQ(util::PercentDecode(requests[0].path), "/" + c.bucket + "/" + c.key);
    EXPECT_EQ(requests[0].Header("host"), "127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_EQ(requests[0].Header("x-amz-security-token"), "session-token");
    // The date follows the access key id in the credential scope and changes daily, so the parts
    // before and after it are checked separately.
    EXPECT_EQ(requests[0].Header("authorization").rfind("AWS4-HMAC-SHA256 Credential=AKID/", 0), 0u);
    EXPECT_NE(requests[0].Header("authorization").find("/test-region/s3/aws4_request"), std::string::npos);
  }
}

TEST_F(HttpS3ClientTest, ListObjectsV2SendsItsQueryAndReadsTheAnswer) {
  server_->On("GET", "/b", [](const httplib::Request&, httplib::Response& res) {
    // The answer covers several reading rules at once: a namespace, an escaped ampersand, an entry
    // without date or owner, and a size of 5000000000, which does not fit in 32 bits.
    Xml(res, 200,
        "<?xml version=\"1.0\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<IsTruncated>true</IsTruncated><KeyCount>2</KeyCount><NextContinuationToken>tok 2</NextContinuationToken>"
        "<Contents><Key>a &amp; b</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified><ETag>\"e1\"</ETag>"
        "<Size>12</Size><StorageClass>STANDARD</StorageClass><Owner><ID>o</ID><DisplayName>Owner</DisplayName></Owner>"
        "</Contents><Contents><Key>c</Key><Size>5000000000</Size></Contents>"
        "<CommonPrefixes><Prefix>dir/</Prefix></CommonPrefixes></ListBucketResult>");
  });
  auto listed = Client()->ListObjectsV2(ctx_, {.bucket = "b", .prefix = "p q", .continuation_token = "tok/1"});
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  auto requests = server_->TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  // Beside the fixed list-type, only the two fields that were given appear. The slash in the token
  // and the blank in the prefix are escaped.
  EXPECT_EQ(requests[0].query, "list-type=2&continuation-token=tok%2F1&prefix=p%20q");
  ASSERT_EQ(listed->contents.size(), 2u);
  EXPECT_EQ(listed->contents[0].key, "a & b");
  EXPECT_EQ(listed->contents[0].size, 12);
  EXPECT_EQ(listed->contents[0].last_modified, "2024-01-02T03:04:05.000Z");
  ASSERT_TRUE(listed->contents[0].owner.has_value());
  EXPECT_EQ(listed->contents[0].owner->display_name, "Owner");
  EXPECT_EQ(listed->contents[1].size, 5000000000);
  EXPECT_TRUE(listed->is_truncated);
  EXPECT_EQ(listed->next_continuation_token, "tok 2");
  EXPECT_EQ(listed->common_prefixes, std::vector<std::string>{"dir/"});
}

TEST_F(HttpS3ClientTest, StoreErrorsKeepTheirCode) {
  server_->On("GET", "/missing", [](const httplib::Request&, httplib::Response& res) {
    // The body's ids, tx1 and h1, end up in the message, although the response header says req-1:
    // the document wins over the header.
    Xml(res, 404,
        "<?xml version=\"1.0\"?><Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist"
        "</Message><RequestId>tx1</RequestId><HostId>h1</HostId></Error>");
  });
  auto listed = Client()->ListObjectsV2(ctx_, {.bucket = "missing"});
  ASSERT_FALSE(listed.ok());
  const util::Error* api = listed.error().Find(util::ErrorKind::kServiceApi);
  // Find gives a null pointer when no error of that kind is present, so this has to stop the test
  // before the pointer is used.
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status_reason(), "NoSuchBucket");
  EXPECT_EQ(api->status_code(), 404);
  EXPECT_EQ(listed.error().message(),
            "operation error S3: ListObjectsV2, https response error StatusCode: 404, RequestID: tx1, HostID: h1, "
            "api error NoSuchBucket: The specified bucket does not exist");
  EXPECT_TRUE(delays_.empty()) << "a 404 is not retried";
}

TEST_F(HttpS3ClientTest, AnswerWithoutBodyGetsACodeFromItsStatus) {
  // With no document to read, the code is derived from the status: 403 becomes "Forbidden".
  // Callers can thus rely on a code in both cases.
  server_->On("DELETE", "/b/k", [](const httplib::Request&, httplib::Response& res) { res.status = 403; });
  auto deleted = Client()->DeleteObject(ctx_, {"b", "k"});
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error().status_reason(), "Forbidden");
}

// Throttling and server errors are tried again with the same body, at most
// three times in all, with a backoff before each new attempt.
TEST_F(HttpS3ClientTest, RetriesServerErrorsWithTheSameBody) {
  // Handlers run on the server's side while the test waits in the call, hence the atomic counter.
  // It picks the answer: 503 first, then 500, then success.
  std::atomic<int> calls{0};
  server_->On("PUT", "/b/k", [&](const httplib::Request&, httplib::Response& res) {
    int n = ++calls;
    if (n == 1) return Xml(res, 503, "<Error><Code>SlowDown</Code><Message>slow</Message></Error>");
    if (n == 2) return Xml(res, 500, "<Error><Code>InternalError</Code><Message>oops</Message></Error>");
    // No status is set here, which the server library sends as 200.
    res.set_header("ETag", "\"etag-3\"");
  });
  auto put = Client()->PutObject(ctx_, {"b", "k", "the body"});
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_EQ(put->etag, "\"etag-3\"");
  auto requests = server_->TakeRequests();
  ASSERT_EQ(requests.size(), 3u);
  // The body has to be sent from its start on each attempt, not from where the last one stopped.
  for (const auto& r : requests) EXPECT_EQ(r.body, "the body");
  ASSERT_EQ(delays_.size(), 2u);
  // Only upper limits are checked, 1000 ms and then 2000 ms, which leaves room for shorter or
  // random waits below them.
  EXPECT_LE(delays_[0], 1000ms);
  EXPECT_LE(delays_[1], 2000ms);
}

TEST_F(HttpS3ClientTest, GivesUpAfterThreeAttempts) {
  server_->On("GET", "/b", [](const httplib::Request&, httplib::Response& res) {
    // Every answer is a 429, so the loop can end only at its limit.
    Xml(res, 429, "<Error><Code>TooManyRequestsException</Code><Message>later</Message></Error>");
  });
  auto listed = Client()->ListObjectsV2(ctx_, {.bucket = "b"});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(server_->Count("GET", "/b"), 3);
  EXPECT_NE(listed.error().message().find("exceeded maximum number of attempts, 3, "), std::string::npos)
      << listed.error().message();
  // The message about the attempts wraps the last answer and does not replace it, so callers can
  // still find the store's code.
  EXPECT_EQ(listed.error().Find(util::ErrorKind::kServiceApi)->status_reason(), "TooManyRequestsException");
}

TEST_F(HttpS3ClientTest, InterruptDuringBackoffEndsAtOnce) {
  server_->On("GET", "/b", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  util::Context cancel;
  HttpS3ClientOptions options;
  options.endpoint = server_->BaseUrl() + "/store";
  options.region = "r";
  // The wait cancels the very context the operation runs under and then sleeps on it. The ten
  // seconds must end at once with the cancellation, and the loop has to pass that error on and
  // send nothing more, which the count of 1 confirms.
  options.sleep = [&](const util::Context& ctx, std::chrono::milliseconds) {
    cancel.Cancel();
    return ctx.SleepFor(10s);
  };
  auto listed = NewHttpS3Client(options)->ListObjectsV2(cancel, {.bucket = "b"});
  ASSERT_FALSE(listed.ok());
  EXPECT_TRUE(listed.error().Is(util::ErrorKind::kCanceled)) << listed.error().message();
  EXPECT_EQ(server_->Count("GET", "/b"), 1);
}

TEST_F(HttpS3ClientTest, DeleteObjectsSendsTheDigestTheStoreRequires) {
  server_->On("POST", "/b", [](const httplib::Request&, httplib::Response& res) {
    // One 200 answer mixes successes and a failure. The call as a whole succeeds, and the refused
    // key is reported in the errors list, so callers have to look there as well.
    Xml(res, 200,
        "<DeleteResult><Deleted><Key>a</Key><VersionId>v1</VersionId></Deleted>"
        "<Deleted><Key>m</Key><DeleteMarker>true</DeleteMarker><DeleteMarkerVersionId>dm</DeleteMarkerVersionId>"
        "</Deleted><Error><Key>c</Key><Code>AccessDenied</Code><Message>no</Message></Error></DeleteResult>");
  });
  auto deleted = Client()->DeleteObjects(ctx_, {"b", {{"a", "v1"}, {"m", ""}, {"c<&>", ""}}});
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  auto requests = server_->TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "delete");
  // The digest is recomputed from the bytes that arrived, so it must be taken after the XML has
  // been built and escaped.
  EXPECT_EQ(requests[0].Header("content-md5"), ContentMd5(requests[0].body));
  // Markup characters in a key have to be escaped, or the key would change the structure of the
  // document.
  EXPECT_NE(requests[0].body.find("<Key>c&lt;&amp;&gt;</Key>"), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[0].body.find("<Object><Key>a</Key><VersionId>v1</VersionId></Object>"), std::string::npos);
  ASSERT_EQ(deleted->deleted.size(), 2u);
  EXPECT_TRUE(deleted->deleted[1].delete_marker);
  EXPECT_EQ(deleted->deleted[1].delete_marker_version_id, "dm");
  ASSERT_EQ(deleted->errors.size(), 1u);
  EXPECT_EQ(deleted->errors[0].code, "AccessDenied");
}

TEST_F(HttpS3ClientTest, ContentMd5IsBase64OfTheDigest) {
  // The raw 16 bytes are encoded, giving 24 characters with two of padding. Encoding the 32
  // character hex text would give 44. The empty input has a digest too.
  EXPECT_EQ(ContentMd5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
  EXPECT_EQ(ContentMd5("hello"), "XUFAKrxLKna5cZ2REBfFkg==");
}

// CopyObject may answer 200 and still report a failure in the body.
TEST_F(HttpS3ClientTest, ErrorDocumentInASuccessfulCopyAnswerIsAnError) {
  server_->On("PUT", "/b/dst", [](const httplib::Request&, httplib::Response& res) {
    Xml(res, 200, "<?xml version=\"1.0\"?>\n<Error><Code>AccessDenied</Code><Message>denied</Message></Error>");
  });
  // A single attempt is allowed, so the error from the first answer is what comes back. The
  // arguments are the target bucket and key, then the source bucket and key.
  auto copied = Client(1)->CopyObject(ctx_, {"b", "dst", "src bucket", "a b/c"});
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error().status_reason(), "AccessDenied");
  auto requests = server_->TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The test server hands header values over percent-decoded; the encoding
  // itself is checked against the real store.
  EXPECT_EQ(requests[0].Header("x-amz-copy-source"), "src bucket/a b/c");
}

TEST_F(HttpS3ClientTest, MultipartUploadSpeaksTheProtocol) {
  server_->On("POST", "/b/big", [](const httplib::Request& req, httplib::Response& res) {
    // Starting and completing an upload are both a POST to the same path; the "uploads" parameter
    // tells them apart.
    if (req.has_param("uploads")) {
      return Xml(res, 200,
                 "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>big</Key><UploadId>up/1</UploadId>"
                 "</InitiateMultipartUploadResult>");
    }
    // The empty ETag is accepted: completing succeeds as long as the document is not an error.
    Xml(res, 200, "<CompleteMultipartUploadResult><ETag></ETag></CompleteMultipartUploadResult>");
  });
  server_->On("PUT", "/b/big",
              [](const httplib::Request&, httplib::Response& res) { res.set_header("ETag", "\"p\""); });
  auto client = Client();
  auto created = client->CreateMultipartUpload(ctx_, {"b", "big"});
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->upload_id, "up/1");
  // The upload id from the first call goes into the next two, and its slash must be escaped in
  // their queries. Part 2 without a part 1 is fine, since the client passes on the number it is
  // given.
  auto part = client->UploadPart(ctx_, {"b", "big", created->upload_id, 2, "part two"});
  ASSERT_TRUE(part.ok()) << part.error().message();
  EXPECT_EQ(part->etag, "\"p\"");
  auto done = client->CompleteMultipartUpload(ctx_, {"b", "big", created->upload_id, {{2, "\"p\""}}});
  ASSERT_TRUE(done.ok()) << done.error().message();
  auto requests = server_->TakeRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].query, "uploads");
  EXPECT_EQ(requests[1].query, "partNumber=2&uploadId=up%2F1");
  EXPECT_EQ(requests[1].body, "part two");
  EXPECT_EQ(requests[2].query, "uploadId=up%2F1");
  // The ETag keeps the quotes it came with and they are escaped in the XML. Dropping them would
  // send a different value from the one UploadPart returned.
  EXPECT_NE(requests[2].body.find("<Part><ETag>&quot;p&quot;</ETag><PartNumber>2</PartNumber></Part>"),
            std::string::npos)
      << requests[2].body;
}

// An upload's progress counts a part's bytes as the connection reads them,
// not once the part is done, and a part sent again is not counted twice.
TEST_F(HttpS3ClientTest, UploadProgressCountsPartsAsTheyAreSent) {
  constexpr int64_t kPart = int64_t{1} << 20;  // twice what the connection reads at a time
  // Two and a half parts, 2621440 bytes: two whole parts of 1 MiB and a last one of 512 KiB.
  const int64_t size = 2 * kPart + kPart / 2;
  const std::string path = (dir_.path() / "upload.bin").string();
  {
    std::string bytes(static_cast<size_t>(size), 'x');
    testing::WriteFile(path, bytes);
  }
  server_->On("POST", "/b/big", [](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("uploads")) {
      return Xml(res, 200, "<InitiateMultipartUploadResult><UploadId>up1</UploadId></InitiateMultipartUploadResult>");
    }
    Xml(res, 200, "<CompleteMultipartUploadResult><ETag>\"e\"</ETag></CompleteMultipartUploadResult>");
  });
  std::atomic<int> second_part_attempts{0};
  server_->On("PUT", "/b/big", [&](const httplib::Request& req, httplib::Response& res) {
    // The order of the conditions matters: the counter moves only for part 2, and just its first
    // attempt fails. By then its bytes have been sent and reported once.
    if (req.get_param_value("partNumber") == "2" && ++second_part_attempts == 1) {
      return Xml(res, 500, "<Error><Code>InternalError</Code><Message>again</Message></Error>");
    }
    res.set_header("ETag", "\"p\"");
  });
  std::vector<int64_t> added;
  std::vector<int64_t> running;
  TransferOptions options;
  options.part_size = kPart;
  // One part at a time keeps the order of the reports simple, and the two vectors are filled
  // without a lock.
  options.concurrency = 1;
  options.on_progress = [&](int64_t bytes) {
    added.push_back(bytes);
    // Keeps the sum after each report, so the checks below can look at each intermediate total and
    // not just at the final one.
    running.push_back((running.empty() ? 0 : running.back()) + bytes);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto client = Client();
  auto uploaded = UploadFile(ctx_, *client, fd, path, "b", "big", options);
  ::close(fd);
  // Checked after the close, so a failed upload does not leave the descriptor open. The descriptor
  // belongs to the test, not to UploadFile.
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().message();
  // Without this, the totals could also be right because no part was sent twice.
  EXPECT_EQ(second_part_attempts, 2);
  ASSERT_FALSE(running.empty());
  // Counting part 2 twice would end at 3.5 MiB instead of 2.5.
  EXPECT_EQ(running.back(), size) << "the retried part counted once";
  for (size_t i = 0; i < added.size(); ++i) {
    // The total may not be corrected downwards either: a retry has to hold back bytes already
    // reported, not take them off and add them again.
    EXPECT_GT(added[i], 0) << i;
    EXPECT_LE(running[i], size) << i;
    // Never a whole part at once: the bytes came as they were read.
    EXPECT_LT(added[i], kPart) << i;
  }
  // The two whole parts came in pieces, the last half part in one or more.
  EXPECT_GE(added.size(), 5u);
}

// Port 0 in the zeroed address lets the kernel choose a free port, and getsockname tells which.
// Closing the socket leaves nothing listening there, so a connection is refused.
int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(HttpS3ClientConnectTest, RefusedConnectionsAreTriedThreeTimes) {
  std::vector<std::chrono::milliseconds> delays;
  HttpS3ClientOptions options;
  options.endpoint = "https://127.0.0.1:" + std::to_string(UnusedPort());
  options.region = "r";
  // The function runs between attempts, so two recorded delays mean three attempts. The options
  // leave max_attempts alone, so this also fixes its default.
  options.sleep = [&](const util::Context&, std::chrono::milliseconds d) {
    delays.push_back(d);
    return util::Ok();
  };
  auto listed = NewHttpS3Client(options)->ListObjectsV2(util::Context(), {.bucket = "b"});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(delays.size(), 2u);
  EXPECT_NE(listed.error().message().find("exceeded maximum number of attempts, 3, "), std::string::npos)
      << listed.error().message();
}

// A listener that never completes the TLS handshake: the connect timeout
// (which covers the handshake) ends each attempt.
TEST(HttpS3ClientConnectTest, SilentServerTimesOut) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough: the kernel completes TCP connections into the backlog without an accept.
  // The client therefore connects and then waits for a TLS reply that does not come.
  ASSERT_EQ(listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  HttpS3ClientOptions options;
  options.endpoint = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  options.region = "r";
  options.connect_timeout = 300ms;
  // Starts at 1 because the first attempt has no wait before it. With 300 ms per attempt, the
  // three take about 0.9 seconds.
  int attempts = 1;
  options.sleep = [&](const util::Context&, std::chrono::milliseconds) {
    ++attempts;
    return util::Ok();
  };
  auto listed = NewHttpS3Client(options)->ListObjectsV2(util::Context(), {.bucket = "b"});
  close(fd);
  ASSERT_FALSE(listed.ok());
  // The timeout has to stay recognisable by its kind after the retries have run out.
  EXPECT_TRUE(listed.error().Is(util::ErrorKind::kDeadline)) << listed.error().message();
  EXPECT_EQ(attempts, 3);
}

TEST(HttpS3ClientEndpointTest, UnparsableEndpointFailsEveryOperation) {
  HttpS3ClientOptions options;
  // The host holds a blank, and 99999 is above the highest port, 65535. Creating the client still
  // succeeds; the error comes from the operation and carries its name.
  options.endpoint = "https://bad host:99999/";
  auto got = NewHttpS3Client(options)->GetObject(util::Context(), {"b", "k"});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("operation error S3: GetObject, resolve endpoint: ", 0), 0u)
      << got.error().message();
}

// ListParts pages through an unfinished upload's parts; the store's
// NoSuchUpload stays recognisable, as resuming needs it.
TEST_F(HttpS3ClientTest, ListPartsReadsThePartsAndTheNextPage) {
  server_->On("GET", "/b/big.bin", [](const httplib::Request& req, httplib::Response& res) {
    // The upload id alone decides the answer, so one client can be used for both the good and the
    // failing call.
    if (req.get_param_value("uploadId") == "gone") {
      Xml(res, 404, "<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>");
      return;
    }
    Xml(res, 200,
        "<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>2</NextPartNumberMarker>"
        "<Part><PartNumber>1</PartNumber><ETag>\"aa\"</ETag><Size>5242880</Size></Part>"
        "<Part><PartNumber>2</PartNumber><ETag>\"bb\"</ETag><Size>17</Size></Part></ListPartsResult>");
  });
  auto client = Client();
  // The 7 is the marker after which listing continues, and it goes out as part-number-marker. The
  // canned answer ignores it. In the id, "~" needs no escape but the slash does.
  auto listed = client->ListParts(ctx_, {"b", "big.bin", "2~x/y", 7});
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  ASSERT_EQ(listed->parts.size(), 2u);
  EXPECT_EQ(listed->parts[0].part_number, 1);
  EXPECT_EQ(listed->parts[0].etag, "\"aa\"");
  EXPECT_EQ(listed->parts[0].size, 5242880);
  EXPECT_EQ(listed->parts[1].size, 17);
  EXPECT_TRUE(listed->is_truncated);
  // The marker for the next call comes from the answer, not from the number of parts received.
  EXPECT_EQ(listed->next_part_number_marker, 2);
  auto requests = server_->TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "part-number-marker=7&uploadId=2~x%2Fy");

  auto gone = client->ListParts(ctx_, {"b", "big.bin", "gone"});
  ASSERT_FALSE(gone.ok());
  // Code and status are read straight from the returned error, without searching for the service
  // error inside it.
  EXPECT_EQ(gone.error().status_reason(), "NoSuchUpload");
  EXPECT_EQ(gone.error().status_code(), 404);
}

TEST_F(HttpS3ClientTest, GetObjectSendsIfMatchOnlyWhenGiven) {
  server_->On("GET", "/b/k",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  auto client = Client();
  // The fifth value becomes If-Match, quotes included. The second call stops after the range, so
  // the two requests differ in that header.
  ASSERT_TRUE(client->GetObject(ctx_, {"b", "k", "bytes=0-0", "", "\"abc\""}).ok());
  ASSERT_TRUE(client->GetObject(ctx_, {"b", "k", "bytes=0-0"}).ok());
  auto requests = server_->TakeRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("If-Match"), "\"abc\"");
  EXPECT_EQ(requests[1].Header("If-Match"), "");
}

}  // namespace
}  // namespace orbika::s3
