/*
 * Turns typed S3 operations into signed HTTP requests and the store's XML answers back into typed
 * results. Each public method fills a Call with method, path, query, headers and body, and hands
 * it to Send, which builds the URL, signs, sends and repeats as the retry rule allows. Failed
 * answers pass through ApiError, so callers see one error shape whether the store answered with a
 * document or a bare status. Successful XML bodies go through Parse and are picked apart by the
 * small node helpers. The client's own fields are set in the constructor and just read afterwards;
 * the state of a running call lives in Send's locals.
 */
#include "s3/http_s3_client.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <functional>
#include <pugixml.hpp>
#include <utility>

#include "auth/encoding.h"
#include "net/debug_log.h"
#include "net/http.h"
#include "util/bounds.h"
#include "util/retry.h"
#include "util/text.h"
#include "util/url.h"

namespace orbika::s3 {
namespace {

// The most bytes of a store's answer that is read whole: an XML document.
constexpr int64_t kMaxDocumentBytes = int64_t{16} << 20;

using util::Error;
using util::Result;

// The wait before attempt n+1: exponential with full jitter, a random part
// of 1 s, then of 2 s, ... of at most 20 s.
constexpr util::Backoff kBackoff{.first = std::chrono::seconds(1),
                                 .factor = 2,
                                 .cap = std::chrono::seconds(20),
                                 .jitter = util::Backoff::Jitter::kFull,
                                 .resolution = std::chrono::milliseconds(1)};

// A missing element reads as "", because pugixml hands out a null node whose text is the default.
// Callers therefore cannot tell an absent element from an empty one.
std::string Text(const pugi::xml_node& node, const char* name) { return node.child(name).text().as_string(); }

// A missing element or text that is no number gives 0.
int64_t Int64(const pugi::xml_node& node, const char* name) { return node.child(name).text().as_llong(); }

// pugixml judges by the first character, so "true" and "1" give true, while "false" and a missing
// element give false.
bool Bool(const pugi::xml_node& node, const char* name) { return node.child(name).text().as_bool(); }

// Tells a listing without owners (nullopt) from an owner whose fields are empty. ListObjectsV2
// does not ask the store for owners, so nullopt is normal there.
std::optional<Owner> ReadOwner(const pugi::xml_node& node) {
  pugi::xml_node owner = node.child("Owner");
  if (!owner) return std::nullopt;
  return Owner{Text(owner, "ID"), Text(owner, "DisplayName")};
}

// The store repeats the CommonPrefixes element, one Prefix in each, instead of nesting a list in a
// single element; hence the loop over siblings of the same name.
std::vector<std::string> CommonPrefixes(const pugi::xml_node& root) {
  std::vector<std::string> prefixes;
  for (pugi::xml_node p : root.children("CommonPrefixes")) prefixes.push_back(Text(p, "Prefix"));
  return prefixes;
}

// Works on one input character at a time, so an "&" it has written is not escaped again: a&b
// becomes a&amp;b, and a quoted ETag gets &quot; at both ends.
std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // XML parsers turn a raw carriage return into a line feed, so a key holding one would arrive
      // as a different key. Character references survive that normalization.
      case '\r':
        out += "&#13;";
        break;
      case '\n':
        out += "&#10;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Catches errors whose status alone would not be retried: a 400 with code RequestTimeout, or a 200
// whose body reports InternalError. The match is exact and case-sensitive, and the codes ApiError
// makes up from a status, such as NotFound, are not in the list.
bool IsRetryableCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"Throttling",
                                                "ThrottlingException",
                                                "ThrottledException",
                                                "RequestThrottledException",
                                                "TooManyRequestsException",
                                                "ProvisionedThroughputExceededException",
                                                "TransactionInProgressException",
                                                "RequestLimitExceeded",
                                                "BandwidthLimitExceeded",
                                                "LimitExceededException",
                                                "RequestThrottled",
                                                "SlowDown",
                                                "PriorRequestNotComplete",
                                                "EC2ThrottledException",
                                                "RequestTimeout",
                                                "RequestTimeoutException",
                                                "InternalError"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

// Lists the statuses that tend to pass with time. Others, such as 501 or 403, are repeated only if
// the error's code is in IsRetryableCode.
bool IsRetryableStatus(long status) {
  return status == 500 || status == 502 || status == 503 || status == 504 || status == 429;
}

// A request that may have reached the server is sent again only when that
// cannot do harm; a refused connection means nothing was sent.
bool IsRetryableTransportError(const net::Request& request, const Error& error) {
  // The order of the checks matters. Cancellation and final failures come first, so that they win
  // even when the error also looks like a refused connection; a refused connection comes before
  // MayBeRepeated, because nothing was sent and any method may then be tried again.
  if (error.Is(util::ErrorKind::kCanceled)) return false;
  if (net::IsFinalFailure(error)) return false;
  if (net::IsConnectFailure(error)) return true;
  if (!net::MayBeRepeated(request)) return false;
  // A part that stalled (the idle limit) is tried again like a broken one.
  return net::IsBrokenConnection(error) || net::IsIdleTimeout(error) || error.Is(util::ErrorKind::kDeadline);
}

// An operation as sent: method, the path below the bucket, query, headers,
// body; and whether a 200 answer may still carry an <Error> document.
struct Call {
  // The operations fill this struct by position, as far as error_in_ok_answer, so inserting or
  // reordering fields shifts their arguments. The operation is a view and must refer to text that
  // outlives the call; the callers pass string literals.
  std::string_view operation{};
  std::string method{};
  std::string bucket{};
  std::string key{};
  std::string query{};  // already encoded, without "?"
  net::Headers headers{};
  std::string body{};
  bool error_in_ok_answer = false;
  // Set: a successful answer's body goes here as it arrives.
  const S3Client::BodySink* sink = nullptr;
  // Set: the body is read from here instead of `body`.
  std::shared_ptr<const net::BodySource> body_source{};
  // Set: told how far the sending has read into body_source.
  std::function<void(int64_t reached)> on_sent{};
};

// `source`, telling `on_sent` how far each read reached.
std::shared_ptr<const net::BodySource> ReportingReads(std::shared_ptr<const net::BodySource> source,
                                                      const std::function<void(int64_t)>& on_sent) {
  // The wrapper holds `on_sent` by reference, so the callback must outlive the returned source; in
  // Send it belongs to the Call, which lives until the last attempt ends. `source` is shared and
  // kept alive by the lambda.
  auto reporting = std::make_shared<net::BodySource>();
  reporting->size = source->size;
  reporting->read = [source, &on_sent](int64_t offset, char* buffer, size_t capacity) -> Result<size_t> {
    auto read = source->read(offset, buffer, capacity);
    // Reports a position, not an amount: a read of 500 bytes at offset 1000 reports 1500. A
    // repeated attempt may thus report lower numbers than the one before. Failed reads report
    // nothing.
    if (read) on_sent(offset + static_cast<int64_t>(*read));
    return read;
  };
  return reporting;
}

class HttpS3Client : public S3Client {
 public:
  // Fills in whatever the caller left unset; a transport, sleep or clock that was passed in is
  // used as it is. Construction does not fail on a bad endpoint: the error is kept and returned by
  // Send on the first operation.
  explicit HttpS3Client(HttpS3ClientOptions options) : options_(std::move(options)) {
    if (!options_.transport) {
      // These settings, connect_timeout among them, apply to the built-in transport alone; a
      // transport supplied by the caller brings its own.
      net::ClientOptions http;
      http.connect_timeout = options_.connect_timeout;
      http.timeout = std::chrono::milliseconds(0);
      // Object keys may contain segments such as "..", and the signature covers the path. If the
      // transport tidied the path, the request would name another object or fail the signature
      // check.
      http.path_as_is = true;
      // An object stored with a Content-Encoding must arrive as the bytes that are stored, or its
      // length and ranges would no longer match the headers.
      http.decompress = false;
      http.buffer_size = 512L << 10;
      // Answers read whole are the store's XML documents (a listing page of
      // 1000 keys is well below 1 MiB); objects are streamed, unbounded.
      http.max_answer_bytes = kMaxDocumentBytes;
      options_.transport = std::make_shared<net::HttpTransport>(http);
    }
    if (!options_.sleep) {
      options_.sleep = [](const util::Context& ctx, std::chrono::milliseconds delay) { return ctx.SleepFor(delay); };
    }
    if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
    // At least one attempt is made, even when the options say zero or less.
    if (options_.max_attempts < 1) options_.max_attempts = 1;
    auto url = util::ParseUrl(options_.endpoint);
    if (!url) {
      endpoint_error_ = url.error();
    } else {
      base_ = url->scheme + "://" + url->host;
      // Trailing slashes go because UrlFor adds its own: "/store//" becomes "/store", and "/"
      // becomes empty. Otherwise the URL would hold a double slash, which names a different path.
      std::string path = url->path;
      while (!path.empty() && path.back() == '/') path.pop_back();
      base_ += path;
    }
  }

