#include "console/prompt.h"

#include <string>

namespace orbika::console {

util::Status AskConfirm(std::ostream& out, std::ostream& err, std::istream& in, std::string_view prompt) {
  constexpr int kAttempts = 3;
  out << prompt << '\n';
  out.flush();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      err << "Please enter Y or N\n";
      err.flush();
    }
    std::string line;
    // getline sets eofbit when the input ends before a line feed, and failbit
    // when nothing could be read at all (end of input, closed descriptor).
    std::getline(in, line);
    if (in.eof() || in.fail()) {
      err << "Error reading input: " << (in.bad() ? "read error" : "EOF") << '\n';
      err.flush();
      return util::Error("canceled");
    }
    for (char& c : line) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (line == "y") return util::Ok();
    if (line == "n") return util::Error("canceled");
  }
  err << "Maximum attempts reached\n";
  err.flush();
  return util::Error("canceled");
}

}  // namespace orbika::console
