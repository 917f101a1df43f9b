/*
 * Checks how temporary S3 credentials are obtained and kept in an INI file. The name tests turn a
 * kubeconfig's server URL into a profile name. The fixture tests then run the token exchange
 * against a local TLS server that records requests, and compare the request, the returned
 * credentials and the file left on disk. A typical fixture test sets the answer with AnswerSts,
 * prepares the file if it needs one, calls Resolve and then reads both the server's log and the
 * file. The CA variable and the umask belong to the whole process, so TearDown puts them back.
 */
#include "s3/credentials.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/encoding.h"
#include "support/connection_reset.h"
#include "support/recording_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace orbika::s3 {
namespace {

namespace fs = std::filesystem;

// The lookup goes from current_context to the context "ctx", from there to the cluster name, and
// from the cluster to its server. A test can break one link by changing one field afterwards.
session::Kubeconfig ConfigWithServer(const std::string& cluster_name, const std::string& server) {
  session::Kubeconfig config;
  config.current_context = "ctx";
  session::Cluster cluster;
  cluster.server = server;
  config.SetCluster(cluster_name, cluster);
  session::KubeconfigContext context;
  context.cluster = cluster_name;
  context.user = "u";
  config.SetContext("ctx", context);
  return config;
}

// The expected digests are md5sum's of the path texts in the comments.
TEST(NameFromKubeconfigTest, HashesTheResourceGroupPath) {
  // The path is rewritten before it is hashed: "/clusters/root" is dropped, colons become slashes
  // and percent escapes are decoded. So "/clusters/root:acme:dev" is hashed as "/acme/dev", while
  // "/other:path" keeps its first segment and becomes "/other/path". A URL without a path hashes
  // the empty text and still gives a full name.
  const std::pair<std::string, std::string> cases[] = {
      {"https://kcp.example/clusters/root:acme:dev", "82bfb7d997443da8cf3b73d5d9c62adf"},  // "/acme/dev"
      {"https://kcp.example/clusters/root:acme", "ac611f33cdc3ef09a58d11eeecbde774"},      // "/acme"
      {"https://kcp.example/other:path", "e238c70b36e9c653e9180c32be669293"},              // "/other/path"
      {"https://kcp.example", "d41d8cd98f00b204e9800998ecf8427e"},                         // ""
      {"https://kcp.example/clusters/root:a%20b", "937f8c49ed3952555dd678270ae03c89"},     // "/a b"
  };
  for (const auto& [server, digest] : cases) {
    SCOPED_TRACE(server);
    auto name = NameFromKubeconfig(ConfigWithServer("prod", server));
    ASSERT_TRUE(name.ok()) << name.error().message();
    EXPECT_EQ(*name, "prod|rg_" + digest);
  }
}

TEST(NameFromKubeconfigTest, Errors) {
  // The URL is valid here, so the dangling context name is the sole cause of the failure.
  session::Kubeconfig config = ConfigWithServer("prod", "https://kcp.example/x");
  config.current_context = "missing";
  auto name = NameFromKubeconfig(config);
  ASSERT_FALSE(name.ok());
  // rfind with position 0 can match only at the start of the text, so a result of 0 means "starts
  // with". The cause after the prefix is left open. The same idiom is used for the other prefix
  // checks.
  EXPECT_EQ(name.error().message().rfind("failed to retrieve current context and cluster info: ", 0), 0u);

  // "%zz" is not a percent escape, as z is no hex digit. The message is compared whole, so it must
  // not grow to include the URL.
  auto bad = NameFromKubeconfig(ConfigWithServer("prod", "https://kcp.example/%zz"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "failed to parse URL");
}

// Binary mode keeps line ends as they are, which the byte for byte comparisons need. A file that
// cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const fs::path& path, const std::string& text, mode_t mode) {
  // The stream is a temporary, so the text is flushed and the file closed by the end of this
  // statement, before the mode changes. Setting the mode explicitly also makes it independent of
  // the umask.
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, static_cast<fs::perms>(mode));
}

