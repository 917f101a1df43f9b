/*
 * Streams stored log entries to gRPC clients and lets tests steer that through HTTP control
 * requests. Read and Tail first pass Admit, which records the call and checks its bearer token,
 * then copy the matching entries and the current behaviour under mu_ and send them through a
 * Sender without holding the lock. Read ends after its copy, while Tail waits for more entries.
 * Entries, behaviour, recorded requests and the stop flag are shared between calls and guarded by
 * mu_; changes to entries and stopping wake waiters through changed_. A generation counter tells
 * Tail a replaced list from one that merely grew.
 */
#include "logging_service.h"

#include <fmt/format.h>
#include <grpc/support/time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "codec.h"
#include "http_util.h"

namespace orbika::fakes {
namespace {

using Json = nlohmann::json;

// How often a waiting call looks whether its client is still there: the sync
// API has no notification for it.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// Bounds that keep a mistyped control request from exhausting the fake.
constexpr int64_t kMaxGenerated = 1000000;
constexpr int64_t kMaxDelayMs = 600000;

// gRPC expresses "no deadline" as an infinite future time, which is compared here in the
// deadline's own clock type.
bool HasDeadline(const grpc::ServerContext& context) {
  gpr_timespec raw = context.raw_deadline();
  return gpr_time_cmp(raw, gpr_inf_future(raw.clock_type)) != 0;
}

bool DeadlinePassed(const grpc::ServerContext& context) {
  return HasDeadline(context) && context.deadline() <= std::chrono::system_clock::now();
}

// The status of a call that ends because it is gone rather than served.
grpc::Status GoneStatus(const grpc::ServerContext& context) {
  // The deadline is tested first because gRPC also reports an expired call as cancelled. A call
  // ended by Stop before its deadline gets CANCELLED.
  if (DeadlinePassed(context)) return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "deadline exceeded");
  return grpc::Status(grpc::StatusCode::CANCELLED, "the call was cancelled");
}

std::optional<std::string> MetadataValue(const grpc::ServerContext& context, const std::string& key) {
  const auto& metadata = context.client_metadata();
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  // The metadata value is a view into the context without a terminating zero, so it is copied with
  // its explicit length.
  return std::string(it->second.data(), it->second.size());
}

// The token of "Bearer <token>" (scheme in any case); empty otherwise.
std::string BearerOf(std::string_view value) {
  // The scheme and its space take 7 characters, so a value of that length or less holds no token.
  if (value.size() <= 7 || ToLower(value.substr(0, 7)) != "bearer ") return "";
  return Trim(value.substr(7));
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: a negative char would give a negative index into kDigits. Byte
  // 0x1f becomes "1f".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// Refusing unknown keys makes a misspelt control request fail instead of being silently ignored.
// It also establishes that `object` is an object, which the lookups after it rely on.
util::Status OnlyKeys(const Json& object, std::initializer_list<std::string_view> keys, std::string_view what) {
  if (!object.is_object()) return util::Error(fmt::format("{} must be a JSON object", what));
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return util::Error(fmt::format("unknown key \"{}\" in {}", key, what));
    }
  }
  return util::Ok();
}

// The key must be present, since at() throws otherwise; callers test contains() first.
util::Result<std::string> StringAt(const Json& object, const char* key) {
  const Json& value = object.at(key);
  if (!value.is_string()) return util::Error(fmt::format("\"{}\" must be a string", key));
  return value.get<std::string>();
}

util::Result<int64_t> CountAt(const Json& object, const char* key, int64_t max) {
  const Json& value = object.at(key);
  // Both ends of the range are allowed, and 2.0 is refused because it is not an integer. An
  // unsigned value too large for int64_t converts to a negative one and so fails the lower bound.
  if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > max) {
    return util::Error(fmt::format("\"{}\" must be an integer from 0 to {}", key, max));
  }
  return value.get<int64_t>();
}

