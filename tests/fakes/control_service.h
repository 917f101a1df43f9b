#pragma once
// Control endpoints for tests and the demo, on every host under "/_fake/":
//   GET   /_fake/stats        {"total": N, "paths": {path: count}} since start or reset
//   POST  /_fake/reset-stats  zeroes the counters; answers the empty counters
//   GET   /_fake/config       the configuration in its file format
//   PATCH /_fake/config       JSON merge patch over the configuration (400 if invalid)
//   /_fake/logging/...        the logging service's seeding and recording (logging_service.h)
//   /_fake/tarsel/...         the model services' requests, catalogue and faults (tarsel_service.h)
//   /_fake/authn/...          the issuer's canned failures and refresh-token ends (oidc_issuer.h)

#include "platform.h"
#include "router.h"

namespace orbika::fakes {

class LoggingService;
class OidcIssuer;
class TarselService;

class ControlService : public Service {
 public:
  // `logging` and `tarsel` may be null (no such service is running).
  explicit ControlService(Platform& platform, LoggingService* logging = nullptr, TarselService* tarsel = nullptr)
      : platform_(platform), logging_(logging), tarsel_(tarsel) {}
  void Handle(const httplib::Request& req, httplib::Response& res) override;
  // The issuer whose control endpoints "/_fake/authn/..." serves (none when null).
  void SetIssuer(OidcIssuer* issuer) { issuer_ = issuer; }

 private:
  Platform& platform_;
  LoggingService* logging_;
  TarselService* tarsel_;
  OidcIssuer* issuer_ = nullptr;
};

}  // namespace orbika::fakes
