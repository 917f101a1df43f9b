/*
 * Lays out two kinds of text tables and hands each to the stream as one finished string, followed
 * by a flush. PrintTable turns JSON cells into trimmed lines, measures all of them, and only then
 * writes, because a column's width depends on every row. PrintSimpleTableTo joins its strings with
 * tabs and line feeds and leaves the column widths to TabAligner. The first path measures with
 * DisplayWidth (terminal columns), the second with code points; measuring and padding must use the
 * same one, or columns drift apart.
 */
#include "console/table.h"

#include <utf8proc.h>

#include <algorithm>

#include "util/json_encoder.h"
#include "util/utf8.h"

namespace orbika::console {
namespace {

// Zero-width characters such as U+200B are not in the set and count as text; the default branch
// covers the run U+2000 to U+200A.
bool IsSpace(utf8proc_int32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Removes leading and trailing white space (Unicode's, not only ASCII's).
std::string_view TrimSpace(std::string_view s) {
  // These start values are crossed on purpose: text of nothing but white space never updates them,
  // so begin >= end and the result is empty. For "  ab " they end as 2 and 4.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t c = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &c);
    // An invalid byte is stepped over singly and counts as text, so the loop moves on and broken
    // input is kept rather than trimmed away.
    const size_t step = n > 0 ? static_cast<size_t>(n) : 1;
    if (n <= 0 || !IsSpace(c)) {
      begin = std::min(begin, i);
      end = i + step;
    }
    i += step;
  }
  return begin >= end ? std::string_view() : s.substr(begin, end - begin);
}

// Returns at least one line: empty text gives one empty line, and a trailing line feed gives an
// extra empty line at the end. A carriage return before a line feed goes away with the trimming.
std::vector<std::string> CellLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    lines.emplace_back(TrimSpace(text.substr(start, nl == std::string_view::npos ? nl : nl - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The width is a minimum: longer text is appended whole, without cutting.
void AppendPadded(std::string& out, const std::string& text, size_t width) {
  out += text;
  const size_t w = DisplayWidth(text);
  if (w < width) out.append(width - w, ' ');
}

// Aligns tab-separated cells the way elastic tabstops do: a column block is a
// run of consecutive lines that have a tab-terminated cell in that column, and
// each block gets the width of its widest cell plus the padding. The last cell
// of a line is not tab-terminated, so it belongs to no column and stays unpadded.
class TabAligner {
 public:
  // The cells are views into the given text, which must outlive the aligner. Text that ends in a
  // line feed yields a last line with one empty cell, so the output ends in a line feed too.
  explicit TabAligner(std::string_view text, size_t padding) : padding_(padding) {
    size_t start = 0;
    while (true) {
      const size_t nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
      std::vector<std::string_view> cells;
      size_t cell_start = 0;
      while (true) {
        const size_t tab = line.find('\t', cell_start);
        cells.push_back(line.substr(cell_start, tab == std::string_view::npos ? tab : tab - cell_start));
        if (tab == std::string_view::npos) break;
        cell_start = tab + 1;
      }
      lines_.push_back(std::move(cells));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  // Moves the result out, so it can be called once per aligner.
  std::string Render() {
    Format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // Handles the lines [line0, line1) for the column numbered widths_.size(); widths_ holds the
  // widths of the columns to the left while the recursion goes one column deeper. With padding 2,
  // the lines "a<tab>b" and "ccc<tab>d" form one block of width 5, so "a" gets four blanks and
  // "ccc" two.
  void Format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t row = line0; row < line1; ++row) {
      if (column + 1 >= lines_[row].size()) continue;
      // Lines before the block have no tab-terminated cell in this column and are complete; they
      // must be written first to keep the line order.
      WriteLines(line0, row);
      line0 = row;
      size_t width = 0;
      // Advances the outer loop's row too. It stops at the first line outside the block, which the
      // outer increment may skip since it has no cell here; line0 still points at it, so it gets
      // written later.
      for (; row < line1; ++row) {
        if (column + 1 >= lines_[row].size()) break;
        width = std::max(width, util::CodePointCount(lines_[row][column]) + padding_);
      }
      widths_.push_back(width);
      Format(line0, row);
      widths_.pop_back();
      line0 = row;
    }
    WriteLines(line0, line1);
  }

  void WriteLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const auto& cells = lines_[i];
      for (size_t j = 0; j < cells.size(); ++j) {
        out_ += cells[j];
        // Just the last cell of a line lies beyond widths_, which is why it stays unpadded.
        if (j < widths_.size()) {
          const size_t w = util::CodePointCount(cells[j]);
          if (w < widths_[j]) out_.append(widths_[j] - w, ' ');
        }
      }
      if (i + 1 < lines_.size()) out_ += '\n';
    }
  }

  size_t padding_;
  std::vector<std::vector<std::string_view>> lines_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string CellText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return {};
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    // Kept apart from the signed case because values above the int64 maximum would not survive
    // that conversion.
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return util::FormatFloatShortest(value.get<double>());
    default:
      break;
  }
  util::JsonFormat compact;
  compact.escape_html = false;
  auto text = util::EncodeJson(value, compact);
  if (text.ok()) return std::move(*text);
  // Only non-finite floats cannot be encoded; show something rather than nothing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// For example, ESC[31m, "ok" and ESC[0m together have width 2.
size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Control sequence: parameter and intermediate bytes up to a final byte in @..~.
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      // Steps over the final byte; a sequence cut off by the end of the text has none.
      if (i < text.size()) ++i;
      continue;
    }
    utf8proc_int32_t c = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                    static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    if (n <= 0) {
      ++width;
      ++i;
      continue;
    }
    const int w = utf8proc_charwidth(c);
    if (w > 0) width += static_cast<size_t>(w);
    i += static_cast<size_t>(n);
  }
  return width;
}

void PrintTable(std::ostream& out, const Table& table) {
  size_t ncols = table.columns.size();
  for (const auto& row : table.rows) ncols = std::max(ncols, row.size());
  if (ncols == 0) return;

  // Every table line (header first) as cells of text lines.
  using Row = std::vector<std::vector<std::string>>;
  std::vector<Row> rows;
  rows.reserve(table.rows.size() + 1);
  // A column without a name, like a missing cell below, holds one empty line, so it still takes
  // part in widths and heights.
  Row header(ncols, std::vector<std::string>{""});
  for (size_t c = 0; c < table.columns.size(); ++c) header[c] = CellLines(table.columns[c].name);
  rows.push_back(std::move(header));
  for (const auto& values : table.rows) {
    Row row(ncols, std::vector<std::string>{""});
    for (size_t c = 0; c < values.size(); ++c) row[c] = CellLines(CellText(values[c]));
    rows.push_back(std::move(row));
  }

  std::vector<size_t> widths(ncols, 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < ncols; ++c) {
      for (const auto& line : row[c]) widths[c] = std::max(widths[c], DisplayWidth(line));
    }
  }

