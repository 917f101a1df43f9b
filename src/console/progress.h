#pragma once
// The progress line of a transfer: bytes done and total, percentage, rate and
// time left, redrawn in place on a terminal's standard error about five times
// a second, fitted to the terminal's width, and cleared when the transfer ends. Shown only where a person
// watches: not when standard error is a file or pipe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace orbika::console {

// True when `stream` is the process's standard error and that is a terminal.
bool IsTerminalStderr(const std::ostream& stream);

// "1.5 MiB": a byte count in binary units with one decimal ("512 B" below 1 KiB).
std::string HumanBytes(int64_t bytes);

// The width of the terminal on standard error in columns: what the terminal
// says, else $COLUMNS when it is a positive number, else 80.
int TerminalWidth();

// One part of a progress line. Parts with a drop rank are left out, the
// highest rank first, while the line does not fit.
struct ProgressPart {
  std::string text;
  int drop_rank = 0;  // 0: never left out
};

// The parts joined by two spaces, fitted into a terminal `width` columns wide
// without reaching its last column (where a terminal may wrap): parts are
// left out as above, and a line still too long is cut.
std::string FitProgressLine(std::vector<ProgressPart> parts, int width);

// The text of the line: "<label> 12.0 MiB / 100.0 MiB  12%  45.3 MiB/s  0:02 left";
// with an unknown total (< 0) only the bytes and the rate. Fitted into
// `width` columns: the rate is left out first, then the time left, then the
// line is cut.
std::string ProgressText(const std::string& label, int64_t done, int64_t total, std::chrono::duration<double> elapsed,
                         int width = std::numeric_limits<int>::max());

class ProgressLine {
 public:
  // Draws on `out` when `enabled`; otherwise every call does nothing.
  ProgressLine(std::ostream& out, bool enabled, std::string label);
  // Clears the line (as Finish does).
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // The total size (< 0: unknown); starts the redrawing. A later call only
  // sets the total.
  void Start(int64_t total);
  // Adds bytes done; safe from any thread.
  void Add(int64_t bytes);
  // Stops redrawing and clears the line.
  void Finish();

 private:
  void Draw();

  std::ostream& out_;
  const bool enabled_;
  const std::string label_;
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> total_{-1};
  std::chrono::steady_clock::time_point started_{};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool drawn_ = false;
  std::thread ticker_;
};

}  // namespace orbika::console
