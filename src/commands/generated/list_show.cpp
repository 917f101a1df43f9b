/*
 * Adds the list and show subcommands for one resource kind, and holds the time parsing, time
 * printing and YAML writing that the long report of show needs. Each Run gets a client from the
 * session, opens a handle for the kind and then chooses its output: structured when the global
 * setting asks for it, otherwise a table or, for show, the verbose report. In show, Complete and
 * Validate have to come before Run, which takes the name from the stored arguments. The report
 * splits an object into metadata, status and spec, prints and removes known fields, and passes the
 * remainder to ToYaml.
 */
#include "commands/generated/list_show.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "commands/base/command.h"
#include "commands/generated/generated.h"
#include "console/output.h"
#include "console/table.h"
#include "kube/status.h"
#include "util/ascii.h"
#include "util/json_encoder.h"
#include "util/quote.h"
#include "util/yaml_scalar.h"

namespace orbika::commands::generated {
namespace {

using nlohmann::json;
using util::Error;
using util::Result;

// The cause is the API error when a direct get failed, and null when a filtered table came back
// empty; in the latter case the error kind is set here.
Error NotFoundError(const KindInfo& kind, const std::string& name, const Error* cause) {
  std::string text = fmt::format("{} with name {} not found", kind.kind, util::Quote(name));
  if (cause) return Error::WithCause(std::move(text), *cause);
  return Error(std::move(text), util::ErrorKind::kNotFound);
}

// --- list -------------------------------------------------------------------

class ListCommand : public CommandRecord {
 public:
  // Takes the kind by value and moves it into the field, so the command holds its own copy after
  // the caller's reference is gone.
  ListCommand(CliConfig& session, cli::Command& command, KindInfo kind)
      : CommandRecord(session, command), kind(std::move(kind)) {}

  KindInfo kind;

  util::Status Run(const util::Context& ctx) override {
    auto client = session().K8sClient(ctx);
    if (!client) return client.error();
    auto resource = (*client)->Kind(kind.group, kind.version, kind.kind);

    // The two forms are separate requests: full objects for structured output, a table laid out by
    // the server for text. Only the one that is needed is sent.
    if (global_params().use_structured_output) {
      auto list = resource.ListUnstructured(ctx, kube::ListOptions{});
      if (!list) return Error::Wrap("error listing data", list.error());
      return console::PrintStructuredOutput(Out(), list->items, "", true);
    }
    auto table = resource.Table(ctx, kube::ListOptions{});
    if (!table) return Error::Wrap("error listing data", table.error());
    console::PrintTable(Out(), *table);
    return util::Ok();
  }
};

// --- show -------------------------------------------------------------------

class ShowCommand : public CommandRecord {
 public:
  ShowCommand(CliConfig& session, cli::Command& command, KindInfo kind)
      : CommandRecord(session, command), kind(std::move(kind)) {}

  KindInfo kind;
  // The verbose flag writes here through a pointer taken in AddGeneratedShowCommand.
  struct {
    bool verbose = false;
  } params;

  // Only a not-found answer is reworded with kind and name; other errors pass through as they are.
  // The structured and verbose branches of Run share it, while the table branch detects a missing
  // object by itself.
  Result<json> Fetch(const util::Context& ctx, kube::ResourceHandle& resource, const std::string& name) const {
    auto object = resource.GetUnstructured(ctx, name);
    if (!object) {
      if (kube::IsNotFound(object.error())) return NotFoundError(kind, name, &object.error());
      return object.error();
    }
    return std::move(*object);
  }

  util::Status Complete(const std::vector<std::string>& args) override {
    args_ = args;
    return util::Ok();
  }

  // Guards the unchecked args_[0] in Run, so it has to pass after Complete and before Run.
  util::Status Validate() const override {
    if (args_.size() != 1) return Error(fmt::format("expected 1 arg, got {}", args_.size()));
    return util::Ok();
  }