  Result<AbortMultipartUploadOutput> AbortMultipartUpload(const util::Context& ctx,
                                                          const AbortMultipartUploadInput& input) override {
    // Success has no document to read, so the answer's body is left alone.
    Call call{"AbortMultipartUpload", "DELETE", input.bucket, input.key, "uploadId=" + Encode(input.upload_id)};
    auto answer = Send(ctx, std::move(call));
    if (!answer) return answer.error();
    return AbortMultipartUploadOutput{};
  }

  Result<CompleteMultipartUploadOutput> CompleteMultipartUpload(const util::Context& ctx,
                                                                const CompleteMultipartUploadInput& input) override {
    std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    // Parts are written in the caller's order. S3 wants them by ascending part number and with the
    // ETags that UploadPart returned, so the caller must sort them beforehand.
    for (const CompletedPart& part : input.parts) {
      body += fmt::format("<Part><ETag>{}</ETag><PartNumber>{}</PartNumber></Part>", XmlEscape(part.etag),
                          part.part_number);
    }
    body += "</CompleteMultipartUpload>";
    // The final `true` sets error_in_ok_answer: the store may send status 200 before the parts are
    // joined and report a failure in the body. Without it such a failure would be parsed as a
    // result with empty fields.
    Call call{"CompleteMultipartUpload",
              "POST",
              input.bucket,
              input.key,
              "uploadId=" + Encode(input.upload_id),
              {{"Content-Type", "application/xml"}},
              std::move(body),
              true};
    auto answer = Send(ctx, std::move(call));
    if (!answer) return answer.error();
    auto doc = Parse("CompleteMultipartUpload", *answer);
    if (!doc) return doc.error();
    pugi::xml_node root = doc->document_element();
    CompleteMultipartUploadOutput out;
    out.etag = Text(root, "ETag");
    out.location = Text(root, "Location");
    out.version_id = answer->Header("x-amz-version-id").value_or("");
    return out;
  }

