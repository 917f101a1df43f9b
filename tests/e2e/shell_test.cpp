// The program's shell as a user meets it: help, version, errors, exit statuses,
// the documentation mode. Every test runs the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e.h"

namespace orbika::testing {
namespace {

namespace fs = std::filesystem;

// Runs the binary with a fresh OrbikaRunner per test and checks exit status, standard output and
// standard error separately. No test logs in, so commands either work without a config file, get a
// minimal one, or must fail with the text below. Most failures end with status 255, while a bad
// debug variable gives 1. The last tests generate the reference pages into temporary folders and
// then read them back, for the manual pages also with the system's own tools.
const char* const kNoConfig =
    "could not find orbika config file. Please run 'orbika login' or provide a custom path with '--config' to "
    "continue\n";

TEST(ShellTest, RootAloneAndGroupsPrintHelpWithoutConfig) {
  OrbikaRunner orbika;
  // An unknown word after a group, as in "iam nosuchkind", still prints help with status 0. After
  // the root command it is an error, as a later test shows.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"iam"}, {"iam", "nosuchkind"}, {"--help"}}) {
    auto r = orbika.Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  auto root = orbika.Run({});
  EXPECT_EQ(root.out.rfind("orbika - the command line interface to the orbika cloud\n\nUsage:\n", 0), 0u) << root.out;
  for (const char* group : {"help", "login", "version"}) {
    // The line feed and two spaces before the name tie the match to the start of a list entry, so
    // a mention inside a description does not count.
    EXPECT_NE(root.out.find(std::string("\n  ") + group + " "), std::string::npos) << group << "\n" << root.out;
  }
  EXPECT_EQ(root.out.find("completion"), std::string::npos) << "the completion command is hidden";
  EXPECT_EQ(root.out.find("--debug"), std::string::npos) << "the debug flags are hidden";
  EXPECT_NE(root.out.find("--force-yes"), std::string::npos);
}

TEST(ShellTest, HelpCommandWorksWithoutConfig) {
  OrbikaRunner orbika;
  auto r = orbika.Run({"help", "version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Get version info\n\nUsage:\n  orbika version [flags]\n", 0), 0u) << r.out;
}

TEST(ShellTest, VersionText) {
  OrbikaRunner orbika;
  auto r = orbika.Run({"version"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // regex_match must cover the whole output, so stray text fails. The commit line is optional as a
  // whole: a build that knows no commit prints only the other two.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("(Commit: [0-9a-f]{10}\n)?OS: linux\nArchitecture: [a-z0-9]+\n")))
      << r.out;
}

TEST(ShellTest, VersionJsonHasSortedKeysAndNoTrailingLineFeed) {
  OrbikaRunner orbika;
  auto r = orbika.Run({"version", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Unlike the text form, the Commit key stays when there is no commit and holds an empty string.
  // The pattern ends at the closing brace, so a final line feed would fail the match.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("\\{\n    \"Architecture\": \"[a-z0-9]+\",\n    \"Commit\": \"([0-9a-f]{10})?\",\n    \"OS\": "
                        "\"linux\"\n\\}")))
      << r.out;
}

TEST(ShellTest, UnknownCommandSuggestsAndExits255) {
  OrbikaRunner orbika;
  auto r = orbika.Run({"verison"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "unknown command \"verison\" for \"orbika\"\n\nDid you mean this?\n\tversion\n\n");
  // A word that resembles no command gets the bare message, without the suggestion block or its
  // blank lines.
  auto none = orbika.Run({"zzzzzz"});
  EXPECT_EQ(none.err, "unknown command \"zzzzzz\" for \"orbika\"\n");
}

TEST(ShellTest, ErrorsAsJsonEnvelopeOnlyForBareJsonArgument) {
  OrbikaRunner orbika;
  // With a bare --json the error moves to standard output as an object and standard error stays
  // empty, though the status is still 255. The "=true" spelling below leaves the error as plain
  // text.
  auto json = orbika.Run({"version", "extra", "--json"});
  EXPECT_EQ(json.exit_code, 255);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out,
            "{\n    \"message\": \"unknown command \\\"extra\\\" for \\\"orbika version\\\"\",\n"
            "    \"returnCode\": \"ERROR\"\n}\n");
  auto attached = orbika.Run({"version", "extra", "--json=true"});
  EXPECT_EQ(attached.exit_code, 255);
  EXPECT_EQ(attached.out, "");
  EXPECT_EQ(attached.err, "unknown command \"extra\" for \"orbika version\"\n");
}

TEST(ShellTest, FlagErrorsExit255) {
  OrbikaRunner orbika;
  struct Case {
    std::vector<std::string> args;
    // Empty means that the wording is not fixed; the test then only asks that some message is
    // printed.
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"version", "--bogus"}, "unknown flag: --bogus\n"},
           {{"version", "--force-yes=maybe"}, ""},
           {{"version", "--config"}, "flag needs an argument: --config\n"},
       }) {
    auto r = orbika.Run(c.args);
    EXPECT_EQ(r.exit_code, 255) << c.args.back();
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(r.err.empty());
  }
}

