// Fuzzes the S3 client's reading of the object store's answers: the XML of
// listings, multi-object deletes, multipart uploads and copies, error
// documents (also inside a 200 answer), and the headers it reads.
//
// The client is the real one over a transport that hands back the fuzzed
// answer for every request. The first byte picks the operation and whether
// the client retries, the second the HTTP status, the third which headers
// come with it; the rest is the body. An answer outside 2xx must end as the
// store's error, kind kServiceApi, with that status and the operation named
// in the text; a 2xx answer of an operation that reads XML succeeds exactly
// when the body is well-formed XML (and, for copies and completions, is no
// <Error> document).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/transport.h"
#include "s3/http_s3_client.h"

namespace {

using namespace orbika;
using fuzz::Fail;

class AnswerTransport : public net::RoundTripper {
 public:
  explicit AnswerTransport(net::Response answer) : answer_(std::move(answer)) {}
  util::Result<net::Response> RoundTrip(const net::RequestContext&, const net::Request&) override { return answer_; }

 private:
  net::Response answer_;
};

enum class Reads { kNothing, kXml, kXmlUnlessError };

struct Outcome {
  std::string_view operation;
  Reads reads;
  std::optional<util::Error> error;
};

template <typename T>
std::optional<util::Error> ErrorOf(const util::Result<T>& result) {
  if (result.ok()) return std::nullopt;
  return result.error();
}

Outcome Call(s3::S3Client& client, int operation) {
  const util::Context ctx;
  switch (operation) {
    case 0: {
      s3::ListObjectsV2Input in{.bucket = "b", .prefix = "p/", .delimiter = "/"};
      return {"ListObjectsV2", Reads::kXml, ErrorOf(client.ListObjectsV2(ctx, in))};
    }
    case 1: {
      s3::ListObjectVersionsInput in{.bucket = "b", .prefix = "p/"};
      return {"ListObjectVersions", Reads::kXml, ErrorOf(client.ListObjectVersions(ctx, in))};
    }
    case 2: {
      s3::DeleteObjectsInput in{.bucket = "b", .objects = {{"k1", ""}, {"k2", "v2"}}};
      return {"DeleteObjects", Reads::kXml, ErrorOf(client.DeleteObjects(ctx, in))};
    }
    case 3: {
      s3::CreateMultipartUploadInput in{.bucket = "b", .key = "k"};
      return {"CreateMultipartUpload", Reads::kXml, ErrorOf(client.CreateMultipartUpload(ctx, in))};
    }
    case 4: {
      s3::CompleteMultipartUploadInput in{.bucket = "b", .key = "k", .upload_id = "u", .parts = {{1, "\"e1\""}}};
      return {"CompleteMultipartUpload", Reads::kXmlUnlessError, ErrorOf(client.CompleteMultipartUpload(ctx, in))};
    }
    case 5: {
      s3::CopyObjectInput in{.bucket = "b", .key = "k", .source_bucket = "s", .source_key = "sk"};
      return {"CopyObject", Reads::kXmlUnlessError, ErrorOf(client.CopyObject(ctx, in))};
    }
    case 6: {
      s3::GetObjectInput in{.bucket = "b", .key = "k", .range = "bytes=0-9"};
      return {"GetObject", Reads::kNothing, ErrorOf(client.GetObject(ctx, in))};
    }
    case 7: {
      s3::GetObjectInput in{.bucket = "b", .key = "k"};
      std::string received;
      auto sink = [&received](int64_t position, std::string_view chunk) -> util::Status {
        if (static_cast<size_t>(position) != received.size()) return util::Error("chunk out of order");
        received.append(chunk);
        return util::Ok();
      };
      return {"GetObject", Reads::kNothing, ErrorOf(client.GetObjectStreaming(ctx, in, sink))};
    }
    case 8: {
      s3::DeleteObjectInput in{.bucket = "b", .key = "k", .version_id = "v"};
      return {"DeleteObject", Reads::kNothing, ErrorOf(client.DeleteObject(ctx, in))};
    }
    case 9: {
      s3::PutObjectInput in{.bucket = "b", .key = "k", .body = "data"};
      return {"PutObject", Reads::kNothing, ErrorOf(client.PutObject(ctx, std::move(in)))};
    }
    default: {
      s3::AbortMultipartUploadInput in{.bucket = "b", .key = "k", .upload_id = "u"};
      return {"AbortMultipartUpload", Reads::kNothing, ErrorOf(client.AbortMultipartUpload(ctx, in))};
    }
  }
}

// Whether the body is an error document as the store sends one in a 200
// answer: its first element, after an XML declaration, is <Error>.
bool StartsWithErrorElement(std::string_view body) {
  size_t start = body.find('<');
  if (start != std::string_view::npos && body.substr(start, 5) == "<?xml") start = body.find('<', start + 1);
  return start != std::string_view::npos && body.substr(start, 7) == "<Error>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static constexpr long kStatuses[] = {200, 200, 200, 204, 206, 301, 304, 400, 403, 404, 409, 412, 429, 500, 503, 0};
  const int operation = data[0] % 11;
  const int attempts = (data[0] & 0x80) != 0 ? 2 : 1;
  long status = kStatuses[data[1] % std::size(kStatuses)];
  if (status == 0) status = 100 + data[1];

  net::Response answer;
  answer.status = status;
  if ((data[2] & 1) != 0) answer.headers.emplace_back("x-amz-request-id", "REQ1");
  if ((data[2] & 2) != 0) answer.headers.emplace_back("x-amz-id-2", "HOST1");
  if ((data[2] & 4) != 0)
    answer.headers.emplace_back("content-length", (data[2] & 8) != 0 ? "12x" : "99999999999999999999");
  if ((data[2] & 16) != 0) answer.headers.emplace_back("etag", "\"abc\"");
  if ((data[2] & 32) != 0) answer.headers.emplace_back("x-amz-version-id", "v1");
  if ((data[2] & 64) != 0) answer.headers.emplace_back("x-amz-delete-marker", "true");
  answer.body.assign(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::string body = answer.body;

  s3::HttpS3ClientOptions options;
  options.endpoint = "https://s3.example:9000/store/";
  options.region = "default";
  options.credentials = {"AKIDEXAMPLE", "secret", "token"};
  options.max_attempts = attempts;
  options.sleep = [](const util::Context&, std::chrono::milliseconds) { return util::Ok(); };
  options.transport = std::make_shared<AnswerTransport>(std::move(answer));
  options.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
  auto client = s3::NewHttpS3Client(std::move(options));

  const Outcome outcome = Call(*client, operation);
  const bool success = status >= 200 && status < 300;
  if (!success) {
    if (!outcome.error) Fail("an error answer gave a result", body, std::to_string(status));
    const util::Error* service = outcome.error->Find(util::ErrorKind::kServiceApi);
    if (service == nullptr) Fail("an error answer is not the store's error", body, outcome.error->message());
    if (service->status_code() != status) Fail("the store's error lost the status", body, service->message());
    if (service->status_reason().empty()) Fail("the store's error has no code", body, service->message());
    const std::string prefix = "operation error S3: " + std::string(outcome.operation) + ", ";
    if (outcome.error->message().rfind(prefix, 0) != 0)
      Fail("the error does not name the operation", body, outcome.error->message());
    return 0;
  }
  if (outcome.reads == Reads::kNothing) {
    if (outcome.error) Fail("an answer without a body to read failed", body, outcome.error->message());
    return 0;
  }
  if (outcome.reads == Reads::kXmlUnlessError && StartsWithErrorElement(body)) {
    if (!outcome.error || !outcome.error->Is(util::ErrorKind::kServiceApi)) {
      Fail("an error document in a 200 answer was not reported", body);
    }
    return 0;
  }
  pugi::xml_document doc;
  const bool well_formed = static_cast<bool>(doc.load_buffer(body.data(), body.size()));
  if (well_formed == outcome.error.has_value()) {
    Fail("a 2xx answer read wrongly", body, outcome.error ? outcome.error->message() : "accepted");
  }
  return 0;
}
