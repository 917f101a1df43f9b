/*
 * Checks INI credentials from text to disk. ParseIni makes an IniDocument from text, SerializeIni
 * writes one out, and EditIniSection changes one section while leaving the other lines alone.
 * Loading and saving tie these to a file and its permission bits. Locking is a separate step:
 * Refresh shows the order that keeps concurrent writers from losing each other's changes, which is
 * lock, load, change, save, then release. The file tests also list the folder afterwards, so that
 * leftover temporary files are noticed.
 */
#include "s3/credentials_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace orbika::s3 {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Makes line breaks and tabs visible in dumps and failure messages. Backslashes and quotes pass
// through as they are, so the result is for comparing and reading, not for parsing back.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The document as one line per item: comments as they are, "[name]" per named
// section, key => "value" with line breaks shown escaped.
std::string Dump(const IniDocument& document) {
  std::string out;
  const auto dump_section = [&](const IniSection& section) {
    // A section's comments print before its header because the reader attaches comments to the
    // line that follows them.
    for (const std::string& comment : section.comments()) out += comment + "\n";
    // The default section has an empty name and no header, so its keys print bare at the top.
    if (!section.name().empty()) out += "[" + section.name() + "]\n";
    for (const IniSection::Entry& entry : section.entries()) {
      for (const std::string& comment : entry.comments) out += comment + "\n";
      out += fmt::format("{} => \"{}\"\n", entry.key, Escape(entry.value));
    }
  };
  dump_section(document.default_section());
  for (const IniSection& section : document.sections()) dump_section(section);
  for (const std::string& comment : document.trailing_comments()) out += comment + "\n";
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
  // regular file's 0100640 becomes 0640. If stat failed, the zeroed struct gives 0 after the
  // failure is recorded, and the test goes on.
  return st.st_mode & 07777;
}

// The names in `dir`, sorted.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before they are compared with an
  // expected list.
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the process umask and puts the old one back on destruction, also when an ASSERT leaves the
// test early. The umask belongs to the whole process, so other threads creating files in that time
// would be affected too.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// ---------------------------------------------------------------------------
// Reading

TEST(IniParseTest, ReadsSectionsKeysCommentsAndQuotedValues) {
  struct Case {
    const char* name;
    std::string text;
    std::string dump;
  };
  // Two cases worth tracing. In a = """say "hi"""" four quotes end the line: the last three close
  // the value and the first stays, giving say "hi". With the repeated [s], j = 2 joins the first
  // [s], and k = 3 replaces 1 where k already stood, so k still comes before j. The comments "#
  // again" and "; new k" move along to the section and the key they preceded.
  const Case cases[] = {
      {"sections in file order after the default section", "top = 1\n[b]\nk = 2\n[a]\nk = 3\n",
       "top => \"1\"\n[b]\nk => \"2\"\n[a]\nk => \"3\"\n"},
      {"comments stay with the line after them, the last ones at the end",
       "# about top\ntop = 1\n\n  # about s\n; and more\n[s]\n; about k\nk = v\n# the end\n",
       "# about top\ntop => \"1\"\n# about s\n; and more\n[s]\n; about k\nk => \"v\"\n# the end\n"},
      {"blanks around names, keys and values are trimmed", "  [  my profile  ]  \n\t key \t=   some value \t\n",
       "[my profile]\nkey => \"some value\"\n"},
      {"colon delimiter; the first delimiter splits", "a: b=c\nurl = https://host:443/x\nd:e:f\n",
       "a => \"b=c\"\nurl => \"https://host:443/x\"\nd => \"e:f\"\n"},
      {"names and keys are case-sensitive", "[P]\nk = 1\n[p]\nk = 2\nK = 3\n",
       "[P]\nk => \"1\"\n[p]\nk => \"2\"\nK => \"3\"\n"},
      {"inline comments need a blank before them",
       "a = v # note\nb = v;x\nc = v\t; note\nd = a#b\ne = # all comment\nf =#x\n",
       "a => \"v\"\nb => \"v;x\"\nc => \"v\"\nd => \"a#b\"\ne => \"\"\nf => \"#x\"\n"},
      {"empty values", "a =\nb = \nc:\n", "a => \"\"\nb => \"\"\nc => \"\"\n"},
      {"double quotes keep blanks and comment characters",
       "a = \"  padded  \"\nb = \"x # y\" # note\nc = \"\"\nd = \"unclosed\n",
       "a => \"  padded  \"\nb => \"x # y\"\nc => \"\"\nd => \"\"unclosed\"\n"},
      {"back-quotes, on one line or several", "a = `x # y ; z`\nb = `first\n  second # kept\nthird`\nc = 1\n",
       "a => \"x # y ; z\"\nb => \"first\\n  second # kept\\nthird\"\nc => \"1\"\n"},
      {"triple quotes, on one line or several",
       "a = \"\"\"one \"line\" `x`\"\"\"\nb = \"\"\"\n  indented\n\"\"\" # note\nc = 1\n",
       "a => \"one \"line\" `x`\"\nb => \"\\n  indented\\n\"\nc => \"1\"\n"},
      {"quotes ending a triple-quoted value stay in it", "a = \"\"\"say \"hi\"\"\"\"\nb = \"\"\"x\ny\"\"\"\"\"\n",
       "a => \"say \"hi\"\"\nb => \"x\\ny\"\"\"\n"},
      {"CR LF line ends, also inside a quoted value", "; c\r\n[s]\r\nk = v\r\nm = \"\"\"x\r\ny\"\"\"\r\nn = \"p \"\r\n",
       "; c\n[s]\nk => \"v\"\nm => \"x\\ny\"\nn => \"p \"\n"},
      {"a repeated header continues its section, a repeated key replaces the value",
       "[s]\nk = 1\n[t]\nx = 1\n# again\n[s]\nj = 2\n; new k\nk = 3\n",
       "# again\n[s]\n; new k\nk => \"3\"\nj => \"2\"\n[t]\nx => \"1\"\n"},
      {"no line end at the end of the file; only comments", "# one\n\n   \n# two", "# one\n# two\n"},
      {"text after a header's bracket is ignored", "[s] ; note\nk = v\n", "[s]\nk => \"v\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = ParseIni(c.text);
    // The assertion has to come before the dereference below, since a failed parse holds an error
    // and no document.
    ASSERT_TRUE(document.ok()) << document.error().message();
    EXPECT_EQ(Dump(*document), c.dump);
  }
}

TEST(IniParseTest, FailsNamingTheLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"[s]\nk = v\n[broken\n", "line 3: unclosed section header: [broken"},
      {"k = v\n\njust words\n", "line 3: key-value delimiter not found: just words"},
      {"a=1\r\nbad\r\n", "line 2: key-value delimiter not found: bad"},
      {"[s]\n  = v\n", "line 2: empty key name: = v"},
      {"[s]\n: v\n", "line 2: empty key name: : v"},
      {"k = 1\n[ ]\n", "line 2: empty section name: [ ]"},
      {"a = 1\nb = \"\"\"open\nmore\n", "line 2: value quoted with \"\"\" is never closed"},
      {"a = `open\n", "line 1: value quoted with ` is never closed"},
      // Lines taken by a value spanning several are counted.
      {"a = \"\"\"x\ny\nz\"\"\"\nbad\n", "line 4: key-value delimiter not found: bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Escape(c.text));
    auto document = ParseIni(c.text);
    ASSERT_FALSE(document.ok());
    EXPECT_EQ(document.error().message(), c.error);
  }
}

