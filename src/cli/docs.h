#pragma once
// Markdown reference pages for a command tree.

#include <string>

#include "cli/command.h"
#include "util/result.h"

namespace orbika::cli {

// Writes one page per available command below and including `root` into `dir`
// (which must exist), named after the command path with blanks replaced by "_"
// plus ".md"; existing files are truncated. The help command and hidden
// commands (with everything below them) get no page.
util::Status GenMarkdownTree(const Command& root, const std::string& dir);

// The page of one command.
std::string MarkdownPage(const Command& cmd);

}  // namespace orbika::cli
