/*
 * Starts the emulator in the background and reads its startup text to the closing line, keeping
 * the ports, the export lines and the login line. Environment and ShellSession later feed the
 * export lines to bash, as a user pasting them would.
 */
#include "e2e/emulator_process.h"

#include <stdexcept>

namespace orbika::testing {

namespace {

// The text's last line (tests/fakes/emulator.cpp): where the state lives,
// in memory or in the state folder's database.
constexpr const char* kLastLine = "Everything ";

}  // namespace

EmulatorProcess::EmulatorProcess(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& stderr_file, const ProcessOptions& options) {
  // The program becomes $0 and its arguments "$@", so none needs quoting; exec puts the emulator
  // in the shell's place, and 2>> keeps the log of an earlier start.
  std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>>\"$ORBIKA_TEST_EMULATOR_LOG\"", program};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions with_log = options;
  with_log.env["ORBIKA_TEST_EMULATOR_LOG"] = stderr_file;
  process_ = std::make_unique<BackgroundProcess>(argv, with_log);
  auto port = process_->WaitForLine("listening on ");
  auto logging_port = process_->WaitForLine("logging listening on ");
  if (!port || !logging_port) throw std::runtime_error("the emulator did not start: " + program);
  port_ = std::stoi(*port);
  logging_port_ = std::stoi(*logging_port);
  while (true) {
    auto line = process_->WaitForLine("");
    if (!line) throw std::runtime_error("the emulator's text ended early");
    // Stored before the check for the last line, so Says can find that line too.
    text_.push_back(*line);
    if (line->rfind("export ", 0) == 0) export_lines_.push_back(*line);
    if (line->rfind("orbika login ", 0) == 0) login_line_ = *line;
    if (line->rfind(kLastLine, 0) == 0) break;
  }
}

std::map<std::string, std::string> EmulatorProcess::Environment() const {
  // A shell's reading of the lines, so quoting is checked as it is used.
  std::string script;
  for (const auto& line : export_lines_) script += line + "\n";
  script += "env -0\n";
  auto r = RunProcess({"bash", "-c", script}, ProcessOptions());
  if (r.exit_code != 0) throw std::runtime_error("the export lines do not run in bash: " + r.err);
  std::map<std::string, std::string> values;
  size_t start = 0;
  // env -0 ends each entry with a NUL, so a value holding newlines stays whole: in "A=1\0B=2\0"
  // the entries start at 0 and 4.
  for (size_t end; (end = r.out.find('\0', start)) != std::string::npos; start = end + 1) {
    std::string entry = r.out.substr(start, end - start);
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    for (const auto& line : export_lines_) {
      // Drops what bash merely inherited; the "=" keeps ORBIKA_S3 from matching the line of
      // ORBIKA_S3_URL.
      if (line.rfind("export " + name + "=", 0) == 0) values[name] = entry.substr(eq + 1);
    }
  }
  return values;
}

bool EmulatorProcess::Says(const std::string& fragment) const {
  for (const auto& line : text_) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

std::string ShellSession(const std::vector<std::string>& export_lines, const std::string& binary,
                         const std::vector<std::string>& commands) {
  // With set -e a failing simple command ends the script, so a later success cannot hide it.
  std::string script = "set -e\n";
  for (const auto& line : export_lines) script += line + "\n";
  script += "orbika() { \"" + binary + "\" \"$@\"; }\n";
  for (const auto& command : commands) script += command + "\n";
  return script;
}

}  // namespace orbika::testing
