/*
 * Renders a command tree as Markdown or roff pages, one file per command in a single flat folder.
 * The two tree generators check the starting command, create the folder and hand WriteTree a pair
 * of functions, one naming the file and one building its text; WriteTree then recurses through the
 * children. DocumentedChildren picks both the pages to write and the children to link to, so the
 * two stay in step. The roff helpers escape text before it goes between the macros that ManPage
 * emits.
 */
#include "cli/docs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <vector>

#include "util/ascii.h"
#include "util/text.h"

namespace orbika::cli {

namespace {

// Also builds the link targets in MarkdownPage, so links match the files written: "orbika storage
// copy" gives "orbika_storage_copy.md".
std::string FileName(const Command& cmd) {
  std::string name = cmd.CommandPath();
  std::replace(name.begin(), name.end(), ' ', '_');
  return name + ".md";
}

// Returns the name without a section suffix, because headings and cross references use it bare;
// GenManTree adds ".1" for the file.
std::string ManName(const Command& cmd) {
  std::string name = cmd.CommandPath();
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

// Lowers just the first letter, and only an ASCII one, so that the reason reads on after "open
// <path>: ".
std::string ErrnoReason(int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

util::Status MakeFolder(const std::string& dir) {
  // An empty name stands for the current directory. WriteTree then uses the bare file name, since
  // "" + "/" would point at the file system root.
  if (dir.empty()) return util::Ok();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return util::Error(fmt::format("mkdir {}: {}", dir, ErrnoReason(ec.value())));
  return util::Ok();
}

// Sorted by name, so the output does not depend on the order of registration. The pointers are
// borrowed from the tree and must not outlive it.
std::vector<const Command*> DocumentedChildren(const Command& cmd) {
  std::vector<const Command*> children;
  for (const auto& child : cmd.Commands()) {
    if (child->IsAvailable()) children.push_back(child.get());
  }
  std::sort(children.begin(), children.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return children;
}

// One page per documented command: `name` gives its file name, `page` its text.
util::Status WriteTree(const Command& cmd, const std::string& dir,
                       const std::function<std::string(const Command&)>& name,
                       const std::function<std::string(const Command&)>& page) {
  const std::string path = dir.empty() ? name(cmd) : dir + "/" + name(cmd);
  // Binary mode keeps line ends as "\n" on every platform.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return util::Error(fmt::format("open {}: {}", path, ErrnoReason(errno)));
  file << page(cmd);
  file.close();
  // Checked after close() because buffered text may reach the disk only then, so a full disk can
  // first show up here.
  if (!file) return util::Error(fmt::format("write {}: failed", path));
  // The parent's page comes first. The first failure ends the whole walk, and pages already
  // written stay on disk.
  for (const Command* child : DocumentedChildren(cmd)) {
    if (auto st = WriteTree(*child, dir, name, page); !st.ok()) return st;
  }
  return util::Ok();
}

// ---------------------------------------------------------------------------
// roff

// Text for a roff input line: backslashes and minus signs escaped, a line
// that would start with a control character made plain.
std::string Roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // "\&" prints nothing but keeps the dot or quote from being read as a request: ".profile"
    // becomes "\&.profile".
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else if (c == '\t') {
      out += "    ";
    } else {
      out += c;
    }
  }
  return out;
}

// Running text: paragraphs (split at blank lines) in fill mode; a line that
// starts a list item ("- ", "* ") or is indented starts on a line of its own.
std::string RoffParagraphs(std::string_view text) {
  std::string out;
  bool pending_break = false;
  bool first = true;
  size_t start = 0;
  // With "<=" an empty text still gets one pass, as a single blank line that adds nothing. After
  // the last line, start is size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = util::TrimRight(text.substr(start, end - start), " \t\r");
    start = end + 1;
    if (line.empty()) {
      // Only noted here and emitted before the next non-blank line, so leading and trailing blank
      // lines leave no .PP and several in a row give one.
      pending_break = !first;
      continue;
    }
    if (pending_break) out += ".PP\n";
    pending_break = false;
    const bool item = line.starts_with("- ") || line.starts_with("* ") || line.front() == ' ' || line.front() == '\t';
    // In fill mode the line would otherwise be joined to the one before. After .PP no break is
    // needed.
    if (!first && item && !out.ends_with(".PP\n")) out += ".br\n";
    if (line.front() == ' ' || line.front() == '\t') line = util::TrimAsciiSpace(line);
    first = false;
    out += Roff(line) + "\n";
  }
  return out;
}

// Text shown as it is (examples): indented, no filling, no hyphenation.
std::string RoffVerbatim(std::string_view text) {
  // The examples' first and last lines are empty, and each line starts with a tab.
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  text = util::TrimRight(text, " \t\n");
  std::string out = ".PP\n.RS 4\n.nf\n";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Removes one tab at most; deeper indentation survives, with Roff turning each further tab
    // into four spaces.
    if (!line.empty() && line.front() == '\t') line.remove_prefix(1);
    out += Roff(util::TrimRight(line, " \t\r")) + "\n";
    start = end + 1;
  }
  return out + ".fi\n.RE\n";
}

std::string RoffOptions(const std::vector<Command::FlagUsage>& usages) {
  std::string out;
  for (const Command::FlagUsage& usage : usages) {
    // .TP takes the next line as the tag and what follows as its indented body, so the head has to
    // stay on one line.
    out += ".TP\n\\fB" + Roff(util::TrimAsciiSpace(usage.head)) + "\\fR\n";
    // A usage of several lines is one paragraph.
    std::string text = usage.text;
    std::replace(text.begin(), text.end(), '\n', ' ');
    out += Roff(text) + "\n";
  }
  return out;
}

}  // namespace