mode_t ModeOf(const fs::path& path) {
  // Zeroed first, so a failed stat yields mode 0, which matches none of the modes expected here.
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The part after the bar returns inside the role ARN of the exchange request, so this constant and
// the expected form body must change together.
constexpr const char* kProfile = "prod|rg_0123456789abcdef0123456789abcdef";

// Both arguments go into the XML unescaped, so they must hold no markup. The fixed secret has
// "+/=" and the session token a blank, to show that these characters reach the caller and the file
// unchanged.
std::string StsAnswer(const std::string& key_id, const std::string& expiration) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><AssumeRoleWithWebIdentityResponse "
      "xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleWithWebIdentityResult>"
      "<SubjectFromWebIdentityToken>sub</SubjectFromWebIdentityToken><Audience>client</Audience>"
      "<AssumedRoleUser><Arn>arn</Arn><AssumedRoleId>id</AssumedRoleId></AssumedRoleUser>"
      "<Credentials><AccessKeyId>{}</AccessKeyId><SecretAccessKey>secret+/=</SecretAccessKey>"
      "<SessionToken>session token</SessionToken><Expiration>{}</Expiration></Credentials>"
      "<Provider>issuer</Provider></AssumeRoleWithWebIdentityResult>"
      "<ResponseMetadata><RequestId>r</RequestId></ResponseMetadata></AssumeRoleWithWebIdentityResponse>",
      key_id, expiration);
}

class CredentialsForGalaxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testing::MakeTestCa(dir_.path().string());
    // Routes and recorded targets are relative to this base path: a POST to ".../sts/" is matched
    // and recorded as "/".
    server_ = std::make_unique<testing::RecordingServer>(ca_, "/sts");
    // The server's certificate comes from a CA made for this test, so the client has to be pointed
    // at it before it connects.
    setenv("SSL_CERT_FILE", ca_.ca_cert.c_str(), 1);
    galaxy_.s3_url = server_->BaseUrl() + "/sts/";
    galaxy_.s3_region = "r";
    // The "creds" directory is not created here. Tests that start with a file create it
    // themselves; the others leave that to the code under test.
    path_ = dir_.path() / "creds" / "credentials.ini";
    // A fixed umask makes the mode checks independent of the caller's environment. With 022, a
    // file created with 0666 would end up 0644, so finding 0600 shows that the mode was chosen.
    old_umask_ = umask(022);
  }
  void TearDown() override {
    umask(old_umask_);
    unsetenv("SSL_CERT_FILE");
  }

  void AnswerSts(int status, const std::string& body) {
    // The handler runs later, after this function has returned, so it holds its own copies of the
    // status and the body.
    server_->On("POST", "/", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "text/xml");
    });
  }

  util::Result<S3Credentials> Resolve(const std::string& profile = kProfile) {
    // Everything is read from the fixture at the time of the call, so a test may change galaxy_
    // first. The token ends in "+/=" because these characters must be escaped in a form body.
    return S3CredentialsForGalaxy(util::Context(), path_.string(), profile, galaxy_, "alice", "access.token+/=");
  }

  // Members are destroyed in reverse order, so the server goes before the CA data and the
  // directory holding its files.
  testing::TempDir dir_;
  testing::TestCa ca_;
  std::unique_ptr<testing::RecordingServer> server_;
  session::Galaxy galaxy_;
  fs::path path_;
  mode_t old_umask_ = 0;
};