// An org or resourceGroupPath that is absent stays unset, which is different from an empty string:
// Matching takes unset as visible to everyone, but compares an empty string like any other value.
util::Result<LoggedEntry> ParseEntry(const Json& j) {
  if (auto s = OnlyKeys(
          j,
          {"logName", "payloadText", "payloadTextBase64", "timestamp", "monitoredResource", "org", "resourceGroupPath"},
          "an entry");
      !s) {
    return s.error();
  }
  LoggedEntry out;
  // Pairs each key with the field it fills. The optional ones are created only when their key is
  // present; their null target is otherwise never reached, because the loop skips absent keys.
  const std::pair<const char*, std::string*> texts[] = {
      {"logName", out.entry.mutable_logname()},
      {"payloadText", out.entry.mutable_payloadtext()},
      {"timestamp", out.entry.mutable_timestamp()},
      {"org", j.contains("org") ? &out.org.emplace() : nullptr},
      {"resourceGroupPath", j.contains("resourceGroupPath") ? &out.resource_group_path.emplace() : nullptr}};
  for (auto [key, target] : texts) {
    if (!j.contains(key)) continue;
    auto value = StringAt(j, key);
    if (!value) return value.error();
    *target = std::move(*value);
  }
  // Raw bytes, so tests can send payloads that are not UTF-8.
  if (j.contains("payloadTextBase64")) {
    // This comes after the plain texts, so when both payload keys are given the decoded bytes win.
    auto encoded = StringAt(j, "payloadTextBase64");
    if (!encoded) return encoded.error();
    auto bytes = Base64Decode(*encoded);
    if (!bytes) return util::Error("\"payloadTextBase64\" is not base64");
    out.entry.set_payloadtext(std::move(*bytes));
  }
  if (j.contains("monitoredResource")) {
    const Json& r = j["monitoredResource"];
    if (auto s = OnlyKeys(r, {"monitoredResourceType", "labels"}, "\"monitoredResource\""); !s) return s.error();
    auto* resource = out.entry.mutable_monitoredresource();
    if (r.contains("monitoredResourceType")) {
      auto type = StringAt(r, "monitoredResourceType");
      if (!type) return type.error();
      resource->set_monitoredresourcetype(std::move(*type));
    }
    if (r.contains("labels")) {
      const Json& labels = r["labels"];
      if (!labels.is_object()) return util::Error("\"labels\" must be an object of strings");
      for (const auto& [key, value] : labels.items()) {
        if (!value.is_string()) return util::Error("\"labels\" must be an object of strings");
        (*resource->mutable_labels())[key] = value.get<std::string>();
      }
    }
  }
  return out;
}

// A body without "entries" adds nothing and is no error. On failure `out` may already hold the
// entries before the bad one, so callers parse into a local list and drop it. Entries are shared
// and immutable, which lets running calls keep them after a replacement without copying the
// messages.
util::Status ParseEntries(const Json& body, std::vector<std::shared_ptr<const LoggedEntry>>& out) {
  if (!body.contains("entries")) return util::Ok();
  const Json& entries = body["entries"];
  if (!entries.is_array()) return util::Error("\"entries\" must be an array");
  for (const Json& j : entries) {
    auto entry = ParseEntry(j);
    if (!entry) return entry.error();
    out.push_back(std::make_shared<const LoggedEntry>(std::move(*entry)));
  }
  return util::Ok();
}

// Entry 11 has the text "entry 11" and the label name "vm-1", as the label repeats every ten
// entries. Org and path stay unset, so every admitted caller sees it.
std::shared_ptr<const LoggedEntry> GeneratedEntry(int64_t i) {
  auto out = std::make_shared<LoggedEntry>();
  out->entry.set_logname("generated");
  out->entry.set_payloadtext(fmt::format("entry {}", i));
  out->entry.set_timestamp("2026-01-01T00:00:00Z");
  auto* resource = out->entry.mutable_monitoredresource();
  resource->set_monitoredresourcetype("vm");
  (*resource->mutable_labels())["name"] = fmt::format("vm-{}", i % 10);
  return out;
}

