#pragma once
// The sample tree with captured output, run in-process.

#include <sstream>

#include "sample_tree.h"

namespace orbika::cli::testing {

struct Harness {
  SampleState state;
  std::unique_ptr<Command> root = BuildSampleTree(state);
  std::ostringstream out;
  std::ostringstream err;

  Harness() {
    root->SetOut(out);
    root->SetErr(err);
  }
  util::Status Run(const std::vector<std::string>& argv) { return root->Execute(util::Context(), argv); }
  // The help text `argv --help` prints.
  std::string HelpOf(std::vector<std::string> argv) {
    Harness other;
    argv.push_back("--help");
    auto st = other.Run(argv);
    return st.ok() ? other.out.str() : "error: " + st.error().message();
  }
};

}  // namespace orbika::cli::testing