TEST_F(CredentialsForGalaxyTest, ExchangesTheTokenWithTheExactForm) {
  AnswerSts(200, StsAnswer("AKID1", "2099-01-01T00:00:00Z"));
  auto credentials = Resolve();
  ASSERT_TRUE(credentials.ok()) << credentials.error().message();
  EXPECT_EQ(credentials->profile, kProfile);
  EXPECT_EQ(credentials->aws_access_key_id, "AKID1");
  EXPECT_EQ(credentials->aws_secret_access_key, "secret+/=");
  EXPECT_EQ(credentials->aws_session_token, "session token");

  auto requests = server_->TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.target, "/");
  // The whole body is compared, so the order of the parameters counts too. The ARN decodes to
  // "arn:aws:iam::rg_0123456789abcdef0123456789abcdef:role/aliceSTS", built from the profile's
  // part after the bar and the user name. The token's "+/=" becomes "%2B%2F%3D".
  EXPECT_EQ(sent.body,
            "Action=AssumeRoleWithWebIdentity&DurationSeconds=3600"
            "&RoleArn=arn%3Aaws%3Aiam%3A%3Arg_0123456789abcdef0123456789abcdef%3Arole%2FaliceSTS"
            "&RoleSessionName=alice&WebIdentityToken=access.token%2B%2F%3D");
  EXPECT_EQ(sent.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.Header("cache-control"), "no-cache");
  EXPECT_EQ(sent.Header("content-length"), std::to_string(sent.body.size()));
  EXPECT_EQ(sent.Header("x-correlation-id").size(), 20u);
  EXPECT_EQ(sent.Header("authorization"), "");

  // Keys are padded to the longest name so that the equals signs line up. The expiration is stored
  // as Unix seconds: 2099-01-01T00:00:00Z becomes 4070908800.
  EXPECT_EQ(ReadAll(path_), std::string("[") + kProfile +
                                "]\n"
                                "aws_access_key_id     = AKID1\n"
                                "aws_secret_access_key = secret+/=\n"
                                "aws_session_token     = session token\n"
                                "expiration            = 4070908800\n");
  EXPECT_EQ(ModeOf(path_), 0600u);
}

TEST_F(CredentialsForGalaxyTest, ValidCacheIsUsedWithoutARequest) {
  fs::create_directories(path_.parent_path());
  // Two seconds ahead is still valid, so renewing early by that much or more would fail this test.
  // No STS answer is set up, and the spacing differs from what a new section gets, so a rewrite
  // would show in the file comparison.
  std::string file = fmt::format(
      "[{}]\naws_access_key_id = CACHED\naws_secret_access_key = s\naws_session_token = t\nexpiration = {}\n", kProfile,
      std::time(nullptr) + 2);
  WriteAll(path_, file, 0640);
  auto credentials = Resolve();
  ASSERT_TRUE(credentials.ok()) << credentials.error().message();
  EXPECT_EQ(credentials->aws_access_key_id, "CACHED");
  EXPECT_TRUE(server_->Requests().empty());
  EXPECT_EQ(ReadAll(path_), file);
}

// Anything short of a complete, unexpired section means a new exchange; other
// sections and the file's mode stay.
TEST_F(CredentialsForGalaxyTest, IncompleteOrExpiredSectionsAreRenewed) {
  AnswerSts(200, StsAnswer("FRESH", "2099-01-01T00:00:00Z"));
  const long now = static_cast<long>(std::time(nullptr));
  // In order: expiring at this very second, already expired, an empty key id, an empty session
  // token, an expiration that is no number, and none at all. The first case fixes the boundary:
  // the expiration must be later than now.
  const std::string sections[] = {
      fmt::format("aws_access_key_id = K\naws_secret_access_key = S\naws_session_token = T\nexpiration = {}\n", now),
      fmt::format("aws_access_key_id = K\naws_secret_access_key = S\naws_session_token = T\nexpiration = {}\n",
                  now - 100),
      fmt::format("aws_access_key_id = \naws_secret_access_key = S\naws_session_token = T\nexpiration = {}\n",
                  now + 1000),
      fmt::format("aws_access_key_id = K\naws_secret_access_key = S\naws_session_token =\nexpiration = {}\n",
                  now + 1000),
      "aws_access_key_id = K\naws_secret_access_key = S\naws_session_token = T\nexpiration = soon\n",
      "aws_access_key_id = K\naws_secret_access_key = S\naws_session_token = T\n",
  };
  fs::create_directories(path_.parent_path());
  for (const auto& section : sections) {
    SCOPED_TRACE(section);
    WriteAll(path_, fmt::format("[other]\nkey = kept\n\n[{}]\n{}", kProfile, section), 0640);
    auto credentials = Resolve();
    ASSERT_TRUE(credentials.ok()) << credentials.error().message();
    EXPECT_EQ(credentials->aws_access_key_id, "FRESH");
    // Taking the requests also empties the log, so one request is the right count on every pass.
    EXPECT_EQ(server_->TakeRequests().size(), 1u);
    std::string text = ReadAll(path_);
    EXPECT_EQ(text.rfind("[other]\nkey = kept\n\n[", 0), 0u) << text;
    EXPECT_NE(text.find("aws_access_key_id     = FRESH\n"), std::string::npos) << text;
    EXPECT_EQ(ModeOf(path_), 0640u);
  }
}

