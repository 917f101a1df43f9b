/*
 * Draws a transfer's progress from a background thread. Start launches a ticker that calls Draw at
 * each interval; Draw turns the counters into text with ProgressText, and Finish stops and joins
 * the ticker, then wipes the line. The counters are atomic, so Add needs no lock, while mu_ guards
 * the stop and drawn flags.
 */
#include "console/progress.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "util/text.h"

namespace orbika::console {

namespace {
constexpr std::chrono::milliseconds kRedrawInterval{200};

// 65 gives "1:05" and 3725 gives "1:02:05".
std::string Clock(int64_t seconds) {
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}
}  // namespace

bool IsTerminalStderr(const std::ostream& stream) {
  return (&stream == &std::cerr || &stream == &std::clog) && ::isatty(STDERR_FILENO) == 1;
}

// 1572864 bytes are 1536 KiB after the first division, then 1.5 MiB; past PiB the number just
// grows.
std::string HumanBytes(int64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

int TerminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    if (auto parsed = util::ParseInt64(columns); parsed && *parsed > 0 && *parsed <= 10000) {
      return static_cast<int>(*parsed);
    }
  }
  return 80;
}

std::string FitProgressLine(std::vector<ProgressPart> parts, int width) {
  const auto room = static_cast<std::size_t>(std::max(width - 1, 1));
  auto join = [&parts] {
    std::string line;
    for (const auto& part : parts) {
      if (!line.empty()) line += "  ";
      line += part.text;
    }
    return line;
  };
  std::string line = join();
  while (line.size() > room) {
    // Of equal ranks the first part goes. When the highest rank is 0 nothing more may be dropped,
    // and the line is cut below.
    auto highest = std::max_element(parts.begin(), parts.end(), [](const ProgressPart& a, const ProgressPart& b) {
      return a.drop_rank < b.drop_rank;
    });
    if (highest == parts.end() || highest->drop_rank == 0) break;
    parts.erase(highest);
    line = join();
  }
  if (line.size() > room) line.resize(room);
  return line;
}

std::string ProgressText(const std::string& label, int64_t done, int64_t total, std::chrono::duration<double> elapsed,
                         int width) {
  const double seconds = elapsed.count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  ProgressPart rate_part{HumanBytes(static_cast<int64_t>(rate)) + "/s", 2};
  if (total < 0) return FitProgressLine({{fmt::format("{} {}", label, HumanBytes(done))}, std::move(rate_part)}, width);
  // An empty transfer counts as complete, which also avoids dividing by zero.
  const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
  std::string left = "-:-- left";
  // 50 of 200 bytes after one second: rate 50, 150 to go, so "0:03 left". Rounding up avoids
  // showing 0:00 while bytes remain.
  if (rate > 0) left = Clock(static_cast<int64_t>(std::ceil(static_cast<double>(total - done) / rate))) + " left";
  return FitProgressLine({{fmt::format("{} {} / {}", label, HumanBytes(done), HumanBytes(total))},
                          {fmt::format("{}%", percent)},
                          std::move(rate_part),
                          {std::move(left), 1}},
                         width);
}

ProgressLine::ProgressLine(std::ostream& out, bool enabled, std::string label)
    : out_(out), enabled_(enabled), label_(std::move(label)) {}

ProgressLine::~ProgressLine() { Finish(); }

void ProgressLine::Start(int64_t total) {
  if (!enabled_) return;
  total_ = total;
  std::lock_guard<std::mutex> lock(mu_);
  // stopping_ is never reset, so Start after Finish launches nothing.
  if (ticker_.joinable() || stopping_) return;
  started_ = std::chrono::steady_clock::now();
  ticker_ = std::thread([this] {
    // The wait releases mu_ while asleep and holds it during Draw. A transfer finished within the
    // first interval shows nothing.
    std::unique_lock<std::mutex> lock(mu_);
    while (!wake_.wait_for(lock, kRedrawInterval, [this] { return stopping_; })) Draw();
  });
}

void ProgressLine::Add(int64_t bytes) { done_ += bytes; }

// Needs mu_ held. The erase after the text removes the tail of a longer previous line.
void ProgressLine::Draw() {
  out_ << '\r' << ProgressText(label_, done_, total_, std::chrono::steady_clock::now() - started_, TerminalWidth())
       << "\033[K";
  out_.flush();
  drawn_ = true;
}

void ProgressLine::Finish() {
  if (!enabled_) return;
  {
    // mu_ must be free again before the join, since the ticker needs it to leave its wait.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard<std::mutex> lock(mu_);
  // With the ticker joined, no redraw can follow the wipe. A repeated Finish, as from the
  // destructor, finds drawn_ false and writes nothing.
  if (drawn_) {
    out_ << "\r\033[K";
    out_.flush();
    drawn_ = false;
  }
}

}  // namespace orbika::console