TEST(IniParseTest, IndentedLinesAfterAnEmptyValueAreItsNestedValue) {
  auto document = ParseIni(
      "[profile a]\ns3 =\n  max_concurrent_requests = 20\n\tuse_accelerate_endpoint = true\n"
      "region = eu\nempty =\n\n  indented = key\n");
  ASSERT_TRUE(document.ok()) << document.error().message();
  // The nested value starts with a line break, because nothing followed "s3 =", and keeps each
  // line's indentation but not the final line break. After "empty =" a blank line comes first, so
  // the indented line below it is an ordinary key.
  EXPECT_EQ(Dump(*document),
            "[profile a]\ns3 => \"\\n  max_concurrent_requests = 20\\n\\tuse_accelerate_endpoint = true\"\n"
            "region => \"eu\"\nempty => \"\"\nindented => \"key\"\n");
}

// ---------------------------------------------------------------------------
// Editing one section in place

const std::vector<std::pair<std::string, std::string>> kOurKeys = {
    {"aws_access_key_id", "AK"}, {"aws_secret_access_key", "SK"}, {"aws_session_token", "ST"}, {"expiration", "99"}};
// The lines expected for kOurKeys when all four are added together. Keys are padded to the
// longest, aws_secret_access_key with 21 characters, so aws_access_key_id with 17 gets four extra
// blanks before the one ahead of "=".
constexpr std::string_view kOurLines =
    "aws_access_key_id     = AK\naws_secret_access_key = SK\naws_session_token     = ST\nexpiration            = 99\n";

