// Fuzzes reading the S3 credentials file (INI) and writing it back. A
// document that reads must write (nothing in it is beyond what the format
// holds), the text must read back as the same document (sections, keys,
// values and comments), and writing that again gives the same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "s3/credentials_file.h"

using orbika::fuzz::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = orbika::s3::ParseIni(text);
  if (!document.ok()) return 0;
  auto written = orbika::s3::SerializeIni(*document);
  if (!written.ok()) Fail("a document that was read cannot be written", text, written.error().message());
  auto again = orbika::s3::ParseIni(*written);
  if (!again.ok()) Fail("the written document does not read", text, *written + "\n" + again.error().message());
  if (!(*again == *document)) Fail("writing and reading changes the document", text, *written);
  auto rewritten = orbika::s3::SerializeIni(*again);
  if (!rewritten.ok() || *rewritten != *written) Fail("writing again changes the text", text, *written);
  return 0;
}