  std::string text;
  auto append_row = [&](const Row& row) {
    // A row is as high as its tallest cell; shorter cells continue with blank lines.
    size_t height = 0;
    for (const auto& cell : row) height = std::max(height, cell.size());
    static const std::string kEmpty;
    for (size_t l = 0; l < height; ++l) {
      // The line feed goes before a line, not after it, so the caller ends the last line itself.
      if (!text.empty()) text += '\n';
      text += ' ';
      for (size_t c = 0; c < ncols; ++c) {
        if (c > 0) text += "   ";
        AppendPadded(text, l < row[c].size() ? row[c][l] : kEmpty, widths[c]);
      }
      text += ' ';
    }
  };

  append_row(rows[0]);
  text += '\n';
  for (size_t c = 0; c < ncols; ++c) {
    if (c > 0) text += ' ';
    text.append(widths[c] + 2, '-');
  }
  for (size_t r = 1; r < rows.size(); ++r) append_row(rows[r]);
  text += '\n';
  out << text;
  out.flush();
}

void PrintSimpleTableTo(std::ostream& out, const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows) {
  // Tabs and line feeds are the separators TabAligner splits at, so one inside a cell would start
  // a new cell or line.
  auto join = [](const std::vector<std::string>& cells, std::string& into) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) into += '\t';
      into += cells[i];
    }
    into += '\n';
  };
  std::string text;
  join(headers, text);
  std::vector<std::string> underline;
  underline.reserve(headers.size());
  for (const auto& h : headers) underline.emplace_back(util::CodePointCount(h), '-');
  join(underline, text);
  for (const auto& row : rows) join(row, text);
  out << TabAligner(text, 2).Render();
  out.flush();
}

}  // namespace orbika::console
