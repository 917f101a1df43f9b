// The completion scripts in real shells, as a new user meets them: bash (with
// Debian's bash-completion loading the script on demand, and without it,
// sourcing it from the rc file), zsh with compinit and the script in $fpath,
// fish with the script among its completions. Each shell runs in a tmux
// server of its own (its own socket, no tmux configuration, a clean HOME and
// rc files); the test types a partial command, presses Tab and reads the
// screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/logged_in.h"

namespace orbika::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto kScreenWait = std::chrono::seconds(15);

bool Have(const std::string& program) { return RunProcess({"sh", "-c", "command -v " + program}).exit_code == 0; }

// One shell in a detached tmux session of a private server.
class TmuxShell {
 public:
  TmuxShell(const std::vector<std::string>& command, const std::map<std::string, std::optional<std::string>>& env) {
    static int counter = 0;
    socket_ = "orbika-completion-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    ProcessOptions options;
    options.env = env;
    options.env["TMUX"] = std::nullopt;
    std::vector<std::string> argv = {"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-x",
                                     "160",  "-y", "40",    "-s", "t"};
    argv.insert(argv.end(), command.begin(), command.end());
    auto r = RunProcess(argv, options);
    started_ = r.exit_code == 0;
    EXPECT_TRUE(started_) << r.err;
  }
  ~TmuxShell() { RunProcess({"tmux", "-L", socket_, "kill-server"}); }
  TmuxShell(const TmuxShell&) = delete;
  TmuxShell& operator=(const TmuxShell&) = delete;

  bool started() const { return started_; }

  // Types `text` as it is.
  void Type(const std::string& text) const { Tmux({"send-keys", "-t", "t", "-l", text}); }
  // Presses keys by their tmux names ("Tab", "C-u").
  void Press(const std::string& key) const { Tmux({"send-keys", "-t", "t", key}); }

  std::string Screen() const { return Tmux({"capture-pane", "-p", "-t", "t"}); }