  Result<CopyObjectOutput> CopyObject(const util::Context& ctx, const CopyObjectInput& input) override {
    // Bucket and key are encoded before the version is appended, so a "?" inside the key cannot be
    // taken for the start of "?versionId=".
    std::string source = UriEncode(input.source_bucket, false) + "/" + UriEncode(input.source_key, true);
    if (!input.source_version_id.empty()) source += "?versionId=" + Encode(input.source_version_id);
    // As in CompleteMultipartUpload, the last argument has a 200 answer checked for an error
    // document, which lets Send retry or report it.
    Call call{"CopyObject", "PUT", input.bucket, input.key, "", {{"X-Amz-Copy-Source", source}}, "", true};
    auto answer = Send(ctx, std::move(call));
    if (!answer) return answer.error();
    auto doc = Parse("CopyObject", *answer);
    if (!doc) return doc.error();
    pugi::xml_node root = doc->document_element();
    return CopyObjectOutput{Text(root, "ETag"), Text(root, "LastModified"),
                            answer->Header("x-amz-version-id").value_or("")};
  }

  Result<CreateMultipartUploadOutput> CreateMultipartUpload(const util::Context& ctx,
                                                            const CreateMultipartUploadInput& input) override {
    Call call{"CreateMultipartUpload", "POST", input.bucket, input.key, "uploads"};
    // Metadata belongs to the start of the upload; UploadPart and CompleteMultipartUpload send
    // none. The returned upload id is what the later calls need.
    AddMetadata(call, input.metadata);
    auto answer = Send(ctx, std::move(call));
    if (!answer) return answer.error();
    auto doc = Parse("CreateMultipartUpload", *answer);
    if (!doc) return doc.error();
    pugi::xml_node root = doc->document_element();
    return CreateMultipartUploadOutput{Text(root, "Bucket"), Text(root, "Key"), Text(root, "UploadId")};
  }

  Result<DeleteObjectOutput> DeleteObject(const util::Context& ctx, const DeleteObjectInput& input) override {
    // Without a version id the query stays empty, and a versioned bucket then adds a delete marker
    // instead of removing data. An absent marker header is read as false.
    Call call{"DeleteObject", "DELETE", input.bucket, input.key, VersionQuery(input.version_id)};
    auto answer = Send(ctx, std::move(call));
    if (!answer) return answer.error();
    return DeleteObjectOutput{answer->Header("x-amz-delete-marker").value_or("") == "true",
                              answer->Header("x-amz-version-id").value_or("")};
  }