TEST(IniEditTest, ChangesOnlyItsSectionsLines) {
  struct Case {
    std::string name;
    std::string text;
    std::string edited;
  };
  // Holds what a parse followed by a full rewrite would change: no blanks around "=", an inline
  // comment, a double blank line and a value over two lines. If the editor touched sections other
  // than its own, the comparison would show it.
  const std::string others =
      "# tools' own settings\n[default]\nregion=eu-west-1   ; inline\ns3 =\n  max_concurrent_requests = 20\n"
      "  multipart_threshold = 64MB\n\n\n[profile x]\nmulti = \"\"\"one\ntwo\"\"\"\n";
  // Keys already present are replaced where they stand, and the missing ones follow the section's
  // last key in the order of kOurKeys. In the fourth case aws_access_key_id and expiration are
  // found, so only the secret key and the session token are added, ahead of the blank line that
  // separates the next section. Added lines take the line end the file uses, and a last line
  // without one is given one first.
  const Case cases[] = {
      {"a new section goes at the end after a blank line", others, others + "\n[p]\n" + std::string(kOurLines)},
      {"no line end at the end of the file", "[default]\nk = v", "[default]\nk = v\n\n[p]\n" + std::string(kOurLines)},
      {"an empty file", "", "[p]\n" + std::string(kOurLines)},
      {"our keys replaced where they stand, the user's key and comments kept",
       "[p]\n; ours\naws_access_key_id=OLD\nregion = kept  # why\nexpiration = 1\n\n" + others,
       "[p]\n; ours\naws_access_key_id     = AK\nregion = kept  # why\nexpiration            = 99\n"
       "aws_secret_access_key = SK\naws_session_token     = ST\n\n" +
           others},
      {"a value spanning lines replaced whole", "[p]\naws_session_token = \"\"\"a\nb\nc\"\"\"\n[q]\nk = v\n",
       "[p]\naws_session_token     = ST\naws_access_key_id     = AK\naws_secret_access_key = SK\n"
       "expiration            = 99\n[q]\nk = v\n"},
      {"CR LF line ends are kept and used", "[default]\r\nk = v\r\n",
       "[default]\r\nk = v\r\n\r\n[p]\r\naws_access_key_id     = AK\r\naws_secret_access_key = SK\r\n"
       "aws_session_token     = ST\r\nexpiration            = 99\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = EditIniSection(c.text, "p", kOurKeys);
    ASSERT_TRUE(edited.ok()) << edited.error().message();
    EXPECT_EQ(*edited, c.edited) << Escape(*edited);
  }
}

TEST(IniEditTest, RefusesWhatItCannotReadNamingTheLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The bad lines are outside section p, the one being edited. The edit still fails as a whole
  // instead of copying them through.
  const Case cases[] = {
      {"[default]\nk = v\n[profile broken\nk = v\n", "line 3: unclosed section header: [profile broken"},
      {"[default]\nk = v\nno delimiter\n", "line 3: key-value delimiter not found: no delimiter"},
  };
  for (const Case& c : cases) {
    auto edited = EditIniSection(c.text, "p", kOurKeys);
    ASSERT_FALSE(edited.ok());
    EXPECT_EQ(edited.error().message(), c.error);
  }
}

// Reading and editing take time in proportion to the file: 200,000 keys in
// one section and 20,000 sections (quadratic work would take hours here).
TEST(IniEditTest, LargeFilesAreReadAndEditedWhole) {
  std::string text = "[default]\n";
  for (int i = 0; i < 200000; ++i) text += fmt::format("key_{} = value {}\n", i, i);
  for (int i = 0; i < 20000; ++i) text += fmt::format("[profile p{}]\nregion = r{}\n", i, i);
  auto document = ParseIni(text);
  ASSERT_TRUE(document.ok()) << document.error().message();
  // The section with the empty name can be found even though this text puts nothing in it. It is
  // not the one headed [default], which is an ordinary named section.
  EXPECT_EQ(document->FindSection("")->entries().size(), 0u);
  EXPECT_EQ(document->FindSection("default")->entries().size(), 200000u);
  EXPECT_EQ(document->FindSection("default")->Get("key_199999"), "value 199999");
  // One [default] plus 20,000 profiles; the unnamed section is not counted.
  EXPECT_EQ(document->sections().size(), 20001u);
  EXPECT_EQ(document->FindSection("profile p19999")->Get("region"), "r19999");
  auto edited = EditIniSection(text, "profile p5", {{"region", "changed"}});
  ASSERT_TRUE(edited.ok()) << edited.error().message();
  std::string expected = text;
  // The closing bracket is part of the search text, so it cannot match the header of p50 or p500.
  const std::string old_line = "[profile p5]\nregion = r5\n";
  expected.replace(expected.find(old_line), old_line.size(), "[profile p5]\nregion = changed\n");
  // Compared as a plain condition because EXPECT_EQ would print both texts, several megabytes
  // each, when they differ.
  EXPECT_TRUE(*edited == expected);
}

// ---------------------------------------------------------------------------
// The document

TEST(IniDocumentTest, FindsCreatesAndSetsInPlace) {
  IniDocument document;
  EXPECT_EQ(document.FindSection("p"), nullptr);
  IniSection& p = document.GetOrCreateSection("p");
  p.Set("b", "1");
  p.Set("a", "2");
  document.GetOrCreateSection("q").Set("x", "y");
  // Found again, not appended twice; an existing key keeps its place.
  document.GetOrCreateSection("p").Set("b", "3");
  EXPECT_EQ(document.FindSection("P"), nullptr);
  ASSERT_NE(document.FindSection("p"), nullptr);
  EXPECT_EQ(document.FindSection("p")->Get("b"), "3");
  EXPECT_EQ(document.FindSection("p")->Get("B"), "");
  // Get returns an empty string both for a missing key and for an empty value, so Has is the way
  // to tell them apart.
  EXPECT_FALSE(document.FindSection("p")->Has("c"));
  EXPECT_EQ(document.FindSection("p")->Get("c"), "");
  EXPECT_EQ(Dump(document), "[p]\nb => \"3\"\na => \"2\"\n[q]\nx => \"y\"\n");
  // "" is the default section.
  EXPECT_EQ(&document.GetOrCreateSection(""), document.FindSection(""));
  // Asking for the default section adds nothing here: sections() lists the named ones only, p and
  // q.
  EXPECT_EQ(document.sections().size(), 2u);
}

// ---------------------------------------------------------------------------
// Writing

TEST(IniWriteTest, AlignsKeysPerSectionAndSeparatesSections) {
  IniDocument document;
  IniSection& prod = document.GetOrCreateSection("prod|rg_0123456789abcdef0123456789abcdef");
  prod.Set("aws_access_key_id", "AKIAEXAMPLE");
  prod.Set("aws_secret_access_key", "abc/def+ghi");
  prod.Set("aws_session_token", "FQoGZXIvYXdzEJr==");
  prod.Set("expiration", "1765812345");
  document.GetOrCreateSection("other").Set("region", "eu");
  document.GetOrCreateSection("empty");
  // The width is worked out for each section by itself. Here abcde is the longest with five
  // characters, so clé with three gets two extra blanks, while the long keys of the first section
  // have no effect.
  IniSection& wide = document.GetOrCreateSection("wide");
  wide.Set("clé", "1");  // padded by characters, not bytes
  wide.Set("abcde", "2");
  // Created last, written first and without a header.
  document.GetOrCreateSection("").Set("top", "level");

  auto text = SerializeIni(document);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text,
            "top = level\n"
            "\n"
            "[prod|rg_0123456789abcdef0123456789abcdef]\n"
            "aws_access_key_id     = AKIAEXAMPLE\n"
            "aws_secret_access_key = abc/def+ghi\n"
            "aws_session_token     = FQoGZXIvYXdzEJr==\n"
            "expiration            = 1765812345\n"
            "\n"
            "[other]\n"
            "region = eu\n"
            "\n"
            "[empty]\n"
            "\n"
            "[wide]\n"
            "clé   = 1\n"
            "abcde = 2\n");
}