// Parsing starts from the defaults rather than the current behaviour, so a key left out of a
// request goes back to its default.
util::Result<LoggingBehaviour> ParseBehaviour(const Json& j) {
  if (auto s = OnlyKeys(j, {"fail_code", "fail_message", "fail_after", "delay_ms", "hold_open"}, "the behaviour"); !s) {
    return s.error();
  }
  LoggingBehaviour out;
  if (j.contains("fail_code")) {
    // 16 is the highest gRPC status code, UNAUTHENTICATED; 0 means no injected failure.
    auto code = CountAt(j, "fail_code", 16);
    if (!code) return code.error();
    out.fail_code = static_cast<int>(*code);
  }
  if (j.contains("fail_message")) {
    auto message = StringAt(j, "fail_message");
    if (!message) return message.error();
    out.fail_message = std::move(*message);
  }
  if (j.contains("fail_after")) {
    // The bound makes the narrowing cast below lossless.
    auto after = CountAt(j, "fail_after", UINT32_MAX);
    if (!after) return after.error();
    out.fail_after = static_cast<uint32_t>(*after);
  }
  if (j.contains("delay_ms")) {
    auto delay = CountAt(j, "delay_ms", kMaxDelayMs);
    if (!delay) return delay.error();
    out.delay_ms = static_cast<uint32_t>(*delay);
  }
  if (j.contains("hold_open")) {
    if (!j["hold_open"].is_boolean()) return util::Error("\"hold_open\" must be a boolean");
    out.hold_open = j["hold_open"].get<bool>();
  }
  return out;
}

Json BehaviourJson(const LoggingBehaviour& b) {
  return Json{{"fail_code", b.fail_code},
              {"fail_message", b.fail_message},
              {"fail_after", b.fail_after},
              {"delay_ms", b.delay_ms},
              {"hold_open", b.hold_open}};
}