  Result<DeleteObjectsOutput> DeleteObjects(const util::Context& ctx, const DeleteObjectsInput& input) override {
    std::string body = "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
    if (input.quiet) body += "<Quiet>true</Quiet>";
    for (const ObjectIdentifier& object : input.objects) {
      body += "<Object><Key>" + XmlEscape(object.key) + "</Key>";
      if (!object.version_id.empty()) body += "<VersionId>" + XmlEscape(object.version_id) + "</VersionId>";
      body += "</Object>";
    }
    body += "</Delete>";
    // The store refuses a multi-object delete without the body's digest.
    std::string md5 = ContentMd5(body);
    // The digest was taken before `body` is moved into the call and covers exactly the bytes sent,
    // so nothing may change the body in between.
    Call call{"DeleteObjects", "POST",
              input.bucket,    "",
              "delete",        {{"Content-Type", "application/xml"}, {"Content-MD5", std::move(md5)}},
              std::move(body)};
    auto answer = Send(ctx, std::move(call));
    if (!answer) return answer.error();
    auto doc = Parse("DeleteObjects", *answer);
    if (!doc) return doc.error();
    pugi::xml_node root = doc->document_element();
    DeleteObjectsOutput out;
    for (pugi::xml_node d : root.children("Deleted")) {
      out.deleted.push_back(
          {Text(d, "Key"), Text(d, "VersionId"), Bool(d, "DeleteMarker"), Text(d, "DeleteMarkerVersionId")});
    }
    // A successful return does not mean that every object is gone: failures of single keys arrive
    // in a 200 answer and end up in `errors`, which the caller must check. With `quiet` the store
    // leaves out the deleted keys, so `deleted` stays empty.
    for (pugi::xml_node e : root.children("Error")) {
      out.errors.push_back({Text(e, "Key"), Text(e, "VersionId"), Text(e, "Code"), Text(e, "Message")});
    }
    return out;
  }

  Result<GetObjectOutput> GetObject(const util::Context& ctx, const GetObjectInput& input) override {
    return GetObjectWith(ctx, input, nullptr);
  }

  Result<GetObjectOutput> GetObjectStreaming(const util::Context& ctx, const GetObjectInput& input,
                                             const BodySink& sink) override {
    return GetObjectWith(ctx, input, &sink);
  }

 private:
  // Shared by both forms of GetObject. With a null `sink` the body is returned in the output;
  // otherwise it goes to the sink and the output's body is empty on success.
  Result<GetObjectOutput> GetObjectWith(const util::Context& ctx, const GetObjectInput& input, const BodySink* sink) {
    Call call{"GetObject", "GET", input.bucket, input.key, VersionQuery(input.version_id)};
    if (!input.range.empty()) call.headers.emplace_back("Range", input.range);
    if (!input.if_match.empty()) call.headers.emplace_back("If-Match", input.if_match);
    call.sink = sink;
    auto answer = Send(ctx, std::move(call));
    if (!answer) return answer.error();
    GetObjectOutput out;
    // The body's size is just the fallback, since it is 0 when the body was streamed; a readable
    // Content-Length header wins. For the range "bytes=0-99" of a 1000-byte object the length is
    // 100, and the full size appears in content_range as "bytes 0-99/1000".
    out.content_length = static_cast<int64_t>(answer->body.size());
    if (auto length = answer->Header("content-length")) {
      if (auto value = util::ParseInt64(*length)) out.content_length = *value;
    }
    out.body = std::move(answer->body);
    out.content_range = answer->Header("content-range").value_or("");
    out.etag = answer->Header("etag").value_or("");
    out.last_modified = answer->Header("last-modified").value_or("");
    out.version_id = answer->Header("x-amz-version-id").value_or("");
    return out;
  }

