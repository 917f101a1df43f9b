#pragma once
// The S3 credentials file: an INI document with one section per profile, read
// and written so that comments stay in place, replaced atomically, and guarded
// by an advisory lock while a process refreshes one of its profiles. Other
// tools edit the same file: a refresh changes only the lines of its own section
// (EditIniSection) and keeps every other line byte for byte.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/file_lock.h"
#include "util/result.h"

namespace orbika::s3 {

class IniDocument;
struct IniLineMap;                                          // where each section and key stands in the text
util::Result<IniDocument> ParseIni(std::string_view text);  // described below
util::Result<IniDocument> ParseIniLines(std::string_view text, IniLineMap* lines);

// One section: its keys in order, each with the comment lines written above it.
class IniSection {
 public:
  struct Entry {
    std::string key;
    std::string value;
    std::vector<std::string> comments;  // whole lines, "#" or ";" included

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  explicit IniSection(std::string name) : name_(std::move(name)) {}

  // "" for the unnamed default section.
  const std::string& name() const { return name_; }
  // The comment lines above the section's header.
  const std::vector<std::string>& comments() const { return comments_; }
  const std::vector<Entry>& entries() const { return entries_; }

  // The value of `key` (matched exactly), "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces the value of `key` where it is, or appends the key.
  void Set(std::string_view key, std::string value);

  friend bool operator==(const IniSection&, const IniSection&) = default;

 private:
  friend util::Result<IniDocument> ParseIniLines(std::string_view text, IniLineMap* lines);
  Entry* FindEntry(std::string_view key);
  const Entry* FindEntry(std::string_view key) const;

  std::string name_;
  std::vector<std::string> comments_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;  // key -> its place in entries_
};

// Sections in file order after the unnamed default section, which holds the
// keys written before any header.
class IniDocument {
 public:
  IniDocument() : default_section_("") {}

  const IniSection& default_section() const { return default_section_; }
  // The named sections in order (the default section is not among them).
  const std::vector<IniSection>& sections() const { return sections_; }
  // Comment lines after the last key or header of the file.
  const std::vector<std::string>& trailing_comments() const { return trailing_comments_; }

  // The section called `name` (matched exactly; "" is the default section), or
  // null.
  const IniSection* FindSection(std::string_view name) const;
  IniSection* FindSection(std::string_view name);
  // The section called `name`, appended at the end when there is none.
  IniSection& GetOrCreateSection(std::string_view name);

  friend bool operator==(const IniDocument&, const IniDocument&) = default;

 private:
  friend util::Result<IniDocument> ParseIniLines(std::string_view text, IniLineMap* lines);

  IniSection default_section_;
  std::vector<IniSection> sections_;
  std::unordered_map<std::string, size_t> index_;  // name -> its place in sections_
  std::vector<std::string> trailing_comments_;
};

// Reads an INI text in time linear in its size. Lines end with LF, CRs before
// it are dropped; blank lines are skipped. A line starting with "#" or ";" (after blanks) is a comment and
// belongs to the header or key line that follows it. "[name]" opens a section
// (blanks around the name trimmed; text after the "]" is ignored; a header
// repeated later continues the earlier section). Any other line is
// "key = value" or "key: value", split at the first "=" or ":", blanks around
// both trimmed; a repeated key replaces the earlier value. A value may be
// quoted: """...""" and `...` (both may span lines; """ closes at the last
// quote of the first run of three or more on its closing line), or "..." on one
// line; the text after the closing quote is ignored. An unquoted value ends
// before an inline comment: a "#" or ";" that follows a blank; blanks and
// carriage returns at its end are dropped. A key with an empty unquoted value
// followed by indented lines (a nested value, as in "s3 =" and an indented
// "max_concurrent_requests = 20") takes those lines as its value: a line
// break, then the lines as they are (indentation kept), joined by line breaks;
// the nested value ends at the first blank, comment or unindented line.
//
// Fails, naming the line number, on a header without its "]" or with an empty
// name, a line with neither "=" nor ":", an empty key, and a """ or ` value
// that is never closed.
util::Result<IniDocument> ParseIni(std::string_view text);

// Writes the document: the default section (without a header) when it has
// anything, then each section: its comments, "[name]", one line per key with
// the keys of the section padded to the longest one, then " = " and the value.
// A blank line separates sections; the trailing comments come last. Lines end
// with LF (CR LF on Windows).
//
// A value is quoted only when it must be: with a line break or a back-quote as
// """value""" (as `value` instead when it holds """ but no back-quote; when
// it holds both, as """value""" if its """ are only in the quotes it ends
// with, else unquoted if it can stand so, right after the "=" when it starts
// with "#" or ";"); else
// with "#" or ";", or starting with a quote, as `value`; else with blanks at
// either end as "value" (as `value` when it holds a double quote). ParseIni
// reads the result back as the same document.
//
// Fails for what the format cannot hold: a value with both a back-quote and
// """ (before the quotes it ends with) that cannot stand unquoted either (a
// line break, blanks at either end, a "#" or ";" after a blank, a quote at the
// start), a key
// that is empty, has blanks at either end, holds "=", ":" or a line feed or
// starts with "#", ";" or "[", and a section name with "]", a line feed or
// blanks at either end.
util::Result<std::string> SerializeIni(const IniDocument& document);

// `text` with the keys of section `name` set to `values`, every other line
// kept byte for byte: a key's line (with the lines of a value spanning
// several) is replaced where it stands, a key the section lacks is added after
// its last key, and a section the text lacks is appended at its end after a
// blank line. The new lines are written as SerializeIni writes them, keys
// padded to the longest of `values`, with the text's line end. Fails when
// `text` does not parse (see ParseIni), when a key or value cannot be written,
// and when the result would not read back as the document with just these
// keys changed.
util::Result<std::string> EditIniSection(std::string_view text, std::string_view name,
                                         const std::vector<std::pair<std::string, std::string>>& values);

// A credentials file as read, with the permission bits it had (the mode to
// keep when replacing it).
struct LoadedIni {
  IniDocument document;
  std::optional<mode_t> mode;  // set when the document was read from a file
  std::string text;            // the file's bytes
};

// Reads and parses the file at `path`. Fails with an error of kind kNotFound
// when it does not exist, and with the reason (the file and the line) when it
// cannot be read or parsed: such a file is not ours to replace.
util::Result<LoadedIni> LoadCredentialsFile(const std::string& path);

// Replaces the file at `path` with `document`: written to a new file in the
// same folder that has `mode` from its creation on (whatever the umask),
// synced, renamed over `path`, and the folder synced. A missing folder is
// created with mode 0700. On failure the new file is removed and the old one
// is left as it was.
util::Status SaveCredentialsFile(const std::string& path, const IniDocument& document, mode_t mode);
// The same with the file's text as it is to be.
util::Status SaveCredentialsText(const std::string& path, std::string_view text, mode_t mode);

// The lock held from reading the credentials file to writing it: an
// exclusive advisory lock on ".<name>.orbika-lock" beside it (mode 0600, its
// folder 0700).
using CredentialsFileLock = util::FileLock;

}  // namespace orbika::s3
