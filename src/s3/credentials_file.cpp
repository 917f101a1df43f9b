#include "s3/credentials_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <utility>

#include "util/atomic_file.h"
#include "util/errno_text.h"
#include "util/text.h"
#include "util/utf8.h"

namespace orbika::s3 {
namespace {

#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kTripleQuote = R"(""")";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) { return util::TrimLeft(s, kBlanks); }
std::string_view Trim(std::string_view s) { return util::Trim(s, kBlanks); }

bool IsComment(std::string_view trimmed) { return !trimmed.empty() && (trimmed[0] == '#' || trimmed[0] == ';'); }

// The lines of `text` split on LF, each without the CRs at its end (CR CR LF,
// a CR LF file converted once more, is a line end too: a CR kept there could
// not be written back). A final LF ends the last line rather than starting an
// empty one.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

util::Error LineError(size_t number, std::string_view what) {
  return util::Error(fmt::format("line {}: {}", number, what));
}

// Where the closing """ of a value starts in `s`: the last three quotes of the
// first run of three or more, so that quotes ending the value stay in it.
size_t FindTripleQuoteClose(std::string_view s) {
  const size_t start = s.find(kTripleQuote);
  if (start == std::string_view::npos) return start;
  size_t end = start + kTripleQuote.size();
  while (end < s.size() && s[end] == '"') ++end;
  return end - kTripleQuote.size();
}

// Reads a value quoted with `open` (""" or `) whose text starts with `body` on
// line `*index`; it may go on over the following lines, and `*index` moves to
// the line that closes it.
util::Result<std::string> ReadSpanningValue(std::string_view open, std::string_view body,
                                            const std::vector<std::string_view>& lines, size_t* index) {
  const auto find_close = [&](std::string_view s) {
    return open == kTripleQuote ? FindTripleQuoteClose(s) : s.find(open);
  };
  if (const size_t close = find_close(body); close != std::string_view::npos) return std::string(body.substr(0, close));
  std::string value(body);
  for (size_t i = *index + 1; i < lines.size(); ++i) {
    value += '\n';
    const size_t close = find_close(lines[i]);
    if (close != std::string_view::npos) {
      value += lines[i].substr(0, close);
      *index = i;
      return value;
    }
    value += lines[i];
  }
  return LineError(*index + 1, fmt::format("value quoted with {} is never closed", open));
}

// The value of the key line `lines[*index]`, whose text after the delimiter is
// `rest`.
util::Result<std::string> ReadValue(std::string_view rest, const std::vector<std::string_view>& lines, size_t* index) {
  const std::string_view text = TrimLeft(rest);
  if (text.starts_with(kTripleQuote)) {
    return ReadSpanningValue(kTripleQuote, text.substr(kTripleQuote.size()), lines, index);
  }
  if (text.starts_with('`')) return ReadSpanningValue("`", text.substr(1), lines, index);
  if (text.starts_with('"')) {
    const size_t close = text.find('"', 1);
    if (close != std::string_view::npos) return std::string(text.substr(1, close - 1));
  }
  // Unquoted: up to an inline comment, a "#" or ";" after a blank.
  size_t end = rest.size();
  for (size_t i = 1; i < rest.size(); ++i) {
    if ((rest[i] == '#' || rest[i] == ';') && IsBlank(rest[i - 1])) {
      end = i;
      break;
    }
  }
  // Carriage returns at its end went with the line end (blanks after them
  // hid them from the line split); written back they would be taken for it.
  std::string_view value = Trim(rest.substr(0, end));
  return std::string(value.substr(0, value.find_last_not_of(" \t\r") + 1));
}

// Whether ParseIni reads `value` back unchanged when it is written unquoted
// (right after the "=" when it starts with "#" or ";", see WriteSection).
bool StandsUnquoted(std::string_view value) {
  if (value.empty() || value.find('\n') != std::string_view::npos || value.back() == '\r') return false;
  if (IsBlank(value.front()) || IsBlank(value.back())) return false;
  if (value.front() == '"' || value.front() == '`') return false;
  for (size_t i = 1; i < value.size(); ++i) {
    if ((value[i] == '#' || value[i] == ';') && IsBlank(value[i - 1])) return false;
  }
  return true;
}

// Whether ParseIni reads """value""" back as `value`: the closing quotes are
// the last three of the first run of three or more, so the value may hold """
// only in the run of quotes it ends with.
bool FitsTripleQuotes(std::string_view value) {
  size_t end = value.size();
  while (end > 0 && value[end - 1] == '"') --end;
  return value.substr(0, end).find(kTripleQuote) == std::string_view::npos;
}

// Whether `value` is a nested value as ParseIni reads one (an empty value on
// the key's line, then indented lines that are neither blank nor comments):
// it is written back in that form, line for line.
bool IsNestedValue(std::string_view value) {
  if (!value.starts_with('\n')) return false;
  value.remove_prefix(1);
  while (true) {
    const size_t lf = value.find('\n');
    const std::string_view line = value.substr(0, lf);
    const std::string_view trimmed = Trim(line);
    if (line.empty() || !IsBlank(line[0]) || trimmed.empty() || IsComment(trimmed) || line.back() == '\r') {
      return false;
    }
    if (lf == std::string_view::npos) return true;
    value.remove_prefix(lf + 1);
  }
}

// The written form of `value`, quoted as little as ParseIni needs to read it
// back unchanged.
util::Result<std::string> QuoteValue(std::string_view value) {
  if (IsNestedValue(value)) return std::string(value);
  const bool has_line_break = value.find_first_of("\r\n") != std::string_view::npos;
  const bool has_back_quote = value.find('`') != std::string_view::npos;
  const bool has_triple_quote = value.find(kTripleQuote) != std::string_view::npos;
  const auto wrap = [&](std::string_view open) { return fmt::format("{}{}{}", open, value, open); };
  if (has_line_break || has_back_quote) {
    if (!has_triple_quote) return wrap(kTripleQuote);
    if (!has_back_quote) return wrap("`");
    // Both: """ still holds it when its """ are only the quotes it ends with,
    // and a value read unquoted still stands so.
    if (FitsTripleQuotes(value)) return wrap(kTripleQuote);
    if (StandsUnquoted(value)) return std::string(value);
    return util::Error("it holds both a back-quote and \"\"\"");
  }
  if (value.find_first_of("#;") != std::string_view::npos || value.starts_with('"') || value.starts_with('`')) {
    return wrap("`");
  }
  if (!value.empty() && (IsBlank(value.front()) || IsBlank(value.back()))) {
    return wrap(value.find('"') == std::string_view::npos ? "\"" : "`");
  }
  return std::string(value);
}

util::Status CheckKey(std::string_view key) {
  if (key.empty()) return util::Error("empty key");
  if (IsBlank(key.front()) || IsBlank(key.back())) return util::Error("blanks at the start or end of a key");
  // A carriage return is only a line break before a line feed, and a key is
  // always followed by its delimiter: ParseIni reads one inside a key back.
  if (key.find_first_of("=:\n") != std::string_view::npos) return util::Error("\"=\", \":\" or a line break in a key");
  if (key[0] == '#' || key[0] == ';' || key[0] == '[') return util::Error("a key starting with \"#\", \";\" or \"[\"");
  return util::Ok();
}

util::Status CheckSectionName(std::string_view name) {
  if (name.empty()) return util::Error("empty name");
  if (IsBlank(name.front()) || IsBlank(name.back())) return util::Error("blanks at the start or end of the name");
  if (name.find_first_of("]\n") != std::string_view::npos) return util::Error("\"]\" or a line break in the name");
  return util::Ok();
}

util::Status WriteSection(const IniSection& section, bool with_header, std::string& out) {
  for (const std::string& comment : section.comments()) out.append(comment).append(kLineEnd);
  if (with_header) {
    if (auto checked = CheckSectionName(section.name()); !checked.ok()) {
      return util::Error::Wrap(fmt::format("section [{}]", section.name()), checked.error());
    }
    out.append("[").append(section.name()).append("]").append(kLineEnd);
  }
  size_t width = 0;
  for (const IniSection::Entry& entry : section.entries()) width = std::max(width, util::CodePointCount(entry.key));
  for (const IniSection::Entry& entry : section.entries()) {
    const auto where = [&] {
      return section.name().empty() ? fmt::format("key {}", entry.key)
                                    : fmt::format("key {} of section [{}]", entry.key, section.name());
    };
    if (auto checked = CheckKey(entry.key); !checked.ok()) return util::Error::Wrap(where(), checked.error());
    auto quoted = QuoteValue(entry.value);
    if (!quoted.ok()) return util::Error::Wrap(fmt::format("value of {}", where()), quoted.error());
    for (const std::string& comment : entry.comments) out.append(comment).append(kLineEnd);
    // Only an unquoted value can start with "#" or ";": after a blank it would
    // start a comment, so it follows the "=" at once.
    const bool comment_sign = quoted->starts_with('#') || quoted->starts_with(';');
    out.append(entry.key)
        .append(width - util::CodePointCount(entry.key), ' ')
        .append(comment_sign || quoted->starts_with('\n') ? " =" : " = ")
        .append(*quoted)
        .append(kLineEnd);
  }
  return util::Ok();
}

bool IsQuoteStart(std::string_view text) { return text.starts_with('"') || text.starts_with('`'); }

// The indented lines after the key line `lines[*index]`, whose value is empty:
// a nested value, kept as its lines are. `*index` moves to its last line.
void ReadNestedValue(const std::vector<std::string_view>& lines, size_t* index, std::string* value) {
  for (size_t i = *index + 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view trimmed = Trim(line);
    if (line.empty() || !IsBlank(line[0]) || trimmed.empty() || IsComment(trimmed)) break;
    value->append("\n").append(line);
    *index = i;
  }
}

// The lines of `text` as SplitLines splits them, each with its line end.
std::vector<std::string_view> SplitRawLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

// Whether two documents hold the same sections, keys and values in the same
// order (comments aside).
bool SameEntries(const IniSection& a, const IniSection& b) {
  if (a.name() != b.name() || a.entries().size() != b.entries().size()) return false;
  for (size_t i = 0; i < a.entries().size(); ++i) {
    if (a.entries()[i].key != b.entries()[i].key || a.entries()[i].value != b.entries()[i].value) return false;
  }
  return true;
}

bool SameEntries(const IniDocument& a, const IniDocument& b) {
  if (!SameEntries(a.default_section(), b.default_section()) || a.sections().size() != b.sections().size()) {
    return false;
  }
  for (size_t i = 0; i < a.sections().size(); ++i) {
    if (!SameEntries(a.sections()[i], b.sections()[i])) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The document

const IniSection::Entry* IniSection::FindEntry(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

IniSection::Entry* IniSection::FindEntry(std::string_view key) {
  return const_cast<Entry*>(std::as_const(*this).FindEntry(key));
}

std::string IniSection::Get(std::string_view key) const {
  const Entry* entry = FindEntry(key);
  return entry == nullptr ? std::string() : entry->value;
}

bool IniSection::Has(std::string_view key) const { return FindEntry(key) != nullptr; }

void IniSection::Set(std::string_view key, std::string value) {
  if (Entry* entry = FindEntry(key)) {
    entry->value = std::move(value);
    return;
  }
  index_.emplace(std::string(key), entries_.size());
  entries_.push_back(Entry{std::string(key), std::move(value), {}});
}

const IniSection* IniDocument::FindSection(std::string_view name) const {
  if (name.empty()) return &default_section_;
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &sections_[it->second];
}

IniSection* IniDocument::FindSection(std::string_view name) {
  return const_cast<IniSection*>(std::as_const(*this).FindSection(name));
}

IniSection& IniDocument::GetOrCreateSection(std::string_view name) {
  if (IniSection* section = FindSection(name)) return *section;
  index_.emplace(std::string(name), sections_.size());
  return sections_.emplace_back(std::string(name));
}

// ---------------------------------------------------------------------------
// Reading and writing

struct IniLineMap {
  struct Section {
    size_t last = 0;  // the last line of its last key, or its last header
    bool has_keys = false;
    // The first and last line of the line(s) holding each key's value.
    std::unordered_map<std::string, std::pair<size_t, size_t>> keys;
  };
  std::unordered_map<std::string, Section> sections;
};

util::Result<IniDocument> ParseIni(std::string_view text) { return ParseIniLines(text, nullptr); }

util::Result<IniDocument> ParseIniLines(std::string_view text, IniLineMap* map) {
  const std::vector<std::string_view> lines = SplitLines(text);
  IniDocument document;
  IniSection* section = &document.default_section_;
  IniLineMap::Section* section_lines = map == nullptr ? nullptr : &map->sections[""];
  std::vector<std::string> comments;  // waiting for the line they belong to
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t number = i + 1;
    const std::string_view line = lines[i];
    const std::string_view trimmed = Trim(line);
    if (trimmed.empty()) continue;
    if (IsComment(trimmed)) {
      // Carriage returns at its end (a line ending in CR CR LF) are no part of
      // the comment: written back, one would be taken for the line's end.
      comments.emplace_back(trimmed.substr(0, trimmed.find_last_not_of(" \t\r") + 1));
      continue;
    }
    if (trimmed[0] == '[') {
      const size_t close = trimmed.find(']');
      if (close == std::string_view::npos)
        return LineError(number, fmt::format("unclosed section header: {}", trimmed));
      const std::string_view name = Trim(trimmed.substr(1, close - 1));
      if (name.empty()) return LineError(number, fmt::format("empty section name: {}", trimmed));
      section = &document.GetOrCreateSection(name);
      std::move(comments.begin(), comments.end(), std::back_inserter(section->comments_));
      comments.clear();
      if (map != nullptr) {
        section_lines = &map->sections[std::string(name)];
        if (!section_lines->has_keys) section_lines->last = i;
      }
      continue;
    }
    const size_t delimiter = line.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
      return LineError(number, fmt::format("key-value delimiter not found: {}", trimmed));
    }
    const std::string_view key = Trim(line.substr(0, delimiter));
    if (key.empty()) return LineError(number, fmt::format("empty key name: {}", trimmed));
    const size_t first = i;
    auto value = ReadValue(line.substr(delimiter + 1), lines, &i);
    if (!value.ok()) return value.error();
    if (value->empty() && !IsQuoteStart(TrimLeft(line.substr(delimiter + 1)))) ReadNestedValue(lines, &i, &*value);
    if (section_lines != nullptr) {
      section_lines->keys[std::string(key)] = {first, i};
      section_lines->last = i;
      section_lines->has_keys = true;
    }
    section->Set(key, std::move(*value));
    IniSection::Entry* entry = section->FindEntry(key);
    std::move(comments.begin(), comments.end(), std::back_inserter(entry->comments));
    comments.clear();
  }
  document.trailing_comments_ = std::move(comments);
  return document;
}

util::Result<std::string> SerializeIni(const IniDocument& document) {
  std::string out;
  bool first = true;
  const IniSection& defaults = document.default_section();
  if (!defaults.entries().empty() || !defaults.comments().empty()) {
    if (auto written = WriteSection(defaults, false, out); !written.ok()) return written.error();
    first = false;
  }
  for (const IniSection& section : document.sections()) {
    if (!first) out.append(kLineEnd);
    first = false;
    if (auto written = WriteSection(section, true, out); !written.ok()) return written.error();
  }
  for (const std::string& comment : document.trailing_comments()) out.append(comment).append(kLineEnd);
  return out;
}

util::Result<std::string> EditIniSection(std::string_view text, std::string_view name,
                                         const std::vector<std::pair<std::string, std::string>>& values) {
  IniLineMap map;
  auto document = ParseIniLines(text, &map);
  if (!document.ok()) return document.error();
  if (auto checked = CheckSectionName(name); !checked.ok()) {
    return util::Error::Wrap(fmt::format("section [{}]", name), checked.error());
  }
  const std::vector<std::string_view> raw = SplitRawLines(text);
  const std::string line_end = !raw.empty() && raw[0].ends_with("\r\n") ? "\r\n" : std::string(kLineEnd);

  // The new key lines, as WriteSection writes them.
  size_t width = 0;
  for (const auto& [key, value] : values) width = std::max(width, util::CodePointCount(key));
  std::vector<std::string> written;
  IniDocument expected = *document;
  IniSection& changed = expected.GetOrCreateSection(name);
  for (const auto& [key, value] : values) {
    const auto where = [&, &key = key] { return fmt::format("key {} of section [{}]", key, name); };
    if (auto checked = CheckKey(key); !checked.ok()) return util::Error::Wrap(where(), checked.error());
    auto quoted = QuoteValue(value);
    if (!quoted.ok()) return util::Error::Wrap(fmt::format("value of {}", where()), quoted.error());
    const bool comment_sign = quoted->starts_with('#') || quoted->starts_with(';');
    written.push_back(fmt::format("{}{}{}{}{}", key, std::string(width - util::CodePointCount(key), ' '),
                                  comment_sign ? " =" : " = ", *quoted, line_end));
    changed.Set(key, value);
  }

  std::string out;
  out.reserve(text.size() + 256);
  const auto end_line = [&] {
    if (!out.empty() && out.back() != '\n') out.append(line_end);
  };
  auto found = map.sections.find(std::string(name));
  if (found == map.sections.end()) {
    out.append(text);
    end_line();
    if (!out.empty()) out.append(line_end);
    out.append("[").append(name).append("]").append(line_end);
    for (const std::string& line : written) out.append(line);
  } else {
    const IniLineMap::Section& lines = found->second;
    std::unordered_map<size_t, std::pair<size_t, const std::string*>> replaced;  // first line -> last, new line
    std::string added;
    for (size_t k = 0; k < values.size(); ++k) {
      if (auto at = lines.keys.find(values[k].first); at != lines.keys.end()) {
        replaced[at->second.first] = {at->second.second, &written[k]};
      } else {
        added.append(written[k]);
      }
    }
    for (size_t i = 0; i < raw.size(); ++i) {
      if (auto r = replaced.find(i); r != replaced.end()) {
        out.append(*r->second.second);
        i = r->second.first;
      } else {
        out.append(raw[i]);
      }
      if (i == lines.last && !added.empty()) {
        end_line();
        out.append(added);
      }
    }
  }

  // What we wrote must read back as the old document with just these keys
  // changed; anything else would change what other tools read.
  auto reread = ParseIni(out);
  if (!reread.ok() || !SameEntries(*reread, expected)) {
    return util::Error(fmt::format("section [{}] cannot be changed without changing the lines around it", name));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The file

util::Result<LoadedIni> LoadCredentialsFile(const std::string& path) {
  // Non-blocking so that a FIFO in its place cannot hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    return util::Error(fmt::format("open {}: {}", path, util::ErrnoText(err)),
                       err == ENOENT ? util::ErrorKind::kNotFound : util::ErrorKind::kGeneric);
  }
  const auto fail = [&](std::string message) -> util::Result<LoadedIni> {
    ::close(fd);
    return util::Error(std::move(message));
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(fmt::format("stat {}: {}", path, util::ErrnoText(errno)));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("{}: not a regular file", path));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("read {}: {}", path, util::ErrnoText(errno)));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  auto document = ParseIni(text);
  if (!document.ok()) return util::Error::Wrap(fmt::format("parse {}", path), document.error());
  return LoadedIni{std::move(*document), static_cast<mode_t>(st.st_mode & 07777), std::move(text)};
}

util::Status SaveCredentialsFile(const std::string& path, const IniDocument& document, mode_t mode) {
  auto text = SerializeIni(document);
  if (!text.ok()) return util::Error::Wrap(fmt::format("write {}", path), text.error());
  if (auto made = util::MakeDirectories(util::ParentDir(path), 0700); !made.ok()) return made;
  return util::WriteFileAtomically(path, *text, mode);
}

util::Status SaveCredentialsText(const std::string& path, std::string_view text, mode_t mode) {
  if (auto made = util::MakeDirectories(util::ParentDir(path), 0700); !made.ok()) return made;
  return util::WriteFileAtomically(path, text, mode);
}

}  // namespace orbika::s3