 public:
  Result<ListPartsOutput> ListParts(const util::Context& ctx, const ListPartsInput& input) override {
    std::string query;
    // A marker of 0 means the first page. To continue, the caller passes next_part_number_marker
    // from an answer whose is_truncated is set.
    if (input.part_number_marker > 0) AddParam(query, "part-number-marker", std::to_string(input.part_number_marker));
    AddParam(query, "uploadId", input.upload_id);
    Call call{"ListParts", "GET", input.bucket, input.key, std::move(query)};
    auto answer = Send(ctx, std::move(call));
    if (!answer) return answer.error();
    auto doc = Parse("ListParts", *answer);
    if (!doc) return doc.error();
    pugi::xml_node root = doc->document_element();
    ListPartsOutput out;
    for (pugi::xml_node p : root.children("Part")) {
      out.parts.push_back({static_cast<int>(Int64(p, "PartNumber")), Text(p, "ETag"), Int64(p, "Size")});
    }
    out.is_truncated = Bool(root, "IsTruncated");
    out.next_part_number_marker = static_cast<int>(Int64(root, "NextPartNumberMarker"));
    return out;
  }

  Result<ListObjectVersionsOutput> ListObjectVersions(const util::Context& ctx,
                                                      const ListObjectVersionsInput& input) override {
    std::string query = "versions";
    AddParam(query, "delimiter", input.delimiter);
    AddParam(query, "key-marker", input.key_marker);
    if (input.max_keys > 0) AddParam(query, "max-keys", std::to_string(input.max_keys));
    AddParam(query, "prefix", input.prefix);
    AddParam(query, "version-id-marker", input.version_id_marker);
    Call call{"ListObjectVersions", "GET", input.bucket, "", std::move(query)};
    auto answer = Send(ctx, std::move(call));
    if (!answer) return answer.error();
    auto doc = Parse("ListObjectVersions", *answer);
    if (!doc) return doc.error();
    pugi::xml_node root = doc->document_element();
    ListObjectVersionsOutput out;
    // Versions and delete markers are siblings mixed in one document. Collecting them in two lists
    // keeps the order within each kind but loses how the two were interleaved.
    for (pugi::xml_node v : root.children("Version")) {
      out.versions.push_back({Text(v, "Key"), Text(v, "VersionId"), Bool(v, "IsLatest"), Text(v, "LastModified"),
                              Text(v, "ETag"), Int64(v, "Size"), Text(v, "StorageClass"), ReadOwner(v)});
    }
    for (pugi::xml_node m : root.children("DeleteMarker")) {
      out.delete_markers.push_back(
          {Text(m, "Key"), Text(m, "VersionId"), Bool(m, "IsLatest"), Text(m, "LastModified"), ReadOwner(m)});
    }
    out.common_prefixes = CommonPrefixes(root);
    out.is_truncated = Bool(root, "IsTruncated");
    // The two markers form one position: a page can end between versions of the same key, so both
    // must be passed on to the next request.
    out.next_key_marker = Text(root, "NextKeyMarker");
    out.next_version_id_marker = Text(root, "NextVersionIdMarker");
    return out;
  }

  Result<ListObjectsV2Output> ListObjectsV2(const util::Context& ctx, const ListObjectsV2Input& input) override {
    std::string query = "list-type=2";
    AddParam(query, "continuation-token", input.continuation_token);
    AddParam(query, "delimiter", input.delimiter);
    // Zero or a negative max_keys is left out, so the store's own page size applies.
    if (input.max_keys > 0) AddParam(query, "max-keys", std::to_string(input.max_keys));
    AddParam(query, "prefix", input.prefix);
    AddParam(query, "start-after", input.start_after);
    Call call{"ListObjectsV2", "GET", input.bucket, "", std::move(query)};
    auto answer = Send(ctx, std::move(call));
    if (!answer) return answer.error();
    auto doc = Parse("ListObjectsV2", *answer);
    if (!doc) return doc.error();
    pugi::xml_node root = doc->document_element();
    ListObjectsV2Output out;
    for (pugi::xml_node c : root.children("Contents")) {
      out.contents.push_back({Text(c, "Key"), Text(c, "LastModified"), Text(c, "ETag"), Int64(c, "Size"),
                              Text(c, "StorageClass"), ReadOwner(c)});
    }
    out.common_prefixes = CommonPrefixes(root);
    out.is_truncated = Bool(root, "IsTruncated");
    out.next_continuation_token = Text(root, "NextContinuationToken");
    out.key_count = static_cast<int>(Int64(root, "KeyCount"));
    return out;
  }

  Result<PutObjectOutput> PutObject(const util::Context& ctx, PutObjectInput input) override {
    // `input` is taken by value so that a large body can be moved through the Call into the
    // request without a copy. When body_source is set, it is read instead of the body; on_sent has
    // an effect only together with a body_source.
    Call call{"PutObject", "PUT", input.bucket, input.key, "", {}, std::move(input.body)};
    call.body_source = std::move(input.body_source);
    call.on_sent = std::move(input.on_sent);
    AddMetadata(call, input.metadata);
    auto answer = Send(ctx, std::move(call));
    if (!answer) return answer.error();
    return PutObjectOutput{answer->Header("etag").value_or(""), answer->Header("x-amz-version-id").value_or("")};
  }