  // The screen line the cursor is on, trailing blanks removed.
  std::string CursorLine() const {
    std::string y = Tmux({"display-message", "-p", "-t", "t", "#{cursor_y}"});
    int row = std::atoi(y.c_str());
    std::istringstream lines(Screen());
    std::string line;
    for (int i = 0; std::getline(lines, line); ++i) {
      if (i == row) break;
      line.clear();
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
  }

  // Waits (bounded) until the cursor's line is `want`; false with the last
  // line seen in `seen`.
  bool WaitForLine(const std::string& want, std::string* seen) const {
    const auto end = std::chrono::steady_clock::now() + kScreenWait;
    do {
      *seen = CursorLine();
      if (*seen == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

 private:
  std::string Tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-L", socket_});
    return RunProcess(args).out;
  }

  std::string socket_;
  bool started_ = false;
};

enum class Shell { kBash, kBashCompletion, kZsh, kFish };

std::string ShellName(Shell shell) {
  switch (shell) {
    case Shell::kBash:
      return "Bash";
    case Shell::kBashCompletion:
      return "BashWithBashCompletion";
    case Shell::kZsh:
      return "Zsh";
    case Shell::kFish:
      return "Fish";
  }
  return "";
}

class ShellCompletionTest : public LoggedInTest, public ::testing::WithParamInterface<Shell> {
 protected:
  void SetUp() override {
    const std::string program = GetParam() == Shell::kFish ? "fish" : GetParam() == Shell::kZsh ? "zsh" : "bash";
    if (!Have(program) || !Have("tmux")) GTEST_FAIL() << program << " or tmux is not installed (scripts/setup)";
    ASSERT_NO_FATAL_FAILURE(LoggedInTest::SetUp());
    // The program is found on PATH by its name, as the scripts expect.
    fs::create_directories(bin_.path());
    fs::create_symlink(ORBIKA_BINARY, bin_.path() / "orbika");
    // The scripts as `orbika completion SHELL` writes them, saved once.
    for (const char* shell : {"bash", "zsh", "fish"}) {
      auto r = orbika_.Run({"completion", shell});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      scripts_[shell] = r.out;
    }
  }

  // Starts the shell with its rc files under the temporary HOME.
  std::unique_ptr<TmuxShell> Start() {
    const fs::path home = orbika_.home().path();
    auto env = orbika_.env();
    env["PATH"] = bin_.path().string() + ":/usr/local/bin:/usr/bin:/bin";
    env["XDG_CONFIG_HOME"] = (home / ".config").string();
    env["XDG_DATA_HOME"] = (home / ".local/share").string();
    env["BASH_COMPLETION_USER_DIR"] = std::nullopt;
    env["ZDOTDIR"] = std::nullopt;
    env["LANG"] = "C.UTF-8";
    std::vector<std::string> command;
    switch (GetParam()) {
      case Shell::kBash:
        WriteFile(home / "orbika.bash", scripts_["bash"]);
        WriteFile(home / ".bashrc", "PS1='$ '\nsource ~/orbika.bash\n");
        command = {"bash", "--noprofile", "--rcfile", (home / ".bashrc").string(), "-i"};
        break;
      case Shell::kBashCompletion:
        // bash-completion loads ~/.local/share/bash-completion/completions/orbika at the first Tab.
        fs::create_directories(home / ".local/share/bash-completion/completions");
        WriteFile(home / ".local/share/bash-completion/completions/orbika", scripts_["bash"]);
        WriteFile(home / ".bashrc", "PS1='$ '\nsource /usr/share/bash-completion/bash_completion\n");
        command = {"bash", "--noprofile", "--rcfile", (home / ".bashrc").string(), "-i"};
        break;
      case Shell::kZsh:
        fs::create_directories(home / ".zfunc");
        WriteFile(home / ".zfunc/_orbika", scripts_["zsh"]);
        WriteFile(home / ".zshrc", "PROMPT='$ '\nfpath=(~/.zfunc $fpath)\nautoload -U compinit\ncompinit\n");
        command = {"zsh", "-i"};
        break;
      case Shell::kFish:
        fs::create_directories(home / ".config/fish/completions");
        WriteFile(home / ".config/fish/completions/orbika.fish", scripts_["fish"]);
        WriteFile(home / ".config/fish/config.fish",
                  "set -g fish_greeting\nset -g fish_autosuggestion_enabled 0\n"
                  "function fish_prompt; echo -n '$ '; end\n");
        command = {"fish", "-i"};
        break;
    }
    auto shell = std::make_unique<TmuxShell>(command, env);
    std::string seen;
    EXPECT_TRUE(shell->WaitForLine("$", &seen)) << "no prompt; the screen:\n" << shell->Screen();
    return shell;
  }

  // Types `typed`, presses Tab, and expects the line to read `completed`
  // (a '|' marks where the cursor is: what is typed next lands there, so
  // "storage |" says a space followed the word and "s3://b/|" that none did).
  void ExpectCompletion(TmuxShell& shell, const std::string& typed, const std::string& completed) {
    SCOPED_TRACE(typed);
    shell.Type(typed);
    std::string seen;
    ASSERT_TRUE(shell.WaitForLine("$ " + typed, &seen)) << seen;
    shell.Press("Tab");
    const std::string at_cursor = completed.substr(0, completed.find('|'));
    std::string trimmed = at_cursor;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    EXPECT_TRUE(shell.WaitForLine("$ " + trimmed, &seen)) << seen << "\nthe screen:\n" << shell.Screen();
    shell.Type("Z");
    EXPECT_TRUE(shell.WaitForLine("$ " + at_cursor + "Z", &seen)) << seen << "\nthe screen:\n" << shell.Screen();
    shell.Press("C-u");
    ASSERT_TRUE(shell.WaitForLine("$", &seen)) << seen;
  }

  TempDir bin_;
  std::map<std::string, std::string> scripts_;
};

TEST_P(ShellCompletionTest, CommandsFlagsValuesAndNames) {
  auto client = Client();
  ASSERT_NE(client, nullptr);
  for (const auto& [group, version, kind, name] :
       std::vector<std::array<std::string, 4>>{{"compute.orbikalabs.net", "v1alpha1", "VirtualMachine", "web-1"},
                                               {"storage.orbikalabs.net", "v1alpha3", "Bucket", "backups"}}) {
    json object = {{"apiVersion", group + "/" + version}, {"kind", kind}, {"metadata", {{"name", name}}}};
    auto created = client->Kind(group, version, kind).CreateUnstructured(ctx_, object);
    ASSERT_TRUE(created) << created.error().message();
  }
  auto shell = Start();
  ASSERT_TRUE(shell->started());
  ExpectCompletion(*shell, "orbika sto", "orbika storage |");
  ExpectCompletion(*shell, "orbika storage bu", "orbika storage bucket |");
  ExpectCompletion(*shell, "orbika compute vm", "orbika compute vm |");
  ExpectCompletion(*shell, "orbika compute disk create d1 --disk-storage-c",
                   "orbika compute disk create d1 --disk-storage-class |");
  ExpectCompletion(*shell, "orbika compute disk create d1 --disk-size-unit G",
                   "orbika compute disk create d1 --disk-size-unit GB |");
  ExpectCompletion(*shell, "orbika compute vm show we", "orbika compute vm show web-1 |");
  ExpectCompletion(*shell, "orbika storage bucket list s3://ba", "orbika storage bucket list s3://backups/|");
  ExpectCompletion(*shell, "orbika storage bucket copy --from s3:", "orbika storage bucket copy --from s3://backups/|");
  EXPECT_EQ(shell->Screen().find("rror"), std::string::npos) << shell->Screen();
}

// zsh and fish list candidates with what they are beside them; bash lists
// bare values.
TEST_P(ShellCompletionTest, DescriptionsBesideTheCandidates) {
  auto client = Client();
  ASSERT_NE(client, nullptr);
  for (const char* name : {"web-1", "web-2"}) {
    json object = {
        {"apiVersion", "compute.orbikalabs.net/v1alpha1"}, {"kind", "VirtualMachine"}, {"metadata", {{"name", name}}}};
    auto created =
        client->Kind("compute.orbikalabs.net", "v1alpha1", "VirtualMachine").CreateUnstructured(ctx_, object);
    ASSERT_TRUE(created) << created.error().message();
  }
  const bool described = GetParam() == Shell::kZsh || GetParam() == Shell::kFish;
  struct Case {
    std::string typed;
    std::string listed;       // a candidate the list shows
    std::string description;  // what the list shows beside it, in zsh and fish
  };
  const std::vector<Case> cases = {
      {"orbika compute vm show web-", "web-2", "VirtualMachine"},
      {"orbika tarsel apikey ", "create", "Create new Tarsel Models API key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto shell = Start();
    ASSERT_TRUE(shell->started());
    shell->Type(c.typed);
    std::string seen;
    // A terminal's screen keeps no trailing spaces.
    std::string shown = c.typed;
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    ASSERT_TRUE(shell->WaitForLine("$ " + shown, &seen)) << seen;
    shell->Press("Tab");
    if (GetParam() != Shell::kFish) shell->Press("Tab");  // bash lists at the second Tab
    std::string screen;
    const auto end = std::chrono::steady_clock::now() + kScreenWait;
    do {
      screen = shell->Screen();
      if (screen.find(c.listed) != std::string::npos &&
          (!described || screen.find(c.description) != std::string::npos)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_NE(screen.find(c.listed), std::string::npos) << screen;
    if (described) {
      EXPECT_NE(screen.find(c.description), std::string::npos) << screen;
    } else {
      EXPECT_EQ(screen.find(c.description), std::string::npos) << screen;
    }
    EXPECT_EQ(screen.find('\t'), std::string::npos) << screen;
  }
}

TEST_P(ShellCompletionTest, NoErrorsBeforeLoggingIn) {
  fs::remove(orbika_.config_path());
  auto shell = Start();
  ASSERT_TRUE(shell->started());
  ExpectCompletion(*shell, "orbika sto", "orbika storage |");
  // Nothing to offer and nothing said: the line stays as typed.
  shell->Type("orbika compute vm show ");
  shell->Press("Tab");
  shell->Press("Tab");
  shell->Type("Z");
  std::string seen;
  EXPECT_TRUE(shell->WaitForLine("$ orbika compute vm show Z", &seen)) << seen << "\n" << shell->Screen();
  // The whole screen: the prompt and the typed lines, no message of any kind.
  std::istringstream lines(shell->Screen());
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (line.empty()) continue;
    EXPECT_TRUE(line.rfind("$", 0) == 0) << "unexpected line: " << line << "\n" << shell->Screen();
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellCompletionTest,
                         ::testing::Values(Shell::kBash, Shell::kBashCompletion, Shell::kZsh, Shell::kFish),
                         [](const auto& info) { return ShellName(info.param); });

}  // namespace
}  // namespace orbika::testing
