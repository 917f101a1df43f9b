// `orbika storage bucket copy` of the real binary when things go wrong or
// take long: the store reached through a proxy that cuts connections part-way
// through an answer or slows them down, interrupts in the middle of a
// transfer, and the progress line drawn on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "e2e/object_store_test_base.h"
#include "support/tcp_proxy.h"

namespace orbika::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr const char* kBucket = "faults";

// The interrupt tests: at kSlowRate a 5 MiB part needs 80 s, far longer than
// the copy may run once interrupted; by kInterruptAfter more than kEvidence
// bytes of object data have passed even on a busy machine (a TLS handshake
// and the small requests are a few KiB).
constexpr int64_t kSlowRate = 64 * 1024;
constexpr std::chrono::seconds kInterruptAfter{8};
constexpr std::chrono::seconds kPromptly{20};
constexpr int64_t kEvidence = 64 * 1024;

// Pseudo-random bytes: a part written at the wrong offset, or twice, shows.
std::string Pattern(int64_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t word = random();
    for (size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<char>(word >> (8 * j));
  }
  return out;
}

// The entries of a folder, by name.
std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// One word for /bin/sh.
std::string ShellWord(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The binary reaches the store through a proxy; the credentials are fetched
// before, straight from the store, so that every connection the proxy sees
// is one of the copy's object requests.
class CopyFaultsTest : public ObjectStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ObjectStoreTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(MakeBucket(kBucket));
    auto credentials = Bucket({"get-s3-credentials"});
    ASSERT_EQ(credentials.exit_code, 0) << credentials.err;
    proxy_ = std::make_unique<TcpProxy>(std::stoi(store_.url.substr(store_.url.rfind(':') + 1)));
    ASSERT_NE(proxy_->port(), 0);
    orbika_.env()["ORBIKA_S3_URL"] = "https://localhost:" + std::to_string(proxy_->port());
    folder_ = orbika_.home().path() / "files";
    fs::create_directories(folder_);
  }

  std::vector<std::string> CopyArgs(const std::string& from, const std::string& to) {
    return {"storage", "bucket", "copy", "--from", from, "--to", to};
  }

  ProcessResult Copy(const std::string& from, const std::string& to, ProcessOptions options = {}) {
    return orbika_.Run(CopyArgs(from, to), std::move(options));
  }

  // Runs the binary with a pseudo-terminal as its standard output and error
  // (script(1) from util-linux); the result's `out` is what the terminal got.
  ProcessResult CopyOnTerminal(std::vector<std::string> args) {
    std::string command = ShellWord(ORBIKA_BINARY);
    for (const std::string& arg : args) command += " " + ShellWord(arg);
    ProcessOptions options;
    options.env = orbika_.env();
    return RunProcess({"script", "-qefc", command, "/dev/null"}, options);
  }

  // The copy, sent SIGINT part-way, and how long it ran.
  std::pair<ProcessResult, std::chrono::steady_clock::duration> CopyInterrupted(const std::string& from,
                                                                                const std::string& to) {
    ProcessOptions options;
    options.signal_after = {kInterruptAfter, SIGINT};
    const auto started = std::chrono::steady_clock::now();
    ProcessResult result = Copy(from, to, options);
    return {std::move(result), std::chrono::steady_clock::now() - started};
  }

  void WriteFile(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

  std::unique_ptr<TcpProxy> proxy_;
  fs::path folder_;
};

// Compares without printing megabytes when they differ.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << "got " << actual.size() << " bytes, expected " << expected.size()
                                       << ", first difference at byte " << at;
}

TEST_F(CopyFaultsTest, PartWhoseAnswerIsCutIsFetchedAgain) {
  const std::string object = Pattern(12 * kMiB, 1);
  ASSERT_NO_FATAL_FAILURE(PutWithAws(kBucket, "big", object));
  const fs::path destination = folder_ / "big.bin";

  proxy_->CutAfterServerBytes(2 * kMiB, 1);
  auto copied = Copy("s3://faults/big", destination);
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  EXPECT_EQ(copied.out, "Successfully copied object big to " + destination.string() + "\n");
  EXPECT_EQ(copied.err, "") << "standard error is no terminal: no progress line";
  EXPECT_EQ(proxy_->cuts(), 1) << "the fault never happened";
  EXPECT_TRUE(SameBytes(ReadAll(destination), object));
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"big.bin"});
}

