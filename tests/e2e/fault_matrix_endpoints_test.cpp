// The fault matrix, endpoint faults: each client of the real binary pointed
// at a server that misbehaves before any answer (nothing listens, the
// connection is reset before the request is read, the TLS handshake never
// comes, the request is read but never answered, a certificate of an
// untrusted CA or for another name, a request read and never answered under a
// short idle limit). Whatever the fault, the command must end
// by itself with one clear error on standard error, nothing on standard
// output, exit status 255, and the files under ~/.orbika exactly as they were;
// and a Ctrl-C while a request waits for its answer ends it at once with 130.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/fault_matrix.h"
#include "e2e/logged_in.h"
#include "session/kubeconfig.h"
#include "support/free_port.h"

namespace orbika::testing {
namespace {

using namespace fault_matrix;
using nlohmann::json;

enum class ClientKind { kControlPlane, kResourceGroupCd, kLogin, kRenewal, kTarsel, kIamFind, kCredentials, kLogs };
enum class Fault { kRefused, kReset, kSilent, kStalled, kStalledIdle, kUntrusted, kOtherName };

// The idle limit the kStalledIdle rows run the binary with.
constexpr const char* kTestIdleLimitMs = "300";

std::string ClientName(ClientKind c) {
  switch (c) {
    case ClientKind::kControlPlane:
      return "ControlPlane";
    case ClientKind::kResourceGroupCd:
      return "ResourceGroupCd";
    case ClientKind::kLogin:
      return "Login";
    case ClientKind::kRenewal:
      return "TokenRenewal";
    case ClientKind::kTarsel:
      return "Tarsel";
    case ClientKind::kIamFind:
      return "IamFind";
    case ClientKind::kCredentials:
      return "S3Credentials";
    case ClientKind::kLogs:
      return "Logs";
  }
  return "?";
}

std::string FaultName(Fault f) {
  switch (f) {
    case Fault::kRefused:
      return "ConnectionRefused";
    case Fault::kReset:
      return "ResetBeforeRequest";
    case Fault::kSilent:
      return "NoTlsHandshake";
    case Fault::kStalled:
      return "RequestNeverAnswered";
    case Fault::kStalledIdle:
      return "RequestNeverAnsweredIdleLimit";
    case Fault::kUntrusted:
      return "UntrustedCertificate";
    case Fault::kOtherName:
      return "CertificateForAnotherName";
  }
  return "?";
}

// One fault for one client: standard error's first line starts with `head`
// and the text names the cause with one of `causes`.
struct Row {
  Fault fault;
  std::string head;
  std::vector<std::string> causes;
};

constexpr const char* kLoginHead = "failed to complete non-interactive login flow: failed to create OIDC provider: ";
constexpr const char* kRenewalHead = "failed to retrieve valid tokens: failed to create OIDC provider: ";
constexpr const char* kDiscoveryHead = "failed to instantiate API client: error during API discovery: ";
constexpr const char* kCredentialsHead =
    "error fetching S3 credentials: failed to get credentials for logged in user, make sure you are the owner of a "
    "bucket first: error assuming role with provided identity: error sending request: POST https://storage.localhost:";

class EndpointFaultTest : public LoggedInTest, public ::testing::WithParamInterface<ClientKind> {
 protected:
  EndpointFaultTest() {
    // The custom galaxy is valid only with a storage region.
    orbika_.env()["ORBIKA_S3_REGION"] = "local";
  }

  // Starts the misbehaving server of the fault; its port (a free one where
  // nothing listens, for kRefused).
  int StartEndpoint(Fault fault) {
    raw_.reset();
    stalled_.reset();
    tls_.reset();
    switch (fault) {
      case Fault::kRefused:
        return FreePort();
      case Fault::kReset:
        raw_ = std::make_unique<RawEndpoint>(RawEndpoint::Mode::kReset);
        return raw_->port();
      case Fault::kSilent:
        raw_ = std::make_unique<RawEndpoint>(RawEndpoint::Mode::kSilent);
        return raw_->port();
      case Fault::kStalled:
      case Fault::kStalledIdle:
        stalled_ = std::make_unique<StalledServer>(FakePlatformCa(fake_.ca_file()));
        return stalled_->port();
      case Fault::kUntrusted:
        tls_ = std::make_unique<RecordingServer>(MakeTestCa(other_ca_.path().string()));
        return tls_->port();
      case Fault::kOtherName:
        tls_ = std::make_unique<RecordingServer>(
            CertificateForAnotherName(fake_.ca_file(), other_ca_.path().string(), "elsewhere.test"));
        return tls_->port();
    }
    return 0;
  }