  Result<UploadPartOutput> UploadPart(const util::Context& ctx, UploadPartInput input) override {
    Call call{"UploadPart",
              "PUT",
              input.bucket,
              input.key,
              fmt::format("partNumber={}&uploadId={}", input.part_number, Encode(input.upload_id)),
              {},
              std::move(input.body)};
    call.body_source = std::move(input.body_source);
    call.on_sent = std::move(input.on_sent);
    auto answer = Send(ctx, std::move(call));
    if (!answer) return answer.error();
    // CompleteMultipartUpload needs this ETag for the part, so the caller has to keep it with the
    // part number. A missing header gives "" and no error.
    return UploadPartOutput{answer->Header("etag").value_or("")};
  }

 private:
  static std::string Encode(std::string_view text) { return UriEncode(text, false); }

  static void AddMetadata(Call& call, const std::vector<std::pair<std::string, std::string>>& metadata) {
    for (const auto& [name, value] : metadata) call.headers.emplace_back("x-amz-meta-" + name, value);
  }

  static std::string VersionQuery(const std::string& version_id) {
    // The empty result makes UrlFor leave out the "?" as well.
    return version_id.empty() ? "" : "versionId=" + Encode(version_id);
  }

  static void AddParam(std::string& query, std::string_view name, const std::string& value) {
    // Empty values drop the whole parameter, which lets the listings pass optional fields
    // unchecked. Appending the prefix "logs" to "list-type=2" gives "list-type=2&prefix=logs".
    if (value.empty()) return;
    if (!query.empty()) query += '&';
    query += std::string(name) + "=" + Encode(value);
  }

  std::string UrlFor(const Call& call) const {
    // The bucket is part of the path, not of the host name. Bucket "data", key "x" and query
    // "versionId=7" give base_ followed by "/data/x?versionId=7"; without a key the URL ends at
    // the bucket. The query is added as it is, so it must be encoded already.
    std::string url = base_ + "/" + Encode(call.bucket);
    if (!call.key.empty()) url += "/" + UriEncode(call.key, true);
    if (!call.query.empty()) url += "?" + call.query;
    return url;
  }

  // Send finds the place for its retry note from this prefix's length, so messages built by
  // ApiError must start with it and ", ".
  static std::string Prefix(std::string_view operation) { return fmt::format("operation error S3: {}", operation); }

  // The store's error document (or what the status says when there is none)
  // as an error that keeps the code recognisable.
  static Error ApiError(std::string_view operation, const net::Response& answer) {
    std::string code;
    std::string message;
    // The ids from the headers serve as a fallback, for answers with no error document; the
    // document's own ids replace them below.
    std::string request_id = answer.Header("x-amz-request-id").value_or("");
    std::string host_id = answer.Header("x-amz-id-2").value_or("");
    pugi::xml_document doc;
    if (!answer.body.empty() && doc.load_buffer(answer.body.data(), answer.body.size())) {
      pugi::xml_node root = doc.document_element();
      // Other well-formed documents, such as a proxy's HTML page, must not be read as the store's
      // error.
      if (std::string_view(root.name()) == "Error") {
        code = Text(root, "Code");
        message = Text(root, "Message");
        if (root.child("RequestId")) request_id = Text(root, "RequestId");
        if (root.child("HostId")) host_id = Text(root, "HostId");
      }
    }
    // Reached when the body was empty, unreadable or had no Code. An empty 404 gives the code
    // "NotFound", and an empty 503 gives "503", which is still retried because of its status.
    if (code.empty()) {
      switch (answer.status) {
        case 304:
          code = "NotModified";
          break;
        case 400:
          code = "BadRequest";
          break;
        case 403:
          code = "Forbidden";
          break;
        case 404:
          code = "NotFound";
          break;
        case 412:
          code = "PreconditionFailed";
          break;
        default:
          code = std::to_string(answer.status);
      }
      if (message.empty()) message = net::ReasonPhrase(answer.status);
    }
    std::string text =
        fmt::format("{}, https response error StatusCode: {}, RequestID: {}, HostID: {}, api error {}: {}",
                    Prefix(operation), answer.status, request_id, host_id, code, util::Excerpt(message));
    return Error::ServiceError(std::move(text), std::move(code), static_cast<int>(answer.status));
  }