// A store that stops sending in the middle of a part (the connection stays
// open, silent): the part ends at the idle limit and is fetched again, as a
// cut one is; the copy completes with the right bytes.
TEST_F(CopyFaultsTest, PartThatStallsIsFetchedAgain) {
  const std::string object = Pattern(12 * kMiB, 4);
  ASSERT_NO_FATAL_FAILURE(PutWithAws(kBucket, "stalling", object));
  const fs::path destination = folder_ / "stalling.bin";

  proxy_->StallAfterServerBytes(2 * kMiB, 1);
  orbika_.env()["ORBIKA_TEST_IDLE_TIMEOUT_MS"] = "500";
  auto copied = Copy("s3://faults/stalling", destination);
  orbika_.env()["ORBIKA_TEST_IDLE_TIMEOUT_MS"] = std::nullopt;
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  EXPECT_EQ(copied.err, "");
  EXPECT_EQ(proxy_->cuts(), 1) << "the fault never happened";
  EXPECT_TRUE(SameBytes(ReadAll(destination), object));
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"stalling.bin"});

  // Every attempt stalls: the copy ends by itself with the store's host
  // named, and leaves nothing behind.
  proxy_->StallAfterServerBytes(kMiB, TcpProxy::kAllConnections);
  orbika_.env()["ORBIKA_TEST_IDLE_TIMEOUT_MS"] = "300";
  const fs::path never = folder_ / "never.bin";
  auto stalled = Copy("s3://faults/stalling", never);
  orbika_.env()["ORBIKA_TEST_IDLE_TIMEOUT_MS"] = std::nullopt;
  EXPECT_EQ(stalled.exit_code, 255);
  EXPECT_EQ(stalled.err.rfind("failed to get object: ", 0), 0u) << stalled.err;
  EXPECT_NE(stalled.err.find("nothing received from localhost:" + std::to_string(proxy_->port()) + " for 300 ms"),
            std::string::npos)
      << stalled.err;
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"stalling.bin"});
}

