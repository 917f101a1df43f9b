/*
 * Works out what a shell can offer for a half-typed command line, and generates the scripts
 * through which bash, zsh, fish and PowerShell ask for it. A generated script runs the program
 * with the words typed so far; Complete uses the words before the last to find the command, then
 * decides whether the last one is a flag value, a flag name, a sub-command or an argument.
 * FormatCompletion turns the result into lines ending in ":<directive>", which the scripts parse
 * again. That text format and the directive bits the scripts test (2 for no trailing space, 4 for
 * no file names) therefore have to change on both sides together.
 */
#include "cli/completion.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/command.h"
#include "cli/internal.h"

namespace orbika::cli {

namespace {

// Shell function names may not contain every character a program name may.
std::string Identifier(std::string_view program) {
  // Bytes are replaced one for one, so "my-tool" becomes "my_tool". A leading digit is kept, which
  // works because the scripts put an underscore in front of the result.
  std::string id;
  for (char c : program) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    id.push_back(ok ? c : '_');
  }
  return id;
}

// The candidates of `completer` that begin with `current`, each behind
// `prefix` (the "--name=" of an attached value); nothing and no file names
// without a completer.
Completion CompleteValue(const ValueCompleter& completer, const Command& cmd, std::vector<std::string> args,
                         const std::string& current, const std::string& prefix = "") {
  Completion result;
  if (!completer) {
    result.directive = kDirectiveNoFileComp;
    return result;
  }
  // The completer may return its whole list, since the loop below drops what does not begin with
  // `current`. Its directive is passed on even when no candidate survives.
  Completion offered = completer(CompletionRequest{&cmd, std::move(args), current});
  result.directive = offered.directive;
  for (auto& candidate : offered.candidates) {
    if (candidate.value.starts_with(current)) {
      // The shell replaces the whole word, so an attached value has to carry its flag again: with
      // current "js" and prefix "--format=", the candidate "json" is returned as "--format=json".
      result.candidates.emplace_back(prefix + candidate.value, std::move(candidate.description));
    }
  }
  return result;
}

// Sub-command names; aliases only where they cannot hide a name (see the header).
std::vector<Candidate> CommandCandidates(const Command& cmd, const std::string& current) {
  std::vector<Candidate> names;
  std::vector<Candidate> aliases;
  for (const auto& child : cmd.Commands()) {
    if (child->hidden()) continue;
    if (child->Name().starts_with(current)) names.emplace_back(std::string(child->Name()), child->short_desc());
    for (const auto& alias : child->aliases()) {
      if (alias.starts_with(current)) aliases.emplace_back(alias, child->short_desc());
    }
  }
  auto by_value = [](const Candidate& a, const Candidate& b) { return a.value < b.value; };
  auto same_value = [](const Candidate& a, const Candidate& b) { return a.value == b.value; };
  // Aliases count only when no visible name matches. One matching alias is offered; among several,
  // only one typed in full is. With aliases "ls" and "lsa", the word "ls" yields "ls", while "l"
  // yields nothing.
  if (names.empty()) {
    std::sort(aliases.begin(), aliases.end(), by_value);
    aliases.erase(std::unique(aliases.begin(), aliases.end(), same_value), aliases.end());
    if (aliases.size() == 1) return aliases;
    for (auto& alias : aliases) {
      if (alias.value == current) return {std::move(alias)};
    }
    return {};
  }
  // Sorting comes first because std::unique removes only neighbouring duplicates.
  std::sort(names.begin(), names.end(), by_value);
  names.erase(std::unique(names.begin(), names.end(), same_value), names.end());
  return names;
}

// The first line of `text`, tabs made spaces: a description stays one field
// of one line.
std::string OneLine(std::string_view text) {
  // Without a newline, find returns npos and substr keeps the whole text. A tab left in would look
  // like a second field to the shell, and a line break would start a new candidate.
  std::string line(text.substr(0, text.find('\n')));
  std::replace(line.begin(), line.end(), '\t', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  return line;
}

}  // namespace

// The list is converted once and captured by value, so the completer does not depend on the
// caller's vector. It ignores the request and returns everything; CompleteValue does the
// filtering.
ValueCompleter FixedValues(std::vector<std::string> values) {
  std::vector<Candidate> candidates(values.begin(), values.end());
  return [candidates = std::move(candidates)](const CompletionRequest&) {
    return Completion{candidates, kDirectiveNoFileComp};
  };
}

// Offers no candidates itself and leaves file names to the shell, whose script falls back to them
// when nothing is offered and bit 4 is clear.
ValueCompleter FileNames() {
  return [](const CompletionRequest&) { return Completion{{}, kDirectiveDefault}; };
}

Completion Complete(Command& root, const std::vector<std::string>& words) {
  // The default commands must be in the tree before it is searched, or `help` could be neither
  // found nor offered.
  root.InitDefaultCommands();
  Completion result;
  // The last word is the one being completed and may be empty, as after a space. For {"disk",
  // "cr"}, `before` is {"disk"} and `current` is "cr".
  const std::string current = words.empty() ? std::string() : words.back();
  std::vector<std::string> before;
  if (!words.empty()) before.assign(words.begin(), words.end() - 1);

  // "--" among the earlier words ends the flags: only positional words follow.
  const bool after_dashes = std::find(before.begin(), before.end(), "--") != before.end();
  // Only the finished words select the command, so a partial word that happens to equal a command
  // name is still completed rather than entered.
  auto found = CommandAccess::Find(root, before);
  Command& cmd = *found.cmd;
  if (after_dashes) return result;
  // The previous word was a flag still waiting for its value, so `current` is that value even if
  // it begins with a dash. This has to be tested before the flag-name branch below. Passing
  // nullptr makes an empty completer, which offers nothing and no file names.
  if (found.value_pending) {
    if (found.pending_flag == nullptr) return CompleteValue(nullptr, cmd, {}, current);
    return CompleteValue(found.pending_flag->completer(), cmd, found.positional, current);
  }
  // Some callers split "--flag=value" at '=' into three words.
  if (current == "=") return result;
  // For "--format", "=", "js" the flag name is two words back and the dashes are cut off for the
  // lookup. No prefix is added here, because the word to replace is just "js".
  if (before.size() >= 2 && before.back() == "=" && before[before.size() - 2].starts_with("--")) {
    const Flag* flag = CommandAccess::FindFlag(cmd, std::string_view(before[before.size() - 2]).substr(2));
    if (flag == nullptr || flag->IsBool()) return CompleteValue(nullptr, cmd, {}, current);
    return CompleteValue(flag->completer(), cmd, found.positional, current);
  }

  if (current.starts_with("-")) {
    // The first '=' splits the word, so the value may contain more of them. In "--format=js" eq is
    // 8: the name is substr(2, 6), "format", and the prefix is the first 9 characters,
    // "--format=".
    if (auto eq = current.find('='); eq != std::string::npos) {
      // An attached value: only a long flag that takes one is completed.
      const Flag* flag = current.starts_with("--") ? CommandAccess::FindFlag(cmd, current.substr(2, eq - 2)) : nullptr;
      if (flag == nullptr || flag->IsBool()) return CompleteValue(nullptr, cmd, {}, current);
      return CompleteValue(flag->completer(), cmd, found.positional, current.substr(eq + 1), current.substr(0, eq + 1));
    }
    // A lone "-" matches both long and short forms, whereas "--" leaves only the long ones.
    auto add = [&](std::string candidate, const std::string& usage) {
      if (candidate.starts_with(current)) result.candidates.emplace_back(std::move(candidate), usage);
    };
    bool own_help = false;
    VisitFlags(cmd, [&](const Flag& f, bool from_parent) {
      // This test stands before the hidden check so that a command's own `help` flag, even a
      // hidden one, keeps the built-in --help from being added as well.
      if (!from_parent && f.name() == "help") own_help = true;
      if (f.hidden()) return;
      add("--" + f.name(), f.usage());
      if (f.shorthand() != 0) add(std::string("-") + f.shorthand(), f.usage());
    });
    if (!own_help) {
      const std::string usage = "help for " + std::string(cmd.Name());
      add("--help", usage);
      if (CommandAccess::HelpShorthandFree(cmd)) add("-h", usage);
    }
    std::sort(result.candidates.begin(), result.candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.value < b.value; });
    result.directive = kDirectiveNoFileComp;
    return result;
  }

