#include "console/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace orbika::console {
namespace {

using std::chrono::seconds;

constexpr int64_t kMiB = 1 << 20;

// 1 MiB of 4 after 2 s: 512 KiB/s, 6 s left. The whole line is 56 columns.
std::string Upload(int width) { return ProgressText("Uploading", kMiB, 4 * kMiB, seconds(2), width); }

TEST(ProgressTextTest, FitsTheWidthDroppingRateThenTimeLeftThenCutting) {
  struct Case {
    int width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {80, "Uploading 1.0 MiB / 4.0 MiB  25%  512.0 KiB/s  0:06 left"},
      {57, "Uploading 1.0 MiB / 4.0 MiB  25%  512.0 KiB/s  0:06 left"},
      // One column short: the last column stays free, so the rate goes.
      {56, "Uploading 1.0 MiB / 4.0 MiB  25%  0:06 left"},
      {44, "Uploading 1.0 MiB / 4.0 MiB  25%  0:06 left"},
      {43, "Uploading 1.0 MiB / 4.0 MiB  25%"},
      {40, "Uploading 1.0 MiB / 4.0 MiB  25%"},
      {33, "Uploading 1.0 MiB / 4.0 MiB  25%"},
      // Nothing more to leave out: cut.
      {20, "Uploading 1.0 MiB /"},
  };
  for (const Case& c : cases) EXPECT_EQ(Upload(c.width), c.want) << "width " << c.width;
}

TEST(ProgressTextTest, UnknownTotalDropsTheRate) {
  EXPECT_EQ(ProgressText("Downloading", 3 * kMiB, -1, seconds(2), 80), "Downloading 3.0 MiB  1.5 MiB/s");
  EXPECT_EQ(ProgressText("Downloading", 3 * kMiB, -1, seconds(2), 25), "Downloading 3.0 MiB");
  // Nothing sent yet: no rate, no time left, until there is room.
  EXPECT_EQ(ProgressText("Uploading", 0, kMiB, seconds(0), 80), "Uploading 0 B / 1.0 MiB  0%  0 B/s  -:-- left");
}

TEST(ProgressTextTest, NeverReachesTheLastColumn) {
  for (int width = 2; width <= 100; ++width) {
    EXPECT_LE(Upload(width).size(), static_cast<size_t>(width - 1)) << "width " << width;
    EXPECT_LE(ProgressText("Downloading", 5 * kMiB, -1, seconds(1), width).size(), static_cast<size_t>(width - 1))
        << "width " << width;
  }
}

TEST(FitProgressLineTest, HighestRankGoesFirstAndUnrankedPartsStay) {
  const std::vector<ProgressPart> parts = {{"aaaa"}, {"bb", 1}, {"cc", 3}, {"dd", 2}};
  EXPECT_EQ(FitProgressLine(parts, 100), "aaaa  bb  cc  dd");
  EXPECT_EQ(FitProgressLine(parts, 16), "aaaa  bb  dd");
  EXPECT_EQ(FitProgressLine(parts, 12), "aaaa  bb");
  EXPECT_EQ(FitProgressLine(parts, 8), "aaaa");
  EXPECT_EQ(FitProgressLine(parts, 3), "aa");
}

// Without a terminal on standard error: $COLUMNS when it is a positive
// number, else 80.
TEST(TerminalWidthTest, FallsBackToColumnsThen80) {
  if (::isatty(STDERR_FILENO) == 1) GTEST_SKIP() << "standard error is a terminal: its own width counts";
  const char* saved = std::getenv("COLUMNS");
  const std::string before = saved != nullptr ? saved : "";
  struct Case {
    const char* columns;  // nullptr: unset
    int want;
  };
  for (const Case& c : std::vector<Case>{{"40", 40}, {"132", 132}, {nullptr, 80}, {"", 80}, {"0", 80}, {"wide", 80}}) {
    if (c.columns != nullptr) {
      setenv("COLUMNS", c.columns, 1);
    } else {
      unsetenv("COLUMNS");
    }
    EXPECT_EQ(TerminalWidth(), c.want) << (c.columns != nullptr ? c.columns : "unset");
  }
  if (saved != nullptr) {
    setenv("COLUMNS", before.c_str(), 1);
  } else {
    unsetenv("COLUMNS");
  }
}

}  // namespace
}  // namespace orbika::console