TEST_F(CopyFaultsTest, DownloadThatKeepsBreakingLeavesTheDestinationAsItWas) {
  ASSERT_NO_FATAL_FAILURE(PutWithAws(kBucket, "big", Pattern(12 * kMiB, 2)));
  proxy_->CutAfterServerBytes(kMiB, TcpProxy::kAllConnections);

  const std::string kept = "the user's own content\n";
  struct Case {
    std::string name;
    bool exists;
  };
  for (const Case& c : {Case{"existing.txt", true}, Case{"new.txt", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path destination = folder_ / c.name;
    if (c.exists) WriteFile(destination, kept);
    const std::set<std::string> before = Entries(folder_);
    const int cuts_before = proxy_->cuts();

    auto copied = Copy("s3://faults/big", destination);
    EXPECT_EQ(copied.exit_code, 255);
    EXPECT_EQ(copied.out, "");
    EXPECT_EQ(copied.err.rfind("failed to get object: ", 0), 0u) << copied.err;
    // The first part was asked for three times, and each answer was cut.
    EXPECT_EQ(proxy_->cuts() - cuts_before, 3);
    // Nothing appeared (no temporary file either) and nothing changed.
    EXPECT_EQ(Entries(folder_), before);
    if (c.exists) {
      EXPECT_EQ(ReadAll(destination), kept);
    }
  }
}

TEST_F(CopyFaultsTest, InterruptedMultipartUploadIsAbortedOnTheStore) {
  const fs::path source = folder_ / "big.bin";
  WriteFile(source, Pattern(12 * kMiB, 3));
  proxy_->ThrottleToServer(kSlowRate);

  auto [copied, took] = CopyInterrupted(source, "s3://faults/big");
  EXPECT_FALSE(copied.timed_out);
  EXPECT_EQ(copied.exit_code, 130) << copied.err;
  EXPECT_EQ(copied.out, "");
  EXPECT_EQ(copied.err, "");
  // Part bodies were on their way, so the upload existed on the store.
  EXPECT_GT(proxy_->bytes_to_server(), kEvidence);
  EXPECT_LT(took, kInterruptAfter + kPromptly);

  json uploads = S3Api({"list-multipart-uploads", "--bucket", kBucket});
  EXPECT_TRUE(!uploads.contains("Uploads") || uploads["Uploads"].empty()) << uploads.dump();
  auto head = Aws({"s3api", "head-object", "--bucket", kBucket, "--key", "big"});
  EXPECT_NE(head.exit_code, 0);
  EXPECT_NE(head.err.find("404"), std::string::npos) << head.err;
}

TEST_F(CopyFaultsTest, InterruptedDownloadLeavesTheDestinationAsItWas) {
  ASSERT_NO_FATAL_FAILURE(PutWithAws(kBucket, "big", Pattern(12 * kMiB, 4)));
  const fs::path destination = folder_ / "kept.txt";
  const std::string kept = "the user's own content\n";
  WriteFile(destination, kept);
  proxy_->ThrottleToClient(kSlowRate);

  auto [copied, took] = CopyInterrupted("s3://faults/big", destination);
  EXPECT_FALSE(copied.timed_out);
  EXPECT_EQ(copied.exit_code, 130) << copied.err;
  EXPECT_EQ(copied.out, "");
  EXPECT_EQ(copied.err, "");
  EXPECT_GT(proxy_->bytes_to_client(), kEvidence);
  EXPECT_LT(took, kInterruptAfter + kPromptly);
  EXPECT_EQ(ReadAll(destination), kept);
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"kept.txt"});
}

