#pragma once
// Tables of refusals run in process (support/in_process_orbika.h): each case
// is a command line, the exact standard error it ends with (exit status 255),
// and what it asked of its session first (nothing, for most).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/in_process_orbika.h"

namespace orbika::testing {

struct Refusal {
  std::vector<std::string> args;     // after the table's command; "{home}" stands for the HOME folder
  std::string err;                   // all of standard error; "{home}" as above
  std::vector<std::string> asked{};  // FakeIoHelpers::RequestsAndWrites() after it
  std::string input{};               // standard input
  std::string out{};                 // all of standard output
};

inline std::string WithHome(std::string text, const std::string& home) {
  for (size_t at = text.find("{home}"); at != std::string::npos; at = text.find("{home}", at + home.size())) {
    text.replace(at, 6, home);
  }
  return text;
}

// Runs `command` followed by each case's arguments; besides the case's
// expectations, no operation reaches the S3 client.
inline void ExpectRefusals(InProcessOrbika& orbika, const std::vector<std::string>& command,
                           const std::vector<Refusal>& cases) {
  const std::string home = orbika.home().path().string();
  for (const Refusal& c : cases) {
    std::vector<std::string> args = command;
    for (const std::string& arg : c.args) args.push_back(WithHome(arg, home));
    std::string shown = "orbika";
    for (const std::string& arg : args) shown += " " + arg;
    SCOPED_TRACE(shown);

    orbika.helpers().calls.clear();
    orbika.helpers().store->operations.clear();
    auto refused = orbika.Run(args, c.input);
    EXPECT_EQ(refused.exit_status, 255);
    EXPECT_EQ(refused.err, WithHome(c.err, home));
    EXPECT_EQ(refused.out, c.out);
    EXPECT_EQ(orbika.helpers().RequestsAndWrites(), c.asked);
    EXPECT_EQ(orbika.helpers().store->operations, std::vector<std::string>{});
  }
}

}  // namespace orbika::testing
