/*
 * Wraps a result in a success envelope and encodes it to a complete string before writing and
 * flushing, so that a failed encoding leaves the stream untouched.
 */
#include "commands/storage/structured_result.h"

#include "util/json_encoder.h"

namespace orbika::commands::storage {

util::Status PrintStructuredResult(std::ostream& out, const nlohmann::json& result) {
  const nlohmann::json envelope = {{"result", result}, {"returnCode", "SUCCESS"}};
  util::JsonFormat format;
  format.indented = true;
  format.indent = "    ";
  auto text = util::EncodeJson(envelope, format);
  if (!text) return util::Error::Wrap("error when marshalling object to json", text.error());
  out << *text << '\n';
  out.flush();
  return util::Ok();
}

}  // namespace orbika::commands::storage