// Other tools share the file: one with a line we cannot read is theirs to
// mend. It is left byte for byte, nothing is exchanged, and the error names
// the file and the line.
TEST_F(CredentialsForGalaxyTest, AFileWithALineWeCannotReadIsLeftAsItIs) {
  AnswerSts(200, StsAnswer("NEW", "2099-01-01T00:00:00Z"));
  fs::create_directories(path_.parent_path());
  const std::string file = "[default]\nregion = eu\n[broken\nthis is not ini\n";
  WriteAll(path_, file, 0644);
  auto credentials = Resolve();
  ASSERT_FALSE(credentials.ok());
  EXPECT_EQ(credentials.error().message(), "error reading credentials (the file is left as it is): parse " +
                                               path_.string() + ": line 3: unclosed section header: [broken");
  EXPECT_EQ(server_->TakeRequests().size(), 0u);
  EXPECT_EQ(ReadAll(path_), file);
  EXPECT_EQ(ModeOf(path_), 0644u);
}

// Lines other tools wrote (nested values, comments, their spacing) stay byte
// for byte; only our section's lines change.
TEST_F(CredentialsForGalaxyTest, OnlyOurSectionsLinesChange) {
  AnswerSts(200, StsAnswer("NEW", "2099-01-01T00:00:00Z"));
  fs::create_directories(path_.parent_path());
  // It ends with the opening bracket so that the profile name and "]" complete the header.
  const std::string before = "# mine\n[default]\nregion=eu-west-1\ns3 =\n  max_concurrent_requests = 20\n\n[";
  const std::string after = "\n\n[z]\nkey:value   ; note\n";
  WriteAll(path_, before + kProfile + "]\naws_access_key_id=OLD\nregion = mine" + after, 0640);
  auto credentials = Resolve();
  ASSERT_TRUE(credentials.ok()) << credentials.error().message();
  const std::string text = ReadAll(path_);
  // The old key is replaced where it stands, the unknown "region" keeps its place, and the missing
  // keys follow it.
  EXPECT_EQ(
      text.rfind(before + kProfile + "]\naws_access_key_id     = NEW\nregion = mine\naws_secret_access_key = ", 0), 0u)
      << text;
  // The tail begins with the blank line before "[z]", so the added keys must come before that
  // separator and not after it.
  EXPECT_TRUE(text.ends_with(after)) << text;
  EXPECT_EQ(ModeOf(path_), 0640u);
}

// A refused exchange reports the status, the body and the request log, and
// leaves the file exactly as it was.
TEST_F(CredentialsForGalaxyTest, RefusedExchangeLeavesTheFileAlone) {
  AnswerSts(403, "<Error><Code>AccessDenied</Code></Error>");
  fs::create_directories(path_.parent_path());
  const std::string file = "# mine\n[other]\nkey=value\n";
  WriteAll(path_, file, 0644);
  auto credentials = Resolve();
  ASSERT_FALSE(credentials.ok());
  const std::string& text = credentials.error().message();
  EXPECT_EQ(text.rfind("error assuming role with provided identity: error response: code 403, body: "
                       "<Error><Code>AccessDenied</Code></Error>\nclient logs: {\"time\":",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\"level\":\"DEBUG\",\"msg\":\"tracing transport outgoing request\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"method\":\"POST\""), std::string::npos) << text;
  // The dot is not escaped in the form body, so this part of the token reads the same raw and
  // encoded. One search covers both.
  EXPECT_EQ(text.find("access.token"), std::string::npos) << "the token is not logged";
  EXPECT_EQ(ReadAll(path_), file);
  EXPECT_EQ(ModeOf(path_), 0644u);
}

