#include "net/trust_store.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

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

bool ReadFile(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) return false;
  out += text;
  if (!out.empty() && out.back() != '\n') out += '\n';
  return true;
}

void ReadFolder(const std::filesystem::path& dir, std::string& out) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) ReadFile(it->path(), out);
  }
}

}  // namespace

std::string TrustAnchorsPemFromEnvironment() {
  std::string file = Env("SSL_CERT_FILE");
  std::string dirs = Env("SSL_CERT_DIR");
  if (file.empty() && dirs.empty()) return "";
  std::string pem;
  if (!file.empty()) ReadFile(file, pem);
  // The system bundle stands for itself when SSL_CERT_FILE is unset, and for
  // the system folder (which holds the same certificates) when SSL_CERT_DIR is.
  if (file.empty() || dirs.empty()) {
    for (const char* bundle : kSystemBundles) {
      if (ReadFile(bundle, pem)) break;
    }
  }
  std::string_view rest = dirs;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    if (!dir.empty()) ReadFolder(std::filesystem::path(dir), pem);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return pem;
}

}  // namespace orbika::net
