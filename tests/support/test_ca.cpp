#include "support/test_ca.h"

#include <filesystem>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"

namespace orbika::testing {
namespace {

void Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(argv);
  if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
}

}  // namespace

TestCA MakeTestCA(const std::string& dir) {
  TestCA ca{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  if (std::filesystem::exists(ca.server_cert)) return ca;
  std::string ca_key = dir + "/ca-key.pem";
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
           "-out", ca.ca_cert, "-days", "2", "-subj", "/CN=orbika test CA", "-addext",
           "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  std::string csr = dir + "/server.csr";
  Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca.server_key,
           "-out", csr, "-subj", "/CN=localhost"});
  std::string ext = dir + "/server.ext";
  WriteFile(ext,
            "basicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=DNS:localhost,DNS:*.localhost,DNS:authn.localhost,DNS:kcp.localhost,"
            "DNS:iam-service.localhost,DNS:storage.localhost,DNS:logging.localhost,DNS:tarsel.localhost,"
            "DNS:tarselshared.localhost,IP:127.0.0.1,IP:::1\n");
  Openssl({"x509", "-req", "-in", csr, "-CA", ca.ca_cert, "-CAkey", ca_key, "-CAcreateserial", "-out", ca.server_cert,
           "-days", "2", "-extfile", ext});
  return ca;
}

}  // namespace orbika::testing
