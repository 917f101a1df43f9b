#include "console/printer.h"

#include "util/json_encoder.h"

namespace orbika::console {
namespace {

// The envelope around `value` in the key order the header gives; an
// ordered_json value keeps its own order inside "result".
template <typename Json>
Json Enveloped(const PrintOptions& options, std::optional<Json> value) {
  Json envelope = Json::object();
  if (options.message) envelope["message"] = *options.message;
  if (value) envelope["result"] = std::move(*value);
  envelope["returnCode"] = options.return_code;
  return envelope;
}

util::Result<std::string> Encode(const JsonValue& value, const PrintOptions& options) {
  util::JsonFormat format;
  format.indented = true;
  format.indent = options.indent;
  format.escape_html = options.escape_html;
  format.sort_keys = options.sort_keys;
  if (const auto* ordered = std::get_if<nlohmann::ordered_json>(&value)) {
    if (!options.envelope) return util::EncodeJson(*ordered, format);
    return util::EncodeJson(Enveloped<nlohmann::ordered_json>(options, *ordered), format);
  }
  const auto* plain = std::get_if<nlohmann::json>(&value);
  if (!options.envelope) return util::EncodeJson(plain ? *plain : nlohmann::json(), format);
  // A json holds its keys in byte order, which is the envelope's order too.
  return util::EncodeJson(
      Enveloped<nlohmann::json>(options, plain ? std::optional<nlohmann::json>(*plain) : std::nullopt), format);
}

util::Error EncodeError(const util::Error& cause, const PrintOptions& options) {
  if (options.encode_error.empty()) return cause;
  if (options.encode_error_hides_cause) return util::Error(options.encode_error);
  return util::Error::Wrap(options.encode_error, cause);
}

}  // namespace

util::Result<JsonValue> JsonSource::Get() const {
  if (make_) return make_();
  return value_;
}

util::Status TextSource::WriteTo(std::ostream& out) const {
  if (write_) return write_(out);
  out << text_;
  return util::Ok();
}

util::Status PrintJson(std::ostream& out, const JsonSource& value, const PrintOptions& options) {
  auto made = value.Get();
  if (!made) return made.error();
  auto text = Encode(*made, options);
  if (!text) return EncodeError(text.error(), options);
  // One write, so a reader of a pipe or terminal gets the document whole.
  if (options.line_feed) text->push_back('\n');
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  out.flush();
  return util::Ok();
}

util::Status Print(std::ostream& out, bool json, const JsonSource& value, const TextSource& text,
                   const PrintOptions& options) {
  if (json) return PrintJson(out, value, options);
  auto written = text.WriteTo(out);
  out.flush();
  return written;
}

}  // namespace orbika::console
