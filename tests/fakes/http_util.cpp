/*
 * Turns JSON values into HTTP answers and takes request headers and paths apart. SendError builds
 * its body and hands it to SendJson, which serializes through JsonText, so error and success
 * answers share one encoding. BearerToken relies on ToLower and Trim; no state is kept between
 * calls.
 */
#include "http_util.h"

#include <cctype>

namespace orbika::fakes {

std::string JsonText(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SendJson(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(JsonText(body), "application/json");
}

void SendError(httplib::Response& res, int status, std::string_view error, std::string_view description) {
  nlohmann::json body{{"error", error}};
  if (!description.empty()) body["error_description"] = description;
  SendJson(res, status, body);
}

std::string BearerToken(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  // "bearer " is 7 characters, so a value of that length or less has no room for a token.
  if (auth.size() <= 7) return "";
  if (ToLower(std::string_view(auth).substr(0, 7)) != "bearer ") return "";
  return Trim(std::string_view(auth).substr(7));
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    // "/a/" gives "", "a", "", and an empty string gives one empty piece, so the result is never
    // empty.
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Passing a negative char to std::tolower is undefined, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace orbika::fakes
