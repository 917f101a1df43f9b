/*
 * Reads the description of a running object store from a JSON file, writes it out again as JSON
 * for the fake platform, and joins PEM files into one CA bundle. Failures come back as errors that
 * name the file concerned.
 */
#include "support/object_store.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace orbika::testing {

using Json = nlohmann::json;

util::Result<ObjectStoreInfo> ReadObjectStoreInfo(const std::string& dir) {
  std::string path = dir + "/objectstore.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return util::Error("no object store description at " + path +
                       ": run the tests through ctest (fixture \"objectstore\") or start one with "
                       "`scripts/objectstore start " +
                       dir + "`");
  }
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, malformed text gives a discarded value, which is not an object
  // either, so both cases end in the error below.
  Json doc = Json::parse(text.str(), nullptr, false);
  if (!doc.is_object()) return util::Error(path + " is not a JSON object");
  ObjectStoreInfo info;
  // Pairs each key with the member it fills. All five are required: an absent, non-string or empty
  // value is an error.
  for (auto [key, field] :
       {std::pair{"url", &info.url}, std::pair{"region", &info.region},
        std::pair{"admin_access_key", &info.admin_access_key}, std::pair{"admin_secret_key", &info.admin_secret_key},
        std::pair{"ca_file", &info.ca_file}}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string() || it->get<std::string>().empty()) {
      return util::Error(path + ": \"" + key + "\" is missing");
    }
    *field = it->get<std::string>();
  }
  return info;
}

std::string FakePlatformStoreConfig(const ObjectStoreInfo& store) {
  return Json{{"url", store.url},
              {"region", store.region},
              {"admin_access_key", store.admin_access_key},
              {"admin_secret_key", store.admin_secret_key},
              {"ca_file", store.ca_file}}
      .dump();
}

util::Status WriteCaBundle(const std::string& path, const std::vector<std::string>& pem_files) {
  std::string bundle;
  for (const auto& file : pem_files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return util::Error("cannot read " + file);
    std::stringstream text;
    text << in.rdbuf();
    std::string pem = text.str();
    if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      return util::Error(file + " holds no PEM certificate");
    }
    // Without this newline the END line of one file would run into the BEGIN line of the next.
    if (!pem.empty() && pem.back() != '\n') pem += '\n';
    bundle += pem;
  }
  // Opened only once every input has been read and checked, so a bad input leaves an existing
  // bundle untouched.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Flushing here brings out write errors that the destructor would swallow.
  if (!out || !(out << bundle) || !out.flush()) return util::Error("cannot write " + path);
  return util::Ok();
}

}  // namespace orbika::testing
