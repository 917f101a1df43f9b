// Fuzzes the apply command's manifest reader on YAML and JSON streams.
//
// The first byte picks the limits and the size of the reads the reader is
// fed (a file or pipe hands over any number of bytes per read); the rest is
// the stream. The answers, objects and errors alike, must not depend on how
// the stream was cut into reads: the same stream read at once and in small
// pieces gives the same sequence. Every object is a JSON object whose text
// reads back the same, and after the end or an error the reader repeats its
// last answer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/apply/manifest_reader.h"
#include "fuzz_check.h"

namespace {

using orbika::commands::apply::ManifestLimits;
using orbika::commands::apply::ManifestReader;
using orbika::fuzz::Fail;

// One answer of Next(): an object's text, the end, or an error's message.
std::vector<std::string> ReadAll(ManifestReader& reader, std::string_view input) {
  std::vector<std::string> answers;
  for (int i = 0; i < 1000; ++i) {
    auto next = reader.Next();
    if (!next.ok()) {
      answers.push_back("error: " + next.error().message());
    } else if (!next->has_value()) {
      answers.push_back("end");
    } else {
      const nlohmann::json& object = **next;
      if (!object.is_object()) Fail("a manifest object that is not a JSON object", input, object.dump());
      std::string text = object.dump();
      if (nlohmann::json::parse(text) != object) Fail("an object's JSON text reads back differently", input, text);
      answers.push_back("object: " + text);
      continue;
    }
    // The end and errors are final: the next call gives the same answer.
    auto repeated = reader.Next();
    std::string again = !repeated.ok()           ? "error: " + repeated.error().message()
                        : !repeated->has_value() ? "end"
                                                 : "object: " + (*repeated)->dump();
    if (again != answers.back())
      Fail("the reader does not repeat its last answer", input, answers.back() + " / " + again);
    break;
  }
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

  ManifestLimits limits;
  static constexpr size_t kDocumentBytes[] = {16, 200, 1000, size_t{5} << 20};
  limits.max_document_bytes = kDocumentBytes[control & 3];
  limits.max_expanded_nodes = (control & 4) != 0 ? 50 : 20000;
  limits.max_depth = (control & 8) != 0 ? 4 : 200;
  const size_t piece = 1 + (control >> 4);  // 1..16 bytes per read

  auto whole = orbika::commands::apply::ManifestReaderFromString(stream, limits);
  const std::vector<std::string> at_once = ReadAll(*whole, stream);

  auto source = std::make_shared<std::string>(stream);
  size_t offset = 0;
  ManifestReader pieces(
      [source, offset, piece](char* buffer, size_t capacity) mutable -> orbika::util::Result<size_t> {
        const size_t n = std::min({capacity, piece, source->size() - offset});
        std::memcpy(buffer, source->data() + offset, n);
        offset += n;
        return n;
      },
      limits);
  const std::vector<std::string> in_pieces = ReadAll(pieces, stream);

  if (at_once != in_pieces) {
    std::string detail;
    for (size_t i = 0; i < std::max(at_once.size(), in_pieces.size()); ++i) {
      detail += "at once:   " + (i < at_once.size() ? at_once[i] : "-") + "\n";
      detail += "in pieces: " + (i < in_pieces.size() ? in_pieces[i] : "-") + "\n";
    }
    Fail("the answers depend on how the stream is read", stream, detail);
  }
  return 0;
}
