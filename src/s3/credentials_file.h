#pragma once
// The S3 credentials file: an INI document with one section per profile, read
// and written so that comments stay in place, replaced atomically, and guarded
// by an advisory lock while a process refreshes one of its profiles.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/file_lock.h"
#include "util/result.h"

namespace orbika::s3 {

class IniDocument;
util::Result<IniDocument> ParseIni(std::string_view text);  // described below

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
  friend util::Result<IniDocument> ParseIni(std::string_view text);
  Entry* FindEntry(std::string_view key);
  const Entry* FindEntry(std::string_view key) const;

  std::string name_;
  std::vector<std::string> comments_;
  std::vector<Entry> entries_;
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
  friend util::Result<IniDocument> ParseIni(std::string_view text);

  IniSection default_section_;
  std::vector<IniSection> sections_;
  std::vector<std::string> trailing_comments_;
};

// Reads an INI text. Lines end with LF, CRs before it are dropped; blank lines
// are skipped. A line starting with "#" or ";" (after blanks) is a comment and
// belongs to the header or key line that follows it. "[name]" opens a section
// (blanks around the name trimmed; text after the "]" is ignored; a header
// repeated later continues the earlier section). Any other line is
// "key = value" or "key: value", split at the first "=" or ":", blanks around
// both trimmed; a repeated key replaces the earlier value. A value may be
// quoted: """...""" and `...` (both may span lines; """ closes at the last
// quote of the first run of three or more on its closing line), or "..." on one
// line; the text after the closing quote is ignored. An unquoted value ends
// before an inline comment: a "#" or ";" that follows a blank; blanks and
// carriage returns at its end are dropped.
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

// A credentials file as read, with the permission bits it had (the mode to
// keep when replacing it).
struct LoadedIni {
  IniDocument document;
  std::optional<mode_t> mode;  // set when the document was read from a file
};

// Reads and parses the file at `path`. Fails with an error of kind kNotFound
// when it does not exist, and with the reason when it cannot be read or
// parsed (a file the caller then replaces, with mode 0600).
util::Result<LoadedIni> LoadCredentialsFile(const std::string& path);

// Replaces the file at `path` with `document`: written to a new file in the
// same folder that has `mode` from its creation on (whatever the umask),
// synced, renamed over `path`, and the folder synced. A missing folder is
// created with mode 0700. On failure the new file is removed and the old one
// is left as it was.
util::Status SaveCredentialsFile(const std::string& path, const IniDocument& document, mode_t mode);

// The lock held from reading the credentials file to writing it: an
// exclusive advisory lock on "<path>.lock" (mode 0600, its folder 0700).
using CredentialsFileLock = util::FileLock;

}  // namespace orbika::s3