  // Points the client at 127.0.0.1:`port` (through the *.localhost names the
  // client dials) and returns the command to run.
  std::vector<std::string> Aim(ClientKind client, int port) {
    const std::string at = "localhost:" + std::to_string(port);
    auto move_cluster = [&] {
      EditConfig([&](session::Cluster& cluster, session::User&) {
        cluster.server = "https://kcp." + at + "/clusters/root:acme";
      });
    };
    switch (client) {
      case ClientKind::kControlPlane:
        move_cluster();
        return {"compute", "disk", "list"};
      case ClientKind::kResourceGroupCd:
        move_cluster();
        return {"iam", "resourcegroup", "cd", "dev"};
      case ClientKind::kLogin:
        orbika_.env()["ORBIKA_HOST"] = at;
        return {"login", "--galaxy", "custom", "--non-interactive", "--username", "alice", "--password", "pw"};
      case ClientKind::kRenewal:
        EditConfig([&](session::Cluster&, session::User& user) {
          user.auth_provider->config["idp-issuer-url"] = "https://authn." + at + "/realms/orbika-customer";
        });
        return {"tarsel", "models"};
      case ClientKind::kTarsel:
        orbika_.env()["ORBIKA_TARSEL_URL"] = "https://tarsel." + at + "/api/v1beta1";
        return {"tarsel", "models"};
      case ClientKind::kIamFind:
        // The galaxy is the one whose host the cluster's URL names.
        orbika_.env()["ORBIKA_HOST"] = at;
        move_cluster();
        return {"iam", "resourcegroup", "find"};
      case ClientKind::kCredentials:
        orbika_.env()["ORBIKA_S3_URL"] = "https://storage." + at;
        return {"storage", "bucket", "get-s3-credentials"};
      case ClientKind::kLogs:
        orbika_.env()["ORBIKA_LOGGING_TARGET"] = "logging." + at;
        return {"logs", "read"};
    }
    return {};
  }

  // The first label of the host the client dials.
  static std::string HostLabel(ClientKind client) {
    switch (client) {
      case ClientKind::kControlPlane:
      case ClientKind::kResourceGroupCd:
        return "kcp";
      case ClientKind::kLogin:
      case ClientKind::kRenewal:
        return "authn";
      case ClientKind::kTarsel:
        return "tarsel";
      case ClientKind::kIamFind:
        return "iam-service";
      case ClientKind::kCredentials:
        return "storage";
      case ClientKind::kLogs:
        return "logging";
    }
    return "?";
  }

