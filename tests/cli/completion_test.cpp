#include "cli/completion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "harness.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace orbika::cli::testing {
namespace {

using ::orbika::testing::ProcessOptions;
using ::orbika::testing::RunProcess;
using ::orbika::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct CompleteCase {
  std::string name;
  std::vector<std::string> words;
  std::vector<std::string> want;
  int directive;
};

// The values offered, without their descriptions.
std::vector<std::string> Values(const Completion& completion) {
  std::vector<std::string> values;
  for (const auto& candidate : completion.candidates) values.push_back(candidate.value);
  return values;
}

class CompleteTest : public ::testing::TestWithParam<CompleteCase> {};

TEST_P(CompleteTest, Candidates) {
  Harness h;
  Completion c = Complete(*h.root, GetParam().words);
  EXPECT_THAT(Values(c), ElementsAreArray(GetParam().want));
  EXPECT_EQ(c.directive, GetParam().directive);
}

INSTANTIATE_TEST_SUITE_P(
    Words, CompleteTest,
    ::testing::Values(
        // Visible commands of the root; hidden ones (secret, completion) left out.
        CompleteCase{"RootAll", {""}, {"compute", "copy", "help", "login", "version"}, kDirectiveNoFileComp},
        CompleteCase{"NoWordsAtAll", {}, {"compute", "copy", "help", "login", "version"}, kDirectiveNoFileComp},
        CompleteCase{"RootPrefix", {"co"}, {"compute", "copy"}, kDirectiveNoFileComp},
        CompleteCase{"HiddenNotOffered", {"sec"}, {}, kDirectiveNoFileComp},
        // Names and aliases, through an alias, behind flags with values.
        CompleteCase{"GroupOffersNamesNotAliases", {"compute", ""}, {"disk"}, kDirectiveNoFileComp},
        CompleteCase{"ThroughAlias", {"--config", "x", "compute", "dk", "c"}, {"create"}, kDirectiveNoFileComp},
        // Flags of the reached command, inherited persistent ones and help; hidden left out.
        CompleteCase{"LongFlags",
                     {"compute", "disk", "list", "--"},
                     {"--config", "--force-yes", "--help", "--json", "--zone"},
                     kDirectiveNoFileComp},
        CompleteCase{"AllFlagForms",
                     {"compute", "disk", "-"},
                     {"--config", "--force-yes", "--help", "--json", "--zone", "-h", "-z"},
                     kDirectiveNoFileComp},
        CompleteCase{"FlagPrefix", {"compute", "disk", "create", "--c"}, {"--config", "--count"}, kDirectiveNoFileComp},
        // A path flag's value goes to the shell's file names, in every form.
        CompleteCase{"FlagValue", {"compute", "--config", ""}, {}, kDirectiveDefault},
        CompleteCase{"AttachedValue", {"--config=fo"}, {}, kDirectiveDefault},
        CompleteCase{"ValueAfterSplitEquals", {"compute", "--config", "=", "fo"}, {}, kDirectiveDefault},
        CompleteCase{"SplitEqualsItself", {"compute", "--config", "="}, {}, kDirectiveDefault},
        // Values and arguments without a completer get nothing, not file names.
        CompleteCase{"ShorthandValue", {"compute", "disk", "create", "-o", ""}, {}, kDirectiveNoFileComp},
        CompleteCase{"LeafArgument", {"compute", "disk", "create", ""}, {}, kDirectiveNoFileComp},
        CompleteCase{"FileArgument", {"copy", "a", ""}, {}, kDirectiveDefault},
        CompleteCase{"AfterDoubleDash", {"login", "--", "-"}, {}, kDirectiveDefault},
        // A bool flag takes no value: the next word is a command again.
        CompleteCase{"AfterBool", {"--json", "v"}, {"version"}, kDirectiveNoFileComp}),
    [](const auto& info) { return info.param.name; });

// A tree where aliases sit beside names that begin like them, and flags and
// arguments with completers.
struct AliasTree {
  AliasTree() {
    auto add = [](Command& parent, std::string use, std::vector<std::string> aliases) {
      Command* c = parent.AddCommand(std::make_unique<Command>(std::move(use)));
      c->SetAliases(std::move(aliases)).SetRun([](const util::Context&, const std::vector<std::string>&) {
        return util::Ok();
      });
      return c;
    };
    Command* storage = add(root, "storage", {"sto"});
    Command* bucket = add(*storage, "bucket", {"bu"});
    add(*bucket, "list", {"ls"});
    add(*bucket, "delete", {"rm", "del"});
    Command* copy = add(*bucket, "copy", {"cp"});
    copy->Flags().String(&from, "from", 'f', "", "source").SetCompleter(FileNames());
    copy->Flags().String(&mode, "mode", 'm', "", "mode").SetCompleter(FixedValues({"Ingress", "Egress"}));
    copy->Flags().String(&note, "note", 0, "", "note");
    copy->Flags().Bool(&wait, "wait", 0, false, "wait");
    Command* compute = add(root, "compute", {});
    add(*compute, "virtualmachine", {"vm"});
    add(*compute, "disk", {"dk"});
    add(*compute, "diskimage", {"img", "image", "dki"});
    Command* show = add(*compute, "show NAME", {});
    show->SetArgsCompleter([this](const CompletionRequest& request) {
      requests.push_back(request.args.size());
      if (!request.args.empty()) return Completion{{}, kDirectiveNoFileComp};
      return Completion{{"web-1", "web-2", "db"}, kDirectiveNoSpace | kDirectiveNoFileComp};
    });
    add(root, "hidden", {"hid"})->SetHidden();
  }
  Command root{"orbika"};
  std::string from, mode, note;
  bool wait = false;
  std::vector<std::size_t> requests;  // the number of earlier arguments, per call of the show completer
};

class CandidateRulesTest : public ::testing::TestWithParam<CompleteCase> {};

TEST_P(CandidateRulesTest, Candidates) {
  AliasTree tree;
  Completion c = Complete(tree.root, GetParam().words);
  EXPECT_THAT(Values(c), ElementsAreArray(GetParam().want));
  EXPECT_EQ(c.directive, GetParam().directive);
}

constexpr int kNoFiles = kDirectiveNoFileComp;

INSTANTIATE_TEST_SUITE_P(
    Words, CandidateRulesTest,
    ::testing::Values(
        // A prefix of a name completes to the name, even when it is an alias too.
        CompleteCase{"AliasThatIsAPrefixOfItsName", {"sto"}, {"storage"}, kNoFiles},
        CompleteCase{"AliasBesideTheName", {"storage", "bu"}, {"bucket"}, kNoFiles},
        CompleteCase{"AliasPrefixOfAnotherName", {"storage", "bucket", "del"}, {"delete"}, kNoFiles},
        CompleteCase{"EmptyWordNamesOnly", {"storage", "bucket", ""}, {"copy", "delete", "list"}, kNoFiles},
        CompleteCase{"PrefixOfSeveralNames", {"compute", "d"}, {"disk", "diskimage"}, kNoFiles},
        // No name matches: the one alias that does.
        CompleteCase{"NameBeforeAlias", {"compute", "v"}, {"virtualmachine"}, kNoFiles},
        CompleteCase{"WholeAlias", {"compute", "vm"}, {"vm"}, kNoFiles},
        CompleteCase{"OneAliasMatches", {"storage", "bucket", "r"}, {"rm"}, kNoFiles},
        CompleteCase{"AliasSharingAPrefix", {"compute", "dk"}, {"dk"}, kNoFiles},
        // Several aliases match: only one equal to the word is offered.
        CompleteCase{"SeveralAliasesNoneWhole", {"compute", "im"}, {}, kNoFiles},
        CompleteCase{"SeveralAliasesOneWhole", {"compute", "img"}, {"img"}, kNoFiles},
        CompleteCase{"HiddenAliasNotOffered", {"hi"}, {}, kNoFiles},
        CompleteCase{"NothingMatches", {"compute", "zz"}, {}, kNoFiles},
        // A known set of values, in each way a value can be written.
        CompleteCase{"ValueSet", {"sto", "bu", "cp", "--mode", ""}, {"Ingress", "Egress"}, kNoFiles},
        CompleteCase{"ValuePrefix", {"storage", "bucket", "copy", "--mode", "E"}, {"Egress"}, kNoFiles},
        CompleteCase{"ShorthandValue", {"storage", "bucket", "copy", "-m", "I"}, {"Ingress"}, kNoFiles},
        CompleteCase{"AttachedValue", {"storage", "bucket", "copy", "--mode=E"}, {"--mode=Egress"}, kNoFiles},
        CompleteCase{"SplitValue", {"storage", "bucket", "copy", "--mode", "=", "In"}, {"Ingress"}, kNoFiles},
        CompleteCase{"NoSuchValue", {"storage", "bucket", "copy", "--mode", "x"}, {}, kNoFiles},
        // A path: file names; a free text, a bool or an unknown flag: nothing.
        CompleteCase{"PathValue", {"storage", "bucket", "copy", "--from", "sr"}, {}, kDirectiveDefault},
        CompleteCase{"AttachedPathValue", {"storage", "bucket", "copy", "--from=sr"}, {}, kDirectiveDefault},
        CompleteCase{"FreeTextValue", {"storage", "bucket", "copy", "--note", ""}, {}, kNoFiles},
        CompleteCase{"BoolAttached", {"storage", "bucket", "copy", "--wait=t"}, {}, kNoFiles},
        CompleteCase{"UnknownFlagValue", {"storage", "bucket", "copy", "--nope", ""}, {}, kNoFiles},
        CompleteCase{"AfterBoolFlag", {"storage", "bucket", "copy", "--wait", ""}, {}, kNoFiles},
        // Positional arguments from the command's completer, filtered, its directive kept.
        CompleteCase{"Argument", {"compute", "show", ""}, {"web-1", "web-2", "db"}, kDirectiveNoSpace | kNoFiles},
        CompleteCase{"ArgumentPrefix", {"compute", "show", "we"}, {"web-1", "web-2"}, kDirectiveNoSpace | kNoFiles},
        CompleteCase{"SecondArgument", {"compute", "show", "db", ""}, {}, kNoFiles},
        CompleteCase{"ArgumentWithoutCompleter", {"storage", "bucket", "list", ""}, {}, kNoFiles}),
    [](const auto& info) { return info.param.name; });

TEST(CandidateRulesTest, CompleterSeesTheEarlierArgumentsOnly) {
  AliasTree tree;
  (void)Complete(tree.root, {"compute", "show", "db", "we"});
  (void)Complete(tree.root, {"compute", "show", "w"});
  EXPECT_THAT(tree.requests, ElementsAre(1u, 0u));
}

TEST(CompleteCommandTest, NeverRunsHookOrCommand) {
  for (const char* request : {"__complete", "__completeNoDesc"}) {
    SCOPED_TRACE(request);
    Harness h;
    h.state.hook_fails = true;
    ASSERT_TRUE(h.Run({request, "compute", "disk", "d"}).ok());
    EXPECT_THAT(h.out.str(), ::testing::StartsWith("delete"));
    EXPECT_THAT(h.state.events, IsEmpty());
    EXPECT_EQ(h.root->ExecutedCommand(), nullptr);
  }
}

// `__complete` describes commands by their short texts and flags by their
// usage; `__completeNoDesc` gives the bare values, as before descriptions.
TEST(CompleteCommandTest, DescriptionsOnlyWhenAskedFor) {
  struct Case {
    std::vector<std::string> words;
    std::string described;
    std::string bare;
  };
  const std::vector<Case> cases = {
      {{"compute", "disk", ""},
       "create\tCreate a disk\ndelete\tDelete a disk\nlist\tList disks\n:4\n",
       "create\ndelete\nlist\n:4\n"},
      {{"version", "--j"}, "--json\tJSON output\n:4\n", "--json\n:4\n"},
      {{"compute", "disk", "create", "-c"}, "-c\tnumber of disks\n:4\n", "-c\n:4\n"},
      {{"compute", "disk", "list", "--h"}, "--help\thelp for list\n:4\n", "--help\n:4\n"},
      // An alias offered alone is described as its command.
      {{"compute", "dk"}, "dk\tManage disks\n:4\n", "dk\n:4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    for (bool descriptions : {true, false}) {
      Harness h;
      std::vector<std::string> argv = {descriptions ? "__complete" : "__completeNoDesc"};
      argv.insert(argv.end(), c.words.begin(), c.words.end());
      ASSERT_TRUE(h.Run(argv).ok());
      EXPECT_EQ(h.out.str(), descriptions ? c.described : c.bare);
    }
  }
}

TEST(CompleteCommandTest, DescriptionIsOneFieldOfOneLine) {
  Completion c{{{"a", "first\tpart\nsecond line"}, {"b", ""}, "c"}, kDirectiveNoSpace};
  EXPECT_EQ(FormatCompletion(c, true), "a\tfirst part\nb\nc\n:2\n");
  EXPECT_EQ(FormatCompletion(c, false), "a\nb\nc\n:2\n");
}

TEST(CompletionCommandTest, HiddenWithFourShells) {
  Harness h;
  h.root->InitDefaultCommands();
  Command* completion = h.root->FindChild("completion");
  ASSERT_NE(completion, nullptr);
  EXPECT_TRUE(completion->hidden());
  EXPECT_EQ(completion->use(), "completion [bash|zsh|fish|powershell]");
  std::vector<std::string> names;
  for (const auto& c : completion->Commands()) names.emplace_back(c->Name());
  EXPECT_THAT(names, ElementsAre("bash", "zsh", "fish", "powershell"));
  ASSERT_TRUE(h.Run({"completion", "powershell"}).ok());
  EXPECT_THAT(h.out.str(), HasSubstr("Register-ArgumentCompleter -Native -CommandName 'orbika'"));
  Harness z;
  auto st = z.Run({"completion", "zsh", "extra"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "unknown command \"extra\" for \"orbika completion zsh\"");
}

// The scripts, checked against the sample program in real shells.
class ShellTest : public ::testing::Test {
 protected:
  static std::string Script(const std::string& shell) {
    auto r = RunProcess({CLI_SAMPLE_BINARY, "completion", shell});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  static bool Have(const std::string& shell) { return RunProcess({"sh", "-c", "command -v " + shell}).exit_code == 0; }
  TempDir dir_;
};

TEST_F(ShellTest, CompletionCommandNeedsTheHookButCompleteDoesNot) {
  ProcessOptions failing;
  failing.env["SAMPLE_HOOK_FAILS"] = "1";
  auto script = RunProcess({CLI_SAMPLE_BINARY, "completion", "bash"}, failing);
  EXPECT_EQ(script.exit_code, 255);
  EXPECT_EQ(script.err, "hook refused\n");
  auto complete = RunProcess({CLI_SAMPLE_BINARY, "__completeNoDesc", "comp"}, failing);
  EXPECT_EQ(complete.exit_code, 0);
  EXPECT_EQ(complete.out, "compute\n:4\n");
}

TEST_F(ShellTest, BashCompletesThroughTheProgram) {
  ASSERT_TRUE(Have("bash"));
  const std::string script_path = dir_ / "sample.bash";
  orbika::testing::WriteFile(script_path, Script("bash"));
  orbika::testing::WriteFile(dir_ / "notes.txt", "x");
  // What bash hands the function: the line up to the cursor and its words
  // (split at the characters of COMP_WORDBREAKS too), the program's name
  // replaced by its path in both.
  struct Case {
    std::string line;   // after the program name, up to the cursor
    std::string words;  // after the program name, bash array syntax
    int cword;
    std::string want;  // COMPREPLY, one per line
  };
  const std::vector<Case> cases = {
      {" ", "''", 1, "compute\ncopy\nhelp\nlogin\nversion\n"},
      {" comp", "comp", 1, "compute\n"},
      {" compute d", "compute d", 2, "disk\n"},
      {" compute dk", "compute dk", 2, "dk\n"},
      {" compute disk create --c", "compute disk create --c", 4, "--config\n--count\n"},
      {" compute disk create -", "compute disk create -", 4,
       "--bits\n--config\n--count\n--expires-at\n--force-yes\n--help\n--json\n--note\n--nums\n--organization\n"
       "--port\n--quiet\n--size\n--tags\n--wait\n--zone\n-c\n-e\n-h\n-o\n-q\n-t\n-w\n-z\n"},
      // The cursor word is not the last one.
      {" comp", "comp disk", 1, "compute\n"},
      // Where a path is expected: file names from the current directory.
      {" copy no", "copy no", 2, "notes.txt\n"},
      {" --config ", "--config ''", 2, "notes.txt\nsample.bash\n"},
      // "--config=no" reaches the program whole; bash replaces only "no".
      {" --config=no", "--config = no", 3, "notes.txt\n"},
      {" --config =no", "--config = no", 3, "notes.txt\n"},
      // Elsewhere nothing, not file names.
      {" compute disk create no", "compute disk create no", 4, ""},
      // Nothing and no file fallback below a group.
      {" compute zz", "compute zz", 2, ""},
  };
  for (const Case& c : cases) {
    const std::string program = CLI_SAMPLE_BINARY;
    const std::string line = program + c.line;
    const std::string body = "source " + script_path + "\n" + "COMP_WORDS=('" + program + "' " + c.words + ")\n" +
                             "COMP_CWORD=" + std::to_string(c.cword) + "\nCOMP_LINE='" + line +
                             "'\nCOMP_POINT=" + std::to_string(line.size()) + "\n__sample_complete\n" +
                             "if (( ${#COMPREPLY[@]} )); then printf '%s\\n' \"${COMPREPLY[@]}\" | sort; fi\n";
    ProcessOptions opts;
    opts.cwd = dir_.path().string();
    auto r = RunProcess({"bash", "--norc", "--noprofile", "-c", body}, opts);
    EXPECT_EQ(r.exit_code, 0) << c.line << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.line;
  }
}

TEST_F(ShellTest, ZshAndFishScriptsParse) {
  for (const std::string shell : {"zsh", "fish"}) {
    if (!Have(shell)) {
      ADD_FAILURE() << shell << " is not installed (scripts/setup installs it)";
      continue;
    }
    const std::string path = dir_ / ("sample." + shell);
    orbika::testing::WriteFile(path, Script(shell));
    auto r = RunProcess({shell, "-n", path});
    EXPECT_EQ(r.exit_code, 0) << shell << ": " << r.err;
  }
}

TEST_F(ShellTest, ZshCompletesThroughTheProgram) {
  if (!Have("zsh")) GTEST_SKIP() << "zsh is not installed";
  const std::string path = dir_ / "sample.zsh";
  orbika::testing::WriteFile(path, Script("zsh"));
  // Outside the line editor compadd and _files do not exist: stand-ins print
  // what the completion function offers.
  const std::string program = CLI_SAMPLE_BINARY;
  // _describe gets "value:description" entries, a ':' of the value escaped.
  const std::string body = "compdef() { : }\nsource " + path +
                           "\n"
                           "_describe() { print -l -- \"${(@P)4}\" \"${(@)argv[5,-1]}\" }\n"
                           "_files() { print FILES }\n"
                           "words=(" +
                           program + " compute d); CURRENT=3; _sample\nwords=(" + program +
                           " ''); CURRENT=2; _sample\nwords=(" + program + " copy a ''); CURRENT=4; _sample\nwords=(" +
                           program + " compute zz); CURRENT=3; _sample\n";
  auto r = RunProcess({"zsh", "-f", "-c", body});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "disk:Manage disks\ncompute:Compute resources\ncopy:Copy things\nhelp:Help about any command\n"
            "login:Log in\nversion:Get version info\nFILES\n");
}

TEST_F(ShellTest, FishCompletesThroughTheProgram) {
  if (!Have("fish")) GTEST_SKIP() << "fish is not installed";
  const std::string path = dir_ / "sample.fish";
  orbika::testing::WriteFile(path, Script("fish"));
  const std::string program = CLI_SAMPLE_BINARY;
  // `complete -C` asks fish for the completions of a command line; the script
  // registers them for the program's name, so call the program by that name.
  const std::string link = dir_ / "sample";
  std::filesystem::create_symlink(program, link);
  ProcessOptions opts;
  opts.env["PATH"] = dir_.path().string() + ":" + std::string(std::getenv("PATH"));
  auto r = RunProcess({"fish", "--no-config", "-c", "source " + path + "; complete -C 'sample compute d'"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "disk\tManage disks\n");
}

}  // namespace
}  // namespace orbika::cli::testing