TEST(IniWriteTest, AnEmptyDocumentIsAnEmptyText) {
  auto text = SerializeIni(IniDocument());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "");
}

TEST(IniWriteTest, QuotesOnlyWhenNeededAndReadsBackTheSameValue) {
  struct Case {
    std::string value;
    std::string written;
  };
  // A value stays bare when it reads back unchanged that way, as mid"quote does because the quote
  // is not at its start. Blanks at either end call for double quotes, or for back-quotes if the
  // value also holds a double quote. Line breaks and back-quotes call for triple quotes, unless
  // the value contains """ itself, which leads back to back-quotes. A value ending in a double
  // quote is written with four at the end; the reader closes on the last three.
  const Case cases[] = {
      {"plain", "plain"},
      {"abc/def+ghi==", "abc/def+ghi=="},
      {"a b\tc", "a b\tc"},
      {"a=b:c", "a=b:c"},
      {"", ""},
      {"x#y", "`x#y`"},
      {"x ;y", "`x ;y`"},
      {"\"quoted\"", "`\"quoted\"`"},
      {"mid\"quote", "mid\"quote"},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"\ttab", "\"\ttab\""},
      {" say \"hi\" ", "` say \"hi\" `"},
      {"line1\nline2", "\"\"\"line1\nline2\"\"\""},
      {"has`tick", "\"\"\"has`tick\"\"\""},
      {"cr\r", "\"\"\"cr\r\"\"\""},
      {"ends\nwith \"", "\"\"\"ends\nwith \"\"\"\""},
      {"a\"\"\"b\nc", "`a\"\"\"b\nc`"},
      {" a # b ", "` a # b `"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Escape(c.value));
    IniDocument document;
    document.GetOrCreateSection("s").Set("k", c.value);
    auto text = SerializeIni(document);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, "[s]\nk = " + c.written + "\n");
    // The written form is also read back, so a style of quoting that looks right but parses to
    // another value fails here.
    auto read = ParseIni(*text);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->FindSection("s")->Get("k"), c.value);
  }
}