  TempDir other_ca_;
  std::unique_ptr<RawEndpoint> raw_;
  std::unique_ptr<StalledServer> stalled_;
  std::unique_ptr<RecordingServer> tls_;
};

// The faults each client meets. A reset before the request is read shows as
// a reset or, when it comes during the TLS handshake, as a failed connection.
// A TLS handshake that never comes ends at the connect timeout (10 s); only
// the IAM lookup bounds a request that is read and never answered by its own
// 10 s for the whole exchange, which the idle limit (30 s) leaves to it; every
// other client ends such a request at the idle limit, here made short.
std::vector<Row> RowsFor(ClientKind client) {
  const std::vector<std::string> refused = {"Couldn't connect to server"};
  const std::vector<std::string> reset = {"Connection reset by peer", "Couldn't connect to server"};
  const std::vector<std::string> timeout = {"SSL connection timeout"};
  const std::vector<std::string> untrusted = {"SSL certificate problem: unable to get local issuer certificate"};
  const std::vector<std::string> other_name = {"SSL: no alternative certificate subject name matches target host name"};
  const std::vector<std::string> idle = {std::string("for ") + kTestIdleLimitMs + " ms: the server stopped answering"};
  auto curl_rows = [&](const std::string& head, bool silent) {
    std::vector<Row> rows = {{Fault::kRefused, head, refused},
                             {Fault::kReset, head, reset},
                             {Fault::kUntrusted, head, untrusted},
                             {Fault::kOtherName, head, other_name},
                             {Fault::kStalledIdle, head, idle}};
    if (silent) rows.push_back({Fault::kSilent, head, timeout});
    return rows;
  };
  switch (client) {
    case ClientKind::kControlPlane:
      return curl_rows(kDiscoveryHead, true);
    case ClientKind::kResourceGroupCd:
      return curl_rows(
          "error trying to access the new context: failed to instantiate API client: error during API "
          "discovery: ",
          false);
    case ClientKind::kLogin:
      return curl_rows(kLoginHead, true);
    case ClientKind::kRenewal:
      // The same discovery request as the login's: its connect timeout is
      // tested there.
      return curl_rows(kRenewalHead, false);
    case ClientKind::kTarsel: {
      // Each failure without an answer is tried four times, one warning line
      // each; a certificate that is not accepted is final: one error line.
      auto rows = curl_rows("warning: attempt 1 of 4 failed: GET https://tarsel.localhost:", false);
      for (Row& row : rows) {
        if (row.fault == Fault::kUntrusted || row.fault == Fault::kOtherName)
          row.head = "GET https://tarsel.localhost:";
      }
      return rows;
    }
    case ClientKind::kIamFind: {
      // The lookup's own 10 s bound covers connection and answer alike.
      auto rows = curl_rows("request failed: GET https://iam-service.localhost:", false);
      rows.push_back({Fault::kStalled, "request failed: context deadline exceeded", {""}});
      return rows;
    }
    case ClientKind::kCredentials:
      return curl_rows(kCredentialsHead, true);
    case ClientKind::kLogs: {
      const std::string head = "grpc error: rpc error: code = Unavailable desc = failed to connect to all addresses; ";
      return {{Fault::kRefused, head, {"Connection refused"}},
              {Fault::kReset, head, {"Connection reset by peer", "Socket closed", "Connection refused"}},
              {Fault::kUntrusted, head, {"certificate verify failed"}},
              {Fault::kOtherName, head, {"Ssl handshake failed", "Cannot check peer"}}};
    }
  }
  return {};
}

TEST_P(EndpointFaultTest, EndsWithOneClearErrorAndKeepsTheFiles) {
  const ClientKind client = GetParam();
  if (client == ClientKind::kRenewal) {
    // An access token within the renewal margin, so the command renews first.
    fake_.PatchConfig({{"access_token_lifetime_seconds", 5}});
    auto login =
        orbika_.Run({"login", "--galaxy", "custom", "--non-interactive", "--username", "alice", "--password", "pw"});
    ASSERT_EQ(login.exit_code, 0) << login.err;
  }
  const fs::path folder = orbika_.home().path() / ".orbika";
  for (const Row& row : RowsFor(client)) {
    SCOPED_TRACE(FaultName(row.fault));
    const int port = StartEndpoint(row.fault);
    ASSERT_GT(port, 0);
    const std::vector<std::string> args = Aim(client, port);
    const auto before = FilesUnder(folder);

    ProcessOptions options;
    options.timeout = std::chrono::seconds(40);
    if (row.fault == Fault::kStalledIdle) orbika_.env()["ORBIKA_TEST_IDLE_TIMEOUT_MS"] = kTestIdleLimitMs;
    auto r = orbika_.Run(args, options);
    orbika_.env()["ORBIKA_TEST_IDLE_TIMEOUT_MS"] = std::nullopt;

    EXPECT_FALSE(r.timed_out) << "the command hung";
    EXPECT_EQ(r.exit_code, 255) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(row.head, 0), 0u) << r.err;
    bool named = false;
    for (const auto& cause : row.causes) named = named || r.err.find(cause) != std::string::npos;
    EXPECT_TRUE(named) << r.err;
    if (row.fault == Fault::kStalledIdle) {
      // The error names the host that stopped answering.
      EXPECT_TRUE(Contains(
          r.err, "nothing received from " + HostLabel(client) + "." + "localhost:" + std::to_string(port) + " for "));
    }
    if (row.fault == Fault::kUntrusted || row.fault == Fault::kOtherName) {
      // Final: one attempt, one message.
      size_t said = 0;
      for (const auto& cause : row.causes) {
        for (size_t at = r.err.find(cause); at != std::string::npos; at = r.err.find(cause, at + 1)) ++said;
      }
      EXPECT_EQ(said, 1u) << r.err;
    }
    EXPECT_EQ(FilesUnder(folder), before) << Names(FilesUnder(folder));
    if (raw_) {
      EXPECT_GT(raw_->connections(), 0) << "the client never reached the server";
    }
    if (stalled_) {
      EXPECT_GT(stalled_->requests(), 0) << "the request never arrived";
    }
  }

  // The same server reads the request and never answers, and the user presses
  // Ctrl-C: the command gives up at once, quietly, with status 130. (The
  // logging service speaks HTTP/2, which this server does not: its Ctrl-C is
  // in tests/e2e/logs_test.cpp.)
  if (client == ClientKind::kLogs) return;
  SCOPED_TRACE("interrupted while waiting for an answer");
  const std::vector<std::string> args = Aim(client, StartEndpoint(Fault::kStalled));
  const auto before = FilesUnder(folder);
  ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  options.signal_after = std::make_pair(std::chrono::milliseconds(2500), SIGINT);
  const auto started = std::chrono::steady_clock::now();
  auto r = orbika_.Run(args, options);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GT(stalled_->requests(), 0) << "the request never arrived: " << r.err;
  EXPECT_FALSE(r.timed_out) << "the interrupt was ignored";
  EXPECT_LT(took, std::chrono::seconds(8)) << "the interrupt was not honoured at once";
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(FilesUnder(folder), before) << Names(FilesUnder(folder));
}

INSTANTIATE_TEST_SUITE_P(Matrix, EndpointFaultTest,
                         ::testing::Values(ClientKind::kControlPlane, ClientKind::kResourceGroupCd, ClientKind::kLogin,
                                           ClientKind::kRenewal, ClientKind::kTarsel, ClientKind::kIamFind,
                                           ClientKind::kCredentials, ClientKind::kLogs),
                         [](const ::testing::TestParamInfo<ClientKind>& info) { return ClientName(info.param); });

}  // namespace
}  // namespace orbika::testing