util::Result<std::string> ReadWholeFile(const std::string& path) {
  // Binary mode keeps the bytes unchanged. An empty file gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Error(fmt::format("cannot read {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Sends the entries of one call under the behaviour it started with.
class LoggingService::Sender {
 public:
  Sender(LoggingService& service, grpc::ServerContext& context, grpc::ServerWriter<logging::LogEntry>& writer,
         LoggingBehaviour behaviour)
      : service_(service), context_(context), writer_(writer), behaviour_(std::move(behaviour)) {}

  // Sends `entry`; false when the call must end now, with status().
  bool Send(const logging::LogEntry& entry) {
    // Tested before the delay and the write, so with fail_after 2 two entries go out and the third
    // call to Send fails without waiting. With fail_after 0 the first one fails.
    if (Failing()) {
      status_ = Failure();
      return false;
    }
    if (behaviour_.delay_ms > 0) {
      // The lock is held only around the wait, which releases it while sleeping. The condition is
      // constantly false, so notifications cannot shorten the delay: it either runs out or the
      // call is gone.
      std::unique_lock lock(service_.mu_);
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(behaviour_.delay_ms);
      if (service_.WaitFor(context_, lock, until, [] { return false; }) == Wake::kGone) {
        status_ = GoneStatus(context_);
        return false;
      }
    }
    // Writing happens without mu_, so a slow client does not block control requests or other
    // calls. A false result means the stream is broken and nothing more can be sent.
    if (!writer_.Write(entry)) {
      status_ = GoneStatus(context_);
      return false;
    }
    ++sent_;
    return true;
  }

  // The injected failure is due: it comes after fail_after entries.
  bool Failing() const { return behaviour_.fail_code != 0 && sent_ >= behaviour_.fail_after; }
  grpc::Status Failure() const {
    return grpc::Status(static_cast<grpc::StatusCode>(behaviour_.fail_code), behaviour_.fail_message);
  }
  // How a call ends that has nothing more to send: with a failure configured
  // it never ends well.
  grpc::Status End() const { return behaviour_.fail_code != 0 ? Failure() : grpc::Status::OK; }

  uint32_t sent() const { return sent_; }
  const grpc::Status& status() const { return status_; }
  const LoggingBehaviour& behaviour() const { return behaviour_; }

 private:
  // The service, context and writer are borrowed and must outlive the sender, which lives on the
  // stack of a single Read or Tail.
  LoggingService& service_;
  grpc::ServerContext& context_;
  grpc::ServerWriter<logging::LogEntry>& writer_;
  // A copy, so a behaviour set during the call affects only calls that take theirs later.
  const LoggingBehaviour behaviour_;
  uint32_t sent_ = 0;
  // Set only when Send returns false; before that it holds the default OK.
  grpc::Status status_;
};

grpc::Status LoggingService::Read(grpc::ServerContext* context, const logging::ReadCommand* request,
                                  grpc::ServerWriter<logging::LogEntry>* writer) {
  // These fields are for the request record. Of them, only org, resource group path, reverse and
  // limit affect which entries are sent and in what order.
  Json fields{{"query", request->query()},
              {"limit", request->limit()},
              {"start", request->start()},
              {"end", request->end()},
              {"since", request->since()},
              {"reverse", request->reverse()},
              {"org", request->org()},
              {"resourceGroupPath", request->resourcegrouppath()},
              {"resourceName", request->resourcename()}};
  if (auto admitted = Admit(*context, "Read", std::move(fields), *request, request->org()); !admitted.ok()) {
    return admitted;
  }
  Entries entries;
  LoggingBehaviour behaviour;
  {
    // The copy holds shared pointers, so replacing or appending entries later does not change what
    // this Read sends.
    std::lock_guard lock(mu_);
    entries = Matching(entries_, request->org(), request->resourcegrouppath());
    behaviour = behaviour_;
  }
  // Reversing comes before cutting, so the limit keeps the end of the list: of entries 1 to 5,
  // limit 2 with reverse sends 5 and 4. Limit 0 means no limit.
  if (request->reverse()) std::reverse(entries.begin(), entries.end());
  if (request->limit() > 0 && entries.size() > request->limit()) entries.resize(request->limit());

  Sender sender(*this, *context, *writer, std::move(behaviour));
  for (const auto& stored : entries) {
    if (!sender.Send(stored->entry)) return sender.status();
  }
  // A configured failure takes precedence over holding open. The wait has no condition and no
  // practical end, so only a cancelled or expired call or Stop finishes it.
  if (sender.behaviour().fail_code == 0 && sender.behaviour().hold_open) {
    std::unique_lock lock(mu_);
    WaitFor(*context, lock, std::chrono::steady_clock::time_point::max(), [] { return false; });
    return GoneStatus(*context);
  }
  return sender.End();
}

grpc::Status LoggingService::Tail(grpc::ServerContext* context, const logging::TailCommand* request,
                                  grpc::ServerWriter<logging::LogEntry>* writer) {
  Json fields{{"query", request->query()},
              {"limit", request->limit()},
              {"start", request->start()},
              {"org", request->org()},
              {"resourceGroupPath", request->resourcegrouppath()},
              {"resourceName", request->resourcename()}};
  if (auto admitted = Admit(*context, "Tail", std::move(fields), *request, request->org()); !admitted.ok()) {
    return admitted;
  }
  const std::string& org = request->org();
  const std::string& path = request->resourcegrouppath();
  Entries entries;
  LoggingBehaviour behaviour;
  uint64_t generation = 0;
  size_t seen = 0;  // entries_ before this index have been looked at
  {
    // Entries, generation and `seen` are taken under one lock, so an entry appended right
    // afterwards is neither lost nor sent twice.
    std::lock_guard lock(mu_);
    entries = Matching(entries_, org, path);
    behaviour = behaviour_;
    generation = generation_;
    seen = entries_.size();
  }

  Sender sender(*this, *context, *writer, std::move(behaviour));
  // Counts over the whole call, the entries present at the start and the followed ones together.
  auto limit_reached = [&] { return request->limit() > 0 && sender.sent() >= request->limit(); };
  for (;;) {
    for (const auto& stored : entries) {
      if (limit_reached()) return sender.End();
      if (!sender.Send(stored->entry)) return sender.status();
    }
    // Checked again after the batch, since its last entry may have reached the limit; otherwise
    // the call would wait for another entry before ending.
    if (limit_reached()) return sender.End();
    // Lets a due failure end the call at once: with fail_after 3 and three entries sent, no fourth
    // is needed to trigger it.
    if (sender.Failing()) return sender.Failure();

    // Declared inside the loop body so that it is released before the next round sends. Send may
    // lock the same non-recursive mutex for its delay and would otherwise deadlock.
    std::unique_lock lock(mu_);
    auto woke = WaitFor(*context, lock, std::chrono::steady_clock::time_point::max(),
                        [&] { return generation_ != generation || entries_.size() > seen; });
    if (woke != Wake::kReady) return GoneStatus(*context);
    // Must be tested before slicing from `seen`: if 10 entries were seen and the new list has 3,
    // the slice would start past the end.
    if (generation_ != generation) {
      // Replaced entries are not news: follow only what is appended to them.
      generation = generation_;
      seen = entries_.size();
      entries.clear();
      continue;
    }
    // With 5 entries seen and 7 stored, this takes indexes 5 and 6. If none of them match the
    // caller, the next round sends nothing and waits again.
    Entries appended(entries_.begin() + static_cast<std::ptrdiff_t>(seen), entries_.end());
    seen = entries_.size();
    entries = Matching(appended, org, path);
  }
}

// Read and Tail send entries only if this returns OK. The call is recorded before its token is
// checked, so tests can also see refused calls.
grpc::Status LoggingService::Admit(const grpc::ServerContext& context, const std::string& method, Json request,
                                   const google::protobuf::Message& message, const std::string& org) {
  std::optional<std::string> authorization = MetadataValue(context, "authorization");
  Json deadline_seconds = nullptr;
  if (HasDeadline(context)) {
    // The time left when the call is admitted, not the client's original timeout; null when the
    // client set no deadline.
    deadline_seconds = std::chrono::duration<double>(context.deadline() - std::chrono::system_clock::now()).count();
  }
  // The hex text is the parsed message encoded again, not the bytes as received.
  Json record{{"method", method},
              {"request", std::move(request)},
              {"authorization", authorization ? Json(*authorization) : Json(nullptr)},
              {"deadline_seconds", std::move(deadline_seconds)},
              {"request_hex", Hex(message.SerializeAsString())}};
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(record));
  }

  grpc::Status status = grpc::Status::OK;
  std::string token = authorization ? BearerOf(*authorization) : "";
  std::optional<TokenSubject> subject;
  // Runs after mu_ is released, so checking a token does not hold up other calls.
  if (!token.empty()) subject = issuer_.Authenticate(token);
  if (!subject) {
    status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or invalid bearer token");
  } else if (std::find(subject->groups.begin(), subject->groups.end(), org) == subject->groups.end()) {
    // The requested organization must be exactly one of the subject's groups.
    status = grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                          fmt::format("user {} may not read logs of organization {}", subject->username, org));
  }
  // Beside the HTTPS server's request lines.
  std::fprintf(stderr, "GRPC logging /logging.Logging/%s %d\n", method.c_str(), static_cast<int>(status.error_code()));
  return status;
}

