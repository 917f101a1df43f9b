#pragma once
// The real command tree of `orbika`, run in the test's own process with
// FakeIoHelpers as its session seam: what a command prints, the exit status
// the program would give it (commands::FinishCommand, as main.cpp), and what
// it asked of its session.
//
//   InProcessOrbika orbika;
//   auto refused = orbika.Run({"storage", "bucket", "delete"});
//   EXPECT_EQ(refused.err, "accepts 1 arg(s), received 0\n");
//   EXPECT_TRUE(orbika.helpers().RequestsAndWrites().empty());

#include <string>
#include <vector>

#include "support/fake_io_helpers.h"
#include "support/temp_dir.h"

namespace orbika::testing {

struct InProcessResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};

class InProcessOrbika {
 public:
  InProcessOrbika();

  FakeIoHelpers& helpers() { return helpers_; }
  // The HOME of every run; it holds ~/.orbika/config.yaml, whose existence is
  // all the tree checks of the file (the helpers hold its content).
  const TempDir& home() const { return home_; }

  // Builds the tree and runs `args` (without the program's name), `input`
  // being standard input. While it runs HOME is home(), --config defaults to
  // the file there, and the other ORBIKA_* variables the program reads are
  // unset.
  InProcessResult Run(const std::vector<std::string>& args, const std::string& input = "");

 private:
  TempDir home_;
  FakeIoHelpers helpers_;
};

}  // namespace orbika::testing
