/*
 * Runs the certificate script for a directory and returns the paths of its three PEM files, or
 * throws with its error text.
 */
#include "support/test_ca.h"

#include <stdexcept>

#include "support/process.h"

namespace orbika::testing {

TestCa MakeTestCa(const std::string& dir) {
  auto r = RunProcess({ORBIKA_SOURCE_DIR "/tests/support/make-test-ca.sh", dir});
  if (r.exit_code != 0) throw std::runtime_error("make-test-ca.sh failed: " + r.err);
  return TestCa{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
}

}  // namespace orbika::testing
