#pragma once
// The one way a command prints its result: with --json the result's JSON
// value, otherwise its text form. Every difference between the commands'
// JSON forms is one of the options below.
//
// The JSON text is that of util/json_encoder.h. With the envelope (the
// default) the value is printed as
//
//   {"message": <message>, "result": <value>, "returnCode": <return code>}
//
// in that key order; "message" only when one is given, "result" only when there
// is a value (NoResult leaves it out). Without the envelope the value is
// printed bare (NoResult bare is `null`).
//
// Nothing is written when the value cannot be encoded (NaN, infinities): the
// error is returned as PrintOptions says.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/result.h"

namespace orbika::console {

// A command's answer that carries no value: the envelope gets no "result".
struct NoResult {};

// A value to print: a json holds its object keys in byte order, an
// ordered_json in the order they were inserted (see PrintOptions::sort_keys).
using JsonValue = std::variant<NoResult, nlohmann::json, nlohmann::ordered_json>;

struct PrintOptions {
  // The envelope around the value; false prints the value bare.
  bool envelope = true;
  std::string return_code = "SUCCESS";
  std::optional<std::string> message = std::nullopt;  // the envelope's "message", when set

  std::string indent = "    ";  // one per nesting level
  // false: object keys in the order the value holds them (only an
  // ordered_json keeps one); the envelope's keys keep the order above.
  bool sort_keys = true;
  bool escape_html = true;  // < > & as \u003c \u003e \u0026
  bool line_feed = true;    // a line feed after the JSON text

  // An encoding failure is returned as "<encode_error>: <cause>"; as the cause
  // alone when `encode_error` is empty; as `encode_error` alone when
  // `encode_error_hides_cause`.
  std::string encode_error = "error when marshalling object to json";
  bool encode_error_hides_cause = false;
};

template <typename R>
inline constexpr bool kIsJsonResult =
    std::is_same_v<R, util::Result<JsonValue>> || std::is_same_v<R, util::Result<nlohmann::json>> ||
    std::is_same_v<R, util::Result<nlohmann::ordered_json>>;

// The JSON value of a result, given or made only when JSON is printed (a
// callable returning util::Result of a JsonValue, json or ordered_json; its
// error is returned as it is and nothing is printed).
class JsonSource {
 public:
  using Make = std::function<util::Result<JsonValue>()>;

  JsonSource(NoResult) : value_(NoResult{}) {}                            // NOLINT(google-explicit-constructor)
  JsonSource(nlohmann::json value) : value_(std::move(value)) {}          // NOLINT(google-explicit-constructor)
  JsonSource(nlohmann::ordered_json value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  template <typename F, typename R = std::invoke_result_t<F&>, typename = std::enable_if_t<kIsJsonResult<R>>>
  JsonSource(F make)  // NOLINT(google-explicit-constructor)
      : make_([make = std::move(make)]() mutable -> util::Result<JsonValue> {
          R made = make();
          if (!made.ok()) return made.error();
          return JsonValue(std::move(*made));
        }) {}

  util::Result<JsonValue> Get() const;

 private:
  JsonValue value_;
  Make make_;
};

// The text form of a result, written as it is: a string, or a callable that
// writes it (util::Status(std::ostream&); its error is returned as it is).
class TextSource {
 public:
  using Write = std::function<util::Status(std::ostream&)>;

  TextSource(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  TextSource(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)
  template <typename F, typename = std::enable_if_t<std::is_invocable_r_v<util::Status, F&, std::ostream&>>>
  TextSource(F write) : write_(std::move(write)) {}  // NOLINT(google-explicit-constructor)

  util::Status WriteTo(std::ostream& out) const;

 private:
  std::string text_;
  Write write_;
};

// With `json`, prints the JSON value as `options` say; otherwise writes the
// text. Only the chosen form is made. The stream is flushed after either.
util::Status Print(std::ostream& out, bool json, const JsonSource& value, const TextSource& text,
                   const PrintOptions& options = {});

// Prints the JSON value whatever the --json flag says.
util::Status PrintJson(std::ostream& out, const JsonSource& value, const PrintOptions& options = {});

}  // namespace orbika::console
