#pragma once
// The platform's IAM service on the "iam-service" host:
//   GET /organizations/<org>/users/<user>/resource-groups
// answers {"resourcegroups": [...]} with the absolute paths ("/", "/a",
// "/a/b", ...) of the resource groups of <org> that exist in the fake control
// plane and that <user> may reach: workspaces in the user's
// "forbidden_workspaces", and everything below them, are left out.
// A bearer access or ID token of the platform's issuer is required (401
// without a valid one); the token's user must be <user> and a member of <org>
// (403 otherwise). The configuration key "iam_status" (non-zero) makes every
// request fail with that status instead.

#include "kcp_store.h"
#include "oidc_issuer.h"
#include "platform.h"
#include "router.h"

namespace orbika::fakes {

class IamService : public Service {
 public:
  // Reads workspaces from `store`, the control plane's state.
  IamService(Platform& platform, const OidcIssuer& issuer, KcpStore& store)
      : platform_(platform), issuer_(issuer), store_(store) {}
  void Handle(const httplib::Request& req, httplib::Response& res) override;

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);

  Platform& platform_;
  const OidcIssuer& issuer_;
  KcpStore& store_;
};

}  // namespace orbika::fakes