TEST(IniWriteTest, RefusesWhatTheFormatCannotHold) {
  struct Case {
    std::string section;
    std::string key;
    std::string value;
    std::string error;
  };
  // The first two values start with a back-quote, so they cannot stay bare, and they hold both
  // that mark and """, so neither kind of quoting can enclose them. With an empty section name the
  // message leaves out the "of section" part. Several entries give only a piece of the message,
  // which is why it is searched below and not compared whole.
  const Case cases[] = {
      {"s", "k", "`\"\"\"x", "value of key k of section [s]: it holds both a back-quote and \"\"\""},
      {"", "k", "`\n\"\"\"x", "value of key k: it holds both a back-quote and \"\"\""},
      {"s", "", "v", "key  of section [s]: empty key"},
      {"s", " k", "v", "blanks at the start or end of a key"},
      {"s", "k\t", "v", "blanks at the start or end of a key"},
      {"s", "a=b", "v", "\"=\", \":\" or a line break in a key"},
      {"s", "a:b", "v", "\"=\", \":\" or a line break in a key"},
      {"s", "a\nb", "v", "\"=\", \":\" or a line break in a key"},
      {"s", "#k", "v", "a key starting with"},
      {"s", ";k", "v", "a key starting with"},
      {"s", "[k", "v", "a key starting with"},
      {"a]b", "k", "v", "section [a]b]: \"]\" or a line break in the name"},
      {"a\nb", "k", "v", "\"]\" or a line break in the name"},
      {" a", "k", "v", "blanks at the start or end of the name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Escape(c.section + "/" + c.key));
    IniDocument document;
    // A valid section comes first, so the case shows that one bad item makes the whole call fail,
    // with no partial text returned.
    document.GetOrCreateSection("fine").Set("k", "v");
    document.GetOrCreateSection(c.section).Set(c.key, c.value);
    auto text = SerializeIni(document);
    ASSERT_FALSE(text.ok());
    EXPECT_NE(text.error().message().find(c.error), std::string::npos) << text.error().message();
  }
}

TEST(IniWriteTest, RewritingKeepsCommentsInPlace) {
  const std::string original =
      "# written by hand\n"
      "default_key: 1\n"
      "\n"
      "; the production profile\n"
      "[prod]\n"
      "# rotated daily\n"
      "token=abc   # inline notes are not kept\n"
      "\n"
      "[dev]\n"
      "token = x\n"
      "# end of file\n";
  auto document = ParseIni(original);
  ASSERT_TRUE(document.ok()) << document.error().message();
  document->GetOrCreateSection("prod").Set("expiration", "1765812345");
  document->GetOrCreateSection("new").Set("token", "y");
  auto text = SerializeIni(*document);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // Comments on their own lines survive, while the inline note after abc is lost and the colon
  // becomes "=". Adding expiration, ten characters long, widens the padding of token in [prod] but
  // not in [dev]. The last comment belongs to the document and not to [dev], so the new section is
  // written before it.
  EXPECT_EQ(*text,
            "# written by hand\n"
            "default_key = 1\n"
            "\n"
            "; the production profile\n"
            "[prod]\n"
            "# rotated daily\n"
            "token      = abc\n"
            "expiration = 1765812345\n"
            "\n"
            "[dev]\n"
            "token = x\n"
            "\n"
            "[new]\n"
            "token = y\n"
            "# end of file\n");
}

TEST(IniWriteTest, RoundTripsNastyValues) {
  const std::vector<std::string> values = {
      "",
      " ",
      "\"",
      "\"\"",
      "\"\"\"",
      "`",
      "#",
      ";",
      " # ",
      "=",
      ":",
      "[section]",
      "\n",
      "\n\n",
      "a\n\"\"\"",
      "\"\"\"\nb",
      "x\"\n\"y",
      "tail\"\"",
      "line\nends in quotes\"\"",
      "\"\"\"lead",
      "`a`",
      "a\r\rb",
      "  both  ",
      "\t",
      "[x]\nk = v\n# not a comment",
      "ünïcödé ✓",
      "\x01\x7f",
      "k = v",
  };
  IniDocument document;
  for (size_t i = 0; i < values.size(); ++i) {
    document.GetOrCreateSection("").Set(fmt::format("d{}", i), values[i]);
    // Each value is stored twice, once in the default section and once in one of three named ones.
    // For i = 4 that is key.4 in section "s1 x|rg_[a", whose name also tests a blank, a bar and an
    // opening bracket.
    document.GetOrCreateSection(fmt::format("s{} {}", i % 3, "x|rg_[a")).Set(fmt::format("key.{}", i), values[i]);
  }
  auto text = SerializeIni(document);
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto read = ParseIni(*text);
  ASSERT_TRUE(read.ok()) << read.error().message() << "\n" << *text;
  // Whole documents are compared, so a value that spilled over into extra keys, sections or
  // comments would be caught as well as a changed one.
  EXPECT_TRUE(*read == document) << Dump(*read) << "\n---\n" << Dump(document);
  auto again = SerializeIni(*read);
  ASSERT_TRUE(again.ok());
  // Writing what was read must give the same bytes again; otherwise a file would keep changing
  // with every save even though its content did not.
  EXPECT_EQ(*again, *text);
}

TEST(IniWriteTest, WritesBackWhatItRead) {
  // Files edited by hand hold what the writer would not make itself; a
  // profile refresh must still write them back as they were read.
  const std::string texts[] = {
      "[a\rb]\nk = v\n",                     // a carriage return inside a section name
      "[s]\nke\ry = v\n",                    // and inside a key
      "[s]\nk = a`b\"\"\"c\n",               // a back-quote and """ in an unquoted value
      "[s]\nk = = \"\"\"x`y  # comment\n",   // the same, before an inline comment
      "[s]\nk =#`\"\"\" # x\n",              // and starting with "#" right after the "="
      "# note\r \n[s]\nk = v\r\n",           // a comment line ending in CR and a blank
      "[s]\nk = a`b\"\"\"c\r \n",            // and such a value
      "[s]\nk = \"\"\"a\r\r\nb\"\"\"\r\n",   // a line of a value ending in CR CR LF
      "[s]\nk = \"\"\"a`\nb\"\"\"\"\"\"\n",  // a back-quote and """ ending a value on lines
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(Escape(text));
    auto read = ParseIni(text);
    ASSERT_TRUE(read.ok()) << read.error().message();
    auto written = SerializeIni(*read);
    ASSERT_TRUE(written.ok()) << written.error().message();
    auto again = ParseIni(*written);
    ASSERT_TRUE(again.ok()) << again.error().message() << "\n" << Escape(*written);
    // Documents are compared and not texts, because the writer drops inline comments and may
    // choose other spacing or quotes than the input had.
    EXPECT_TRUE(*again == *read) << Dump(*again) << "\n---\n" << Dump(*read);
  }
}

// ---------------------------------------------------------------------------
// The file

IniDocument Profiles(std::initializer_list<std::pair<std::string, std::string>> tokens) {
  IniDocument document;
  // A profile given twice ends up as one section with the later token, since the section is found
  // again and its key replaced.
  for (const auto& [profile, token] : tokens) document.GetOrCreateSection(profile).Set("aws_session_token", token);
  return document;
}

TEST(CredentialsFileTest, LoadsTheDocumentAndTheMode) {
  TempDir dir;
  const std::string path = dir / "credentials.ini";
  WriteFile(path, "[p]\naws_session_token = t\n");
  // chmod is not filtered by the umask, unlike the mode given when a file is created, so the file
  // surely has 0640 before the load.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  auto loaded = LoadCredentialsFile(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->document.FindSection("p")->Get("aws_session_token"), "t");
  // The mode comes back as permission bits without the file type, so it can be handed straight to
  // SaveCredentialsFile.
  EXPECT_EQ(loaded->mode, std::optional<mode_t>(0640));
}

TEST(CredentialsFileTest, LoadFailsForMissingFoldersAndMalformedFiles) {
  TempDir dir;
  auto missing = LoadCredentialsFile(dir / "none.ini");
  ASSERT_FALSE(missing.ok());
  // Refresh starts from an empty document on exactly this kind of error. The folder and the
  // malformed file below must therefore report another kind, or a refresh would go on to save over
  // content it had failed to read.
  EXPECT_TRUE(missing.error().Is(util::ErrorKind::kNotFound));
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos)
      << missing.error().message();

  auto folder = LoadCredentialsFile(dir.path().string());
  ASSERT_FALSE(folder.ok());
  EXPECT_FALSE(folder.error().Is(util::ErrorKind::kNotFound));
  EXPECT_NE(folder.error().message().find("not a regular file"), std::string::npos) << folder.error().message();

  const std::string malformed = dir / "bad.ini";
  WriteFile(malformed, "[p]\nno delimiter here\n");
  auto bad = LoadCredentialsFile(malformed);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().Is(util::ErrorKind::kNotFound));
  EXPECT_EQ(bad.error().message(), "parse " + malformed + ": line 2: key-value delimiter not found: no delimiter here");
}