  util::Status Run(const util::Context& ctx) override {
    const std::string& name = args_[0];
    auto client = session().K8sClient(ctx);
    if (!client) return client.error();
    auto resource = (*client)->Kind(kind.group, kind.version, kind.kind);

    // This branch returns before params.verbose is read, which is why the verbose flag has no
    // effect on structured output.
    if (global_params().use_structured_output) {
      auto object = Fetch(ctx, resource, name);
      if (!object) return object.error();
      // The type tests come first because erasing by key throws in nlohmann::json on anything but
      // an object.
      if (object->is_object()) {
        auto metadata = object->find("metadata");
        if (metadata != object->end() && metadata->is_object()) metadata->erase("managedFields");
      }
      // nlohmann::json reads a list of pairs that each start with a string as an object, so this
      // builds a mapping with two keys. The fetched object is moved in and must not be used
      // afterwards.
      json envelope = {{"result", std::move(*object)}, {"returnCode", "SUCCESS"}};
      auto text = util::MarshalIndent(envelope, "", "  ");
      if (!text) return Error::Wrap("error when marshalling object to json", text.error());
      Out() << *text << '\n';
      return util::Ok();
    }

    if (params.verbose) {
      auto object = Fetch(ctx, resource, name);
      if (!object) return object.error();
      auto report = FormatVerboseShowOutput(*object);
      if (!report) return report.error();
      Out() << *report;
      return util::Ok();
    }

    // The table comes from a list request, so the single object is picked by a field selector on
    // its name. No match means no rows, which is turned into the not-found error below.
    kube::ListOptions options;
    options.field_selector = "metadata.name=" + name;
    auto table = resource.Table(ctx, options);
    if (!table) return table.error();
    if (table->rows.empty()) return NotFoundError(kind, name, nullptr);
    console::PrintTable(Out(), *table);
    Out() << "\nTo show more information, re-run the command using the --verbose flag.\n";
    return util::Ok();
  }

 private:
  std::vector<std::string> args_;
};

// --- verbose report -----------------------------------------------------------

constexpr std::string_view kRfc3339Layout = "2006-01-02T15:04:05Z07:00";

// The message quotes the whole text, the layout, the part that could not be read and the layout
// element expected there.
Error TimeSyntaxError(std::string_view text, std::string_view rest, std::string_view element) {
  return Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", util::Quote(text),
                           util::Quote(kRfc3339Layout), util::Quote(rest), util::Quote(element)));
}

// For texts that have the right shape but hold an impossible value, such as month 13.
Error TimeRangeError(std::string_view text, std::string_view what) {
  return Error(fmt::format("parsing time {}: {} out of range", util::Quote(text), what));
}

// Pads each heading to 40 columns: Spec has 4 letters and gets 32 signs after the blank. A title
// longer than 36 characters would make the unsigned count wrap.
std::string Heading(std::string_view title) {
  return fmt::format("\n== {} {}\n", title, std::string(36 - title.size(), '='));
}

// The text of `object[key]` trimmed; empty when absent or not text.
std::string TextField(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return "";
  return std::string(util::TrimAsciiSpace(it->get_ref<const std::string&>()));
}

// "metadata", "status" and "spec": absent or null count as empty.
Result<json> ObjectPart(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return json::object();
  if (!it->is_object()) return Error(fmt::format("{} of the object is not a mapping", util::Quote(key)));
  // A copy, which lets the report erase fields from it without touching the caller's object.
  return *it;
}

// "<timestamp> (<age>)\n" for a non-empty text under `key`, empty otherwise.
Result<std::string> TimeLine(const json& metadata, const char* key, std::chrono::system_clock::time_point now) {
  std::string text = TextField(metadata, key);
  // Callers take an empty text as no time given, so this is kept apart from a text that fails to
  // parse.
  if (text.empty()) return std::string();
  auto t = ParseRfc3339(text);
  if (!t) return Error::Wrap(fmt::format("parse {} as time", util::Quote(key)), t.error());
  return fmt::format("{} ({})\n", FormatTimestamp(*t), FormatAge(*t, now));
}

// --- YAML -----------------------------------------------------------------------

bool IsInline(const json& v) { return !(v.is_object() || v.is_array()) || v.empty(); }

// Expects a value that IsInline accepted. The object and array cases therefore stand for empty
// containers only; a filled one would lose its contents here.
std::string InlineScalar(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      return util::FormatJsonFloat(d);
    }
    case json::value_t::string:
      return util::YamlStringScalar(v.get_ref<const std::string&>());
    case json::value_t::object:
      return "{}";
    case json::value_t::array:
      return "[]";
    default:
      return "null";
  }
}

// Declared ahead because EmitNode and EmitBlock call each other, one level deeper for each nested
// container.
void EmitBlock(std::string& out, const json& v, size_t indent);

// A sequence item or a mapping value: inline, or a nested block below.
void EmitNode(std::string& out, const json& v, size_t indent) {
  // The caller has already written the colon or dash without a blank, so the blank is added here
  // and a nested block leaves none at the end of the line.
  if (IsInline(v)) {
    out += ' ';
    out += InlineScalar(v);
    out += '\n';
    return;
  }
  out += '\n';
  EmitBlock(out, v, indent);
}

