#pragma once
// orbika-emulator started the way a user starts it, and what it prints for
// the user's shell: the `export` lines and the login command.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace orbika::testing {

class EmulatorProcess {
 public:
  // Starts `program` with `args`, its standard error into `stderr_file`, and
  // reads its text up to the last line. Throws when it does not come.
  EmulatorProcess(const std::string& program, const std::vector<std::string>& args, const std::string& stderr_file,
                  const ProcessOptions& options = {});

  int port() const { return port_; }
  int logging_port() const { return logging_port_; }
  // Every line after the two "listening on" lines.
  const std::vector<std::string>& text() const { return text_; }
  // The `export NAME=VALUE` lines as printed, in order.
  const std::vector<std::string>& export_lines() const { return export_lines_; }
  // The printed `orbika login ...` line.
  const std::string& login_line() const { return login_line_; }
  // The exported values, as a shell reads them.
  std::map<std::string, std::string> Environment() const;
  bool Says(const std::string& fragment) const;
  void Stop() { process_->Stop(); }

 private:
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
  int logging_port_ = 0;
  std::vector<std::string> text_;
  std::vector<std::string> export_lines_;
  std::string login_line_;
};

// A bash script that pastes `export_lines`, defines `orbika` as `binary` and
// then runs `commands` (one per line), stopping at the first that fails.
std::string ShellSession(const std::vector<std::string>& export_lines, const std::string& binary,
                         const std::vector<std::string>& commands);

}  // namespace orbika::testing