TEST(CredentialsFileTest, SaveGivesTheFileExactlyTheModeAskedFor) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // The umask neither opens nor closes the file: 0640 survives umask 077.
  const Case cases[] = {{022, 0600}, {0, 0600}, {077, 0640}, {0, 0644}, {027, 0400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("umask {:03o}, mode {:04o}", c.umask, c.mode));
    TempDir dir;
    const std::string path = dir / "nested/deeper/credentials.ini";
    {
      // The mask applies only while the save runs and is restored before the checks.
      ScopedUmask umask(c.umask);
      auto saved = SaveCredentialsFile(path, Profiles({{"p", "t"}}), c.mode);
      ASSERT_TRUE(saved.ok()) << saved.error().message();
    }
    EXPECT_EQ(ModeOf(path), c.mode);
    // The new folders must be 0700 whatever the umask. Umask 0 is the telling case, since it would
    // let through any wider mode the code asked for.
    EXPECT_EQ(ModeOf(dir / "nested"), 0700u);
    EXPECT_EQ(ModeOf(dir / "nested/deeper"), 0700u);
    EXPECT_EQ(ReadFile(path), "[p]\naws_session_token = t\n");
    // The credentials file must be alone in its folder, so a temporary file left by a successful
    // save fails the test.
    EXPECT_EQ(Listing(dir.path() / "nested/deeper"), std::vector<std::string>{"credentials.ini"});
  }
}

TEST(CredentialsFileTest, ReplacingAReadableFileKeepsItsMode) {
  TempDir dir;
  const std::string path = dir / "credentials.ini";
  WriteFile(path, "# mine\n[old]\naws_session_token = o\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Under this mask a newly created file loses its group bits, 0640 becoming 0600. The 0640
  // expected at the end can then come only from the mode that was loaded and passed on.
  ScopedUmask umask(077);

  auto loaded = LoadCredentialsFile(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_TRUE(loaded->mode.has_value());
  loaded->document.GetOrCreateSection("new").Set("aws_session_token", "n");
  auto saved = SaveCredentialsFile(path, loaded->document, *loaded->mode);
  ASSERT_TRUE(saved.ok()) << saved.error().message();

  EXPECT_EQ(ModeOf(path), 0640u);
  EXPECT_EQ(ReadFile(path), "# mine\n[old]\naws_session_token = o\n\n[new]\naws_session_token = n\n");
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"credentials.ini"});
}

// Each failure must leave the old file byte for byte and no temporary file.
TEST(CredentialsFileTest, AFailedSaveLeavesTheOldFileAsItWas) {
  // Mixes line ends and uses uneven blanks around "=", which the writer would not produce, so a
  // rewrite of the old file shows up even if its keys and values were kept.
  const std::string old_text = "# keep me\r\n[old]\naws_session_token   =  old-token\n";

  {
    SCOPED_TRACE("a value the format cannot hold");
    TempDir dir;
    const std::string path = dir / "credentials.ini";
    WriteFile(path, old_text);
    // The value needs quoting but holds both a back-quote and """, so turning the document into
    // text fails.
    auto saved = SaveCredentialsFile(path, Profiles({{"p", "`\"\"\"x"}}), 0600);
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().message().find("write " + path), std::string::npos) << saved.error().message();
    EXPECT_EQ(ReadFile(path), old_text);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"credentials.ini"});
  }
  {
    SCOPED_TRACE("the path is a folder");
    TempDir dir;
    const std::string path = dir / "credentials.ini";
    // A file cannot be renamed over a folder, so this save gets as far as its last step. The
    // listing then shows whether the temporary file was removed after that late failure.
    fs::create_directory(path);
    WriteFile(path + "/inside", old_text);
    auto saved = SaveCredentialsFile(path, Profiles({{"p", "t"}}), 0600);
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().message().find("rename"), std::string::npos) << saved.error().message();
    EXPECT_EQ(ReadFile(path + "/inside"), old_text);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"credentials.ini"});
  }
  {
    SCOPED_TRACE("the parent is a regular file");
    TempDir dir;
    const std::string parent = dir / "file";
    WriteFile(parent, old_text);
    // The parent exists but is not a folder, so nothing can be created beneath it. The file
    // standing in its place must keep its content.
    auto saved = SaveCredentialsFile(parent + "/credentials.ini", Profiles({{"p", "t"}}), 0600);
    ASSERT_FALSE(saved.ok());
    EXPECT_NE(saved.error().message().find("not a directory"), std::string::npos) << saved.error().message();
    EXPECT_EQ(ReadFile(parent), old_text);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"file"});
  }
}