TEST(ShellTest, CommandsNeedingConfigFailWithoutIt) {
  OrbikaRunner orbika;
  // The completion commands carry no skip annotation: they need the file too.
  auto r = orbika.Run({"completion", "bash"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.err, kNoConfig);

  // /etc/passwd is a regular file, so the path below it fails with something other than a plain
  // missing file. That has its own message, which names the path.
  auto unreadable = orbika.Run({"completion", "bash", "--config", "/etc/passwd/config.yaml"});
  EXPECT_EQ(unreadable.exit_code, 255);
  EXPECT_EQ(unreadable.err, "could not read orbika config file at \"/etc/passwd/config.yaml\"\n");
}

TEST(ShellTest, ConfigFromEnvironmentIsUsedLiterally) {
  OrbikaRunner orbika;
  TempDir cwd;
  // Makes a folder really called "~" in the working directory. If the program expanded the tilde
  // it would look in the home folder instead, find no config there and fail.
  fs::create_directories(cwd.path() / "~");
  WriteFile(cwd / "~/config.yaml", "apiVersion: v1\nkind: Config\n");
  ProcessOptions options;
  options.cwd = cwd.path().string();
  options.env["ORBIKA_CONFIG"] = "~/config.yaml";
  // The completion command suits this check because it needs the config file but no login, so a
  // file with just these two header lines is enough.
  auto r = orbika.Run({"completion", "bash"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("complete"), std::string::npos);
}

TEST(ShellTest, DebugErrorsEnvironmentVariable) {
  OrbikaRunner orbika;
  // The empty string is accepted just like the listed values, although the error message does not
  // mention it.
  for (const char* good : {"TRUE", "1", "false", "0", ""}) {
    ProcessOptions options;
    options.env["ORBIKA_DEBUG_ERRORS"] = good;
    EXPECT_EQ(orbika.Run({"version"}, options).exit_code, 0) << good;
  }
  ProcessOptions options;
  options.env["ORBIKA_DEBUG_ERRORS"] = "yes";
  auto r = orbika.Run({"version"}, options);
  // Status 1 here, not the 255 of command errors. The version command needs no config, so the
  // variable is the only thing that can fail.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "unsupported value for env var ORBIKA_DEBUG_ERRORS, valid values are 'true', '1', 'false' and '0' "
            "(case-insensitive)\n");
}

TEST(ShellTest, DocumentationModeWritesOnePagePerVisibleCommand) {
  OrbikaRunner orbika;
  TempDir out;
  auto r = orbika.Run({"--gen-help", out.path().string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(out.path() / "orbika.md"));
  EXPECT_TRUE(fs::exists(out.path() / "orbika_version.md"));
  EXPECT_FALSE(fs::exists(out.path() / "orbika_completion.md"));
  // The help command is listed in the root help, yet it gets no page of its own.
  EXPECT_FALSE(fs::exists(out.path() / "orbika_help.md"));
  std::string page = ReadFile(out / "orbika_version.md");
  EXPECT_EQ(page.rfind("## orbika version\n", 0), 0u) << page;
  EXPECT_NE(page.find("### SEE ALSO"), std::string::npos);

  // With two further arguments the pages go to the working directory.
  TempDir cwd;
  ProcessOptions options;
  options.cwd = cwd.path().string();
  auto two = orbika.Run({"--gen-help", "a", "b"}, options);
  EXPECT_EQ(two.exit_code, 0);
  EXPECT_TRUE(fs::exists(cwd.path() / "orbika_version.md"));
  // Neither "a" nor "b" is taken as a target folder, so no folder named after the first argument
  // may appear.
  EXPECT_FALSE(fs::exists(cwd.path() / "a"));
}

// The pages describe every user's program: none names a path of the machine
// (or the environment) that generated them. A missing folder is made; one
// that cannot be is an error.
TEST(ShellTest, ReferencePagesNameNoPathOfTheirMachine) {
  OrbikaRunner orbika;
  TempDir out;
  ProcessOptions options;
  // Both made-up paths contain "builder", so one search word finds a leak of either variable into
  // a page.
  options.env["ORBIKA_CONFIG"] = "/builder-config/config.yaml";
  options.env["ORBIKA_S3_CREDENTIALS"] = "/builder-creds/credentials.ini";
  for (const char* generator : {"--gen-help", "--gen-man"}) {
    // Three missing levels, the first named after the generator, so the two sets of pages stay
    // apart and the creation of parent folders is tested too.
    const fs::path dir = out.path() / generator / "a" / "b";
    auto r = orbika.Run({generator, dir.string()}, options);
    ASSERT_EQ(r.exit_code, 0) << generator << ": " << r.err;
    EXPECT_EQ(r.err, "");
    size_t pages = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string page = ReadFile(entry.path().string());
      ++pages;
      for (const std::string& machine : {orbika.home().path().string(), std::string("builder")}) {
        EXPECT_EQ(page.find(machine), std::string::npos) << entry.path() << " names " << machine;
      }
    }
    // Without a lower bound an empty folder would pass, since the loop above would have nothing to
    // check.
    EXPECT_GT(pages, 30u) << generator;
  }
  // The defaults must still be shown, in a form that fits any user: "$HOME" for the config file
  // and "~" for the credentials file.
  EXPECT_NE(ReadFile(out / "--gen-help/a/b/orbika.md").find("(default \"$HOME/.orbika/config.yaml\")"),
            std::string::npos);
  EXPECT_NE(
      ReadFile(out / "--gen-man/a/b/orbika-storage-bucket-copy.1").find("(default \"~/.orbika/credentials.ini\")"),
      std::string::npos);

  // A regular file where a parent folder is needed makes the creation fail even for root, which a
  // folder without write permission would not.
  WriteFile(out / "file", "");
  for (const char* generator : {"--gen-help", "--gen-man"}) {
    auto r = orbika.Run({generator, out / "file/pages"});
    EXPECT_EQ(r.exit_code, 255) << generator;
    EXPECT_EQ(r.err, "mkdir " + (out / "file/pages") + ": not a directory\n");
  }
}

// Every manual page goes through groff and man without a warning, with the
// NAME line the whatis database reads, and shows its flags as a user types
// them (plain "-", whatever the locale).
TEST(ShellTest, ManualPagesReadCleanly) {
  OrbikaRunner orbika;
  TempDir out;
  ASSERT_EQ(orbika.Run({"--gen-man", out.path().string()}).exit_code, 0);
  std::vector<fs::path> pages;
  for (const auto& entry : fs::directory_iterator(out.path())) pages.push_back(entry.path());
  ASSERT_GT(pages.size(), 30u);
  ProcessOptions options;
  // A fixed width keeps line breaks the same on each machine, so the phrases searched for below
  // are not split differently. The UTF-8 locale matters because an unescaped hyphen can be
  // rendered there as another character, which a search for "-" would miss.
  options.env["MANWIDTH"] = "80";
  options.env["LC_ALL"] = "C.UTF-8";
  for (const fs::path& page : pages) {
    // -ww turns on all warnings and -z drops the formatted output. Warnings alone do not change
    // the exit status, so the empty standard error is the real check.
    auto groff = RunProcess({"groff", "-man", "-ww", "-z", page.string()}, options);
    EXPECT_EQ(groff.exit_code, 0) << page;
    EXPECT_EQ(groff.err, "") << page;
    auto man = RunProcess({"man", "--warnings", "-l", page.string()}, options);
    EXPECT_EQ(man.exit_code, 0) << page;
    EXPECT_EQ(man.err, "") << page;
    // lexgrog parses the NAME section the way the whatis database does and fails when it cannot
    // find a name and description.
    auto whatis = RunProcess({"lexgrog", page.string()}, options);
    EXPECT_EQ(whatis.exit_code, 0) << page << ": " << whatis.out;
  }

  auto copy = RunProcess({"man", "-l", out / "orbika-storage-bucket-copy.1"}, options);
  ASSERT_EQ(copy.exit_code, 0) << copy.err;
  // Samples from the rendered page: the NAME line, flags with and without a short form, an example
  // and the reference to the parent command. "orbika-storage-bucket(1)" cannot match the page's
  // own title, which has "-copy" before the bracket.
  for (const char* text :
       {"orbika-storage-bucket-copy - Copy file/object to/from a bucket", "-f, --from string", "-t, --to string",
        "-r, --recursive", "--s3-credentials string", "--config string",
        "orbika storage bucket copy --from s3://bucket/object --to /path/to/local/file", "orbika-storage-bucket(1)"}) {
    EXPECT_NE(copy.out.find(text), std::string::npos) << text << " is not in\n" << copy.out;
  }
  auto name = RunProcess({"lexgrog", out / "orbika-storage-bucket-copy.1"}, options);
  // A zero status only says that something was parsed; this checks that the name and the
  // description were split correctly and came through whole.
  EXPECT_NE(name.out.find("\"orbika-storage-bucket-copy - Copy file/object to/from a bucket\""), std::string::npos)
      << name.out;
}

}  // namespace
}  // namespace orbika::testing
