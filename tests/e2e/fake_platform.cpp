/*
 * Starts the fake platform and an OIDC provider as child processes, and steers the former over
 * HTTPS by running curl. The FakePlatform constructor has to read both ports from the child's
 * output first, since every URL and logging target is built from them. Most control calls pass
 * through ControlText, which adds the JSON headers and parses the answer; the stats and
 * configuration calls go straight to Curl. A failed start or call throws, so a test does not carry
 * on against a platform in an unknown state.
 */
#include "e2e/fake_platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace orbika::testing {

FakePlatform::FakePlatform(const nlohmann::json& config) {
  tls_dir_ = dir_ / "tls";
  std::vector<std::string> argv = {ORBIKA_FAKE_PLATFORM, "--tls-dir", tls_dir_};
  if (!config.is_null()) {
    // Written before the process is created, because the child gets only the path. A null config
    // adds no --config, while an empty object still does.
    WriteFile(dir_ / "config.json", config.dump());
    argv.insert(argv.end(), {"--config", dir_ / "config.json"});
  }
  process_ = std::make_unique<BackgroundProcess>(argv);
  auto line = process_->WaitForLine("listening on ");
  if (!line) throw std::runtime_error("the fake platform did not start");
  // stoi reads leading digits, so the text returned by WaitForLine must begin with the port.
  port_ = std::stoi(*line);
  // Printed right after the HTTPS server's line.
  auto logging_line = process_->WaitForLine("logging listening on ");
  if (!logging_line) throw std::runtime_error("the fake platform's logging service did not start");
  logging_port_ = std::stoi(*logging_line);
}

// Changes only the runner's environment map, overwriting earlier values of these five variables
// and leaving the others alone.
void FakePlatform::Configure(OrbikaRunner& orbika) const {
  orbika.env()["ORBIKA_HOST"] = host();
  orbika.env()["SSL_CERT_FILE"] = ca_file();
  orbika.env()["ORBIKA_LOGGING_TARGET"] = logging_target();
  orbika.env()["ORBIKA_TARSEL_URL"] = tarsel_url();
  orbika.env()["ORBIKA_TARSELSHARED_URL"] = tarsel_shared_url();
}

std::string FakePlatform::Curl(const std::vector<std::string>& args, const std::string& body) const {
  // --fail-with-body turns an HTTP status of 400 or above into a non-zero exit but still prints
  // the answer, which then ends up in the exception's text.
  std::vector<std::string> argv = {"curl", "-sS", "--fail-with-body", "--cacert", ca_file()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  if (!body.empty()) options.stdin_data = body;
  auto r = RunProcess(argv, options);
  if (r.exit_code != 0) throw std::runtime_error("curl failed: " + r.err + r.out);
  return r.out;
}

nlohmann::json FakePlatform::Control(const std::string& method, const std::string& path,
                                     const nlohmann::json& body) const {
  // Null means no body at all; an empty JSON object is sent as "{}".
  return ControlText(method, path, body.is_null() ? "" : body.dump());
}

nlohmann::json FakePlatform::ControlText(const std::string& method, const std::string& path,
                                         const std::string& body) const {
  std::vector<std::string> args = {"-X", method, "https://authn." + host() + path};
  // "@-" makes curl read the body from standard input, where Curl puts it.
  if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@-"});
  // An empty or non-JSON answer throws here, even for callers that ignore the result.
  return nlohmann::json::parse(Curl(args, body));
}

void FakePlatform::SetLogEntries(const nlohmann::json& entries, int generate) const {
  nlohmann::json body{{"entries", entries}};
  // With no entries and generate 200 the body is {"entries":[],"generate":{"count":200}}; at zero
  // or below the key is left out.
  if (generate > 0) body["generate"] = {{"count", generate}};
  Control("PUT", "/_fake/logging/entries", body);
}

void FakePlatform::AppendLogEntries(const nlohmann::json& entries) const {
  Control("POST", "/_fake/logging/entries", {{"entries", entries}});
}

void FakePlatform::SetLoggingBehaviour(const nlohmann::json& behaviour) const {
  Control("PUT", "/_fake/logging/behaviour", behaviour);
}

std::vector<nlohmann::json> FakePlatform::LoggingRequests() const {
  return Control("GET", "/_fake/logging/requests", nullptr)["requests"].get<std::vector<nlohmann::json>>();
}

void FakePlatform::ClearLoggingRequests() const { Control("DELETE", "/_fake/logging/requests", nullptr); }

std::vector<nlohmann::json> FakePlatform::TarselRequests() const {
  return Control("GET", "/_fake/tarsel/requests", nullptr)["requests"].get<std::vector<nlohmann::json>>();
}

void FakePlatform::EndRefreshTokens(const std::string& state) const {
  Control("PUT", "/_fake/authn/refresh-tokens", {{"state", state}});
}

void FakePlatform::ClearTarselRequests() const { Control("DELETE", "/_fake/tarsel/requests", nullptr); }

void FakePlatform::SetTarselCatalogue(const nlohmann::ordered_json& parts) const {
  // Skips Control because converting to nlohmann::json would sort the keys and lose the given
  // order.
  ControlText("PUT", "/_fake/tarsel/catalogue", parts.dump());
}

void FakePlatform::SetTarselFaults(const nlohmann::json& faults) const {
  Control("PUT", "/_fake/tarsel/faults", faults);
}

nlohmann::json FakePlatform::Stats() const {
  return nlohmann::json::parse(Curl({"https://authn." + host() + "/_fake/stats"}));
}

void FakePlatform::ResetStats() const {
  Curl({"-X", "POST", "--data", "", "https://authn." + host() + "/_fake/reset-stats"});
}

void FakePlatform::PatchConfig(const nlohmann::json& merge_patch) const {
  // In a merge patch an array replaces the old one whole, so patching a list with [] empties it.
  Curl({"-X", "PATCH", "-H", "Content-Type: application/merge-patch+json", "--data-binary", merge_patch.dump(),
        "https://authn." + host() + "/_fake/config"});
}

std::unique_ptr<OidcPeer> OidcPeer::StartIfInstalled() {
  const std::string npm_dir = ORBIKA_SOURCE_DIR "/build/npm";
  if (!std::filesystem::exists(npm_dir + "/node_modules/oauth2-mock-server")) return nullptr;
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<OidcPeer> peer(new OidcPeer());
  // The script and the peer get the same folder, so the certificates must be made before node
  // starts.
  auto ca = RunProcess({ORBIKA_SOURCE_DIR "/tests/support/make-test-ca.sh", peer->dir_.path().string()});
  if (ca.exit_code != 0) throw std::runtime_error("make-test-ca.sh failed: " + ca.err);
  peer->process_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
      "node", ORBIKA_SOURCE_DIR "/tests/peers/oidc-peer.mjs", npm_dir, peer->dir_.path().string()});
  auto line = peer->process_->WaitForLine("listening on ");
  if (!line) throw std::runtime_error("the OIDC peer did not start");
  peer->port_ = std::stoi(*line);
  return peer;
}

}  // namespace orbika::testing