  // A 200 answer of CopyObject or CompleteMultipartUpload may still report a
  // failure in its body.
  static bool IsErrorDocument(const net::Response& answer) {
    // Looks at the start of the text instead of parsing it. In `<?xml version="1.0"?><Error>` the
    // first "<" opens the declaration, so the search moves to the next one and compares seven
    // characters with "<Error>". A body without any "<" is no error document.
    std::string_view body = answer.body;
    size_t start = body.find('<');
    if (start != std::string_view::npos && body.substr(start, 5) == "<?xml") {
      start = body.find('<', start + 1);
    }
    return start != std::string_view::npos && body.substr(start, 7) == "<Error>";
  }

  Result<pugi::xml_document> Parse(std::string_view operation, const net::Response& answer) const {
    pugi::xml_document doc;
    // load_buffer copies the bytes, so the document does not depend on `answer`. An empty body
    // counts as a parse error. Nodes point into the document, so callers keep the result alive
    // while they read from it.
    pugi::xml_parse_result parsed = doc.load_buffer(answer.body.data(), answer.body.size());
    if (!parsed) {
      return Error(fmt::format("{}, deserialization failed, failed to decode response body, {} at offset {}",
                               Prefix(operation), parsed.description(), parsed.offset));
    }
    return doc;
  }

  // One attempt whose successful body goes to `sink`; an error answer's body
  // is kept for its error document.
  Result<net::Response> RoundTripInto(const net::RequestContext& ctx, const net::Request& request,
                                      const BodySink& sink) {
    bool success = false;
    // Starts at 0 for every attempt. When a connection breaks midway and the request is repeated,
    // the sink gets the bytes from the beginning again, so it must place them by position and not
    // append them.
    int64_t position = 0;
    std::string error_body;
    auto on_head = [&](const net::Response& head) {
      // The head decides where the chunks go: an error answer never reaches the sink, so its XML
      // cannot end up in the caller's object.
      success = head.status >= 200 && head.status < 300;
      return util::Ok();
    };
    auto on_chunk = [&](std::string_view chunk) -> util::Status {
      if (!success) {
        // Checked before appending, so the buffer does not grow past the limit. Successful bodies
        // are not counted, as they are not held here.
        if (error_body.size() + chunk.size() > static_cast<size_t>(kMaxDocumentBytes)) {
          return Error(fmt::format("{} {}: the store's error answer is larger than {}", request.method,
                                   net::MaskUrl(request.url), util::ByteSize(kMaxDocumentBytes)));
        }
        error_body.append(chunk);
        return util::Ok();
      }
      // A failing sink (a full disk) is not a broken connection: not retried.
      util::Status delivered = sink(position, chunk);
      position += static_cast<int64_t>(chunk.size());
      return delivered;
    };
    auto answer = options_.transport->RoundTripStreaming(ctx, request, on_head, on_chunk);
    // Gives ApiError the error text under the same field that RoundTrip would use; after a success
    // it is empty.
    if (answer) answer->body = std::move(error_body);
    return answer;
  }

