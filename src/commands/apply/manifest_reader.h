#pragma once
// A pull-style reader of manifest streams: each Next() yields one object (a
// JSON map) of the stream, in order.
//
// Format: when the first byte that is not white space is '{', the stream is a
// sequence of JSON objects (white space between them, nothing else).
// Otherwise it is YAML documents separated by lines that start with "---"; the
// rest of such a line may hold only white space or a '#' comment, anything
// else is "invalid Yaml document separator: <rest>". Documents that hold no
// node (blank, comments only) or only null are skipped. Each YAML document is
// converted to its JSON form:
//   - plain scalars resolve to null (~, null, empty), booleans (true/false,
//     yes/no, on/off, y/n in their usual capitalisations), integers (decimal,
//     0x hex, 0b binary, leading-0 octal, '_' between digits; beyond 64 bits
//     they become floating point), floating point, else strings; quoted
//     scalars and timestamps stay strings; the tags !!str, !!int, !!float,
//     !!bool and !!null are honoured, other tags are ignored;
//   - map keys become strings (a number, boolean or null key in its JSON
//     text); a key that is a map or a list is an error;
//   - the merge key "<<" merges a map (or a list of maps) into its map, keys
//     set explicitly winning;
//   - aliases are expanded; the expansion is counted before anything is built
//     and a document that stands for more than `max_expanded_nodes` nodes is
//     refused; nesting deeper than `max_depth` is refused;
//   - text that is not valid UTF-8 gets U+FFFD in place of each bad byte.
// Infinity and NaN have no JSON form and are refused.
//
// The input is read in small blocks; only the current document is held, and a
// document longer than `max_document_bytes` is refused without reading it
// whole. Errors carry the line in the stream ("yaml: line 7, column 3: ...").
// After an error or the end of the stream, Next() repeats that answer.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/context.h"
#include "util/result.h"

namespace orbika::commands::apply {

struct ManifestLimits {
  size_t max_document_bytes = size_t{5} << 20;
  // Far above what a literal document of the maximum size can hold, so only
  // aliases can reach it.
  uint64_t max_expanded_nodes = 3'000'000;
  int max_depth = 1000;
};

class ManifestReader {
 public:
  // Fills `buffer` with up to `size` bytes; 0 at the end of the input.
  using ReadFn = std::function<util::Result<size_t>(char* buffer, size_t size)>;

  explicit ManifestReader(ReadFn read, ManifestLimits limits = {});
  ~ManifestReader();
  ManifestReader(const ManifestReader&) = delete;
  ManifestReader& operator=(const ManifestReader&) = delete;

  // The next object; nullopt at the end of the stream.
  util::Result<std::optional<nlohmann::json>> Next();

 private:
  enum class Mode { kUnknown, kJson, kYaml };

  util::Status Fill();
  util::Status Detect();
  util::Result<std::optional<nlohmann::json>> NextJson();
  util::Result<std::optional<nlohmann::json>> NextYaml();
  // Gathers the lines of the next YAML document into doc_; false at the end.
  util::Result<bool> NextYamlChunk();
  util::Status ConvertYamlChunk();
  util::Error TooLarge() const;

  ReadFn read_;
  ManifestLimits limits_;
  Mode mode_ = Mode::kUnknown;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::string doc_;                   // the current document
  std::string line_;                  // a YAML line not yet complete
  size_t line_no_ = 1;                // line of the stream where line_ begins
  size_t doc_line_ = 1;               // line of the stream where doc_ begins
  std::deque<nlohmann::json> ready_;  // converted objects not yet handed out
  std::optional<util::Error> failed_;
  std::optional<util::Error> bad_separator_;  // reported once the document before it is out
  bool done_ = false;
};

// Opens a file for a ManifestReader; the error is "open <path>: <reason>".
util::Result<std::unique_ptr<ManifestReader>> OpenManifestFile(const std::string& path, ManifestLimits limits = {});

// A reader over a command's input stream (`apply -f -`); errors read
// "read standard input: <reason>". The process's standard input (std::cin) is
// read straight from its descriptor, a block as soon as it arrives, and a
// wait for more ends when `ctx` does.
std::unique_ptr<ManifestReader> ManifestReaderFromInput(std::istream& in, const util::Context& ctx,
                                                        ManifestLimits limits = {});

// A reader over text held in memory.
std::unique_ptr<ManifestReader> ManifestReaderFromString(std::string text, ManifestLimits limits = {});

}  // namespace orbika::commands::apply
