/*
 * Builds a command tree whose flags write into a SampleState and whose hook, pre-run and run
 * functions append to its event list, so a test can see both what was parsed and what ran. The
 * flags and lambdas keep pointers or references to that state, so it must outlive the tree. The
 * returned root owns the subcommands, and the raw Command pointers used while building stay valid
 * only as long as it does.
 */
#include "sample_tree.h"

#include <fmt/format.h>

#include <chrono>

namespace orbika::cli::testing {

// Works in two steps: sscanf checks the shape of the text, then the calendar type checks that the
// day exists. Each step has its own error message.
util::Result<TimePoint> ParseDay(std::string_view text) {
  int y = 0;
  unsigned m = 0, d = 0;
  // Catches anything after the day. "2024-05-01" converts three fields, but "2024-05-01x" converts
  // four and is rejected, as is "2024-05" with two.
  char tail = 0;
  // A string_view need not end in a null character, which sscanf relies on, so the text is copied
  // first.
  std::string s(text);
  if (std::sscanf(s.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) {
    return util::Error(fmt::format("expected a date YYYY-MM-DD, got {}", Quote(text)));
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Well-formed numbers can still name no day: 2023-02-30 passes sscanf and is refused here.
  if (!ymd.ok()) return util::Error("no such day");
  return TimePoint(std::chrono::sys_days(ymd));
}

namespace {

// Makes a run function that logs its call, such as "run orbika compute disk create d1". The path
// is asked for at run time, once cmd hangs in the finished tree. Only the pointer what is
// captured, so it must point to text that lasts, such as a literal.
RunFunc Record(SampleState& state, Command* cmd, const char* what) {
  return [&state, cmd, what](const util::Context&, const std::vector<std::string>& args) -> util::Status {
    std::string line = fmt::format("{} {}", what, cmd->CommandPath());
    for (const auto& a : args) line += " " + a;
    state.events.push_back(line);
    // The string_view makes this compare text; comparing the two char pointers would compare
    // addresses.
    if (std::string_view(what) == "run") cmd->Out() << line << "\n";
    return util::Ok();
  };
}

}  // namespace

std::unique_ptr<Command> BuildSampleTree(SampleState& s, std::string root_name) {
  auto root = std::make_unique<Command>(root_name);
  root->SetShort("orbika CLI").SetLong("orbika - the command line interface to the orbika cloud");
  root->SetAnnotation("skip", "true");
  root->SetRootHook([&s](Command& cmd, const std::vector<std::string>&) -> util::Status {
    // Recorded before the refusal below, so a refused command still leaves its hook event but no
    // run event.
    s.events.push_back("hook " + cmd.CommandPath());
    // The pointer is null when the annotation is absent, hence the check before it is read. With
    // hook_fails set, version still passes and disk create is refused.
    const std::string* skip = cmd.Annotation("skip");
    if (s.hook_fails && !(skip && *skip == "true")) return util::Error("hook refused");
    return util::Ok();
  });
  auto pf = root->PersistentFlags();
  pf.String(&s.config, "config", 0, "/tmp/orbika.yaml", "Path to the config file").SetCompleter(FileNames());
  pf.Bool(&s.force_yes, "force-yes", 0, false, "Overrides confirmation prompts");
  pf.Bool(&s.json, "json", 0, false, "JSON output");
  pf.Bool(&s.debug, "debug", 0, false, "print debug logs").SetHidden();

  Command* compute = root->AddCommand(std::make_unique<Command>("compute"));
  compute->SetShort("Compute resources");

  Command* disk = compute->AddCommand(std::make_unique<Command>("disk"));
  disk->SetShort("Manage disks").SetLong("Manage the disks of the current resource group.").SetAliases({"dk"});
  // Persistent, so create, list and delete accept --zone too and share the one target.
  disk->PersistentFlags().String(&s.zone, "zone", 'z', "eu-1", "zone of the disks");

  // The first word is the name the command is found by; the rest appears only in its usage line.
  Command* create = disk->AddCommand(std::make_unique<Command>("create NAME"));
  create->SetShort("Create a disk").SetExample("  orbika compute disk create d1 --count 2").SetArgs(ExactArgs(1));
  create->SetRun(Record(s, create, "run"));
  auto f = create->Flags();
  f.Int(&s.count, "count", 'c', 0, "number of disks");
  f.Uint(&s.size, "size", 0, 0, "size in `bytes`");
  f.Uint32(&s.port, "port", 0, 8080, "port number");
  f.String(&s.organization, "organization", 'o', "prod", "organization name");
  // ParseDay is handed over as the flag's parser, so its error messages decide what a bad date
  // reports. The target is an optional and can stay empty when no day is given.
  f.Time(&s.expires_at, "expires-at", 'e', ParseDay, "expiry day");
  f.StringSlice(&s.tags, "tags", 't', {"a", "b"}, "tags");
  f.StringArray(&s.notes, "note", 0, {}, "notes");
  f.BoolSlice(&s.bits, "bits", 0, {}, "bits");
  f.IntSlice(&s.nums, "nums", 0, {}, "numbers");
  f.Bool(&s.wait, "wait", 'w', false, "wait for completion");
  f.Bool(&s.quiet, "quiet", 'q', false, "print less");

  Command* list = disk->AddCommand(std::make_unique<Command>("list"));
  list->SetShort("List disks").SetArgs(MaxArgs(1)).SetRun(Record(s, list, "run"));

  Command* del = disk->AddCommand(std::make_unique<Command>("delete NAME"));
  del->SetShort("Delete a disk").SetArgs(ExactArgs(1)).SetRun(Record(s, del, "run"));
  del->Flags().String(&s.reason, "reason", 0, "", "why").SetRequired();

  Command* login = root->AddCommand(std::make_unique<Command>("login"));
  login->SetShort("Log in").SetAnnotation("skip", "true");
  login->Flags().Bool(&s.non_interactive, "non-interactive", 0, false, "no prompts");
  login->Flags().String(&s.username, "username", 'u', "", "user name");
  login->Flags().String(&s.password, "password", 'p', "", "password");
  login->SetPreRun([&s, login](const util::Context&, const std::vector<std::string>&) -> util::Status {
    s.events.push_back("pre " + login->CommandPath());
    // Whether the two flags are required depends on another flag's parsed value, so they are
    // marked here and not while the tree is built.
    if (s.non_interactive) {
      if (auto st = login->MarkFlagRequired("username"); !st.ok()) return st;
      if (auto st = login->MarkFlagRequired("password"); !st.ok()) return st;
    }
    return util::Ok();
  });
  login->SetRun(Record(s, login, "run"));

  Command* version = root->AddCommand(std::make_unique<Command>("version"));
  version->SetShort("Get version info").SetArgs(NoArgs()).SetAnnotation("skip", "true");
  version->SetRun(Record(s, version, "run"));

  Command* copy = root->AddCommand(std::make_unique<Command>("copy SRC... DST"));
  // Two is the minimum because DST needs at least one SRC before it.
  copy->SetShort("Copy things").SetArgs(MinArgs(2)).SetArgsCompleter(FileNames()).SetRun(Record(s, copy, "run"));

  Command* secret = root->AddCommand(std::make_unique<Command>("secret"));
  secret->SetShort("Not for you").SetHidden().SetRun(Record(s, secret, "run"));
  return root;
}

}  // namespace orbika::cli::testing