  // Sub-commands are offered only until a positional word has been given. A command whose children
  // are all hidden goes straight to its argument completer.
  bool has_visible_children = false;
  for (const auto& child : cmd.Commands()) has_visible_children = has_visible_children || !child->hidden();
  if (has_visible_children && found.positional.empty()) {
    result.candidates = CommandCandidates(cmd, current);
    result.directive = kDirectiveNoFileComp;
    return result;
  }
  return CompleteValue(cmd.args_completer(), cmd, found.positional, current);
}

// With descriptions, a candidate "json" described as "JSON output" and directive 4 give
// "json<TAB>JSON output" and then ":4". The directive line is written even without candidates, and
// the scripts look for it only in the last line, so a value beginning with ':' elsewhere is not
// mistaken for it.
std::string FormatCompletion(const Completion& completion, bool descriptions) {
  std::string out;
  for (const auto& candidate : completion.candidates) {
    out += candidate.value;
    if (descriptions && !candidate.description.empty()) {
      out.push_back('\t');
      out += OneLine(candidate.description);
    }
    out.push_back('\n');
  }
  out += fmt::format(":{}\n", completion.directive);
  return out;
}

// The script compares the remaining line before and after trimming spaces to see whether two
// pieces touched, so "--flag", "=", "v" become "--flag=v" again. Since bash replaces only the text
// after the last break character, the same "--flag=" is then cut from each candidate.
std::string BashCompletionScript(std::string_view program) {
  const std::string id = Identifier(program);
  // In this and the other templates {0} is the program name and {1} its identifier form; braces
  // meant for the shell must be doubled, or fmt reads them as placeholders.
  return fmt::format(R"SH(# bash completion for {0}
# Load with: source <({0} completion bash)
# or write it once to ~/.local/share/bash-completion/completions/{0}

__{1}_complete() {{
    local -a words=()
    local i word rest line=${{COMP_LINE:0:COMP_POINT}}
    # bash also splits words at ':' and '=' ("s3://b", "--flag=v"): join again
    # what was written without a space between, so the program sees the word.
    line=${{line#"${{line%%[![:space:]]*}}"}}
    line=${{line:${{#COMP_WORDS[0]}}}}
    for (( i = 1; i <= COMP_CWORD; i++ )); do
        word=${{COMP_WORDS[i]}}
        rest=${{line#"${{line%%[![:space:]]*}}"}}
        if (( ${{#words[@]}} > 0 && ${{#rest}} == ${{#line}} )) && [[ $word == [:=] || ${{words[-1]}} == *[:=] ]]; then
            words[-1]+=$word
        else
            words+=("$word")
        fi
        line=${{rest:${{#word}}}}
    done
    (( ${{#words[@]}} > 0 )) || words=("")
    local cur=${{words[-1]}}
    local program=${{COMP_WORDS[0]}}
    [[ $program == "~/"* ]] && program=$HOME/${{program:2}}
    local out
    # The program prints one candidate per line, then ":<directive>".
    out=$("$program" __completeNoDesc "${{words[@]}}" 2>/dev/null) || return 0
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
    # bash replaces only the text after the last word-break character.
    local breaks=${{COMP_WORDBREAKS//[^:=]/}} prefix=""
    if [[ -n $breaks && $cur == *["$breaks"]* ]]; then
        prefix=${{cur%"${{cur##*["$breaks"]}}"}}
    fi
    COMPREPLY=()
    for line in "${{lines[@]}}"; do
        [[ -n $line ]] && COMPREPLY+=("${{line#"$prefix"}}")
    done
    if (( ${{#COMPREPLY[@]}} > 0 )); then
        (( (directive & 2) != 0 )) && compopt -o nospace 2>/dev/null
    elif (( (directive & 4) == 0 )); then
        # Nothing to offer: complete file names.
        compopt -o filenames 2>/dev/null
        while IFS='' read -r line; do
            COMPREPLY+=("$line")
        done < <(compgen -f -- "${{cur#"$prefix"}}")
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
# Load with: source <({0} completion zsh) after compinit,
# or write it once as _{0} into a directory of $fpath

_{1}() {{
    local -a lines candidates
    local directive=0 out line
    # The program prints one candidate per line, "value<TAB>description" where
    # it has a description, then ":<directive>".
    out="$(${{words[1]}} __complete "${{(@)words[2,CURRENT]}}" 2>/dev/null)" || return 1
    lines=("${{(@f)out}}")
    if [[ ${{lines[-1]}} == :* ]]; then
        directive=${{lines[-1]#:}}
        lines[-1]=()
    fi
    # _describe takes "value:description", a ':' of the value escaped.
    for line in "${{lines[@]}}"; do
        [[ -n $line ]] || continue
        if [[ $line == *$'\t'* ]]; then
            candidates+=("${{${{line%%$'\t'*}}//:/\\:}}:${{line#*$'\t'}}")
        else
            candidates+=("${{line//:/\\:}}")
        fi
    done
    if (( ${{#candidates}} > 0 )); then
        if (( (directive & 2) != 0 )); then
            _describe -t values 'values' candidates -S ''
        else
            _describe -t values 'values' candidates
        fi
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}}

if [[ "${{funcstack[1]}}" == "_{1}" ]]; then
    _{1} "$@"
elif (( $+functions[compdef] )); then
    compdef _{1} {0}
fi
)SH",
                     program, id);
}

// `complete -f` turns off fish's own file names, so the function calls __fish_complete_path itself
// when nothing is offered and bit 4 is clear. The quotes around $current keep an empty word as an
// argument.
std::string FishCompletionScript(std::string_view program) {
  const std::string id = Identifier(program);
  return fmt::format(R"SH(# fish completion for {0}
# Load with: {0} completion fish | source
# or write it once to ~/.config/fish/completions/{0}.fish

function __{1}_complete
    set -l words (commandline -opc)
    set -l current (commandline -ct)
    set -l program $words[1]
    set -e words[1]
    # The program prints one candidate per line, "value<TAB>description" where
    # it has a description (fish shows it beside the value), then ":<directive>".
    set -l out ($program __complete $words "$current" 2>/dev/null)
    or return
    set -l directive 0
    if test (count $out) -gt 0; and string match -q -- ':*' $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (count $out) -gt 0
        printf '%s\n' $out
    else if test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path "$current"
    end
end

complete -c {0} -f -a '(__{1}_complete)'
)SH",
                     program, id);
}

// No identifier is needed, as the script block has no name. Elements starting at or after the
// cursor are dropped; then the last word is replaced by $WordToComplete, or '""' is appended when
// a new word is about to begin.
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
    $out = @(& $program __completeNoDesc @words 2>$null)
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