// SIGTERM and SIGHUP in the middle of a transfer clean up as Ctrl-C does: the
// multipart upload is aborted on the store, the download's temporary file is
// removed and the destination is as it was. The signal comes once object
// data is on its way (through the slowed-down proxy), not after a delay.
TEST_F(CopyFaultsTest, StopSignalsDuringATransferCleanUpLikeCtrlC) {
  const fs::path source = folder_ / "big.bin";
  WriteFile(source, Pattern(12 * kMiB, 6));
  ASSERT_NO_FATAL_FAILURE(PutWithAws(kBucket, "stored", Pattern(12 * kMiB, 7)));
  const fs::path destination = folder_ / "kept.txt";
  const std::string kept = "the user's own content\n";
  WriteFile(destination, kept);
  proxy_->ThrottleToServer(kSlowRate);
  proxy_->ThrottleToClient(kSlowRate);

  struct Case {
    std::string name;
    int signal;
    int exit_status;
    bool upload;
    // Sent right after the first: the clean-up under way is not cut short
    // and the first signal gives the status. (Signals pending together are
    // taken lowest number first, so the first has the lower number.)
    int then_signal = 0;
  };
  const Case cases[] = {{"upload, SIGTERM", SIGTERM, 143, true},
                        {"upload, SIGHUP", SIGHUP, 129, true},
                        {"upload, SIGINT then SIGTERM", SIGINT, 130, true, SIGTERM},
                        {"download, SIGTERM", SIGTERM, 143, false},
                        {"download, SIGHUP then SIGTERM", SIGHUP, 129, false, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes of the run before may still trickle through the slowed-down
    // proxy: this run's own connections must have opened too (an upload's
    // parts beside its first request; a download's first part comes alone).
    const int connections_before = proxy_->connections();
    const int64_t sent_before = proxy_->bytes_to_server();
    const int64_t received_before = proxy_->bytes_to_client();
    ProcessOptions options;
    options.signal_when = ProcessOptions::SignalWhen{
        [&](int pid, const std::string&, const std::string&) {
          const bool moving = proxy_->connections() - connections_before >= (c.upload ? 2 : 1) &&
                              (c.upload ? proxy_->bytes_to_server() - sent_before > kEvidence
                                        : proxy_->bytes_to_client() - received_before > kEvidence);
          if (moving && c.then_signal != 0) kill(pid, c.signal);
          return moving;
        },
        c.then_signal != 0 ? c.then_signal : c.signal};
    auto copied =
        c.upload ? Copy(source, "s3://faults/big", options) : Copy("s3://faults/stored", destination, options);
    EXPECT_TRUE(copied.signal_when_sent) << copied.err;
    EXPECT_FALSE(copied.timed_out);
    EXPECT_EQ(copied.signal, 0) << "killed by the signal itself";
    EXPECT_EQ(copied.exit_code, c.exit_status) << copied.err;
    EXPECT_EQ(copied.out, "");
    EXPECT_EQ(copied.err, "");
    EXPECT_EQ(Entries(folder_), (std::set<std::string>{"big.bin", "kept.txt"}));
    EXPECT_EQ(ReadAll(destination), kept);
    if (c.upload) {
      json uploads = S3Api({"list-multipart-uploads", "--bucket", kBucket});
      EXPECT_TRUE(!uploads.contains("Uploads") || uploads["Uploads"].empty()) << uploads.dump();
      auto head = Aws({"s3api", "head-object", "--bucket", kBucket, "--key", "big"});
      EXPECT_NE(head.err.find("404"), std::string::npos) << head.err;
    }
  }
}

// An upload read from a pipe whose writer stays quiet waits in the read, not
// in a request; a stop must end that wait too.
TEST_F(CopyFaultsTest, StopWhileAnUploadWaitsForItsInput) {
  const fs::path fifo = folder_ / "input";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Held open for writing (and never written), so the reader sees no end.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ProcessOptions options;
  options.signal_when = ProcessOptions::SignalWhen{
      [&](int pid, const std::string&, const std::string&) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
          std::error_code link_ec;
          if (fs::read_symlink(entry.path(), link_ec) == fifo) return true;
        }
        return false;
      },
      SIGTERM};
  auto copied = Copy(fifo, "s3://faults/piped", options);
  ::close(writer);
  EXPECT_TRUE(copied.signal_when_sent) << copied.err;
  EXPECT_FALSE(copied.timed_out) << "the read ignored the stop";
  EXPECT_EQ(copied.exit_code, 143) << copied.err;
  EXPECT_EQ(copied.out, "");
  EXPECT_EQ(copied.err, "");
  auto head = Aws({"s3api", "head-object", "--bucket", kBucket, "--key", "piped"});
  EXPECT_NE(head.err.find("404"), std::string::npos) << head.err;
}

// Standard output is a pipe nobody reads. A download to a file is made and
// kept whole (only the result line is lost, an error); a download to standard
// output itself fails on its first write, with no SIGPIPE and no file left.
TEST_F(CopyFaultsTest, ClosedStandardOutputIsAnOrdinaryError) {
  const std::string object = Pattern(12 * kMiB, 8);
  ASSERT_NO_FATAL_FAILURE(PutWithAws(kBucket, "stored", object));
  ProcessOptions options;
  options.stdout_closed = true;

  const fs::path destination = folder_ / "down.bin";
  auto to_file = Copy("s3://faults/stored", destination, options);
  EXPECT_EQ(to_file.signal, 0) << "killed by signal " << to_file.signal;
  EXPECT_EQ(to_file.exit_code, 255) << to_file.err;
  EXPECT_EQ(to_file.err, "error writing to standard output: broken pipe\n");
  EXPECT_TRUE(SameBytes(ReadAll(destination), object));
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"down.bin"});

  auto to_stdout = Copy("s3://faults/stored", "/dev/stdout", options);
  EXPECT_EQ(to_stdout.signal, 0) << "killed by signal " << to_stdout.signal;
  EXPECT_EQ(to_stdout.exit_code, 255) << to_stdout.err;
  EXPECT_EQ(to_stdout.err.rfind("failed to get object: ", 0), 0u) << to_stdout.err;
  EXPECT_TRUE(to_stdout.err.ends_with(", write downloaded object: broken pipe\n")) << to_stdout.err;
  EXPECT_EQ(Entries(folder_), std::set<std::string>{"down.bin"});
}

