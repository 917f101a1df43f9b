// The sample tree as a program, for tests that need a real process (shell
// completion). Errors go to standard error with exit status 255.
#include <cstdlib>
#include <iostream>

#include "sample_tree.h"

int main(int argc, char** argv) {
  orbika::cli::testing::SampleState state;
  state.hook_fails = std::getenv("SAMPLE_HOOK_FAILS") != nullptr;
  auto root = orbika::cli::testing::BuildSampleTree(state, "sample");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto st = root->Execute(orbika::util::Context(), args);
  if (!st.ok()) {
    std::cerr << st.error().message() << "\n";
    return 255;
  }
  return 0;
}