// A write that fails half way (the file size limit binds root too): the
// partly written temporary file is removed.
TEST(CredentialsFileTest, AWriteFailingHalfWayLeavesTheOldFileAsItWas) {
  TempDir dir;
  const std::string path = dir / "credentials.ini";
  const std::string old_text = "[old]\naws_session_token = old-token\n";
  WriteFile(path, old_text);
  // The 4096 characters are far more than the 100 bytes allowed below, so the write cannot finish.
  IniDocument large = Profiles({{"p", std::string(4096, 'x')}});

  // The limit is set in a child because it applies to a whole process, and a lowered hard limit
  // cannot be raised again without privilege. The parent stays able to write files normally.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Going over the limit raises SIGXFSZ, which by default kills the process. With the signal
    // ignored, the write returns an error instead and the save gets the chance to clean up.
    const rlimit limit{100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto saved = SaveCredentialsFile(path, large, 0600);
    // _exit skips destructors, so the child's copy of dir does not delete the folder the parent is
    // about to inspect. It also keeps the child from carrying on with the rest of the test
    // program.
    if (saved.ok()) ::_exit(1);
    ::_exit(saved.error().message().find("file too large") != std::string::npos ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only after a normal exit, so a child killed by a signal has to
  // fail here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the save succeeded, 2: another error, 3: no limit";
  EXPECT_EQ(ReadFile(path), old_text);
  EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"credentials.ini"});
}

// A writer killed midway leaves its temporary file: the next save removes
// those whose writer is gone, never one a live process may be writing.
TEST(CredentialsFileTest, SaveRemovesTemporaryFilesOfWritersThatAreGone) {
  TempDir dir;
  const std::string path = dir / "credentials.ini";
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  // Waiting also reaps the child. Until then it would remain as a zombie, its pid would still
  // count as existing, and its file could pass for that of a live writer.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The name carries the target file's name, the writer's pid and a suffix. Apart from the suffix
  // the two names differ only in the pid, so that is what decides which file goes.
  const std::string gone = dir / fmt::format(".credentials.ini.tmp-{}-00000000000a", child);
  // This is the pid of the process doing the save. Its files must stay too, as another thread of
  // it could be in the middle of writing one.
  const std::string alive = dir / fmt::format(".credentials.ini.tmp-{}-00000000000b", ::getpid());
  WriteFile(gone, "partial");
  WriteFile(alive, "partial");
  auto saved = SaveCredentialsText(path, "[p]\nk = v\n", 0600);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_EQ(ReadFile(path), "[p]\nk = v\n");
}

// ---------------------------------------------------------------------------
// The lock

TEST(CredentialsFileLockTest, CreatesTheLockFileBesideTheCredentialsAndLeavesIt) {
  TempDir dir;
  // With nothing masked, the 0600 and 0700 checked below have to come from the modes the lock code
  // sets itself.
  ScopedUmask umask(0);
  const std::string path = dir / "sub/credentials.ini";
  {
    auto lock = CredentialsFileLock::Acquire(path);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    // Not "credentials.ini.lock": that name belongs to kubectl's kind of lock.
    EXPECT_EQ(lock->lock_path(), dir / "sub/.credentials.ini.orbika-lock");
    EXPECT_EQ(ModeOf(lock->lock_path()), 0600u);
    EXPECT_EQ(ModeOf(dir / "sub"), 0700u);
  }
  // The lock file outlives the lock. If it were deleted on release, a waiter could hold a lock on
  // the removed file while a newcomer locked a fresh one under the same name, and both would think
  // they were alone.
  EXPECT_TRUE(fs::exists(dir / "sub/.credentials.ini.orbika-lock"));
  EXPECT_FALSE(fs::exists(path + ".lock"));
  // Taking the lock creates the folder and the lock file but not the credentials file, so a load
  // after it still reports a missing file.
  EXPECT_FALSE(fs::exists(path));
}

TEST(CredentialsFileLockTest, WaitingEndsWithTheContext) {
  TempDir dir;
  const std::string path = dir / "credentials.ini";
  // The later attempts come from this same process and must still be kept out. A lock owned by the
  // process as a whole, such as a classic fcntl record lock, would let them in.
  auto held = CredentialsFileLock::Acquire(path);
  ASSERT_TRUE(held.ok()) << held.error().message();

  util::Context cancelled;
  cancelled.Cancel();
  auto refused = CredentialsFileLock::Acquire(path, cancelled);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(util::ErrorKind::kCanceled)) << refused.error().message();

  auto timed_out =
      CredentialsFileLock::Acquire(path, util::Context::WithTimeout(util::Context(), std::chrono::milliseconds(30)));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(timed_out.error().Is(util::ErrorKind::kDeadline)) << timed_out.error().message();

  // Cancelled while it waits.
  util::Context ctx;
  // The result is filled in by the thread and read only after join, which orders the two accesses,
  // so no mutex is needed. The cancel may arrive before or during the wait, and the expected error
  // is the same in both cases.
  std::optional<util::Result<CredentialsFileLock>> waited;
  std::thread waiter([&] { waited.emplace(CredentialsFileLock::Acquire(path, ctx)); });
  ctx.Cancel();
  waiter.join();
  ASSERT_FALSE(waited->ok());
  EXPECT_TRUE(waited->error().Is(util::ErrorKind::kCanceled));

  // Free again once the holder is gone.
  { auto gone = std::move(*held); }
  // Moving the lock into an inner block destroyed it there, which released it. This context is not
  // cancelled by anything, so the call relies on that release to return.
  auto taken = CredentialsFileLock::Acquire(path, util::Context());
  EXPECT_TRUE(taken.ok()) << taken.error().message();
}