std::string MarkdownPage(const Command& cmd) {
  const std::string path = cmd.CommandPath();
  std::string out = fmt::format("## {}\n\n{}\n\n", path, cmd.short_desc());

  out += "### Synopsis\n\n";
  const std::string& desc = cmd.long_desc().empty() ? cmd.short_desc() : cmd.long_desc();
  out += desc + "\n\n";
  // A command that neither runs nor has documented children gets no usage block.
  if (cmd.Runnable())
    out += fmt::format("```\n{}\n```\n\n", cmd.UseLine());
  else if (!DocumentedChildren(cmd).empty())
    out += fmt::format("```\n{} [command]\n```\n\n", path);

  if (!cmd.example().empty()) out += fmt::format("### Examples\n\n```\n{}\n```\n\n", cmd.example());

  if (std::string local = cmd.LocalFlagUsages(Command::UsageFor::kReference); !local.empty()) {
    out += fmt::format("### Options\n\n```\n{}```\n\n", local);
  }
  if (std::string inherited = cmd.InheritedFlagUsages(Command::UsageFor::kReference); !inherited.empty()) {
    out += fmt::format("### Options inherited from parent commands\n\n```\n{}```\n\n", inherited);
  }

  const Command* parent = cmd.Parent();
  std::vector<const Command*> children = DocumentedChildren(cmd);
  if (parent || !children.empty()) {
    out += "### SEE ALSO\n\n";
    if (parent)
      out += fmt::format("* [{}]({})\t - {}\n", parent->CommandPath(), FileName(*parent), parent->short_desc());
    for (const Command* child : children) {
      out += fmt::format("* [{}]({})\t - {}\n", child->CommandPath(), FileName(*child), child->short_desc());
    }
    out += "\n";
  }
  return out;
}

util::Status GenMarkdownTree(const Command& root, const std::string& dir) {
  // WriteTree does not test its starting command, so it is done here. A top command without a
  // parent is documented even if it is not available; for others nothing is created and the call
  // succeeds.
  if (!root.IsAvailable() && root.Parent() != nullptr) return util::Ok();
  if (auto made = MakeFolder(dir); !made.ok()) return made;
  return WriteTree(root, dir, FileName, MarkdownPage);
}

std::string ManPage(const Command& cmd) {
  const std::string path = cmd.CommandPath();
  const std::string name = ManName(cmd);
  std::string title = name;
  for (char& c : title) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string out =
      fmt::format(".TH \"{}\" \"1\" \"\" \"{}\" \"User Commands\"\n", Roff(title), Roff(cmd.Root().Name()));
  // Paths and flags are not to be hyphenated, nor stretched to the margin.
  out += ".nh\n.ad l\n";
  // The whatis line needs a description: the long one's first line, or the
  // command itself, where the short one is missing.
  std::string summary = cmd.short_desc();
  // For a one-line text find() gives npos, and substr then takes it whole.
  if (summary.empty()) summary = cmd.long_desc().substr(0, cmd.long_desc().find('\n'));
  if (summary.empty()) summary = path;
  out += ".SH NAME\n" + Roff(name) + " \\- " + Roff(summary) + "\n";

  out += ".SH SYNOPSIS\n";
  std::string rest;
  if (cmd.Runnable()) {
    // Cuts the path off by length so that it can be bold and the rest plain: "orbika copy SRC"
    // with path "orbika copy" leaves " SRC". The min() keeps substr from throwing when the use
    // line is shorter than the path.
    rest = cmd.UseLine().substr(std::min(path.size(), cmd.UseLine().size()));
  } else if (!DocumentedChildren(cmd).empty()) {
    rest = " [command]";
  }
  out += "\\fB" + Roff(path) + "\\fR" + Roff(rest) + "\n";

  out += ".SH DESCRIPTION\n";
  out += RoffParagraphs(cmd.long_desc().empty() ? cmd.short_desc() : cmd.long_desc());

  if (auto local = cmd.FlagUsageList(false, Command::UsageFor::kReference); !local.empty()) {
    out += ".SH OPTIONS\n" + RoffOptions(local);
  }
  if (auto inherited = cmd.FlagUsageList(true, Command::UsageFor::kReference); !inherited.empty()) {
    out += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + RoffOptions(inherited);
  }
  if (!cmd.example().empty()) out += ".SH EXAMPLES\n" + RoffVerbatim(cmd.example());

  std::vector<const Command*> related;
  if (const Command* parent = cmd.Parent()) related.push_back(parent);
  for (const Command* child : DocumentedChildren(cmd)) related.push_back(child);
  if (!related.empty()) {
    out += ".SH SEE ALSO\n";
    for (size_t i = 0; i < related.size(); ++i) {
      // .BR sets its arguments alternately bold and roman and joins them without a space, so the
      // name is bold and "(1)," follows directly.
      out += ".BR " + Roff(ManName(*related[i])) + " (1)" + (i + 1 < related.size() ? ",\n" : "\n");
    }
  }
  return out;
}

util::Status GenManTree(const Command& root, const std::string& dir) {
  if (!root.IsAvailable() && root.Parent() != nullptr) return util::Ok();
  if (auto made = MakeFolder(dir); !made.ok()) return made;
  return WriteTree(
      root, dir, [](const Command& cmd) { return ManName(cmd) + ".1"; }, ManPage);
}

}  // namespace orbika::cli
