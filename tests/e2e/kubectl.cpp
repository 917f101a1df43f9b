/*
 * Runs the real kubectl as a child process against the fake platform, so tests can read stored
 * objects without the orbika code. The constructor fetches an ID token with a password grant and
 * writes a kubeconfig into its own home directory. Run points kubectl at that file, and GetJson
 * builds on Run to return a parsed object. The token is fetched once and not renewed.
 */
#include "e2e/kubectl.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orbika::testing {

// "command -v" is built into the shell and not a program, hence the detour through sh.
bool Kubectl::Installed() { return RunProcess({"sh", "-c", "command -v kubectl"}).exit_code == 0; }

Kubectl::Kubectl(const FakePlatform& fake, const std::string& username, const std::string& password,
                 const std::vector<std::string>& workspaces, const std::string& namespace_name) {
  // With --fail an HTTP error becomes a nonzero exit code; without it the error body would be
  // parsed as if it were a token answer.
  auto token =
      RunProcess({"curl", "-sS", "--fail", "--cacert", fake.ca_file(), "-d", "grant_type=password", "-d",
                  "client_id=orbika-cluster-client", "-d", "username=" + username, "-d", "password=" + password, "-d",
                  "scope=openid", fake.issuer() + "/protocol/openid-connect/token"});
  if (token.exit_code != 0) throw std::runtime_error("token request failed: " + token.err);
  // at() throws when the answer has no id_token, so construction fails here and not later with an
  // unusable kubeconfig.
  const std::string id_token = nlohmann::json::parse(token.out).at("id_token");
  std::string clusters, contexts;
  for (const auto& ws : workspaces) {
    clusters += "- name: " + ws + "\n  cluster:\n    server: https://127.0.0.1:" + std::to_string(fake.port()) +
                "/clusters/" + ws +
                "\n    tls-server-name: kcp.localhost\n    certificate-authority: " + fake.ca_file() + "\n";
    contexts += "- name: " + ws + "\n  context:\n    cluster: " + ws + "\n    user: " + username +
                "\n    namespace: " + namespace_name + "\n";
  }
  // The first workspace becomes the current context, and at(0) throws on an empty list.
  WriteFile(home_ / "kubeconfig", "apiVersion: v1\nkind: Config\nclusters:\n" + clusters + "contexts:\n" + contexts +
                                      "current-context: " + workspaces.at(0) + "\nusers:\n- name: " + username +
                                      "\n  user:\n    token: " + id_token + "\n");
}

ProcessResult Kubectl::Run(std::vector<std::string> args) const {
  args.insert(args.begin(), "kubectl");
  ProcessOptions options;
  // A private HOME keeps kubectl's cache away from the user's own files and from other instances.
  options.env["HOME"] = home_.path().string();
  options.env["KUBECONFIG"] = home_ / "kubeconfig";
  return RunProcess(args, options);
}

nlohmann::json Kubectl::GetJson(const std::string& kind, const std::string& name,
                                const std::vector<std::string>& extra) const {
  std::vector<std::string> args = {"get", kind, name, "-o", "json"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto r = Run(args);
  // A failed command is recorded without stopping the test and null is returned, so callers check
  // is_object before they read fields.
  EXPECT_EQ(r.exit_code, 0) << "kubectl get " << kind << " " << name << ": " << r.err;
  if (r.exit_code != 0) return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false);
}

}  // namespace orbika::testing
