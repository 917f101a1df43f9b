#pragma once
// The trust anchors a TLS client outside libcurl needs, chosen the way the
// HTTP client chooses them (http.h): SSL_CERT_FILE replaces the system
// bundle, SSL_CERT_DIR (colon-separated) adds the certificates of its
// folders, as Go programs on Linux do.

#include <string>

namespace orbika::net {

// The PEM text of the anchors, each certificate once, or "" when neither
// variable is set (the TLS library's own system store applies then).
// Unreadable files and folders are skipped, as they are for the HTTP client.
std::string TrustAnchorsPemFromEnvironment();

}  // namespace orbika::net
