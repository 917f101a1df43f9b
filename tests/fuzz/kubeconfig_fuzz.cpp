// Fuzzes reading the configuration file and writing back what was read.
// Whatever parses must write a text that parses again to the same modelled
// content (names, servers, CA fields, contexts, auth-provider settings and the
// number of unknown keys kept everywhere), and writing that again gives the
// same text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "session/kubeconfig.h"

namespace {

using namespace orbika::session;
using orbika::fuzz::Fail;

// Flattens a configuration into text, so that one string comparison covers all the modelled fields
// and a failure report can show both sides. Lists are printed in stored order, which makes a
// reordering count as a change. Unknown keys enter only as counts.
std::string Describe(const Kubeconfig& c) {
  std::string out = "apiVersion=" + c.api_version + " kind=" + c.kind + " current=" + c.current_context +
                    " extra=" + std::to_string(c.extra.entries.size()) + "\n";
  for (const NamedCluster& n : c.clusters) {
    // The two counts keep the levels apart: extra=1/0 is one unknown key inside the cluster itself
    // and none in the named entry around it.
    out += "cluster " + n.name + " server=" + n.cluster.server + " ca=" + n.cluster.certificate_authority +
           " ca-data=" + n.cluster.certificate_authority_data +
           " insecure=" + (n.cluster.insecure_skip_tls_verify ? "1" : "0") + " sni=" + n.cluster.tls_server_name +
           " extra=" + std::to_string(n.cluster.extra.entries.size()) + "/" + std::to_string(n.extra.entries.size()) +
           "\n";
  }
  for (const NamedContext& n : c.contexts) {
    out += "context " + n.name + " cluster=" + n.context.cluster + " user=" + n.context.user +
           " namespace=" + n.context.namespace_name + " extra=" + std::to_string(n.context.extra.entries.size()) + "/" +
           std::to_string(n.extra.entries.size()) + "\n";
  }
  for (const NamedUser& n : c.users) {
    out += "user " + n.name + " extra=" + std::to_string(n.user.extra.entries.size()) + "/" +
           std::to_string(n.extra.entries.size());
    // A user without a provider prints nothing here, so a provider gained or lost in the round
    // trip changes the text.
    if (n.user.auth_provider) {
      out += " provider=" + n.user.auth_provider->name +
             " provider-extra=" + std::to_string(n.user.auth_provider_extra.entries.size());
      for (const auto& [key, value] : n.user.auth_provider->config) out += " " + key + "=" + value;
    }
    out += "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = ParseKubeconfig(text, "fuzz");
  // Input the parser rejects is no finding; the properties apply only to what it accepts.
  if (!config.ok()) return 0;

  const std::string written = SerializeKubeconfig(*config);
  auto again = ParseKubeconfig(written, "written");
  // Fail does not return, so again holds a value from here on.
  if (!again.ok()) Fail("the written configuration does not parse", text, written + "\n" + again.error().message());
  const std::string before = Describe(*config);
  const std::string after = Describe(*again);
  // Compares content, not text, since the input may be laid out differently from what the
  // serializer writes.
  if (before != after) Fail("writing and reading changes the configuration", text, before + "->\n" + after);
  // The first write sets the layout, so the second must match it byte for byte. This can also show
  // differences that Describe reduces to a count.
  const std::string rewritten = SerializeKubeconfig(*again);
  if (rewritten != written) Fail("writing what was read back changes the text", text, written + "->\n" + rewritten);
  return 0;
}
