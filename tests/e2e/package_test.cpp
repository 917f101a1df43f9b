// The Debian packages built from this build tree (CPack), unpacked into a
// temporary root and run from there; and `cmake --install` into a prefix,
// which must put the same files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "e2e/emulator_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orbika::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

ProcessResult MustRun(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  ProcessOptions options;
  options.timeout = timeout;
  auto r = RunProcess(argv, options);
  EXPECT_EQ(r.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err << r.out;
  return r;
}

// The regular files and links below `root`, as paths relative to it.
std::set<std::string> FilesBelow(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

// The package that holds `path` (as the loader found it, else its real path).
std::string PackageOfFile(const std::string& path) {
  for (const std::string& candidate : {path, fs::weakly_canonical(path).string()}) {
    auto r = RunProcess({"dpkg-query", "-S", candidate});
    if (r.exit_code != 0) continue;
    std::string line = r.out.substr(0, r.out.find('\n'));
    std::string package = line.substr(0, line.find(": "));
    return package.substr(0, package.find(':'));
  }
  return "";
}

// Where the loader finds each library `file` needs: soname to path.
std::map<std::string, std::string> Resolved(const std::string& file) {
  std::map<std::string, std::string> paths;
  static const std::regex kArrow(R"(^\s*(\S+) => (/\S+))");
  static const std::regex kDirect(R"(^\s*(/\S+) \()");
  for (const auto& line : Lines(RunProcess({"ldd", file}).out)) {
    std::smatch m;
    if (std::regex_search(line, m, kArrow)) {
      paths[m[1]] = m[2];
    } else if (std::regex_search(line, m, kDirect)) {
      paths[fs::path(m[1].str()).filename()] = m[1];  // the dynamic loader, named by its path
    }
  }
  return paths;
}

// The package names of a Depends field, versions and alternatives dropped.
std::set<std::string> DependedOn(const std::string& depends) {
  std::set<std::string> names;
  static const std::regex kName(R"((?:^|[,|]\s*)([a-z0-9][a-z0-9+.-]+))");
  for (std::sregex_iterator it(depends.begin(), depends.end(), kName), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The packages of the build tree: made once per test run by ctest's
    // fixture, else here (nothing is rebuilt either way).
    fs::path packages = *dir_ / "packages";
    if (const char* made = std::getenv("ORBIKA_TEST_PACKAGES_DIR"); made != nullptr && *made != '\0') {
      packages = made;
      cpack_output_ = "no packages in " + packages.string() + " (made by the test packages.build)";
    } else {
      ProcessOptions options;
      options.timeout = std::chrono::seconds(240);
      auto r = RunProcess(
          {ORBIKA_CPACK, "-G", "DEB", "-B", packages, "--config", ORBIKA_BUILD_DIR "/CPackConfig.cmake"}, options);
      cpack_output_ = r.out + r.err;
      if (r.exit_code != 0) return;
    }
    if (!fs::is_directory(packages)) return;
    for (const auto& entry : fs::directory_iterator(packages)) {
      std::string name = entry.path().filename();
      if (name.rfind("orbika_", 0) == 0 && name.ends_with(".deb")) orbika_deb_ = entry.path();
      if (name.rfind("orbika-emulator_", 0) == 0 && name.ends_with(".deb")) emulator_deb_ = entry.path();
    }
    root_ = *dir_ / "root";
    for (const auto& deb : {orbika_deb_, emulator_deb_}) {
      if (!deb.empty()) RunProcess({"dpkg-deb", "-x", deb, root_});
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(orbika_deb_.empty()) << cpack_output_;
    ASSERT_FALSE(emulator_deb_.empty()) << cpack_output_;
  }

  static std::string Field(const std::string& deb, const std::string& field) {
    auto r = MustRun({"dpkg-deb", "-f", deb, field});
    return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  }
  static std::set<std::string> Contents(const std::string& deb) {
    std::set<std::string> files;
    for (const auto& line : Lines(MustRun({"dpkg-deb", "-c", deb}).out)) {
      auto dot = line.find(" ./");
      if (dot != std::string::npos && line.back() != '/') files.insert(line.substr(dot + 3));
    }
    return files;
  }
  // The sonames an ELF file of the unpacked root links.
  static std::vector<std::string> Needed(const std::string& file) {
    std::vector<std::string> sonames;
    static const std::regex kShared(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    for (const auto& line : Lines(MustRun({"readelf", "-d", file}).out)) {
      std::smatch m;
      if (std::regex_search(line, m, kShared)) sonames.push_back(m[1]);
    }
    return sonames;
  }
  static std::string Root(const std::string& path) { return root_ + "/" + path; }

  static TempDir* dir_;
  static std::string cpack_output_;
  static std::string orbika_deb_;
  static std::string emulator_deb_;
  static std::string root_;
};

TempDir* PackageTest::dir_ = nullptr;
std::string PackageTest::cpack_output_;
std::string PackageTest::orbika_deb_;
std::string PackageTest::emulator_deb_;
std::string PackageTest::root_;

const std::vector<std::string> kOrbikaFiles = {
    "usr/bin/orbika",
    "usr/lib/orbika/orbika-logs.so",
    "usr/share/bash-completion/completions/orbika",
    "usr/share/zsh/vendor-completions/_orbika",
    "usr/share/fish/vendor_completions.d/orbika.fish",
    "usr/share/doc/orbika/orbika.md",
    "usr/share/doc/orbika/orbika_login.md",
    "usr/share/doc/orbika/orbika_logs_read.md",
    "usr/share/man/man1/orbika.1.gz",
    "usr/share/man/man1/orbika-storage-bucket-copy.1.gz",
};
const std::vector<std::string> kEmulatorFiles = {
    "usr/bin/orbika-emulator",
    "usr/lib/orbika-emulator/objectstore",
    "usr/lib/orbika-emulator/make-test-ca.sh",
};

TEST_F(PackageTest, EachPackageHoldsItsOwnFilesAndNoneOfTheOther) {
  auto orbika = Contents(orbika_deb_);
  auto emulator = Contents(emulator_deb_);
  for (const auto& file : kOrbikaFiles) {
    EXPECT_EQ(orbika.count(file), 1u) << file;
    EXPECT_EQ(emulator.count(file), 0u) << file;
  }
  for (const auto& file : kEmulatorFiles) {
    EXPECT_EQ(emulator.count(file), 1u) << file;
    EXPECT_EQ(orbika.count(file), 0u) << file;
  }
  for (const auto& file : orbika) EXPECT_THAT(file, Not(HasSubstr("emulator"))) << "in the orbika package";
  // The whole command reference: every page the build generated.
  size_t pages = 0;
  for (const auto& entry : fs::directory_iterator(ORBIKA_BUILD_DIR "/shell-files/doc")) {
    std::string name = entry.path().filename();
    if (name.ends_with(".md")) {
      ++pages;
      EXPECT_EQ(orbika.count("usr/share/doc/orbika/" + name), 1u) << name;
    }
  }
  EXPECT_GT(pages, 10u);
  // And a manual page for each of them.
  size_t man_pages = 0;
  for (const auto& entry : fs::directory_iterator(ORBIKA_BUILD_DIR "/shell-files/man")) {
    std::string name = entry.path().filename();
    ++man_pages;
    EXPECT_TRUE(name.ends_with(".1.gz")) << name;
    EXPECT_EQ(orbika.count("usr/share/man/man1/" + name), 1u) << name;
  }
  EXPECT_EQ(man_pages, pages);
  EXPECT_EQ(Field(orbika_deb_, "Package"), "orbika");
  EXPECT_EQ(Field(emulator_deb_, "Package"), "orbika-emulator");
  EXPECT_THAT(Field(orbika_deb_, "Maintainer"), Not(IsEmpty()));
  EXPECT_THAT(Field(orbika_deb_, "Section"), Not(IsEmpty()));
  EXPECT_THAT(Field(orbika_deb_, "Description"), HasSubstr("command-line client"));
}

// Each package says which build it holds: its version, and the commit the
// program itself reports; with a real maintainer and homepage.
TEST_F(PackageTest, PackagesNameTheirVersionCommitAndMaintainer) {
  auto version = MustRun({Root("usr/bin/orbika"), "version"});
  std::smatch commit;
  const std::string text = version.out;
  ASSERT_TRUE(std::regex_search(text, commit, std::regex("Commit: ([0-9a-f]{10})\n"))) << text;
  for (const auto& deb : {orbika_deb_, emulator_deb_}) {
    EXPECT_EQ(Field(deb, "Version"), ORBIKA_VERSION) << deb;
    EXPECT_THAT(Field(deb, "Description"),
                HasSubstr("\n .\n Version " ORBIKA_VERSION ", built from commit " + commit[1].str() + "."))
        << deb;
    EXPECT_TRUE(std::regex_match(Field(deb, "Maintainer"), std::regex("[^<>@]+ <[^<>@ ]+@[a-z0-9.-]+\\.[a-z]+>")))
        << Field(deb, "Maintainer");
    EXPECT_THAT(Field(deb, "Maintainer"), Not(HasSubstr("example")));
    EXPECT_EQ(Field(deb, "Homepage"), "https://orbika.cloud") << deb;
  }
}

// lintian, Debian's package checker, finds no error or warning in either
// package but what the overrides file explains (each override carries its
// reason); its informational tags (hardening of the sanitizer build the
// tests pack) are not held against it.
TEST_F(PackageTest, LintianFindsNothingUnexplained) {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(240);
  auto r = RunProcess({"lintian", "--fail-on", "error,warning", "--display-level", ">=warning", "--suppress-tags",
                       "no-manual-page", orbika_deb_, emulator_deb_},
                      options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
}

// The revision a build records: git's for a tree that is a git work tree of
// its own, else the one given to the build (a source archive), never that of
// a repository the tree merely lies in.
TEST_F(PackageTest, RevisionComesFromGitOrTheBuildSetting) {
  TempDir work;
  const fs::path archive = work.path() / "outer" / "orbika-0.1.0";
  fs::create_directories(archive);
  MustRun({"git", "-C", (work.path() / "outer").string(), "init", "-q"});
  struct Case {
    std::string commit;
    int exit_code;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {"", 0, ""},
      {"0123456789ABCDEF0123456789abcdef01234567", 0, "0123456789"},
      {"not-a-commit", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commit);
    const fs::path output = work.path() / "revision.cpp";
    fs::remove(output);
    auto r = RunProcess({ORBIKA_CMAKE, "-DSOURCE_DIR=" + archive.string(), "-DOUTPUT=" + output.string(),
                         "-DCOMMIT=" + c.commit, "-P", ORBIKA_SOURCE_DIR "/cmake/WriteRevision.cmake"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code != 0) continue;
    EXPECT_THAT(ReadFile(output.string()), HasSubstr("kBuildRevision = \"" + c.recorded + "\";"));
    EXPECT_EQ(ReadFile((work.path() / "build_revision.txt").string()), c.recorded + "\n");
  }
  // The source tree of this build is a git work tree: git's commit wins.
  const fs::path output = work.path() / "own.cpp";
  MustRun({ORBIKA_CMAKE, "-DSOURCE_DIR=" ORBIKA_SOURCE_DIR, "-DOUTPUT=" + output.string(), "-DCOMMIT=abcdef0123", "-P",
           ORBIKA_SOURCE_DIR "/cmake/WriteRevision.cmake"});
  auto head = MustRun({"git", "-C", ORBIKA_SOURCE_DIR, "rev-parse", "--short=10", "HEAD"});
  EXPECT_THAT(ReadFile(output.string()), HasSubstr("kBuildRevision = \"" + head.out.substr(0, 10) + "\";"));
}

TEST_F(PackageTest, DependsNameThePackagesOfEveryLinkedLibrary) {
  const struct {
    std::string deb;
    std::vector<std::string> elf_files;
  } cases[] = {
      {orbika_deb_, {"usr/bin/orbika", "usr/lib/orbika/orbika-logs.so"}},
      {emulator_deb_, {"usr/bin/orbika-emulator"}},
  };
  for (const auto& c : cases) {
    auto depends = DependedOn(Field(c.deb, "Depends"));
    // Opened at run time, so no ELF file names it: it must be there anyway.
    EXPECT_EQ(depends.count("libcurl4"), 1u) << c.deb;
    size_t libraries = 0;
    for (const auto& file : c.elf_files) {
      auto resolved = Resolved(Root(file));
      for (const auto& soname : Needed(Root(file))) {
        ASSERT_EQ(resolved.count(soname), 1u) << soname << " of " << file << " is not found";
        std::string package = PackageOfFile(resolved[soname]);
        ASSERT_FALSE(package.empty()) << soname << " of " << file << " belongs to no package";
        EXPECT_EQ(depends.count(package), 1u) << package << " (" << soname << ", linked by " << file << ")";
        ++libraries;
      }
    }
    EXPECT_GT(libraries, 3u) << c.deb;
  }
  auto emulator_recommends = DependedOn(Field(emulator_deb_, "Recommends"));
  EXPECT_EQ(emulator_recommends.count("radosgw"), 1u);
  EXPECT_EQ(DependedOn(Field(orbika_deb_, "Depends")).count("orbika-emulator"), 0u);
}

TEST_F(PackageTest, TheUnpackedProgramRunsWithItsShellFilesAndPages) {
  auto version = MustRun({Root("usr/bin/orbika"), "version"});
  EXPECT_THAT(version.out, HasSubstr("OS: linux"));
  auto help = MustRun({Root("usr/bin/orbika"), "--help"});
  EXPECT_THAT(help.out, HasSubstr("Available Commands"));
  for (const auto& file : kOrbikaFiles) {
    std::error_code ec;
    EXPECT_GT(fs::file_size(Root(file), ec), 0u) << file;
  }
  EXPECT_THAT(ReadFile(Root("usr/share/doc/orbika/orbika_login.md")), HasSubstr("## orbika login"));
  // Each completion script is read by its shell without a syntax error.
  MustRun({"bash", "-n", Root("usr/share/bash-completion/completions/orbika")});
  MustRun({"zsh", "-n", Root("usr/share/zsh/vendor-completions/_orbika")});
  MustRun({"fish", "--no-execute", Root("usr/share/fish/vendor_completions.d/orbika.fish")});
}

TEST_F(PackageTest, TheUnpackedEmulatorAndProgramWorkTogether) {
  TempDir work;
  struct stat st {};
  for (const auto& file : kEmulatorFiles) {
    ASSERT_EQ(stat(Root(file).c_str(), &st), 0) << file;
    EXPECT_TRUE(st.st_mode & S_IXUSR) << file << " is not executable";
  }
  // The unpacked emulator finds its CA maker in the unpacked lib folder; the
  // unpacked program its gRPC module (logs read) in its own.
  EmulatorProcess emulator(Root("usr/bin/orbika-emulator"),
                           {"--state-dir", work / "state", "--port", "0", "--no-object-store", "--demo-logs"},
                           work / "emulator.log");
  EXPECT_TRUE(fs::exists(work / "state/tls/ca.pem"));
  OrbikaRunner orbika;
  ProcessOptions options;
  options.env = orbika.env();
  auto r = RunProcess({"bash", "-c",
                       ShellSession(emulator.export_lines(), Root("usr/bin/orbika"),
                                    {emulator.login_line(), "orbika logs read --limit 3"})},
                      options);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("order 1042 shipped"));
}

TEST_F(PackageTest, CmakeInstallPutsTheSameFiles) {
  // Below /usr (here under DESTDIR) exactly what the packages hold.
  TempDir staging;
  ProcessOptions options;
  options.env["DESTDIR"] = staging.path().string();
  auto usr = RunProcess({ORBIKA_CMAKE, "--install", ORBIKA_BUILD_DIR, "--prefix", "/usr"}, options);
  ASSERT_EQ(usr.exit_code, 0) << usr.err << usr.out;
  auto installed = FilesBelow(staging.path() / "usr");
  auto unpacked = FilesBelow(root_ + "/usr");
  EXPECT_EQ(installed, unpacked);
  for (const auto& file : kOrbikaFiles) EXPECT_EQ(installed.count(file.substr(4)), 1u) << file;

  // Below any other prefix the same, but for zsh's folder: zsh reads
  // site-functions there (/usr/local/share/zsh/site-functions).
  TempDir prefix;
  MustRun({ORBIKA_CMAKE, "--install", ORBIKA_BUILD_DIR, "--prefix", prefix.path().string()});
  auto local = FilesBelow(prefix.path());
  std::set<std::string> expected = unpacked;
  ASSERT_EQ(expected.erase("share/zsh/vendor-completions/_orbika"), 1u);
  expected.insert("share/zsh/site-functions/_orbika");
  EXPECT_EQ(local, expected);
  auto version = MustRun({prefix / "bin/orbika", "version"});
  EXPECT_THAT(version.out, HasSubstr("OS: linux"));
}

}  // namespace
}  // namespace orbika::testing
