// orbika-emulator as a user runs it: its help, a port and a state folder of
// their choosing, and the lines it prints pasted into a shell that runs the
// real orbika.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/e2e.h"
#include "e2e/emulator_process.h"
#include "support/free_port.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orbika::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs `script` in bash as the user of `orbika` (its HOME, no ORBIKA_*
// variables but those the script sets).
ProcessResult RunShell(OrbikaRunner& orbika, const std::string& script) {
  ProcessOptions options;
  options.env = orbika.env();
  return RunProcess({"bash", "-c", script}, options);
}

TEST(EmulatorTest, HelpSaysHowToRunIt) {
  auto r = RunProcess({ORBIKA_FAKE_PLATFORM, "--help"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* part :
       {"usage: orbika-emulator", "--state-dir DIR", "~/.orbika-emulator", "default 8443", "--user NAME:PASSWORD",
        "alice-demo-password", "--no-object-store", "radosgw", "--persist", "emulator.db"}) {
    EXPECT_THAT(r.out, HasSubstr(part));
  }
}

TEST(EmulatorTest, ThePrintedLinesReachItAndItsCaOutlivesARestart) {
  TempDir dir;
  // A space in the folder's name: the printed lines must quote it.
  const std::string state = dir / "my state";
  const int port = FreePort();
  int logging_port = FreePort();
  while (logging_port == port) logging_port = FreePort();
  const std::vector<std::string> args = {"--state-dir",
                                         state,
                                         "--port",
                                         std::to_string(port),
                                         "--logging-port",
                                         std::to_string(logging_port),
                                         "--no-object-store",
                                         "--demo-logs",
                                         "--user",
                                         "bob:builder pw:acme"};
  OrbikaRunner orbika;
  std::vector<std::string> first_exports;
  std::string ca;
  {
    EmulatorProcess emulator(ORBIKA_FAKE_PLATFORM, args, dir / "emulator.log");
    EXPECT_EQ(emulator.port(), port);
    EXPECT_EQ(emulator.logging_port(), logging_port);
    auto env = emulator.Environment();
    const std::string host = "localhost:" + std::to_string(port);
    EXPECT_EQ(env["ORBIKA_HOST"], host);
    EXPECT_EQ(env["SSL_CERT_FILE"], state + "/tls/ca.pem");
    EXPECT_EQ(env["ORBIKA_LOGGING_TARGET"], "logging.localhost:" + std::to_string(logging_port));
    EXPECT_EQ(env["ORBIKA_TARSEL_URL"], "https://tarsel." + host + "/api/v1beta1");
    EXPECT_EQ(env["ORBIKA_TARSELSHARED_URL"], "https://tarselshared." + host + "/v1beta1");
    EXPECT_EQ(env["ORBIKA_S3_REGION"], "default");
    EXPECT_EQ(env.count("ORBIKA_S3_URL"), 0u);
    EXPECT_TRUE(emulator.Says("alice (organizations: acme, beta)"));
    EXPECT_TRUE(emulator.Says("bob (organizations: acme)"));
    EXPECT_TRUE(emulator.Says("No object store"));

    // The printed login, then commands that need the control plane, the
    // logging service and the model service.
    ASSERT_THAT(emulator.login_line(), HasSubstr("--username alice"));
    auto r = RunShell(orbika, ShellSession(emulator.export_lines(), ORBIKA_BINARY,
                                           {emulator.login_line(), "orbika iam resourcegroup pwd", "orbika logs read",
                                            "orbika tarsel models"}));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("order 1042 shipped"));
    EXPECT_THAT(r.out, HasSubstr("mistralai/Mistral-7B-Instruct-v0.3"));

    // A user added with --user logs in with the password given.
    auto bob = RunShell(orbika, ShellSession(emulator.export_lines(), ORBIKA_BINARY,
                                             {"orbika login --galaxy custom --non-interactive --username bob "
                                              "--password 'builder pw' --organization acme",
                                              "orbika iam resourcegroup pwd"}));
    EXPECT_EQ(bob.exit_code, 0) << bob.out << bob.err;
    auto wrong = RunShell(orbika, ShellSession(emulator.export_lines(), ORBIKA_BINARY,
                                               {"orbika login --galaxy custom --non-interactive --username bob "
                                                "--password builder --organization acme"}));
    EXPECT_NE(wrong.exit_code, 0);

    first_exports = emulator.export_lines();
    ca = ReadFile(state + "/tls/ca.pem");
    emulator.Stop();
  }

  // The same state folder: the same CA, so the lines exported before still
  // work (after a new login: the platform's state does not outlive it).
  EmulatorProcess again(ORBIKA_FAKE_PLATFORM, args, dir / "emulator.log");
  EXPECT_EQ(ReadFile(state + "/tls/ca.pem"), ca);
  EXPECT_EQ(again.export_lines(), first_exports);
  auto r = RunShell(orbika,
                    ShellSession(first_exports, ORBIKA_BINARY, {again.login_line(), "orbika iam resourcegroup pwd"}));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(EmulatorTest, WithoutRadosgwItRunsWithoutAnObjectStoreAndSaysSo) {
  TempDir dir;
  // A PATH with only what the emulator itself needs: no Ceph, no radosgw.
  std::filesystem::create_directories(dir / "bin");
  for (const char* program : {"sh", "bash", "openssl", "mkdir", "cat", "rm"}) {
    auto found = RunProcess({"bash", "-c", std::string("command -v ") + program});
    ASSERT_EQ(found.exit_code, 0) << program;
    std::string path = found.out.substr(0, found.out.find('\n'));
    std::filesystem::create_symlink(path, dir / ("bin/" + std::string(program)));
  }
  ProcessOptions options;
  options.env["PATH"] = dir / "bin";
  EmulatorProcess emulator(ORBIKA_FAKE_PLATFORM, {"--state-dir", dir / "state", "--port", "0"}, dir / "emulator.log",
                           options);
  EXPECT_TRUE(emulator.Says("No object store"));
  EXPECT_EQ(emulator.Environment().count("ORBIKA_S3_URL"), 0u);
  std::string log = ReadFile(dir / "emulator.log");
  EXPECT_THAT(log, HasSubstr("no local object store (radosgw"));
  EXPECT_THAT(log, HasSubstr("not installed"));
  EXPECT_THAT(log, Not(HasSubstr("starting the local object store")));
}

}  // namespace
}  // namespace orbika::testing
