#pragma once
// The progress line of a transfer: bytes done and total, percentage, rate and
// time left, redrawn in place on a terminal's standard error about five times
// a second and cleared when the transfer ends. Shown only where a person
// watches: not when standard error is a file or pipe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace orbika::console {

// True when `stream` is the process's standard error and that is a terminal.
bool IsTerminalStderr(const std::ostream& stream);

// "1.5 MiB": a byte count in binary units with one decimal ("512 B" below 1 KiB).
std::string HumanBytes(int64_t bytes);

// The text of the line: "<label> 12.0 MiB / 100.0 MiB  12%  45.3 MiB/s  0:02 left";
// with an unknown total (< 0) only the bytes and the rate.
std::string ProgressText(const std::string& label, int64_t done, int64_t total, std::chrono::duration<double> elapsed);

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
