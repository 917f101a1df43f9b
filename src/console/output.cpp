#include "console/output.h"

#include "util/json_encoder.h"

namespace orbika::console {
namespace {

std::string TextAt(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

void CopyMembers(nlohmann::json& into, const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return;
  for (auto member = it->begin(); member != it->end(); ++member) into[member.key()] = member.value();
}

}  // namespace

nlohmann::json ReduceObject(const nlohmann::json& object) {
  nlohmann::json reduced = nlohmann::json::object();
  nlohmann::json metadata;
  if (object.is_object()) {
    if (auto it = object.find("metadata"); it != object.end()) metadata = *it;
  }
  reduced["name"] = TextAt(metadata, "name");
  reduced["resourceGroup"] = TextAt(metadata, "namespace");
  if (object.is_object()) {
    CopyMembers(reduced, object, "status");
    CopyMembers(reduced, object, "spec");
  }
  return reduced;
}

nlohmann::json FormatStructuredOutput(const std::vector<nlohmann::json>& objects, std::string_view message,
                                      bool as_list) {
  nlohmann::json envelope = nlohmann::json::object();
  envelope["returnCode"] = "SUCCESS";
  if (!message.empty()) envelope["message"] = message;
  if (as_list) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& object : objects) items.push_back(ReduceObject(object));
    envelope["result"] = {{"items", std::move(items)}};
  } else {
    envelope["result"] = objects.empty() ? nlohmann::json::object() : ReduceObject(objects.front());
  }
  return envelope;
}

util::Status PrintEnvelope(std::ostream& out, const nlohmann::json& envelope, bool line_feed) {
  auto text = util::MarshalIndent(envelope, "", "    ");
  if (!text.ok()) return text.error();
  out << *text;
  if (line_feed) out << '\n';
  out.flush();
  return util::Ok();
}

util::Status PrintStructuredOutput(std::ostream& out, const std::vector<nlohmann::json>& objects,
                                   std::string_view message, bool as_list) {
  auto status = PrintEnvelope(out, FormatStructuredOutput(objects, message, as_list));
  if (!status.ok()) return util::Error::Wrap("error when marshalling object to json", status.error());
  return util::Ok();
}

util::Status PrintStructuredOutputSuccess(std::ostream& out, std::string_view message) {
  return PrintEnvelope(out, {{"message", message}, {"returnCode", "SUCCESS"}});
}

util::Status PrintStructuredOutputError(std::ostream& out, const std::optional<util::Error>& error,
                                        std::string_view return_code) {
  nlohmann::json envelope = {{"returnCode", return_code}};
  if (error) envelope["message"] = error->message();
  return PrintEnvelope(out, envelope);
}

}  // namespace orbika::console
