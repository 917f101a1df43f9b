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

std::string_view TrimLeft(std::string_view s) {
  const size_t begin = s.find_first_not_of(kBlanks);
  return begin == std::string_view::npos ? std::string_view() : s.substr(begin);
}

std::string_view TrimRight(std::string_view s) {
  const size_t end = s.find_last_not_of(kBlanks);
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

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

// The written form of `value`, quoted as little as ParseIni needs to read it
// back unchanged.
util::Result<std::string> QuoteValue(std::string_view value) {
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
        .append(comment_sign ? " =" : " = ")
        .append(*quoted)
        .append(kLineEnd);
  }
  return util::Ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// The document

const IniSection::Entry* IniSection::FindEntry(std::string_view key) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  return it == entries_.end() ? nullptr : &*it;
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
  entries_.push_back(Entry{std::string(key), std::move(value), {}});
}

const IniSection* IniDocument::FindSection(std::string_view name) const {
  if (name.empty()) return &default_section_;
  auto it = std::find_if(sections_.begin(), sections_.end(), [&](const IniSection& s) { return s.name() == name; });
  return it == sections_.end() ? nullptr : &*it;
}

IniSection* IniDocument::FindSection(std::string_view name) {
  return const_cast<IniSection*>(std::as_const(*this).FindSection(name));
}

IniSection& IniDocument::GetOrCreateSection(std::string_view name) {
  if (IniSection* section = FindSection(name)) return *section;
  return sections_.emplace_back(std::string(name));
}

// ---------------------------------------------------------------------------
// Reading and writing

util::Result<IniDocument> ParseIni(std::string_view text) {
  const std::vector<std::string_view> lines = SplitLines(text);
  IniDocument document;
  IniSection* section = &document.default_section_;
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
      continue;
    }
    const size_t delimiter = line.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
      return LineError(number, fmt::format("key-value delimiter not found: {}", trimmed));
    }
    const std::string_view key = Trim(line.substr(0, delimiter));
    if (key.empty()) return LineError(number, fmt::format("empty key name: {}", trimmed));
    auto value = ReadValue(line.substr(delimiter + 1), lines, &i);
    if (!value.ok()) return value.error();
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
  return LoadedIni{std::move(*document), static_cast<mode_t>(st.st_mode & 07777)};
}

util::Status SaveCredentialsFile(const std::string& path, const IniDocument& document, mode_t mode) {
  auto text = SerializeIni(document);
  if (!text.ok()) return util::Error::Wrap(fmt::format("write {}", path), text.error());
  if (auto made = util::MakeDirectories(util::ParentDir(path), 0700); !made.ok()) return made;
  return util::WriteFileAtomically(path, *text, mode);
}

}  // namespace orbika::s3
