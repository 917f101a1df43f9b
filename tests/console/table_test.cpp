/*
 * Renders small tables into strings and compares them with the full expected text, padding
 * included. PrintTable takes a Table of JSON cells and frames each column with blanks, while
 * PrintSimpleTableTo takes plain strings and separates columns by two blanks. DisplayWidth is
 * tested by itself, since colour escapes and wide characters make the byte length useless for
 * alignment.
 */
#include "console/table.h"

#include <gtest/gtest.h>

#include <sstream>

namespace orbika::console {
namespace {

using nlohmann::json;

// Builds string columns with priority 0. Rows are passed on without a check of their length, which
// the test of ragged rows relies on.
Table MakeTable(std::vector<std::string> names, std::vector<std::vector<json>> rows) {
  Table t;
  for (auto& n : names) t.columns.push_back(TableColumn{std::move(n), "string", "", "", 0});
  t.rows = std::move(rows);
  return t;
}

std::string Render(const Table& t) {
  std::ostringstream out;
  PrintTable(out, t);
  return out.str();
}

// A column is as wide as its longest cell plus one blank on each side: "database" has 8
// characters, so its divider has 10 dashes.
TEST(PrintTable, NameAgeExample) {
  const auto t = MakeTable({"NAME", "AGE"}, {{"web", "5m"}, {"database", "2d"}});
  EXPECT_EQ(Render(t),
            " NAME       AGE \n"
            "---------- -----\n"
            " web        5m  \n"
            " database   2d  \n");
}

TEST(PrintTable, HeaderOnlyAndLowPriorityColumns) {
  Table t = MakeTable({"NAME", "DETAILS"}, {});
  t.columns[1].priority = 1;  // still printed
  EXPECT_EQ(Render(t),
            " NAME   DETAILS \n"
            "------ ---------\n");
}

// The first cell splits into "first", "second line" and an empty last line, because the text ends
// in a line feed. The row therefore takes three lines, and the shorter cell beside it is filled
// with blanks.
TEST(PrintTable, MultiLineCellsAreSplitTrimmedAndFilled) {
  const auto t = MakeTable({"A", "B"}, {{"  first  \n\tsecond line \n", "x"}, {"y", "z"}});
  EXPECT_EQ(Render(t),
            " A             B \n"
            "------------- ---\n"
            " first         x \n"
            " second line     \n"
            "                 \n"
            " y             z \n");
}

// Escapes take no columns and each of these East Asian characters takes two: "日本語" is 6 wide,
// which gives 8 dashes, and "red" counts 3 in spite of its colour codes.
TEST(PrintTable, ColourEscapesAndWideCharacters) {
  const auto t = MakeTable({"ST", "名前"}, {{"\x1b[31mred\x1b[0m", "日本語"}, {"\x1b[1;32mok\x1b[m", "ab"}});
  EXPECT_EQ(Render(t),
            " ST    名前   \n"
            "----- --------\n"
            " \x1b[31mred\x1b[0m   日本語 \n"
            " \x1b[1;32mok\x1b[m    ab     \n");
}

// Covers how each JSON type turns into text: null becomes an empty cell, 2.0 loses its fraction,
// the largest unsigned 64-bit number keeps all its digits, and objects and arrays are printed
// compactly.
TEST(PrintTable, CellValueForms) {
  const auto t = MakeTable({"V"}, {{42},
                                   {-7},
                                   {18446744073709551615ULL},
                                   {1.5},
                                   {2.0},
                                   {1e21},
                                   {0.00001},
                                   {true},
                                   {false},
                                   {nullptr},
                                   {json::parse(R"({"b": 1, "a": "<x>"})")},
                                   {json::parse(R"([1, "two", null])")}});
  std::istringstream lines(Render(t));
  std::vector<std::string> cells;
  std::string line;
  while (std::getline(lines, line)) {
    // Strip the frame blanks and the padding to get at each cell's text.
    const auto end = line.find_last_not_of(' ');
    // Index 0 is the frame blank, so a length of end reaches exactly the last visible character:
    // for " 42 " end is 2 and substr(1, 2) gives "42". The line of the null cell is all blanks and
    // has no such character.
    cells.push_back(end == std::string::npos ? "" : line.substr(1, end));
  }
  cells.erase(cells.begin() + 1);  // the divider
  const std::vector<std::string> want = {"V",
                                         "42",
                                         "-7",
                                         "18446744073709551615",
                                         "1.5",
                                         "2",
                                         "1e+21",
                                         "1e-05",
                                         "true",
                                         "false",
                                         "",
                                         R"({"a":"<x>","b":1})",
                                         R"([1,"two",null])"};
  EXPECT_EQ(cells, want);
}

// A row longer than the header adds a column with an empty heading, 7 wide for "extra"; a shorter
// row is filled up with blanks.
TEST(PrintTable, RaggedRows) {
  Table t = MakeTable({"A", "B"}, {{"1"}, {"2", "3", "extra"}});
  EXPECT_EQ(Render(t),
            " A   B         \n"
            "--- --- -------\n"
            " 1             \n"
            " 2   3   extra \n");
  // With neither columns nor rows, not even a divider is printed.
  EXPECT_EQ(Render(Table{}), "");
}

// Broken input must still give a width: an unfinished escape counts 0 and an invalid byte counts
// 1.
TEST(DisplayWidth, Cases) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"größe", 5},
      {"日本", 4},
      {"\x1b[31mred\x1b[0m", 3},
      {"\x1b[38;5;208morange", 6},
      {"\x1b[", 0},      // unterminated sequence
      {"e\xcc\x81", 1},  // combining accent
      {"a\xff"
       "b",
       3},  // invalid byte counts one
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(DisplayWidth(text), want) << text;
}

std::string RenderSimple(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  std::ostringstream out;
  PrintSimpleTableTo(out, headers, rows);
  return out.str();
}

TEST(PrintSimpleTable, NameSizeExample) {
  EXPECT_EQ(RenderSimple({"NAME", "SIZE"}, {{"m1", "small"}}),
            "NAME  SIZE\n"
            "----  ----\n"
            "m1    small\n");
}

// "größe" has 7 bytes but 5 code points, so the next column starts after 5 + 2. Dashes follow the
// heading's length, not the column's. The empty last cell still leaves the two separating blanks
// before it.
TEST(PrintSimpleTable, WidthsCountCodePointsAndLastCellIsUnpadded) {
  EXPECT_EQ(RenderSimple({"NAME", "ZONE", "NOTE"}, {{"größe", "eu-1", "x"}, {"b", "ap-southeast-1", ""}}),
            "NAME   ZONE            NOTE\n"
            "----   ----            ----\n"
            "größe  eu-1            x\n"
            "b      ap-southeast-1  \n");
}

// A row stops after its own last cell, with no padding for the columns it lacks, yet "longer-cell"
// still widens the first column for the lines above it.
TEST(PrintSimpleTable, ShortRowsEndTheColumnBlock) {
  EXPECT_EQ(RenderSimple({"A", "B", "C"}, {{"1", "2", "3"}, {"longer-cell", "x"}, {"only"}}),
            "A            B  C\n"
            "-            -  -\n"
            "1            2  3\n"
            "longer-cell  x\n"
            "only\n");
  EXPECT_EQ(RenderSimple({"ONE"}, {}), "ONE\n---\n");
}

}  // namespace
}  // namespace orbika::console
