#pragma once
// OpenAPI v3 documents of the fake control plane: an index of the group
// versions ("api/v1", "apis/<g>/<v>") with hashed document URLs, and per group
// version a document with the collection and object paths of its kinds
// (operations tagged with x-kubernetes-group-version-kind and
// x-kubernetes-action) and their schemas (spec and status free-form, Secret
// and ConfigMap typed).

#include <httplib.h>

#include <string>

namespace orbika::fakes {

// Answers a GET of /openapi/v3[/...]: `sub` is what follows "/openapi/v3" and
// `prefix` what precedes it in the index's URLs ("" or "/clusters/<ws>").
// False, with nothing sent, when `sub` names no document.
bool ServeOpenApi(const std::string& prefix, const std::string& sub, httplib::Response& res);

}  // namespace orbika::fakes