// A non-empty mapping or sequence, every line starting at `indent`.
void EmitBlock(std::string& out, const json& v, size_t indent) {
  // The indent is counted in blanks and grows by two per level. A sequence below a key is indented
  // as well: {"a":[1]} becomes "a:", then "  - 1" on the next line.
  const std::string pad(indent, ' ');
  if (v.is_object()) {
    // nlohmann::json keeps object keys in byte order.
    for (const auto& [key, value] : v.items()) {
      out += pad;
      out += util::YamlStringScalar(key);
      out += ':';
      EmitNode(out, value, indent + 2);
    }
    return;
  }
  for (const auto& item : v) {
    out += pad;
    out += '-';
    // EmitNode would start a nested block on a new line, so only inline items go through it here.
    if (IsInline(item)) {
      EmitNode(out, item, indent + 2);
      continue;
    }
    // The nested block's first line goes on the dash's line.
    std::string nested;
    // The block is written at the full indent and its first indent + 2 blanks are then cut, since
    // the pad, the dash and one blank fill those columns. For [{"a":1,"b":2}] at indent 0, nested
    // is "  a: 1" and "  b: 2", and the result is "- a: 1" and "  b: 2".
    EmitBlock(nested, item, indent + 2);
    out += ' ';
    out.append(nested, indent + 2);
  }
}

// --- time -------------------------------------------------------------------------

struct Civil {
  // Calendar fields without a zone; FormatTimestamp adds the offset before it asks for them.
  int year, month, day, hour, minute, second;
};

// Division in C++ rounds toward zero, so a time before 1970 leaves a negative remainder that is
// moved into the day before. For -1, days is 0 and rem is -1; they become -1 and 86399, which is
// 1969-12-31 23:59:59.
Civil CivilFromUnix(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())),
               static_cast<int>(rem / 3600),
               static_cast<int>(rem % 3600 / 60),
               static_cast<int>(rem % 60)};
}

}  // namespace

// --- public -------------------------------------------------------------------

