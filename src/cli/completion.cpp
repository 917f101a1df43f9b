#include "cli/completion.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/command.h"
#include "cli/internal.h"

namespace orbika::cli {

namespace {

// Shell function names may not contain every character a program name may.
std::string Identifier(std::string_view program) {
  std::string id;
  for (char c : program) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    id.push_back(ok ? c : '_');
  }
  return id;
}

}  // namespace

Completion Complete(Command& root, const std::vector<std::string>& words) {
  root.InitDefaultCommands();
  Completion result;
  const std::string current = words.empty() ? std::string() : words.back();
  std::vector<std::string> before;
  if (!words.empty()) before.assign(words.begin(), words.end() - 1);

  // "--" among the earlier words ends the flags: only positional words follow.
  const bool after_dashes = std::find(before.begin(), before.end(), "--") != before.end();
  auto found = CommandAccess::Find(root, before);
  Command& cmd = *found.cmd;
  if (found.value_pending || after_dashes) return result;
  // bash splits "--flag=value" at '=' into three words: the value is being typed.
  if (current == "=" || (before.size() >= 2 && before.back() == "=" && before[before.size() - 2].starts_with("-"))) {
    return result;
  }

  auto add = [&](std::string candidate) {
    if (candidate.starts_with(current)) result.candidates.push_back(std::move(candidate));
  };

  if (current.starts_with("-")) {
    // A value attached with '=' is left to the shell.
    if (current.find('=') != std::string::npos) return result;
    bool own_help = false;
    VisitFlags(cmd, [&](const Flag& f, bool from_parent) {
      if (!from_parent && f.name() == "help") own_help = true;
      if (f.hidden()) return;
      add("--" + f.name());
      if (f.shorthand() != 0) add(std::string("-") + f.shorthand());
    });
    if (!own_help) {
      add("--help");
      if (CommandAccess::HelpShorthandFree(cmd)) add("-h");
    }
    std::sort(result.candidates.begin(), result.candidates.end());
    result.directive = kDirectiveNoFileComp;
    return result;
  }

  bool has_visible_children = false;
  for (const auto& child : cmd.Commands()) has_visible_children = has_visible_children || !child->hidden();
  if (has_visible_children && found.positional.empty()) {
    for (const auto& child : cmd.Commands()) {
      if (child->hidden()) continue;
      add(std::string(child->Name()));
      for (const auto& alias : child->aliases()) add(alias);
    }
    std::sort(result.candidates.begin(), result.candidates.end());
    result.candidates.erase(std::unique(result.candidates.begin(), result.candidates.end()), result.candidates.end());
    result.directive = kDirectiveNoFileComp;
  }
  return result;
}

std::string BashCompletionScript(std::string_view program) {
  const std::string id = Identifier(program);
  return fmt::format(R"SH(# bash completion for {0}
# Load with: source <({0} completion bash)

__{1}_complete() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local out
    # The program prints one candidate per line, then ":<directive>".
    out=$("${{COMP_WORDS[0]}}" __complete "${{COMP_WORDS[@]:1:COMP_CWORD}}" 2>/dev/null) || return 0
    local -a lines=()
    local line
    while IFS='' read -r line; do
        lines+=("$line")
    done <<< "$out"
    local directive=0
    local last=$(( ${{#lines[@]}} - 1 ))
    if (( last >= 0 )) && [[ ${{lines[last]}} == :* ]]; then
        directive=${{lines[last]#:}}
        unset 'lines[last]'
    fi
    COMPREPLY=()
    if (( ${{#lines[@]}} > 0 )); then
        COMPREPLY=("${{lines[@]}}")
    elif (( (directive & 4) == 0 )); then
        # Nothing to offer: complete file names.
        compopt -o filenames 2>/dev/null
        while IFS='' read -r line; do
            COMPREPLY+=("$line")
        done < <(compgen -f -- "$cur")
    fi
    return 0
}}

complete -F __{1}_complete {0}
)SH",
                     program, id);
}

std::string ZshCompletionScript(std::string_view program) {
  const std::string id = Identifier(program);
  return fmt::format(R"SH(#compdef {0}
# zsh completion for {0}

_{1}() {{
    local -a lines candidates
    local directive=0 out
    # The program prints one candidate per line, then ":<directive>".
    out="$(${{words[1]}} __complete "${{(@)words[2,CURRENT]}}" 2>/dev/null)" || return 1
    lines=("${{(@f)out}}")
    if [[ ${{lines[-1]}} == :* ]]; then
        directive=${{lines[-1]#:}}
        lines[-1]=()
    fi
    candidates=("${{(@)lines:#}}")
    if (( ${{#candidates}} > 0 )); then
        compadd -- "${{candidates[@]}}"
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}}

if [[ "${{funcstack[1]}}" == "_{1}" ]]; then
    _{1} "$@"
else
    compdef _{1} {0}
fi
)SH",
                     program, id);
}

std::string FishCompletionScript(std::string_view program) {
  const std::string id = Identifier(program);
  return fmt::format(R"SH(# fish completion for {0}

function __{1}_complete
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l program $words[1]
    set -e words[1]
    # The program prints one candidate per line, then ":<directive>".
    set -l out ($program __complete $words "$current" 2>/dev/null)
    or return
    set -l directive 0
    if test (count $out) -gt 0; and string match -q -- ':*' $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (count $out) -gt 0
        printf '%s\n' $out
    else if test "$directive" != 4
        __fish_complete_path "$current"
    end
end

complete -c {0} -f -a '(__{1}_complete)'
)SH",
                     program, id);
}

std::string PowerShellCompletionScript(std::string_view program) {
  return fmt::format(R"SH(# powershell completion for {0}

Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{
    param($WordToComplete, $CommandAst, $CursorPosition)
    $elements = @($CommandAst.CommandElements | Where-Object {{ $_.Extent.StartOffset -lt $CursorPosition }} | ForEach-Object {{ $_.ToString() }})
    $program = $elements[0]
    $words = @()
    if ($elements.Count -gt 1) {{ $words = $elements[1..($elements.Count - 1)] }}
    if ($WordToComplete -eq '') {{
        $words += '""'
    }} elseif ($words.Count -gt 0) {{
        $words[-1] = $WordToComplete
    }}
    # The program prints one candidate per line, then ":<directive>".
    $out = @(& $program __complete @words 2>$null)
    if ($out.Count -eq 0) {{ return }}
    $directive = 0
    if ($out[-1] -like ':*') {{
        $directive = [int]$out[-1].Substring(1)
        $out = @($out | Select-Object -SkipLast 1)
    }}
    if ($out.Count -eq 0 -and ($directive -band 4) -eq 0) {{
        return
    }}
    foreach ($candidate in $out) {{
        [System.Management.Automation.CompletionResult]::new($candidate, $candidate, 'ParameterValue', $candidate)
    }}
}}
)SH",
                     program);
}

}  // namespace orbika::cli