// Terminal output with its control characters spelled out.
std::string Visible(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\033') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

// On a terminal the line is redrawn in place while the bytes trickle in,
// then erased before the result; with --json the terminal gets only JSON.
TEST_F(CopyFaultsTest, ProgressLineOnATerminal) {
  const std::string content = Pattern(12 * kMiB, 5);
  const fs::path upload = folder_ / "up.bin";
  const fs::path download = folder_ / "down.bin";
  WriteFile(upload, content);
  // Seconds each way, and the line is drawn five times a second.
  proxy_->ThrottleToServer(2 * kMiB);
  proxy_->ThrottleToClient(2 * kMiB);

  struct Case {
    std::string label;
    std::vector<std::string> args;
    // An upload knows its size at once; a download learns it from its first
    // part, and is drawn without a total until then.
    bool total_at_once;
    std::string success;
  };
  const std::vector<Case> cases = {
      {"Uploading", CopyArgs(upload, "s3://faults/up"), true,
       "Successfully copied object " + upload.string() + " to up"},
      {"Downloading", CopyArgs("s3://faults/up", download), false,
       "Successfully copied object up to " + download.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto text = CopyOnTerminal(c.args);
    ASSERT_EQ(text.exit_code, 0) << Visible(text.out);
    const size_t success = text.out.find(c.success + "\r\n");
    ASSERT_NE(success, std::string::npos) << Visible(text.out);
    const std::string before = text.out.substr(0, success);
    const std::string first_drawing = before.substr(0, before.find("\033[K"));
    EXPECT_EQ(first_drawing.rfind("\r" + c.label + " ", 0), 0u) << Visible(before);
    EXPECT_EQ(first_drawing.find(" / 12.0 MiB  ") != std::string::npos, c.total_at_once) << Visible(before);
    EXPECT_NE(before.find(" MiB / 12.0 MiB  "), std::string::npos) << Visible(before);
    // Redrawn in place (never a new line), and cleared just before the result.
    EXPECT_EQ(before.find('\n'), std::string::npos) << Visible(before);
    ASSERT_GE(before.size(), 4u);
    EXPECT_EQ(before.substr(before.size() - 4), "\r\033[K") << Visible(before);

    std::vector<std::string> as_json = c.args;
    as_json.push_back("--json");
    auto structured = CopyOnTerminal(as_json);
    ASSERT_EQ(structured.exit_code, 0) << Visible(structured.out);
    EXPECT_EQ(structured.out.find(c.label), std::string::npos) << Visible(structured.out);
    EXPECT_EQ(structured.out.find('\033'), std::string::npos) << Visible(structured.out);
    EXPECT_EQ(structured.out.rfind("{\r\n    \"result\": {", 0), 0u) << Visible(structured.out);
  }
  EXPECT_TRUE(SameBytes(ReadAll(download), content));

  // A failed transfer clears the line too, before the error.
  proxy_->CutAfterServerBytes(kMiB, TcpProxy::kAllConnections);
  auto failed = CopyOnTerminal(CopyArgs("s3://faults/up", folder_ / "failed.bin"));
  EXPECT_EQ(failed.exit_code, 255);
  const size_t error = failed.out.find("failed to get object: ");
  ASSERT_NE(error, std::string::npos) << Visible(failed.out);
  const std::string before = failed.out.substr(0, error);
  EXPECT_EQ(before.rfind("\rDownloading ", 0), 0u) << Visible(before);
  ASSERT_GE(before.size(), 4u);
  EXPECT_EQ(before.substr(before.size() - 4), "\r\033[K") << Visible(before);
}

}  // namespace
}  // namespace orbika::testing