Result<Timestamp> ParseRfc3339(std::string_view text) {
  // The next character to read. The lambdas below advance it only on success, so an error message
  // can quote the text from the start of the element that failed.
  size_t pos = 0;
  // Reads exactly n digits. In "2024-1x" the month fails at the x, but the message quotes "1x",
  // because pos has not moved yet. The output is written only when all n digits are there.
  auto digits = [&](size_t n, std::string_view element, int* value) -> util::Status {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (pos + i >= text.size() || text[pos + i] < '0' || text[pos + i] > '9') {
        return TimeSyntaxError(text, text.substr(pos), element);
      }
      v = v * 10 + (text[pos + i] - '0');
    }
    pos += n;
    *value = v;
    return util::Ok();
  };
  auto literal = [&](char c) -> util::Status {
    if (pos >= text.size() || text[pos] != c) return TimeSyntaxError(text, text.substr(pos), std::string(1, c));
    ++pos;
    return util::Ok();
  };

  // The element names are those of Go's reference time, where 2006 is the year, 01 the month, 02
  // the day, 15 the hour, 04 the minute and 05 the second. They appear only in error messages.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (auto st = digits(4, "2006", &year); !st) return st.error();
  if (auto st = literal('-'); !st) return st.error();
  if (auto st = digits(2, "01", &month); !st) return st.error();
  if (auto st = literal('-'); !st) return st.error();
  if (auto st = digits(2, "02", &day); !st) return st.error();
  if (auto st = literal('T'); !st) return st.error();
  if (auto st = digits(2, "15", &hour); !st) return st.error();
  if (auto st = literal(':'); !st) return st.error();
  if (auto st = digits(2, "04", &minute); !st) return st.error();
  if (auto st = literal(':'); !st) return st.error();
  if (auto st = digits(2, "05", &second); !st) return st.error();

  std::int32_t nanos = 0;
  // A fraction needs at least one digit after its point or comma. Without one, pos stays on the
  // separator and the zone check below refuses it.
  if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && text[pos + 1] >= '0' && text[pos + 1] <= '9') {
    ++pos;
    int count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the fraction is cut to nanoseconds, not
      // rounded, and nanos stays within 32 bits.
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    // Scales a short fraction up to nine digits: ".5" gives 5 with count 1, and eight rounds of
    // ten make it 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }

  std::int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else {
    // Remembered because the checks below move pos, while an error should quote the zone from its
    // sign onward.
    const size_t zone_start = pos;
    auto zone_error = [&] { return TimeSyntaxError(text, text.substr(zone_start), "Z07:00"); };
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return zone_error();
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    // The order matters, as each call moves pos for the next one. Their own errors are dropped in
    // favour of one that names the whole zone element.
    if (!digits(2, "Z07:00", &oh) || !literal(':') || !digits(2, "Z07:00", &om)) return zone_error();
    if (oh > 23 || om > 59) return TimeRangeError(text, "time zone offset");
    // Seconds east of UTC: "+05:30" gives 5 * 3600 + 30 * 60 = 19800, and "-05:30" gives -19800.
    offset = sign * (oh * 3600 + om * 60);
  }
  if (pos != text.size()) {
    return Error(fmt::format("parsing time {}: extra text: {}", util::Quote(text), util::Quote(text.substr(pos))));
  }

  // Apart from the zone offset, ranges are tested only after the whole text has been read, so a
  // text with month 13 and trailing characters is reported for the extra text.
  if (month < 1 || month > 12) return TimeRangeError(text, "month");
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows the length of each month and leap years, so 2023-02-29 is refused and 2024-02-29 is
  // accepted.
  if (day < 1 || !ymd.ok()) return TimeRangeError(text, "day");
  if (hour > 23) return TimeRangeError(text, "hour");
  if (minute > 59) return TimeRangeError(text, "minute");
  // A leap second written as 60 is refused too.
  if (second > 59) return TimeRangeError(text, "second");

  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  Timestamp t;
  // Subtracting the offset turns local time into UTC: 12:00:00+05:30 is stored as 06:30:00 UTC.
  // The offset is kept beside it so that FormatTimestamp can show the time as it was written.
  t.unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

// Writes the time in its own zone, as in "2024-01-02 03:04:05 +0000 UTC".
std::string FormatTimestamp(const Timestamp& t) {
  Civil c = CivilFromUnix(t.unix_seconds + t.offset_seconds);
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (t.nanos != 0) {
    // Nine digits keep the leading zeros, and trailing zeros are then cut: 500000000 becomes ".5"
    // and 1000000 becomes ".001". The test for zero above ensures that a digit remains.
    std::string frac = fmt::format("{:09}", t.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  // The sign is written separately, so hours and minutes are taken from the absolute value; -19800
  // gives "-0530".
  const int abs_offset = std::abs(t.offset_seconds);
  std::string offset =
      fmt::format("{}{:02}{:02}", t.offset_seconds < 0 ? '-' : '+', abs_offset / 3600, abs_offset % 3600 / 60);
  // The zone name is not known, so an offset other than zero is written twice, as in "+0530
  // +0530".
  out += ' ' + offset + ' ' + (t.offset_seconds == 0 ? std::string("UTC") : offset);
  return out;
}

// Gives now minus t in hours, minutes and seconds. The 128-bit type is needed because a time in
// the year 9999 is about 2.5e11 seconds, and in nanoseconds that passes the 64-bit limit of about
// 9.2e18.
std::string FormatAge(const Timestamp& t, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  // Wide enough for any pair of four-digit years.
  __int128 diff =
      static_cast<__int128>(since_epoch) - (static_cast<__int128>(t.unix_seconds) * 1'000'000'000 + t.nanos);
  const bool negative = diff < 0;
  if (negative) diff = -diff;
  // Half a second is added before the division, so the age rounds to the nearest second: 1.4 s
  // gives 1 and 1.5 s gives 2. The sign was taken off before, so times ahead of now round the same
  // way.
  const auto total = static_cast<std::int64_t>((diff + 500'000'000) / 1'000'000'000);
  const std::int64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
  // A time ahead of now gets a minus sign, but one that rounds to zero does not: 0.4 s ahead reads
  // "0s".
  std::string out = negative && total != 0 ? "-" : "";
  // Hours are not turned into days, and smaller units are printed even when zero: 90061 seconds
  // give "25h1m1s" and 3600 give "1h0m0s".
  if (h > 0) {
    out += fmt::format("{}h{}m{}s", h, m, s);
  } else if (m > 0) {
    out += fmt::format("{}m{}s", m, s);
  } else {
    out += fmt::format("{}s", s);
  }
  return out;
}

std::string ToYaml(const json& value) {
  // EmitBlock writes nothing for an empty container and expects no scalar, so these are handled
  // here; an empty object becomes "{}" and a line feed.
  if (IsInline(value)) return InlineScalar(value) + "\n";
  std::string out;
  EmitBlock(out, value, 0);
  return out;
}

Result<std::string> FormatVerboseShowOutput(const json& object) {
  return FormatVerboseShowOutput(object, std::chrono::system_clock::now());
}

// All three parts are checked before any text is built, and an error further on discards what was
// gathered, so the caller gets a full report or none.
Result<std::string> FormatVerboseShowOutput(const json& object, std::chrono::system_clock::time_point now) {
  if (!object.is_object()) return Error("the object is not a mapping");
  auto metadata = ObjectPart(object, "metadata");
  if (!metadata) return metadata.error();
  auto status = ObjectPart(object, "status");
  if (!status) return status.error();
  auto spec = ObjectPart(object, "spec");
  if (!spec) return spec.error();

  std::string out;
  out += fmt::format("name: {}\n", TextField(*metadata, "name"));
  // Each field shown at the top is erased once it is printed, so that the Metadata section lists
  // only what is left.
  metadata->erase("name");
  out += fmt::format("resourceGroup: {}\n", TextField(*metadata, "namespace"));
  metadata->erase("namespace");

  auto created = TimeLine(*metadata, "creationTimestamp", now);
  if (!created) return created.error();
  out += "createdAt: " + *created;
  metadata->erase("creationTimestamp");

  auto deleted = TimeLine(*metadata, "deletionTimestamp", now);
  if (!deleted) return deleted.error();
  // A deletionTimestamp that is blank or not text prints no line here and is left in place, so it
  // still appears under Metadata.
  if (!deleted->empty()) {
    out += "deletetionRequestedAt: " + *deleted;
    metadata->erase("deletionTimestamp");
  }

  // Written even when no metadata is left, in which case its body is "{}"; the Status and Spec
  // sections are skipped when empty.
  out += Heading("Metadata");
  metadata->erase("managedFields");
  out += ToYaml(*metadata);

  if (auto conditions = status->find("conditions"); conditions != status->end()) {
    // A null value fails this test too; only a missing key means that there are no conditions.
    if (!conditions->is_array()) return Error("\"conditions\" of the status is not a list");
    if (!conditions->empty()) {
      out += Heading("Conditions");
      for (const auto& condition : *conditions) {
        if (!condition.is_object()) return Error("a condition of the status is not a mapping");
        // A missing lastTransitionTime becomes an empty text, which ParseRfc3339 refuses, so one
        // such condition ends the whole report with an error.
        auto changed = ParseRfc3339(TextField(condition, "lastTransitionTime"));
        if (!changed) return changed.error();
        out += fmt::format("  - {}={} ({}) {}\n", TextField(condition, "type"), TextField(condition, "status"),
                           TextField(condition, "reason"), FormatAge(*changed, now));
        if (std::string message = TextField(condition, "message"); !message.empty()) {
          out += fmt::format("    {}\n", message);
        }
      }
    }
    // Must follow the loop, since erasing ends the life of the list it walks. What remains is
    // printed as Status, so conditions do not appear twice.
    status->erase("conditions");
  }

  if (!status->empty()) {
    out += Heading("Status");
    out += ToYaml(*status);
  }
  if (!spec->empty()) {
    out += Heading("Spec");
    out += ToYaml(*spec);
  }
  return out;
}

void AddGeneratedListCommand(cli::Command& kind_command, const KindInfo& kind, CliConfig& session) {
  auto command = std::make_unique<cli::Command>("list");
  command->SetAliases({"ls"})
      .SetShort(fmt::format("List all current {}s", util::AsciiLower(kind.kind)))
      .SetArgs(cli::NoArgs());
  Bind<ListCommand>(*command, session, kind);
  // Hands the finished command to its parent; the local pointer is empty after this.
  kind_command.AddCommand(std::move(command));
}

void AddGeneratedShowCommand(cli::Command& kind_command, const KindInfo& kind, CliConfig& session) {
  const std::string lower = util::AsciiLower(kind.kind);
  auto command = std::make_unique<cli::Command>("show <name>");
  command->SetAliases({"describe", "view", "get"})
      .SetShort(fmt::format("Show a specific {}", lower))
      .SetLong(fmt::format(
          "Show a specific {0}.\n\nBy default, a short summary of the {0} is shown. The --verbose flag can be passed "
          "to show all information about the {0} in a human readable way, or the --json flag can be used to show all "
          "information about the {0} structured as JSON.\n\nNote that the --verbose and --json flags do not work "
          "together, if the --json flag is specified, the --verbose flag has no effect.",
          lower))
      .SetArgs(cli::ExactArgs(1));
  // Bind returns the record itself and not a copy, as the flag below needs the address of its
  // verbose field to store the parsed value.
  auto& record = Bind<ShowCommand>(*command, session, kind);
  command->Flags().Bool(&record.params.verbose, "verbose", 'v', false,
                        fmt::format("Show all details of the {}, not just a summary. Has no effect together with the "
                                    "--json flag.",
                                    lower));
  kind_command.AddCommand(std::move(command));
}

}  // namespace orbika::commands::generated
