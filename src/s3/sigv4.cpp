/*
 * Signs HTTP requests with AWS Signature Version 4, changing the request in place. SignV4 hashes
 * the body, sets the headers that belong to the signature and only then gathers the request's
 * headers into the canonical text, so the order matters: a header added afterwards would go out
 * unsigned. The canonical request is hashed, signed with a key derived from the secret, and the
 * result is appended as Authorization. No state is kept between calls, and the time is passed in,
 * so equal input gives an equal signature.
 */
#include "s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "util/ascii.h"
#include "util/url.h"

namespace orbika::s3 {
namespace {

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Returns the raw digest bytes, not hex, because SignV4 passes each result on as the key of the
// next call. The explicit length keeps zero bytes inside the digest from ending the string early.
std::string HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), digest.data(), &size);
  return {reinterpret_cast<const char*>(digest.data()), size};
}

// Each parameter's name and value decoded and encoded again strictly, sorted
// by name, then value.
std::string CanonicalQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> params;
  for (size_t start = 0; !raw_query.empty();) {
    size_t amp = raw_query.find('&', start);
    std::string_view part =
        raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Empty parts, as in "a=1&&b=2" or after a trailing '&', add no parameter.
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string name = util::PercentDecode(part.substr(0, eq));
      // A part without '=' is a name with an empty value: "b=2&a" comes out as "a=&b=2".
      std::string value = eq == std::string_view::npos ? "" : util::PercentDecode(part.substr(eq + 1));
      // Encoded before the sort, since the signature's order is that of the encoded names and
      // values.
      params.emplace_back(UriEncode(name, false), UriEncode(value, false));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

// Trims the value and folds runs of blanks into one, as the canonical form asks.
std::string CanonicalHeaderValue(std::string_view value) {
  std::string out;
  bool blank = false;
  for (char c : util::TrimAsciiSpace(value)) {
    // A blank is only remembered here and written before the next other character, so "a \t b"
    // becomes "a b".
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The Host header curl sends for the URL: the default port is left out.
std::string HostHeader(const util::Url& url) {
  std::string port = url.Port();
  if ((url.scheme == "https" && port == "443") || (url.scheme == "http" && port == "80")) {
    return url.host.substr(0, url.host.size() - port.size() - 1);
  }
  return url.host;
}

// Erases by name without regard to case, then appends, so exactly one such header remains. Signing
// a request again therefore replaces the earlier values instead of joining new ones to them.
void SetHeader(net::Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& header) { return util::AsciiEqualFold(header.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

}  // namespace

std::string UriEncode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and its shift would index outside the
    // digit table; as unsigned it splits into 0xC and 0x3, giving "%C3".
    auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += c;
    } else {
      out += '%';
      out += kUpperHexDigits[byte >> 4];
      out += kUpperHexDigits[byte & 0xf];
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return util::HexLower(digest.data(), size);
}

namespace {
// The digest of a body read from its source in slices.
util::Result<std::string> Sha256HexOfSource(const net::BodySource& source) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buffer(size_t{256} << 10);
  for (int64_t offset = 0; offset < source.size;) {
    // The minimum is taken in 64 bits before narrowing. With full reads, a 600 KiB body is taken
    // as 256, 256 and 88 KiB.
    size_t want = static_cast<size_t>(std::min<int64_t>(source.size - offset, static_cast<int64_t>(buffer.size())));
    auto n = source.read(offset, buffer.data(), want);
    if (!n) return n.error();
    // Without this a source that ends before its stated size would loop forever. Short reads are
    // fine, as the offset moves on by what arrived.
    if (*n == 0) return util::Error("request body ended early");
    EVP_DigestUpdate(md.get(), buffer.data(), *n);
    offset += static_cast<int64_t>(*n);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &size);
  return util::HexLower(digest.data(), size);
}
}  // namespace

util::Status SignV4(net::Request& request, const SigningCredentials& credentials, std::string_view region,
                    std::string_view service, std::chrono::system_clock::time_point now) {
  auto url = util::ParseUrl(request.url);
  if (!url) return url.error();

  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Room for sixteen characters, such as "20240501T102030Z", and the closing NUL. The scope's date
  // is cut from this same text, so the two cannot fall on different days.
  std::array<char, 17> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%SZ", &utc);
  std::string amz_date(stamp.data());
  std::string date = amz_date.substr(0, 8);

  std::string payload_hash;
  // A body source takes precedence over the body string. Hashing comes before the first header is
  // set, so a failed read leaves the request unchanged.
  if (request.body_source) {
    auto hashed = Sha256HexOfSource(*request.body_source);
    if (!hashed) return hashed.error();
    payload_hash = std::move(*hashed);
  } else {
    payload_hash = Sha256Hex(request.body);
  }
  SetHeader(request.headers, "Host", HostHeader(*url));
  SetHeader(request.headers, "X-Amz-Date", amz_date);
  SetHeader(request.headers, "X-Amz-Content-Sha256", payload_hash);
  if (!credentials.session_token.empty()) {
    SetHeader(request.headers, "X-Amz-Security-Token", credentials.session_token);
  }
  // An Authorization header from earlier would otherwise be signed itself and then sent beside the
  // new one.
  std::erase_if(request.headers,
                [](const auto& header) { return util::AsciiEqualFold(header.first, "Authorization"); });

  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) {
    std::string lower = util::AsciiLower(name);
    std::string canonical = CanonicalHeaderValue(value);
    auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower; });
    // Repeated names become one entry with the values in request order: "X-A: 1" and "x-a: 2" give
    // "x-a:1,2".
    if (same != headers.end()) {
      same->second += "," + canonical;
    } else {
      headers.emplace_back(std::move(lower), std::move(canonical));
    }
  }
  std::sort(headers.begin(), headers.end());
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    // Each header line ends in a newline, so the one added after the block below makes the blank
    // line the format requires. The names are collected in the same sorted order.
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  std::string path = url->path.empty() ? "/" : url->path;
  std::string canonical_request = request.method + "\n" + path + "\n" + CanonicalQuery(url->raw_query) + "\n" +
                                  canonical_headers + "\n" + signed_headers + "\n" + payload_hash;
  std::string scope = date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  std::string string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(canonical_request);

  // The key is narrowed step by step to the day, region and service, in the order the scope names
  // them. Changing the order, or passing hex instead of raw bytes, gives a signature the server
  // rejects.
  std::string key = HmacSha256("AWS4" + credentials.secret_access_key, date);
  key = HmacSha256(key, region);
  key = HmacSha256(key, service);
  key = HmacSha256(key, "aws4_request");
  std::string signature = HmacSha256(key, string_to_sign);

  request.headers.emplace_back(
      "Authorization",
      "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope + ", SignedHeaders=" + signed_headers +
          ", Signature=" + util::HexLower(reinterpret_cast<const unsigned char*>(signature.data()), signature.size()));
  return util::Ok();
}

}  // namespace orbika::s3
