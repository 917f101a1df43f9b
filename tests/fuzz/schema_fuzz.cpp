// Fuzzes reading received JSON into typed objects. The first byte picks a
// registered kind, the rest is the JSON text. Reading must never crash, and
// whatever reads successfully must be stable: the normal form normalises to
// itself, and the wire form reads back to an object with the same wire form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kube/object.h"
#include "kube/schema.h"
#include "kube/scheme.h"

using namespace orbika::kube;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto kinds = DefaultScheme().AllKinds();
  const GroupVersionKind& gvk = kinds[data[0] % kinds.size()];
  const Type* type = DefaultScheme().TypeFor(gvk);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto obj = Object::Parse(*type, text);
  if (!obj.ok()) return 0;

  auto again = Normalise(*type, obj->value());
  if (!again.ok() || *again != obj->value()) std::abort();

  nlohmann::ordered_json wire = obj->ToJson();
  auto back = Object::FromJson(*type, wire);
  if (!back.ok() || back->ToJson() != wire) std::abort();
  return 0;
}