  // Runs one operation to its end. An attempt returns the raw answer even when its status is an
  // error, with the decoded error set beside it in `answer_error`; a failed Outcome means that no
  // usable answer arrived. The code after the loop turns these cases into a single result.
  Result<net::Response> Send(const util::Context& ctx, Call call) {
    if (endpoint_error_) {
      return Error::WithCause(
          fmt::format("{}, resolve endpoint: {}", Prefix(call.operation), endpoint_error_->message()),
          *endpoint_error_);
    }
    net::Request request;
    request.method = call.method;
    request.url = UrlFor(call);
    request.headers = std::move(call.headers);
    request.body = std::move(call.body);
    request.body_source = std::move(call.body_source);
    net::RequestContext request_ctx(ctx);
    using Outcome = Result<net::Response>;
    // These three are shared by the attempt and the retry rule: the attempt sets them, and the
    // rule reads them to judge the outcome just returned.
    net::Request signed_request;
    std::optional<Error> signing_error;
    std::optional<Error> answer_error;  // the store's error, when the last answer is one
    util::RetryRule<Outcome> rule;
    rule.attempts = options_.max_attempts;
    rule.retryable = [&](const Outcome& answer) {
      // Signing fails before anything is sent and leaves the body in signed_request, so another
      // attempt would go out with an empty body. It must end the loop.
      if (signing_error) return false;
      if (!answer) return !ctx.Err() && IsRetryableTransportError(signed_request, answer.error());
      // Both tests are needed: the status covers answers without a known code, the code covers a
      // throttling error sent with another status or inside a 200.
      return answer_error && (IsRetryableStatus(answer->status) || IsRetryableCode(answer_error->status_reason()));
    };
    rule.backoff = kBackoff;
    rule.sleep = [this](const util::Context& sleep_ctx, util::RetryWait wait) {
      return options_.sleep(sleep_ctx, std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    };
    auto retried = util::Retry<Outcome>(ctx, rule, [&](int) -> Outcome {
      // Every attempt is signed anew (the date moves on); the body, up to a
      // whole part of a transfer, moves in and out instead of being copied.
      signed_request = net::Request{};
      signed_request.method = request.method;
      signed_request.url = request.url;
      signed_request.headers = request.headers;
      // From here until the body is moved back after the round trip, `request.body` is empty. A
      // new early return in between must not be retryable.
      signed_request.body = std::move(request.body);
      signed_request.body_source = request.body_source;
      auto signed_ok = SignV4(signed_request, options_.credentials, options_.region, "s3", options_.now());
      if (!signed_ok) {
        signing_error = Error::Wrap(Prefix(call.operation), signed_ok.error());
        return *signing_error;
      }
      // Signed over the plain body; only the connection's reads are reported.
      if (call.on_sent && signed_request.body_source) {
        // Wraps the plain source copied from `request` for this attempt, so wrappers do not pile
        // up and a read is reported once.
        signed_request.body_source = ReportingReads(signed_request.body_source, call.on_sent);
      }
      auto answer = call.sink != nullptr ? RoundTripInto(request_ctx, signed_request, *call.sink)
                                         : options_.transport->RoundTrip(request_ctx, signed_request);
      request.body = std::move(signed_request.body);
      // Without the reset, an error from an earlier attempt would turn a later success into a
      // failure.
      answer_error.reset();
      if (answer &&
          (answer->status < 200 || answer->status >= 300 || (call.error_in_ok_answer && IsErrorDocument(*answer)))) {
        answer_error = ApiError(call.operation, *answer);
      }
      return answer;
    });
    if (!retried) return retried.error();
    // Returned before the general handling below, which would call it a failed send although
    // nothing was sent.
    if (signing_error) return *signing_error;
    Outcome& answer = retried->last;
    // Stays empty after a single attempt or when the last error was not worth repeating, so the
    // message speaks of a maximum only if retries really ran out.
    std::string exhausted = retried->exhausted && retried->attempts > 1
                                ? fmt::format("exceeded maximum number of attempts, {}, ", retried->attempts)
                                : "";
    if (!answer) {
      // A cancelled or expired context is reported as itself; the transport error it caused would
      // hide the reason from the caller.
      if (auto err = ctx.Err()) return *err;
      return Error::WithCause(fmt::format("{}, {}https response error StatusCode: 0, request send failed, {}",
                                          Prefix(call.operation), exhausted, answer.error().message()),
                              answer.error());
    }
    if (!answer_error) return std::move(answer);
    if (exhausted.empty()) return *answer_error;
    std::string text = answer_error->message();
    // Puts the note behind the prefix and its ", ". For GetObject the prefix has 29 characters, so
    // the insertion is at 31: "operation error S3: GetObject, exceeded maximum number of attempts,
    // 3, https response error ...". The original error stays attached as the cause.
    text.insert(Prefix(call.operation).size() + 2, exhausted);
    return Error::WithCause(std::move(text), *answer_error);
  }

  HttpS3ClientOptions options_;
  // Scheme, host and path of the endpoint without a slash at the end; empty when the endpoint did
  // not parse.
  std::string base_;
  // Send checks this before it uses base_.
  std::optional<Error> endpoint_error_;
};

}  // namespace

// Content-MD5 carries the raw digest in Base64, not its hex form: 16 bytes become 24 characters.
// The buffer has room for the longest digest OpenSSL knows, so `size` decides how much of it is
// encoded.
std::string ContentMd5(std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(body.data(), body.size(), digest.data(), &size, EVP_md5(), nullptr);
  return auth::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

std::unique_ptr<S3Client> NewHttpS3Client(HttpS3ClientOptions options) {
  return std::make_unique<HttpS3Client>(std::move(options));
}

}  // namespace orbika::s3
