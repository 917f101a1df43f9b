#pragma once
// Markdown reference pages for a command tree.

#include <string>

#include "cli/command.h"
#include "util/result.h"

namespace orbika::cli {

// Writes one page per available command below and including `root` into `dir`
// (created with its parents when missing), named after the command path with
// blanks replaced by "_" plus ".md"; existing files are truncated. The help
// command and hidden commands (with everything below them) get no page.
// Flags show their reference defaults (Flag::SetReferenceDefault).
util::Status GenMarkdownTree(const Command& root, const std::string& dir);

// The page of one command.
std::string MarkdownPage(const Command& cmd);

// The same tree as manual pages of section 1 (roff, man macros): one per
// command, named after the command path with blanks replaced by "-" plus
// ".1" ("orbika-storage-bucket-copy.1"), with NAME, SYNOPSIS, DESCRIPTION,
// OPTIONS, OPTIONS INHERITED FROM PARENT COMMANDS, EXAMPLES and SEE ALSO.
util::Status GenManTree(const Command& root, const std::string& dir);

// The manual page of one command.
std::string ManPage(const Command& cmd);

}  // namespace orbika::cli