// Keeps the order of `entries`. An entry for org "a" without a path matches that org under any
// path, while a set path must be equal, not just a prefix. The caller must hold mu_ when passing
// entries_ itself.
LoggingService::Entries LoggingService::Matching(const Entries& entries, const std::string& org,
                                                 const std::string& resource_group_path) {
  Entries out;
  for (const auto& stored : entries) {
    if (stored->org && *stored->org != org) continue;
    if (stored->resource_group_path && *stored->resource_group_path != resource_group_path) continue;
    out.push_back(stored);
  }
  return out;
}

// `lock` must hold mu_ on entry and holds it again on return, so the caller can act on the state
// that `ready` saw.
LoggingService::Wake LoggingService::WaitFor(const grpc::ServerContext& context, std::unique_lock<std::mutex>& lock,
                                             std::chrono::steady_clock::time_point until,
                                             const std::function<bool()>& ready) {
  for (;;) {
    // Readiness is tested first, so it wins over a call that is gone, and being gone in turn wins
    // over a timeout.
    if (ready()) return Wake::kReady;
    if (stopping_ || context.IsCancelled() || DeadlinePassed(context)) return Wake::kGone;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return Wake::kTimedOut;
    // Sleeps at most one poll interval so that a cancellation is noticed without a notification;
    // with 5 ms left until `until` it sleeps only those 5 ms.
    changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kPollInterval));
  }
}

// Everything is parsed before the lock is taken, so a bad body leaves the stored entries as they
// were. Given entries come first, then the generated ones.
util::Status LoggingService::ReplaceEntries(const Json& body) {
  if (auto s = OnlyKeys(body, {"entries", "generate"}, "the body"); !s) return s;
  Entries entries;
  if (auto s = ParseEntries(body, entries); !s) return s;
  if (body.contains("generate")) {
    const Json& generate = body["generate"];
    if (auto s = OnlyKeys(generate, {"count"}, "\"generate\""); !s) return s;
    int64_t count = 0;
    if (generate.contains("count")) {
      auto parsed = CountAt(generate, "count", kMaxGenerated);
      if (!parsed) return parsed.error();
      count = *parsed;
    }
    entries.reserve(entries.size() + static_cast<size_t>(count));
    for (int64_t i = 1; i <= count; ++i) entries.push_back(GeneratedEntry(i));
  }
  std::lock_guard lock(mu_);
  entries_ = std::move(entries);
  // Without this step a running Tail that had seen 3 entries would take a new list of 5 for 2
  // appended ones.
  ++generation_;
  changed_.notify_all();
  return util::Ok();
}