TEST(CredentialsFileLockTest, AMovedLockStaysHeldUntilItsLastOwnerGoes) {
  TempDir dir;
  const std::string path = dir / "credentials.ini";
  // An Acquire with a cancelled context works as a try: it succeeds at once when the lock is free
  // and fails instead of waiting when it is held. The checks below use this to ask who holds the
  // lock without blocking.
  util::Context cancelled;
  cancelled.Cancel();

  std::optional<CredentialsFileLock> owner;
  {
    auto lock = CredentialsFileLock::Acquire(path);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    owner.emplace(std::move(*lock));
  }  // the moved-from lock is destroyed here
  // The moved-from object was destroyed at the end of the block; had it released the lock, this
  // attempt would succeed.
  EXPECT_FALSE(CredentialsFileLock::Acquire(path, cancelled).ok());

  auto other = CredentialsFileLock::Acquire(dir / "other.ini");
  ASSERT_TRUE(other.ok());
  *other = std::move(*owner);  // releases other.ini's lock, takes over this one
  // owner has given its lock away, so destroying it must leave the lock on path held by other.
  owner.reset();
  EXPECT_FALSE(CredentialsFileLock::Acquire(path, cancelled).ok());
  // Succeeds only because the move assignment released the lock that other held before.
  EXPECT_TRUE(CredentialsFileLock::Acquire(dir / "other.ini", cancelled).ok());

  { auto last = std::move(*other); }
  EXPECT_TRUE(CredentialsFileLock::Acquire(path, cancelled).ok());
}

// One refresh as the credentials code does it: lock, read (a missing file is
// an empty document), change this writer's section and a shared counter,
// save. Returns an error text, empty on success.
std::string Refresh(const std::string& path, const std::string& profile, int round) {
  // The lock is a local declared first, so it is destroyed last, after the save, on every way out.
  // Loading before taking it would let another writer save in between, and that writer's change
  // would be overwritten.
  auto lock = CredentialsFileLock::Acquire(path, util::Context());
  if (!lock.ok()) return lock.error().message();
  IniDocument document;
  mode_t mode = 0600;
  if (auto loaded = LoadCredentialsFile(path); loaded.ok()) {
    document = std::move(loaded->document);
    mode = loaded->mode.value_or(0600);
  } else if (!loaded.error().Is(util::ErrorKind::kNotFound)) {
    // An error other than a missing file ends the refresh before the save, so a file that could
    // not be read is never replaced by a nearly empty one.
    return loaded.error().message();
  }
  IniSection& section = document.GetOrCreateSection(profile);
  section.Set("aws_access_key_id", fmt::format("AKIA{}", round));
  section.Set("round", std::to_string(round));
  IniSection& shared = document.GetOrCreateSection("");
  // The leading "0" lets a missing counter parse: an empty value gives "0", then 1. Later "7"
  // becomes "07", which stoi reads as decimal 7, and 8 is stored.
  shared.Set("refreshes", std::to_string(std::stoi("0" + shared.Get("refreshes")) + 1));
  auto saved = SaveCredentialsFile(path, document, mode);
  return saved.ok() ? std::string() : saved.error().message();
}

constexpr int kWriters = 4;
// With four writers, 25 rounds each bring the shared counter to 100. A single update lost between
// a load and a save leaves it lower.
constexpr int kRounds = 25;

// The counter shows that no round was lost, and the section count and last round, 24, show that
// each writer's own data survived the others. The mode is 0600 because the first save creates the
// file with that and later ones pass on what they loaded.
void ExpectEveryRefreshKept(const std::string& path) {
  auto loaded = LoadCredentialsFile(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->document.FindSection("")->Get("refreshes"), std::to_string(kWriters * kRounds));
  ASSERT_EQ(loaded->document.sections().size(), static_cast<size_t>(kWriters));
  for (int w = 0; w < kWriters; ++w) {
    const IniSection* section = loaded->document.FindSection(fmt::format("writer-{}|rg_x", w));
    ASSERT_NE(section, nullptr) << w;
    EXPECT_EQ(section->Get("round"), std::to_string(kRounds - 1));
  }
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(CredentialsFileLockTest, ConcurrentProcessesKeepEachOthersSections) {
  TempDir dir;
  const std::string path = dir / "credentials.ini";
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int round = 0; round < kRounds; ++round) {
        // The child reports failure through its exit code, as a gtest failure recorded here would
        // stay in the child's memory and not reach the parent.
        if (!Refresh(path, fmt::format("writer-{}|rg_x", w), round).empty()) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // Waiting starts only after all the children have been forked, so that they run side by side;
  // waiting inside the first loop would make them take turns.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid << " failed";
  }
  ExpectEveryRefreshKept(path);
}

TEST(CredentialsFileLockTest, ConcurrentThreadsKeepEachOthersSections) {
  TempDir dir;
  const std::string path = dir / "credentials.ini";
  // There is one slot per thread, sized before any starts, so each thread writes only its own
  // string and the vector does not move beneath them.
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is copied because the loop goes on changing it while the threads run. The other captures
    // are references to locals that outlive the joins below.
    threads.emplace_back([&, w] {
      // A thread stops at its first error, so the message checked later is the original one and
      // not that of a following round.
      for (int round = 0; round < kRounds && errors[w].empty(); ++round) {
        errors[w] = Refresh(path, fmt::format("writer-{}|rg_x", w), round);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  ExpectEveryRefreshKept(path);
}

}  // namespace
}  // namespace orbika::s3
