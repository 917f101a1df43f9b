/*
 * Builds the help text of a command and the listings of its flags. CollectFlagLines walks the
 * flags through VisitFlags and turns those of the wanted kind, own or inherited, into FlagLine
 * pairs; FlagUsages lays the pairs out in two columns, while FlagUsageList hands them out as
 * separate strings. HelpText puts the description first and then joins the sections for usage,
 * aliases, examples, sub-commands and flags with blank lines.
 */
#include <fmt/format.h>

#include <algorithm>

#include "cli/command.h"
#include "cli/internal.h"
#include "util/text.h"

namespace orbika::cli {

namespace {

std::string_view TrimRight(std::string_view s) { return util::TrimRight(s, " \t\n\r"); }

// One flag's line: the part before the usage column, and the rest.
struct FlagLine {
  std::string head;
  std::string tail;
};

// Without a shorthand the head starts with six spaces, the width of "  -f, ", so the long names
// line up. A usage of "write to `path`" gives the value name path and the text "write to path";
// with a single back quote the type name and the usage stay as they are.
FlagLine MakeFlagLine(const Flag& f, Command::UsageFor usage_for) {
  FlagLine line;
  line.head =
      f.shorthand() != 0 ? fmt::format("  -{}, --{}", f.shorthand(), f.name()) : fmt::format("      --{}", f.name());
  // A back-quoted word in the usage names the value in place of the type.
  std::string_view usage = f.usage();
  std::string varname(f.TypeName());
  std::string text(usage);
  if (auto open = usage.find('`'); open != std::string_view::npos) {
    if (auto close = usage.find('`', open + 1); close != std::string_view::npos) {
      varname = std::string(usage.substr(open + 1, close - open - 1));
      text = std::string(usage.substr(0, open)) + varname + std::string(usage.substr(close + 1));
    }
  }
  if (!varname.empty()) line.head += " " + varname;
  line.tail = std::move(text);
  const std::string& default_text =
      usage_for == Command::UsageFor::kReference && f.reference_default() ? *f.reference_default() : f.DefaultText();
  if (!default_text.empty()) {
    if (f.type() == FlagType::kString) {
      line.tail += fmt::format(" (default {})", Quote(default_text));
    } else {
      line.tail += fmt::format(" (default {})", default_text);
    }
  }
  return line;
}

// Sorts the caller's vector in place by flag name. With heads of 8 and 12 characters the width is
// 12, so the gaps are 7 and 3, and both usages start after 15 characters, which is also the length
// of the indent.
std::string RenderFlagLines(std::vector<std::pair<std::string_view, FlagLine>>& lines) {
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t width = 0;
  for (const auto& [name, line] : lines) width = std::max(width, line.head.size());
  const std::string indent(width + 3, ' ');
  std::string out;
  for (const auto& [name, line] : lines) {
    out += line.head;
    out.append(width - line.head.size() + 3, ' ');
    // Continuation lines of a multi-line usage stay in the usage column.
    for (char c : line.tail) {
      out.push_back(c);
      if (c == '\n') out += indent;
    }
    out.push_back('\n');
  }
  return out;
}

// The help command is listed even when IsAvailable() is false, but hiding it still removes it.
bool Listed(const Command& child) { return !child.hidden() && (child.IsAvailable() || child.IsHelpCommand()); }

}  // namespace

namespace {

std::vector<std::pair<std::string_view, FlagLine>> CollectFlagLines(const Command& cmd, bool inherited,
                                                                    Command::UsageFor usage_for) {
  std::vector<std::pair<std::string_view, FlagLine>> lines;
  bool own_help = false;
  VisitFlags(cmd, [&](const Flag& f, bool from_parent) {
    // Noted before the hidden check, so a command's own flag called help, hidden or not, keeps the
    // built-in line from being added.
    if (!from_parent && f.name() == "help") own_help = true;
    if (f.hidden() || from_parent != inherited) return;
    lines.emplace_back(f.name(), MakeFlagLine(f, usage_for));
  });
  bool dummy = false;
  Flag help = MakeHelpFlag(cmd, &dummy);
  // The key is the literal and not help.name(), because the keys are views and this Flag ends with
  // the function.
  if (!inherited && !own_help) lines.emplace_back("help", MakeFlagLine(help, usage_for));
  return lines;
}

}  // namespace

std::string Command::FlagUsages(bool inherited, UsageFor usage_for) const {
  auto lines = CollectFlagLines(*this, inherited, usage_for);
  return RenderFlagLines(lines);
}

std::vector<Command::FlagUsage> Command::FlagUsageList(bool inherited, UsageFor usage_for) const {
  auto lines = CollectFlagLines(*this, inherited, usage_for);
  // Sorted by name as in RenderFlagLines, so both forms of the listing agree on the order.
  std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<FlagUsage> usages;
  usages.reserve(lines.size());
  for (auto& [name, line] : lines) usages.push_back({std::move(line.head), std::move(line.tail)});
  return usages;
}

std::string Command::LocalFlagUsages(UsageFor usage_for) const { return FlagUsages(false, usage_for); }
std::string Command::InheritedFlagUsages(UsageFor usage_for) const { return FlagUsages(true, usage_for); }

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use_ : use_;
  // A use_ that already places "[flags]" itself keeps it there and gets no second one.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::HelpText() const {
  std::string out;
  std::string_view desc = TrimRight(long_.empty() ? short_ : long_);
  if (!desc.empty()) {
    out.append(desc);
    out += "\n\n";
  }
  std::vector<const Command*> listed;
  for (const auto& child : children_) {
    if (Listed(*child)) listed.push_back(child.get());
  }
  std::sort(listed.begin(), listed.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  // A command that cannot run and has no children ends after its description. One whose children
  // are all unlisted still goes on to the sections below.
  if (!Runnable() && listed.empty() && children_.empty()) return out;

  std::vector<std::string> sections;
  std::string usage = "Usage:";
  if (Runnable()) usage += "\n  " + UseLine();
  if (!listed.empty()) usage += "\n  " + CommandPath() + " [command]";
  sections.push_back(std::move(usage));
  if (!aliases_.empty()) {
    std::string s = "Aliases:\n  ";
    s.append(Name());
    for (const auto& a : aliases_) s += ", " + a;
    sections.push_back(std::move(s));
  }
  if (!example_.empty()) sections.push_back("Examples:\n" + example_);
  if (!listed.empty()) {
    std::size_t width = 0;
    for (const Command* c : listed) width = std::max(width, c->Name().size());
    std::string s = "Available Commands:";
    for (const Command* c : listed) {
      std::string row = "  ";
      row.append(c->Name());
      // For the names apply and version the width is 7, so apply is followed by four spaces and
      // version by two.
      row.append(width - c->Name().size() + 2, ' ');
      row += c->short_desc();
      s += "\n";
      // Trimming drops the padding of a row whose short description is empty.
      s.append(TrimRight(row));
    }
    sections.push_back(std::move(s));
  }
  if (std::string local = LocalFlagUsages(); !local.empty()) {
    // The line feed that ends the last flag line is cut here, since the loop below puts the blank
    // line between sections.
    sections.push_back("Flags:\n" + std::string(TrimRight(local)));
  }
  if (std::string inherited = InheritedFlagUsages(); !inherited.empty()) {
    sections.push_back("Global Flags:\n" + std::string(TrimRight(inherited)));
  }
  if (!listed.empty()) {
    sections.push_back(fmt::format("Use \"{} [command] --help\" for more information about a command.", CommandPath()));
  }
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i) out += "\n\n";
    out += sections[i];
  }
  out += "\n";
  return out;
}

}  // namespace orbika::cli
