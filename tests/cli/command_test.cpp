/*
 * Drives a command tree with argument lists and checks the returned status, the recorded hook,
 * pre-run and run events, and the captured output. Most tests build a new Harness, call Run once
 * and then read its state, streams and root, so one command line cannot colour the next. Two
 * tables cover step order and unknown commands, and single tests cover the hook, word lookup,
 * help, tree navigation and streams. The last tests build a bare Command instead, to check
 * contexts and argument checks without the sample tree.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace orbika::cli::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// What one command line does: its error (empty on success), the events, and
// whether help was printed.
struct OrderCase {
  std::string name;
  std::vector<std::string> argv;
  // Compared with the whole message, not a part of it, so a change of wording in the framework
  // shows up here.
  std::string error;
  // Compared in full and in order. A case that fails midway lists the steps that ran before the
  // failure, so an empty list means that not even the hook was reached.
  std::vector<std::string> events;
  bool help = false;
};

class OrderTest : public ::testing::TestWithParam<OrderCase> {};

// Each case runs on its own Harness. The event list shows how far the command line got, while the
// status and HelpShown tell how it ended.
TEST_P(OrderTest, StepsRunInOrder) {
  const OrderCase& c = GetParam();
  Harness h;
  auto st = h.Run(c.argv);
  if (c.error.empty()) {
    EXPECT_TRUE(st.ok()) << st.error().message();
  } else {
    // ASSERT leaves the test here, so the next line never asks a successful status for its error.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_EQ(h.state.events, c.events);
  EXPECT_EQ(h.root->HelpShown(), c.help);
  EXPECT_EQ(h.err.str(), "");  // the framework never prints errors
  // The output is checked where the last event is a run. CompletionRunsHook, for one, ends on its
  // hook event and is left out, as are the cases that print help.
  if (!c.events.empty() && c.events.back().starts_with("run ")) {
    EXPECT_THAT(h.out.str(), StartsWith("run "));
  }
  // A failed command line must leave standard output empty, even when help was asked for: "--help
  // --bogus" gives the flag error and no help text.
  if (!c.error.empty()) {
    EXPECT_EQ(h.out.str(), "");
  }
}

// The case name becomes part of the test's name, so it must be unique within the table and made of
// letters and digits. Events hold the resolved command path followed by the arguments left after
// flag parsing: "compute dk create d1" is recorded as "run orbika compute disk create d1", with
// the alias replaced by the name.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrderTest,
    ::testing::Values(
        OrderCase{"RunsHookThenCommand",
                  {"compute", "dk", "create", "d1"},
                  "",
                  {"hook orbika compute disk create", "run orbika compute disk create d1"}},
        OrderCase{"FlagsInterleaved",
                  {"--json", "compute", "-z", "x", "disk", "list", "--config", "c", "a"},
                  "",
                  {"hook orbika compute disk list", "run orbika compute disk list a"}},
        OrderCase{
            "PreRunBetweenHookAndRun", {"login"}, "", {"hook orbika login", "pre orbika login", "run orbika login"}},
        // The pre-run step marks flags required; the check runs after it (and after the hook).
        OrderCase{"RequiredAfterPreRun",
                  {"login", "--non-interactive"},
                  "required flag(s) \"password\", \"username\" not set",
                  {"hook orbika login", "pre orbika login"}},
        OrderCase{"RequiredSatisfied",
                  {"login", "--non-interactive", "-u", "me", "--password=pw"},
                  "",
                  {"hook orbika login", "pre orbika login", "run orbika login"}},
        OrderCase{"StaticRequired",
                  {"compute", "disk", "delete", "d1"},
                  "required flag(s) \"reason\" not set",
                  {"hook orbika compute disk delete"}},
        // Help wins over the argument check and the required flags; nothing runs.
        OrderCase{"HelpBeatsRequired", {"login", "--non-interactive", "-h"}, "", {}, true},
        OrderCase{"HelpBeatsArgCheck", {"compute", "disk", "create", "--help"}, "", {}, true},
        OrderCase{"HelpFalseIsNoHelp", {"version", "--help=false"}, "", {"hook orbika version", "run orbika version"}},
        // But a flag error comes first.
        OrderCase{
            "FlagErrorBeatsHelp", {"compute", "disk", "create", "--help", "--bogus"}, "unknown flag: --bogus", {}},
        // The argument check runs before the hook.
        OrderCase{"ArgCheckBeforeHook", {"compute", "disk", "create"}, "accepts 1 arg(s), received 0", {}},
        OrderCase{"ExactTooMany", {"compute", "disk", "create", "a", "b"}, "accepts 1 arg(s), received 2", {}},
        OrderCase{"AtMost", {"compute", "disk", "list", "a", "b"}, "accepts at most 1 arg(s), received 2", {}},
        OrderCase{"AtLeast", {"copy", "a"}, "requires at least 2 arg(s), only received 1", {}},
        OrderCase{"NoArgs", {"version", "extra"}, "unknown command \"extra\" for \"orbika version\"", {}},
        OrderCase{"AnyArgs",
                  {"login", "a", "b", "c"},
                  "",
                  {"hook orbika login", "pre orbika login", "run orbika login a b c"}},
        // Groups and the root print help without running the hook.
        OrderCase{"RootAlone", {}, "", {}, true}, OrderCase{"GroupAlone", {"compute"}, "", {}, true},
        OrderCase{"UnknownWordBelowGroup", {"compute", "bogus", "x"}, "", {}, true},
        OrderCase{"HiddenCommandStillRuns", {"secret"}, "", {"hook orbika secret", "run orbika secret"}},
        // The help command is an ordinary command: the hook runs for it.
        OrderCase{"HelpCommandRunsHook", {"help", "compute"}, "", {"hook orbika help"}, true},
        // The completion scripts' commands also go through the hook.
        OrderCase{"CompletionRunsHook", {"completion", "fish"}, "", {"hook orbika completion fish"}}),
    [](const auto& info) { return info.param.name; });

// With hook_fails set, the hook still records its event, but its error becomes the result of Run
// and no run event follows.
TEST(HookTest, FailingHookStopsTheCommand) {
  Harness h;
  h.state.hook_fails = true;
  auto st = h.Run({"compute", "disk", "create", "d1"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "hook refused");
  EXPECT_THAT(h.state.events, ElementsAre("hook orbika compute disk create"));
  // A command carrying the annotation passes the same hook.
  Harness v;
  v.state.hook_fails = true;
  EXPECT_TRUE(v.Run({"version"}).ok());
}

TEST(HookTest, HookSeesCommandAndArguments) {
  Harness h;
  Command* seen = nullptr;
  std::vector<std::string> seen_args;
  // Replaces the harness's own hook for this test. The lambda writes to locals by reference, which
  // works because it is called during the Run below, while they are still alive.
  h.root->SetRootHook([&](Command& cmd, const std::vector<std::string>& args) {
    seen = &cmd;
    seen_args = args;
    return util::Ok();
  });
  // "--count 3" is consumed as a flag with its value, so the hook should get "d1" as the sole
  // argument.
  ASSERT_TRUE(h.Run({"compute", "disk", "create", "--count", "3", "d1"}).ok());
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->CommandPath(), "orbika compute disk create");
  // Compares addresses: the hook must get the very node that was executed, not a copy with the
  // same path.
  EXPECT_EQ(seen, h.root->ExecutedCommand());
  EXPECT_THAT(seen_args, ElementsAre("d1"));
}

// Finding the command means knowing which flags take a value, since a flag's value can look like a
// subcommand name. Each form gets its own Harness so that flag values and the executed command
// start fresh.
TEST(LookupTest, ValueOfAncestorPersistentFlagIsNotACommandWord) {
  Harness h;
  // "disk" here is the value of --config, so "create" is an unknown word below compute.
  ASSERT_TRUE(h.Run({"compute", "--config", "disk", "create"}).ok());
  EXPECT_TRUE(h.root->HelpShown());
  EXPECT_EQ(h.root->ExecutedCommand()->CommandPath(), "orbika compute");
  EXPECT_EQ(h.state.config, "disk");
  // A bool flag does not swallow the next word.
  Harness b;
  ASSERT_TRUE(b.Run({"--json", "version"}).ok());
  EXPECT_EQ(b.root->ExecutedCommand()->CommandPath(), "orbika version");
  // Nor does a shorthand with its value attached.
  Harness z;
  ASSERT_TRUE(z.Run({"compute", "disk", "-zfoo", "list"}).ok());
  EXPECT_EQ(z.root->ExecutedCommand()->CommandPath(), "orbika compute disk list");
  EXPECT_EQ(z.state.zone, "foo");
}

struct UnknownCase {
  std::vector<std::string> argv;
  // The whole message. With suggestions it ends in a newline after the last one; without them it
  // stops at the closing quote of the path.
  std::string want;
};

class UnknownCommandTest : public ::testing::TestWithParam<UnknownCase> {};

// An unknown word below the root must fail before the hook, so no events and no output are
// expected.
TEST_P(UnknownCommandTest, MessageAndSuggestions) {
  Harness h;
  auto st = h.Run(GetParam().argv);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), GetParam().want);
  EXPECT_THAT(h.state.events, IsEmpty());
  EXPECT_EQ(h.out.str(), "");
}

// "comput" and "logn" are each one letter short of a command, while "ver" lacks four letters of
// "version" and is found by its prefix. "COMPUTE" shows that case does not matter for suggestions.
// "secrets" is one letter from the hidden "secret", so its empty suggestion list comes from
// hiding, not from distance. In the last case the tab is expected as a backslash and a "t", which
// keeps the message on one line.
INSTANTIATE_TEST_SUITE_P(
    Root, UnknownCommandTest,
    ::testing::Values(
        UnknownCase{{"comput"}, "unknown command \"comput\" for \"orbika\"\n\nDid you mean this?\n\tcompute\n"},
        UnknownCase{{"COMPUTE"}, "unknown command \"COMPUTE\" for \"orbika\"\n\nDid you mean this?\n\tcompute\n"},
        // By prefix, further than two edits away.
        UnknownCase{{"ver"}, "unknown command \"ver\" for \"orbika\"\n\nDid you mean this?\n\tversion\n"},
        // Two matches, sorted: "co" is a prefix of copy and compute.
        UnknownCase{{"co"}, "unknown command \"co\" for \"orbika\"\n\nDid you mean this?\n\tcompute\n\tcopy\n"},
        UnknownCase{{"xyzzy"}, "unknown command \"xyzzy\" for \"orbika\""},
        // Hidden commands are never suggested.
        UnknownCase{{"secrets"}, "unknown command \"secrets\" for \"orbika\""},
        // The unknown word is found behind flags and their values.
        UnknownCase{{"--config", "x", "--json", "logn", "compute"},
                    "unknown command \"logn\" for \"orbika\"\n\nDid you mean this?\n\tlogin\n"},
        UnknownCase{{"a\tb"}, "unknown command \"a\\tb\" for \"orbika\""}));

// The topic words are resolved like a command line, aliases included: "help compute dk" must print
// the same text as the help of compute disk. With no topic the root's help is printed.
TEST(HelpCommandTest, PrintsTheNamedCommandsHelp) {
  Harness h;
  ASSERT_TRUE(h.Run({"help", "compute", "dk"}).ok());
  EXPECT_EQ(h.out.str(), h.HelpOf({"compute", "disk"}));
  EXPECT_TRUE(h.root->HelpShown());
  Harness r;
  ASSERT_TRUE(r.Run({"help"}).ok());
  EXPECT_EQ(r.out.str(), r.HelpOf({}));
}

// An unknown topic is not an error: the status stays ok, and a line quoting each topic word comes
// before the root's help.
TEST(HelpCommandTest, UnknownTopicPrintsRootHelp) {
  Harness h;
  ASSERT_TRUE(h.Run({"help", "bogus", "x"}).ok());
  EXPECT_EQ(h.out.str(), "Unknown help topic [`bogus` `x`]\n" + h.HelpOf({}));
}

TEST(HelpCommandTest, UseLineAndShort) {
  Harness h;
  // The help command is not in the tree until the default commands are added, so this call comes
  // before the lookup. The runs further down must then find it present and not add a second one.
  h.root->InitDefaultCommands();
  Command* help = h.root->FindChild("help");
  ASSERT_NE(help, nullptr);
  EXPECT_EQ(help->use(), "help [command]");
  EXPECT_EQ(help->short_desc(), "Help about any command");
  EXPECT_TRUE(help->IsHelpCommand());
  // Added once, however often the tree runs.
  ASSERT_TRUE(h.Run({"version"}).ok());
  ASSERT_TRUE(h.Run({"version"}).ok());
  int helps = 0;
  // The comparison adds 1 for each child named help and 0 for the others.
  for (const auto& c : h.root->Commands()) helps += c->Name() == "help";
  EXPECT_EQ(helps, 1);
}

TEST(CommandTest, TreeNavigation) {
  Harness h;
  // FindChild accepts an alias, yet the node found reports its real name, as the checks below
  // show.
  Command* disk = h.root->FindChild("compute")->FindChild("dk");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->Name(), "disk");
  EXPECT_EQ(&disk->Root(), h.root.get());
  EXPECT_EQ(disk->Parent()->Name(), "compute");
  Command* create = disk->FindChild("create");
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create->Name(), "create");
  EXPECT_EQ(create->CommandPath(), "orbika compute disk create");
  EXPECT_EQ(create->UseLine(), "orbika compute disk create NAME [flags]");
  EXPECT_EQ(disk->FindChild("nope"), nullptr);
  // Annotation gives a pointer that is null when the key is absent, so this check must pass before
  // the next line dereferences it.
  ASSERT_NE(h.root->FindChild("version")->Annotation("skip"), nullptr);
  EXPECT_EQ(*h.root->FindChild("version")->Annotation("skip"), "true");
  EXPECT_EQ(h.root->FindChild("compute")->Annotation("skip"), nullptr);
}

TEST(CommandTest, StreamsAreInheritedUnlessSet) {
  Harness h;
  Command* list = h.root->FindChild("compute")->FindChild("disk")->FindChild("list");
  EXPECT_EQ(&list->Out(), &h.out);
  EXPECT_EQ(&list->Err(), &h.err);
  std::ostringstream own;
  // Set on the leaf alone: the run's output moves to this stream and the root's stream stays
  // empty.
  list->SetOut(own);
  ASSERT_TRUE(h.Run({"compute", "disk", "list"}).ok());
  EXPECT_EQ(own.str(), "run orbika compute disk list\n");
  EXPECT_EQ(h.out.str(), "");
  std::istringstream in("typed");
  // The input is set on the root after the tree was built, and list still reads from it, so a
  // child has to look up its parent's stream when asked rather than keep one from construction.
  h.root->SetIn(in);
  std::string word;
  list->In() >> word;
  EXPECT_EQ(word, "typed");
}

// The context is cancelled before Execute, and the resulting error must come back with its kind
// intact, so that a caller can tell cancellation from other failures.
TEST(CommandTest, RunErrorAndContextAreHandedThrough) {
  Command root("tool");
  util::Context ctx;
  ctx.Cancel();
  root.SetRun([](const util::Context& c, const std::vector<std::string>&) -> util::Status {
    if (auto e = c.Err()) return *e;
    return util::Ok();
  });
  root.SetArgs(NoArgs());
  auto st = root.Execute(ctx, {});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(util::ErrorKind::kCanceled));
}

TEST(CommandTest, CustomArgCheck) {
  Command root("tool");
  bool ran = false;
  root.SetRun([&](const util::Context&, const std::vector<std::string>&) {
    ran = true;
    return util::Ok();
  });
  root.SetArgs(ArgCheck([](const Command& cmd, const std::vector<std::string>& args) -> util::Status {
    // One argument leaves a remainder of 1 and is refused before the run function sets ran; two
    // leave 0 and pass.
    if (args.size() % 2) return util::Error(std::string(cmd.Name()) + " wants pairs");
    return util::Ok();
  }));
  auto st = root.Execute(util::Context(), {"a"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "tool wants pairs");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(root.Execute(util::Context(), {"a", "b"}).ok());
  EXPECT_TRUE(ran);
  Command ranged("r");
  ranged.SetRun([](const util::Context&, const std::vector<std::string>&) { return util::Ok(); });
  ranged.SetArgs(RangeArgs(1, 2));
  auto r = ranged.Execute(util::Context(), {"a", "b", "c"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "accepts between 1 and 2 arg(s), received 3");
}

TEST(CommandTest, RootWithRunAndArgCheckTakesArguments) {
  // A root with its own argument check is not subject to the unknown-command rule.
  Command root("tool");
  std::vector<std::string> got;
  root.SetRun([&](const util::Context&, const std::vector<std::string>& args) {
    got = args;
    return util::Ok();
  });
  root.SetArgs(ExactArgs(1));
  // AddCommand takes ownership and returns a pointer to the new child, which allows the chained
  // call. The child matters here: it makes "file" a word that could have been taken for a mistyped
  // subcommand.
  root.AddCommand(std::make_unique<Command>("sub"))->SetRun([](const util::Context&, const std::vector<std::string>&) {
    return util::Ok();
  });
  ASSERT_TRUE(root.Execute(util::Context(), {"file"}).ok());
  EXPECT_THAT(got, ElementsAre("file"));
  // "file" matches no child, so the root itself is the command executed.
  EXPECT_EQ(root.ExecutedCommand(), &root);
}

}  // namespace
}  // namespace orbika::cli::testing
