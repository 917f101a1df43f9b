#pragma once
// The S3 object store a test run shares: radosgw with STS on 127.0.0.1,
// started by `scripts/objectstore start DIR` (the CTest fixture
// "objectstore"; a test executable asks for it with orbika_add_test(...
// OBJECTSTORE) and gets DIR as ORBIKA_OBJECTSTORE_DIR).

#include <string>
#include <vector>

#include "util/result.h"

namespace orbika::testing {

struct ObjectStoreInfo {
  std::string url;  // "https://localhost:PORT"
  std::string region;
  std::string admin_access_key;  // a user with every admin cap
  std::string admin_secret_key;
  std::string ca_file;  // PEM file of the CA that signed the store's certificate
};

// Reads DIR/objectstore.json; an error says how to start the store when it
// is not there.
util::Result<ObjectStoreInfo> ReadObjectStoreInfo(const std::string& dir);

// The store as the fake platform's "object_store" configuration value
// (JSON text).
std::string FakePlatformStoreConfig(const ObjectStoreInfo& store);

// Writes to `path` the certificates of all `pem_files`, one after the other,
// so that one trust file (SSL_CERT_FILE, a client's CA file) trusts them all:
// the fake platform's CA and the store's, say.
util::Status WriteCaBundle(const std::string& path, const std::vector<std::string>& pem_files);

}  // namespace orbika::testing