// The generation stays the same, so running Tails recognize the additions by the grown size and
// send those that match.
util::Status LoggingService::AppendEntries(const Json& body) {
  if (auto s = OnlyKeys(body, {"entries"}, "the body"); !s) return s;
  Entries entries;
  if (auto s = ParseEntries(body, entries); !s) return s;
  std::lock_guard lock(mu_);
  entries_.insert(entries_.end(), entries.begin(), entries.end());
  changed_.notify_all();
  return util::Ok();
}

// Ends calls that are waiting or in a delay. The flag is set under mu_ so that a waiter cannot
// miss the notification between testing the flag and going to sleep. A call that is sending
// without delays notices it only once it waits.
void LoggingService::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  changed_.notify_all();
}

void LoggingService::HandleControl(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  const std::string& method = req.method;
  auto parse_body = [&]() -> std::optional<Json> {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which is
    // answered with 400 like a body that is no object.
    auto body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      SendError(res, 400, "invalid_request", "the body must be a JSON object");
      return std::nullopt;
    }
    return body;
  };
  if (path == "/_fake/logging/entries") {
    if (method != "PUT" && method != "POST") return SendError(res, 405, "method_not_allowed");
    auto body = parse_body();
    if (!body) return;
    auto done = method == "PUT" ? ReplaceEntries(*body) : AppendEntries(*body);
    if (!done) return SendError(res, 400, "invalid_request", done.error().message());
    // Taken only now because ReplaceEntries and AppendEntries lock mu_ themselves. The count is
    // the total stored, not the number just sent.
    std::lock_guard lock(mu_);
    return SendJson(res, 200, Json{{"count", entries_.size()}});
  }
  if (path == "/_fake/logging/behaviour") {
    if (method != "PUT") return SendError(res, 405, "method_not_allowed");
    auto body = parse_body();
    if (!body) return;
    auto behaviour = ParseBehaviour(*body);
    if (!behaviour) return SendError(res, 400, "invalid_request", behaviour.error().message());
    std::lock_guard lock(mu_);
    behaviour_ = *behaviour;
    return SendJson(res, 200, BehaviourJson(behaviour_));
  }
  if (path == "/_fake/logging/requests") {
    // Held through reading and clearing, since calls being admitted append to the same array. GET
    // leaves the records in place; DELETE answers with the emptied list.
    std::lock_guard lock(mu_);
    if (method == "GET") return SendJson(res, 200, Json{{"requests", requests_}});
    if (method != "DELETE") return SendError(res, 405, "method_not_allowed");
    requests_ = Json::array();
    return SendJson(res, 200, Json{{"requests", requests_}});
  }
  SendError(res, 404, "not_found", "no control endpoint " + path);
}

// Listens on loopback only. With port 0 the system picks a free port, and `bound_port` tells the
// caller which. The builder does not take ownership of `service`, which must outlive the returned
// server.
util::Result<std::unique_ptr<grpc::Server>> StartLoggingServer(LoggingService& service, const std::string& tls_dir,
                                                               int port, int& bound_port) {
  auto cert = ReadWholeFile(tls_dir + "/server.pem");
  if (!cert) return cert.error();
  auto key = ReadWholeFile(tls_dir + "/server-key.pem");
  if (!key) return key.error();
  grpc::SslServerCredentialsOptions tls;
  // The private key comes first in the pair, then the certificate chain.
  tls.pem_key_cert_pairs.push_back({*key, *cert});
  grpc::ServerBuilder builder;
  bound_port = 0;
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", port), grpc::SslServerCredentials(tls), &bound_port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // A failed bind leaves `bound_port` at 0, so both results are checked.
  if (!server || bound_port == 0) {
    return util::Error(fmt::format("cannot serve the logging service on 127.0.0.1:{}", port));
  }
  return server;
}

}  // namespace orbika::fakes
