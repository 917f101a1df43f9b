// Fuzzes the command catalogue's validation of flag values: the patterns of
// the bindings and the conversion of a value into the field it feeds.
//
// The first byte picks what to do, the second (for bindings) which flag of
// the built-in catalogue; the rest makes the value.
//   - A flag's value written into a fresh object (create) or into an object
//     that already holds values (update, replacing or appending list
//     elements) with every binding of the flag, as the generated commands do.
//     Whatever happens, the object stays in normal form and its wire form
//     reads back to the same wire form.
//   - A pattern and a text, both fuzzed: a match gives the text of the one
//     capture group, which is part of the text.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/builtin.h"
#include "catalogue/field_path.h"
#include "fuzz_check.h"
#include "kube/scheme.h"

namespace {

using namespace orbika;
using fuzz::Fail;

struct FlagEntry {
  kube::GroupVersionKind gvk;
  const catalogue::KindCommands* cmd;
  const kube::Type* type;
  std::string flag;
  const std::vector<catalogue::FlagBinding>* bindings;
  catalogue::FlagSpec spec;
};

const std::vector<FlagEntry>& Flags() {
  static const std::vector<FlagEntry> flags = [] {
    std::vector<FlagEntry> out;
    for (const auto& [gv, group] : catalogue::BuiltinCatalogue().groups()) {
      for (const auto& [kind, cmd] : group.cmds) {
        kube::GroupVersionKind gvk{gv.first, gv.second, kind};
        const kube::Type* type = kube::DefaultScheme().TypeFor(gvk);
        if (type == nullptr) continue;
        for (const auto& [flag, bindings] : cmd.args) {
          if (bindings.empty()) continue;
          auto spec = catalogue::ResolveBinding(cmd, *type, gvk, flag, bindings.front());
          if (!spec.ok()) continue;
          out.push_back(FlagEntry{gvk, &cmd, type, flag, &bindings, *spec});
        }
      }
    }
    return out;
  }();
  return flags;
}

template <typename T>
T Item(FuzzedDataProvider& in);
template <>
bool Item<bool>(FuzzedDataProvider& in) {
  return in.ConsumeBool();
}
template <>
int64_t Item<int64_t>(FuzzedDataProvider& in) {
  return in.ConsumeIntegral<int64_t>();
}
template <>
uint64_t Item<uint64_t>(FuzzedDataProvider& in) {
  return in.ConsumeIntegral<uint64_t>();
}
template <>
std::string Item<std::string>(FuzzedDataProvider& in) {
  return in.ConsumeRandomLengthString(64);
}

template <typename T>
catalogue::FlagValue Value(FuzzedDataProvider& in, bool multi) {
  if (!multi) return Item<T>(in);
  std::vector<T> items(in.ConsumeIntegralInRange<size_t>(0, 4));
  for (size_t i = 0; i < items.size(); ++i) items[i] = Item<T>(in);
  return items;
}

catalogue::FlagValue ValueFor(FuzzedDataProvider& in, const catalogue::FlagSpec& spec) {
  switch (spec.kind) {
    case catalogue::FlagKind::kBool:
      return Value<bool>(in, spec.multi);
    case catalogue::FlagKind::kInt:
      return Value<int64_t>(in, spec.multi);
    case catalogue::FlagKind::kUint:
      return Value<uint64_t>(in, spec.multi);
    case catalogue::FlagKind::kString:
      break;
  }
  return Value<std::string>(in, spec.multi);
}

void CheckObject(const kube::Object& obj, std::string_view input, const std::string& what) {
  const kube::Type& type = *obj.type();
  auto normal = kube::Normalise(type, obj.value());
  if (!normal.ok()) Fail("the object is no longer in normal form", input, what + ": " + normal.error().message());
  if (*normal != obj.value()) Fail("the object is no longer in normal form", input, what + ": " + obj.value().dump());
  // The wire form leaves empty fields out, so it reads back to the same wire
  // form (not always to the same normal form: an empty map becomes none).
  const nlohmann::ordered_json wire = obj.ToJson();
  auto back = kube::Object::FromJson(type, wire);
  if (!back.ok()) Fail("the wire form does not read back", input, what + ": " + back.error().message());
  if (back->ToJson() != wire) {
    Fail("the wire form reads back differently", input, what + ": " + wire.dump() + "\n" + back->ToJson().dump());
  }
}

void FuzzBinding(FuzzedDataProvider& in, std::string_view input) {
  const auto& flags = Flags();
  const FlagEntry& entry = flags[in.ConsumeIntegralInRange<size_t>(0, flags.size() - 1)];
  const int mode = in.ConsumeIntegralInRange<int>(0, 2);
  auto obj = kube::DefaultScheme().New(entry.gvk);
  if (!obj.ok()) Fail("the scheme cannot make an object of a catalogued kind", input, entry.gvk.String());
  const std::string what = entry.gvk.String() + " --" + entry.flag;

  if (mode == 0) {
    const catalogue::FlagValue value = ValueFor(in, entry.spec);
    for (const auto& binding : *entry.bindings) {
      if (!catalogue::SetArg(*entry.cmd, *obj, {}, binding.pattern, binding.path, value).ok()) break;
    }
    CheckObject(*obj, input, what + " (create)");
    return;
  }
  // An object that already holds a value, then updated.
  const catalogue::FlagValue first = ValueFor(in, entry.spec);
  for (const auto& binding : *entry.bindings) {
    if (!catalogue::SetArg(*entry.cmd, *obj, {}, binding.pattern, binding.path, first).ok()) break;
  }
  const catalogue::FlagValue value = ValueFor(in, entry.spec);
  catalogue::TouchedLists touched;
  const auto list_mode = mode == 1 ? catalogue::ListUpdateMode::kReplace : catalogue::ListUpdateMode::kAppend;
  for (const auto& binding : *entry.bindings) {
    if (!catalogue::UpdateArg(*entry.cmd, *obj, {}, binding.pattern, binding.path, value, touched, list_mode).ok()) {
      break;
    }
  }
  CheckObject(*obj, input, what + " (update)");
}

void FuzzPattern(FuzzedDataProvider& in, std::string_view input) {
  const std::string pattern = in.ConsumeRandomLengthString(64);
  const std::string text = in.ConsumeRemainingBytesAsString();
  auto converted = catalogue::CreateAndConvertVal(kube::kStringType, catalogue::FlagValue(text), pattern);
  if (!converted.ok()) return;
  if (!converted->is_string()) Fail("a pattern gave a value that is not text", input, converted->dump());
  const std::string captured = converted->get<std::string>();
  if (!pattern.empty() && text.find(captured) == std::string::npos) {
    Fail("a pattern captured text that is not in the value", input, captured);
  }
  if (pattern.empty() && captured != text) Fail("a value without a pattern changed", input, captured);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    FuzzPattern(in, input);
  } else {
    FuzzBinding(in, input);
  }
  return 0;
}
