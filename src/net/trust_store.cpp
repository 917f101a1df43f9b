#include "net/trust_store.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace orbika::net {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// The bundles Go looks for on Linux, first existing one wins.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// The certificates collected so far, each once: a system folder holds every
// certificate under two or three names, and the TLS library parses every
// copy it is given on each connection.
class PemCollector {
 public:
  // Adds the certificates of one file; false when it holds none.
  bool AddFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool found = false;
    for (size_t begin = text.find(kBegin); begin != std::string::npos; begin = text.find(kBegin, begin)) {
      size_t end = text.find(kEnd, begin);
      if (end == std::string::npos) break;
      end += kEnd.size();
      std::string block = text.substr(begin, end - begin);
      found = true;
      if (seen_.insert(block).second) {
        pem_ += block;
        pem_ += '\n';
      }
      begin = end;
    }
    return found;
  }

  // Files reached through several links are read once.
  void AddFolder(const std::filesystem::path& dir) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code file_ec;
      if (!it->is_regular_file(file_ec)) continue;
      auto target = std::filesystem::canonical(it->path(), file_ec);
      if (file_ec || !files_.insert(target.string()).second) continue;
      AddFile(target);
    }
  }

  std::string Take() { return std::move(pem_); }

 private:
  std::string pem_;
  std::unordered_set<std::string> seen_;
  std::unordered_set<std::string> files_;
};

}  // namespace

std::string TrustAnchorsPemFromEnvironment() {
  std::string file = Env("SSL_CERT_FILE");
  std::string dirs = Env("SSL_CERT_DIR");
  if (file.empty() && dirs.empty()) return "";
  PemCollector pem;
  if (!file.empty()) pem.AddFile(file);
  // The system bundle stands for itself when SSL_CERT_FILE is unset, and for
  // the system folder (which holds the same certificates) when SSL_CERT_DIR is.
  if (file.empty() || dirs.empty()) {
    for (const char* bundle : kSystemBundles) {
      if (pem.AddFile(bundle)) break;
    }
  }
  std::string_view rest = dirs;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    if (!dir.empty()) pem.AddFolder(std::filesystem::path(dir));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return pem.Take();
}

}  // namespace orbika::net
