// Fuzzes reading the STS answer (AssumeRoleWithWebIdentity) that exchanges
// an access token for S3 credentials. An answer that reads must carry a
// credentials element and an expiry that was a valid RFC 3339 time; printed
// again in UTC it reads back to the same second.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "s3/sts.h"
#include "util/time.h"

using orbika::fuzz::Fail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto answer = orbika::s3::DecodeAssumeRoleAnswer(body);
  if (!answer.ok()) {
    if (answer.error().message().rfind("error decoding body XML", 0) != 0) {
      Fail("an error that does not say the body was wrong", body, answer.error().message());
    }
    return 0;
  }
  if (body.find("Credentials") == std::string_view::npos) Fail("credentials read from an answer without them", body);
  const std::string printed = orbika::util::FormatRfc3339Utc(answer->expiration);
  // Years past 9999 print with more digits than RFC 3339 reads.
  if (printed.size() != 20) return 0;
  auto again = orbika::util::ParseRfc3339(printed);
  if (!again.ok() || again->unix_seconds != answer->expiration) Fail("the expiry does not read back", body, printed);
  return 0;
}