TEST_F(CredentialsForGalaxyTest, AnswersThatAreNotCredentialsAreErrors) {
  // The last answer is well formed XML with an unusable expiration. It counts as a decoding
  // failure just like a broken document.
  const std::pair<std::string, std::string> answers[] = {
      {"not xml at all", "error decoding body XML: "},
      {"", "error decoding body XML: "},
      {"<Other/>", "error decoding body XML: "},
      {StsAnswer("K", "tomorrow"), "error decoding body XML: "},
  };
  for (const auto& [body, prefix] : answers) {
    SCOPED_TRACE(body);
    AnswerSts(200, body);
    auto credentials = Resolve();
    ASSERT_FALSE(credentials.ok());
    EXPECT_EQ(credentials.error().message().rfind("error assuming role with provided identity: " + prefix, 0), 0u)
        << credentials.error().message();
    // No file existed before, so a failed exchange must not leave even an empty one behind.
    EXPECT_FALSE(fs::exists(path_));
  }
}

TEST_F(CredentialsForGalaxyTest, UnanswerableEndpointIsASendError) {
  // Nothing is expected to listen on port 1, so the connection itself fails and the error speaks
  // of sending, not of a response.
  galaxy_.s3_url = "https://127.0.0.1:1/";
  auto credentials = Resolve();
  ASSERT_FALSE(credentials.ok());
  EXPECT_EQ(
      credentials.error().message().rfind("error assuming role with provided identity: error sending request: ", 0), 0u)
      << credentials.error().message();
}

// An exchange whose connection breaks once the endpoint read it may have
// been carried out: it is not sent again, and the file stays as it was.
TEST_F(CredentialsForGalaxyTest, ExchangeCutOffAfterItWasReadIsSentOnce) {
  // The ports of the request identify its connection among the server's sockets. Resetting it
  // inside the handler means that the request has been read but no answer gets out.
  server_->On("POST", "/", [](const httplib::Request& req, httplib::Response&) {
    auto socket = testing::FindServerSocket(req.local_port, req.remote_port);
    if (socket) testing::ResetConnection(*socket);
  });
  fs::create_directories(path_.parent_path());
  // This section lacks most of its keys, so it cannot serve as a cache and an exchange is started.
  const std::string stale = "[" + std::string(kProfile) + "]\naws_access_key_id = OLD\n";
  {
    std::ofstream out(path_);
    out << stale;
  }
  auto credentials = Resolve();
  ASSERT_FALSE(credentials.ok());
  EXPECT_EQ(
      credentials.error().message().rfind("error assuming role with provided identity: error sending request: ", 0), 0u)
      << credentials.error().message();
  EXPECT_EQ(server_->Count("POST", "/"), 1);
  EXPECT_EQ(testing::ReadFile(path_.string()), stale);
}

// Refreshes of different profiles of one file at the same time all keep
// their section. The lock is taken on a file of its own (flock conflicts
// between separately opened descriptors, threads of one process included), so
// threads stand in for processes here.
TEST_F(CredentialsForGalaxyTest, ConcurrentRefreshesKeepEverySection) {
  AnswerSts(200, StsAnswer("K", "2099-01-01T00:00:00Z"));
  constexpr int kRefreshers = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kRefreshers; ++i) {
    // The index is copied because the loop changes it while threads run; the counter is shared and
    // therefore atomic. Threads count failures, and the main thread checks them after joining.
    threads.emplace_back([&, i] {
      if (!Resolve("profile-" + std::to_string(i)).ok()) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  std::string text = ReadAll(path_);
  for (int i = 0; i < kRefreshers; ++i) {
    EXPECT_NE(text.find("[profile-" + std::to_string(i) + "]"), std::string::npos) << text;
  }
  // None of the profiles has a section at the start, so each costs one exchange: six in all.
  EXPECT_EQ(server_->TakeRequests().size(), static_cast<size_t>(kRefreshers));
}

TEST(DefaultCredentialsPathTest, EnvironmentWinsWhenSet) {
  setenv("ORBIKA_S3_CREDENTIALS", "/tmp/x.ini", 1);
  EXPECT_EQ(DefaultCredentialsPath(), "/tmp/x.ini");
  // An empty value counts as unset. The default keeps its "~" unexpanded, so whoever opens the
  // path has to resolve it.
  setenv("ORBIKA_S3_CREDENTIALS", "", 1);
  EXPECT_EQ(DefaultCredentialsPath(), "~/.orbika/credentials.ini");
  unsetenv("ORBIKA_S3_CREDENTIALS");
  EXPECT_EQ(DefaultCredentialsPath(), "~/.orbika/credentials.ini");
}

}  // namespace
}  // namespace orbika::s3
