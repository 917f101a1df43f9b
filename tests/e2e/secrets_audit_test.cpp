// The secrets audit: every command of the real binary, with its debug output
// switched on (--debug with --debug-errors, and --debug with
// ORBIKA_DEBUG_ERRORS=true and --json), against the fake platform and, for
// the storage commands, the real object store. Nothing the user must keep to
// themselves may reach standard output, standard error or a file other than
// the two the program keeps secrets in, and those two must be private.
//
// What counts as a secret: the user's password (a wrong one too), the ID,
// access and refresh tokens the configuration file holds after each run (so
// renewed ones too, and the broken ones a test writes there), the
// authorization code of the browser login, the S3 secret access keys and
// session tokens of the credentials files, a service account's secret key,
// the model service's API key tokens, endpoint tokens and Hugging Face
// tokens. The platform's client is public: it has no client secret (its
// Basic header carries the client id and an empty secret), so there is none
// to look for.
//
// How a secret is looked for, in each of these forms: as it is,
// percent-encoded (form bodies, URLs) and base64-encoded (Secret data, Basic
// headers). A form is caught when any 16 consecutive characters of it appear,
// so a secret cut short or shown with its head or tail unmasked is caught as
// well as the whole value. A JWT is looked for by its signature, which is
// what makes it a credential: its header is the same for every token of the
// issuer and its payload is readable claims (so a token shown by its first
// characters shows nothing secret). Values shorter than 16 characters are
// looked for whole, and those shorter than 12 not at all: the test picks all
// of its own secrets longer than that, and an API key's display prefix
// ("tsk-" and four hex digits, shown by `apikey list` on purpose) stays below
// it.
//
// Where a command's job is to show a secret, secrets of that kind may appear
// on its standard output only: `storage bucket get-s3-credentials` (S3 keys),
// `tarsel apikey create` (API key tokens: it shows the new key's) and `tarsel
// modelinstance list` (endpoint tokens, its TOKEN column).

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/builtin.h"
#include "e2e/e2e.h"
#include "e2e/fake_platform.h"
#include "e2e/object_store_test_base.h"
#include "session/kubeconfig.h"
#include "support/free_port.h"
#include "support/object_store.h"
#include "support/temp_dir.h"

namespace orbika::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kWindow = 16;
constexpr size_t kShortest = 12;

// What kind of secret a value is; a command may show some kinds on purpose.
enum class Kind {
  kCredential,     // password, tokens, authorization code: never shown
  kS3Key,          // S3 secret access keys and session tokens
  kApiKeyToken,    // the model service's API keys
  kEndpointToken,  // a model instance's endpoint token
};

std::string RandomHex(size_t digits) {
  static std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  while (out.size() < digits) out += fmt::format("{:016x}", rng());
  return out.substr(0, digits);
}

std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// RFC 3986 percent-encoding; with `plus` a space becomes '+' (form bodies).
std::string PercentEncode(std::string_view raw, bool plus) {
  std::string out;
  for (unsigned char c : raw) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus) {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The secrets found so far and every window of them, for scanning output.
class SecretIndex {
 public:
  struct Hit {
    std::string name;
    size_t offset = 0;
  };

  // Registers `value` (again: nothing new) under `name`.
  void Add(Kind kind, const std::string& name, const std::string& value) {
    if (value.size() < kShortest || known_.count(value)) return;
    known_.insert(value);
    const int id = static_cast<int>(secrets_.size());
    secrets_.push_back({kind, name});
    // A JWT is looked for by its signature, the part that makes it a
    // credential: its header is the same in every token of the issuer, and
    // its payload is encoded text (the issuer's host, the client id) that
    // other encoded data, such as the issuer's certificate, may share.
    std::string_view secret = value;
    if (value.rfind("eyJ", 0) == 0 && std::count(value.begin(), value.end(), '.') == 2) {
      secret.remove_prefix(value.rfind('.') + 1);
    }
    AddForm(id, std::string(secret));
    AddForm(id, PercentEncode(secret, false));
    AddForm(id, PercentEncode(secret, true));
    AddForm(id, Base64(secret));
  }

  // The first secret `text` shows whose kind is not in `shown`.
  std::optional<Hit> Find(std::string_view text, const std::set<Kind>& shown = {}) const {
    auto allowed = [&](const std::vector<int>& ids) -> const Secret* {
      for (int id : ids) {
        if (!shown.count(secrets_[id].kind)) return &secrets_[id];
      }
      return nullptr;
    };
    for (size_t i = 0; i + kWindow <= text.size(); ++i) {
      auto it = windows_.find(text.substr(i, kWindow));
      if (it == windows_.end()) continue;
      if (const Secret* secret = allowed(it->second)) return Hit{secret->name, i};
    }
    for (const auto& [value, id] : short_) {
      if (size_t at = text.find(value); at != std::string_view::npos && !shown.count(secrets_[id].kind)) {
        return Hit{secrets_[id].name, at};
      }
    }
    return std::nullopt;
  }

  size_t size() const { return secrets_.size(); }

 private:
  struct Secret {
    Kind kind;
    std::string name;
  };

  void AddForm(int id, const std::string& form) {
    if (form.size() < kWindow) {
      short_.emplace_back(form, id);
      return;
    }
    const std::string& stored = storage_.emplace_back(form);
    for (size_t i = 0; i + kWindow <= stored.size(); ++i) {
      auto& ids = windows_[std::string_view(stored).substr(i, kWindow)];
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }

  std::vector<Secret> secrets_;
  std::set<std::string> known_;
  std::deque<std::string> storage_;  // stable storage of the windows' text
  std::unordered_map<std::string_view, std::vector<int>> windows_;
  std::vector<std::pair<std::string, int>> short_;
};

// The line of `text` that shows a secret at `offset`, up to the secret.
std::string Around(std::string_view text, size_t offset) {
  size_t from = text.rfind('\n', offset);
  from = from == std::string_view::npos ? 0 : from + 1;
  if (offset - from > 160) from = offset - 160;
  return std::string(text.substr(from, offset - from)) + "[SECRET...]";
}

// One run of the binary.
struct Step {
  std::string command;   // the command's path below the root, e.g. "storage bucket copy"
  std::string line;      // its whole argument line, for messages
  std::set<Kind> shown;  // what the command may show on standard output
  ProcessResult result;
};

// The debug switches of a run: --debug with --debug-errors, or --debug with
// ORBIKA_DEBUG_ERRORS=true and --json (the errors as JSON envelopes). Both
// turn on the same full error texts, so each failure is run with one of
// them, the two taking turns over the failures of every kind.
enum class Switches { kFlags, kEnvAndJson, kBoth };

struct Variant {
  std::string suffix;  // replaces "{v}" in the arguments
  std::vector<std::string> flags;
  std::map<std::string, std::optional<std::string>> env;
};

const Variant& FlagsVariant() {
  static const Variant kVariant = {"a", {"--debug", "--debug-errors"}, {}};
  return kVariant;
}

const Variant& EnvAndJsonVariant() {
  static const Variant kVariant = {"b", {"--debug", "--json"}, {{"ORBIKA_DEBUG_ERRORS", "true"}}};
  return kVariant;
}

std::vector<const Variant*> VariantsOf(Switches switches) {
  switch (switches) {
    case Switches::kFlags:
      return {&FlagsVariant()};
    case Switches::kEnvAndJson:
      return {&EnvAndJsonVariant()};
    case Switches::kBoth:
      break;
  }
  return {&FlagsVariant(), &EnvAndJsonVariant()};
}

enum class Outcome { kSucceeds, kFails };

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The leaf commands of the tree the binary documents with --gen-help (the
// generated storage kinds of either API version included).
std::set<std::string> DocumentedLeaves() {
  std::set<std::string> paths;
  for (bool v1 : {false, true}) {
    TempDir dir;
    ProcessOptions options;
    options.env["HOME"] = dir.path().string();
    options.env["ORBIKA_ENABLE_V1_STORAGE"] = v1 ? std::optional<std::string>("true") : std::nullopt;
    auto r = RunProcess({ORBIKA_BINARY, "--gen-help", dir.path().string()}, options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      if (!name.ends_with(".md")) continue;
      name.resize(name.size() - 3);
      std::replace(name.begin(), name.end(), '_', ' ');
      if (name.rfind("orbika", 0) != 0) continue;
      paths.insert(name == "orbika" ? "" : name.substr(7));
    }
  }
  std::set<std::string> leaves;
  for (const auto& path : paths) {
    bool parent = false;
    for (const auto& other : paths)
      parent = parent || (other.size() > path.size() + 1 && other.rfind(path + " ", 0) == 0);
    if (!parent && !path.empty()) leaves.insert(path);
  }
  return leaves;
}

// The generated verbs of every kind of the catalogue: "<group> <kind> <verb>".
std::set<std::string> GeneratedLeaves() {
  std::set<std::string> out;
  const catalogue::Catalogue& cat = catalogue::BuiltinCatalogue();
  for (const auto& [group, version] : cat.order()) {
    const catalogue::CommandGroup* grp = cat.Find(group, version);
    if (grp == nullptr) continue;
    for (const auto& [kind, cmd] : grp->cmds) {
      std::string prefix = Words(grp->use)[0] + " " + Words(cmd.use)[0] + " ";
      if (cmd.gen_create) out.insert(prefix + "create");
      if (cmd.gen_update) out.insert(prefix + "update");
      if (cmd.gen_delete) out.insert(prefix + "delete");
      if (cmd.gen_list) out.insert(prefix + "list");
      if (cmd.gen_show) out.insert(prefix + "show");
    }
  }
  return out;
}

// The hand-written leaf commands, each audited by one of the tests below.
const std::map<std::string, std::set<std::string>>& AuditedByTest() {
  static const std::map<std::string, std::set<std::string>> kTable = {
      {"Session",
       {"login", "version", "completion bash", "completion zsh", "completion fish", "completion powershell",
        "iam resourcegroup cd", "iam resourcegroup pwd", "iam resourcegroup tree", "iam resourcegroup find"}},
      {"ControlPlane",
       {"apply", "networking securitygroup addrule", "networking securitygroup removerule",
        "networking securitygroup showrules"}},
      {"Services",
       {"logs read", "logs tail", "tarsel models", "tarsel sizes", "tarsel shared", "tarsel modelinstance create",
        "tarsel modelinstance list", "tarsel modelinstance update", "tarsel modelinstance stop",
        "tarsel modelinstance start", "tarsel modelinstance logs", "tarsel modelinstance delete",
        "tarsel apikey create", "tarsel apikey list", "tarsel apikey delete"}},
      {"Storage",
       {"storage bucket get-s3-credentials", "storage bucket create", "storage bucket list", "storage bucket copy",
        "storage bucket delete", "storage bucket sync"}},
  };
  return kTable;
}

class SecretsAuditTest : public ::testing::Test {
 protected:
  // Alice, member of `org_` only, with a password that needs encoding in a
  // form body; `store` wires the fake's Buckets to the real object store.
  explicit SecretsAuditTest(const std::optional<ObjectStoreInfo>& store = std::nullopt)
      : org_(store ? FreshOrganization() : "acme"),
        password_("Pw/" + RandomHex(12) + " &x=+%" + RandomHex(8)),
        fake_(FakeConfig(store)) {
    fake_.Configure(orbika_);
    orbika_.env()["TMPDIR"] = tmp_.path().string();
    orbika_.env()["ORBIKA_S3_REGION"] = "local";
    if (store) {
      const std::string bundle = inputs_ / "ca-bundle.pem";
      auto written = WriteCaBundle(bundle, {fake_.ca_file(), store->ca_file});
      EXPECT_TRUE(written.ok()) << written.error().message();
      inputs_written_.insert(bundle);
      orbika_.env()["SSL_CERT_FILE"] = bundle;
      orbika_.env()["ORBIKA_S3_URL"] = store->url;
      orbika_.env()["ORBIKA_S3_REGION"] = store->region;
    }
    secrets_.Add(Kind::kCredential, "the user's password", password_);
    config_files_.insert(orbika_.config_path());
    credentials_files_.insert(orbika_.home().path() / ".orbika/credentials.ini");
  }

  json FakeConfig(const std::optional<ObjectStoreInfo>& store) const {
    json config = {{"users", {{{"username", "alice"}, {"password", password_}, {"groups", {org_}}}}}};
    if (store) config["object_store"] = json::parse(FakePlatformStoreConfig(*store));
    return config;
  }

  // Runs `orbika command args...` with the debug switches and records what it
  // printed; "{v}" in an argument becomes the switch set's own suffix, so that
  // two runs of a command that makes something each make their own. The last
  // run is returned.
  const Step& Audit(const std::string& command, const std::vector<std::string>& args, Outcome outcome,
                    Switches switches = Switches::kFlags, std::set<Kind> shown = {},
                    const ProcessOptions& options = {}) {
    for (const Variant* variant : VariantsOf(switches)) AuditOnce(*variant, command, args, outcome, shown, options);
    return steps_.back();
  }

  const Step& AuditOnce(const Variant& variant, const std::string& command, const std::vector<std::string>& args,
                        Outcome outcome, std::set<Kind> shown = {}, ProcessOptions options = {}) {
    std::vector<std::string> argv = Words(command);
    for (std::string arg : args) {
      for (size_t at = arg.find("{v}"); at != std::string::npos; at = arg.find("{v}"))
        arg.replace(at, 3, variant.suffix);
      argv.push_back(arg);
    }
    argv.insert(argv.end(), variant.flags.begin(), variant.flags.end());
    for (const auto& [name, value] : variant.env) options.env.emplace(name, value);
    if (options.cwd.empty()) options.cwd = work_.path().string();
    options.timeout = std::chrono::seconds(30);
    // A file or folder the program makes must be private by its own doing,
    // whatever the user's umask lets through.
    const mode_t old_mask = ::umask(0);
    ProcessResult result = orbika_.Run(argv, options);
    ::umask(old_mask);

    const std::string line = Join(argv);
    if (outcome == Outcome::kSucceeds) {
      EXPECT_EQ(result.exit_code, 0) << line << "\n" << result.out << result.err;
    } else {
      EXPECT_NE(result.exit_code, 0) << line << "\n" << result.out;
      EXPECT_FALSE(result.timed_out) << line;
    }
    audited_.insert(command);
    steps_.push_back({command, line, std::move(shown), std::move(result)});
    Harvest();
    return steps_.back();
  }

  // Adds the secrets the program's own files hold now.
  void Harvest() {
    for (const auto& path : config_files_) {
      if (!fs::exists(path)) continue;
      auto config = session::LoadKubeconfig(path);
      if (!config) continue;
      for (const auto& named : config->users) {
        if (!named.user.auth_provider) continue;
        for (const auto& [key, value] : named.user.auth_provider->config) {
          if (key == "access-token" || key == "refresh-token" || key == "id-token" || key == "client-secret") {
            secrets_.Add(Kind::kCredential, key + " of " + named.name, value);
          }
        }
      }
    }
    // "name = value" lines; the program pads the names to one width.
    for (const auto& path : credentials_files_) {
      if (!fs::exists(path)) continue;
      std::istringstream in(ReadAll(path));
      for (std::string line; std::getline(in, line);) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        const auto words = Words(line.substr(0, equals));
        const auto values = Words(line.substr(equals + 1));
        if (words.size() != 1 || values.size() != 1) continue;
        if (words[0] == "aws_secret_access_key" || words[0] == "aws_session_token") {
          secrets_.Add(Kind::kS3Key, words[0] + " in " + path.string(), values[0]);
        }
      }
    }
  }

  // Rewrites the configuration's token entries (the current user's).
  void EditTokens(const std::map<std::string, std::string>& values) {
    auto config = session::LoadKubeconfig(orbika_.config_path());
    ASSERT_TRUE(config) << config.error().message();
    auto ref = session::GetRefToCurrentContextAndCluster(*config);
    ASSERT_TRUE(ref) << ref.error().message();
    session::User* user = config->FindUser(ref->context->user);
    ASSERT_TRUE(user != nullptr && user->auth_provider);
    for (const auto& [key, value] : values) user->auth_provider->config[key] = value;
    ASSERT_TRUE(session::WriteKubeconfig(*config, orbika_.config_path()));
    Harvest();
  }

  // The password login.
  void Login(Outcome outcome = Outcome::kSucceeds, Switches switches = Switches::kFlags,
             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--galaxy",   "custom", "--non-interactive", "--username", "alice",
                                     "--password", password_};
    args.insert(args.end(), extra.begin(), extra.end());
    Audit("login", args, outcome, switches);
  }

  // Logs in; the configuration file and its folder are private.
  void LogIn() {
    Login();
    ExpectPrivate(orbika_.config_path());
    ExpectNotWorldWritable(orbika_.home().path() / ".orbika");
  }

  // Logs in, makes the resource group `team` and moves into it.
  void LoginIntoTeam() {
    LogIn();
    Audit("iam resourcegroup create", {"team"}, Outcome::kSucceeds);
    Audit("iam resourcegroup cd", {"team"}, Outcome::kSucceeds);
  }

  // A file of the test's own (not walked for secrets).
  std::string Input(const std::string& name, const std::string& content) {
    const std::string path = inputs_ / name;
    WriteFile(path, content);
    inputs_written_.insert(path);
    return path;
  }

  static void ExpectPrivate(const fs::path& file) {
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file << " is not private";
  }

  static void ExpectNotWorldWritable(const fs::path& dir) {
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << dir << " is world-writable";
  }

  // Every run's standard streams and every file left behind, against every
  // secret known by now; and the test's own commands all audited.
  void Verify(const std::string& area) {
    // The audit means something only while --debug logs the traffic, bodies
    // included, and masks what it must.
    size_t logged = 0;
    bool masked = false;
    for (const Step& step : steps_) {
      if (step.result.err.find("http: < body: ") != std::string::npos) ++logged;
      masked = masked || step.result.err.find("Authorization: Bearer <masked>") != std::string::npos;
    }
    EXPECT_GT(logged, steps_.size() / 2) << "most runs logged no response body";
    EXPECT_TRUE(masked) << "no run logged a masked Authorization header";
    RecordProperty("runs", static_cast<int>(steps_.size()));

    for (const Step& step : steps_) {
      if (auto hit = secrets_.Find(step.result.out, step.shown)) {
        ADD_FAILURE() << "`orbika " << step.line << "` shows " << hit->name
                      << " on standard output: " << Around(step.result.out, hit->offset);
      }
      if (auto hit = secrets_.Find(step.result.err)) {
        ADD_FAILURE() << "`orbika " << step.line << "` shows " << hit->name
                      << " on standard error: " << Around(step.result.err, hit->offset);
      }
    }
    std::set<fs::path> allowed(config_files_.begin(), config_files_.end());
    allowed.insert(credentials_files_.begin(), credentials_files_.end());
    for (const fs::path& root : {orbika_.home().path(), work_.path(), tmp_.path(), inputs_.path()}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        if (auto hit = secrets_.Find(path.filename().string())) {
          ADD_FAILURE() << "the file name " << path << " holds " << hit->name;
        }
        if (it->is_symlink() || !it->is_regular_file() || allowed.count(path) || inputs_written_.count(path.string())) {
          continue;
        }
        const std::string content = ReadAll(path);
        if (auto hit = secrets_.Find(content)) {
          ADD_FAILURE() << path << " holds " << hit->name << ": " << Around(content, hit->offset);
        }
      }
    }
    for (const auto& command : AuditedByTest().at(area)) {
      EXPECT_TRUE(audited_.count(command)) << "`" << command << "` was not audited";
    }
  }

  // The lines of the last run's standard output.
  std::vector<std::string> OutputLines() const {
    std::vector<std::string> lines;
    std::istringstream in(steps_.back().result.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string org_;
  std::string password_;
  FakePlatform fake_;
  OrbikaRunner orbika_;
  TempDir work_;    // the binary's working directory
  TempDir tmp_;     // the binary's TMPDIR
  TempDir inputs_;  // files the test gives the binary
  std::set<std::string> inputs_written_;
  std::set<fs::path> config_files_;
  std::set<fs::path> credentials_files_;
  SecretIndex secrets_;
  std::deque<Step> steps_;  // a deque: the steps handed out stay where they are
  std::set<std::string> audited_;
};

// The whole tree is audited: every hand-written leaf command by one of the
// tests below, every generated kind by the control-plane test's walk over
// the catalogue. (Each test checks that it ran all of its commands, and a
// name that is not a command fails its run.)
TEST(SecretsAuditCoverageTest, EveryLeafCommandIsAudited) {
  const std::set<std::string> generated = GeneratedLeaves();
  std::set<std::string> audited;
  for (const auto& [test, commands] : AuditedByTest()) audited.insert(commands.begin(), commands.end());
  const std::set<std::string> leaves = DocumentedLeaves();
  EXPECT_GT(leaves.size(), 50u);
  for (const auto& leaf : leaves) {
    EXPECT_TRUE(audited.count(leaf) || generated.count(leaf)) << "`orbika " << leaf << "` is not audited";
  }
}

// Logging in (the password and browser flows, a wrong password, a stray
// argument, an organization the user is not in), the resource group
// commands, token renewal, and a session that breaks: a refused refresh
// token, tokens the platform refuses (401), failing services (500).
TEST_F(SecretsAuditTest, Session) {
  Audit("version", {}, Outcome::kSucceeds);
  Audit("help", {"login"}, Outcome::kSucceeds);
  Audit("compute disk list", {}, Outcome::kFails, Switches::kEnvAndJson);  // no configuration yet

  const std::string wrong = "Wrong/" + RandomHex(20);
  secrets_.Add(Kind::kCredential, "a wrong password", wrong);
  Audit("login", {"--galaxy", "custom", "--non-interactive", "--username", "alice", "--password", wrong},
        Outcome::kFails, Switches::kBoth);
  Login(Outcome::kFails, Switches::kFlags, {"stray-argument"});
  Login(Outcome::kFails, Switches::kEnvAndJson, {"--organization", "not-a-member"});
  Login(Outcome::kSucceeds, Switches::kBoth);
  ExpectPrivate(orbika_.config_path());
  ExpectNotWorldWritable(orbika_.home().path() / ".orbika");
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    Audit(std::string("completion ") + shell, {}, Outcome::kSucceeds);
  }

  // A configuration file in folders the program has to make.
  const fs::path nested = work_.path() / "made/by/login/config.yaml";
  config_files_.insert(nested);
  Login(Outcome::kSucceeds, Switches::kFlags, {"--config", nested.string()});
  ExpectPrivate(nested);
  for (fs::path dir = nested.parent_path(); dir != work_.path(); dir = dir.parent_path()) ExpectNotWorldWritable(dir);

  // The browser flow: xdg-open plays the browser and keeps the callback URL,
  // whose authorization code is a secret too.
  {
    TempDir bin;
    const std::string seen = bin / "callback-url";
    WriteFile(bin / "xdg-open", "#!/bin/sh\ncurl -s -o /dev/null -w '%{url_effective}' --cacert \"" + fake_.ca_file() +
                                    "\" -L \"$1\" > \"" + seen + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ProcessOptions options;
    options.env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
    options.env["ORBIKA_CLI_OIDC_PORT"] = std::to_string(FreePort());
    Audit("login", {"--galaxy", "custom"}, Outcome::kSucceeds, Switches::kFlags, {}, options);
    const std::string url = ReadFile(seen);
    const size_t code = url.find("code=");
    ASSERT_NE(code, std::string::npos) << url;
    const size_t end = url.find('&', code);
    secrets_.Add(Kind::kCredential, "the authorization code",
                 url.substr(code + 5, end == std::string::npos ? std::string::npos : end - code - 5));
  }

  Audit("iam resourcegroup create", {"team"}, Outcome::kSucceeds);
  Audit("iam resourcegroup tree", {}, Outcome::kSucceeds, Switches::kEnvAndJson);
  Audit("iam resourcegroup find", {"tea"}, Outcome::kSucceeds);
  Audit("iam resourcegroup cd", {"/team"}, Outcome::kSucceeds);
  Audit("iam resourcegroup pwd", {}, Outcome::kSucceeds, Switches::kEnvAndJson);
  Audit("iam resourcegroup cd", {"/"}, Outcome::kSucceeds);
  Audit("iam resourcegroup cd", {"no-such-group"}, Outcome::kFails, Switches::kBoth);

  // Failing services.
  fake_.PatchConfig({{"iam_status", 500}, {"kcp_faults", {{{"status", 500}, {"times", 100}}}}});
  Audit("iam resourcegroup tree", {}, Outcome::kFails);
  Audit("compute disk list", {}, Outcome::kFails, Switches::kEnvAndJson);
  fake_.PatchConfig({{"iam_status", 0}, {"kcp_faults", json::array()}});

  // Bad arguments.
  Audit("version", {"--no-such-flag"}, Outcome::kFails);
  Audit("compute disk list", {"--config", (work_.path() / "missing.yaml").string()}, Outcome::kFails,
        Switches::kEnvAndJson);

  // Renewal: tokens that live 5 s are due for renewal at once (the client
  // renews 10 s early), so every command renews them; here through the
  // control plane's client, in Services through the session.
  fake_.PatchConfig({{"id_token_lifetime_seconds", 5}, {"access_token_lifetime_seconds", 5}});
  Login();
  for (Switches switches : {Switches::kFlags, Switches::kEnvAndJson}) {
    const size_t known = secrets_.size();
    Audit("compute disk list", {}, Outcome::kSucceeds, switches);
    EXPECT_GE(secrets_.size(), known + 2) << "no renewed tokens were stored";
  }
  // A refresh token the issuer refuses.
  EditTokens({{"refresh-token", "eyJhbGciOiJub25lIn0." + RandomHex(40) + "." + RandomHex(43)}});
  Audit("compute disk list", {}, Outcome::kFails);
  Audit("iam resourcegroup tree", {}, Outcome::kFails, Switches::kEnvAndJson);
  // Tokens the platform refuses: the control plane answers 401 to the ID
  // token, the session finds it invalid.
  EditTokens({{"access-token", "eyJhbGciOiJub25lIn0." + RandomHex(40) + "." + RandomHex(43)},
              {"id-token", "eyJhbGciOiJub25lIn0." + RandomHex(40) + "." + RandomHex(43)},
              {"expiry", std::to_string(std::time(nullptr) + 3600)}});
  Audit("compute disk list", {}, Outcome::kFails, Switches::kEnvAndJson);
  Audit("iam resourcegroup tree", {}, Outcome::kFails);

  Verify("Session");
}

// The generated commands of every kind of the catalogue (the full set of
// verbs for service accounts, a listing for every other kind), apply, the
// security group rules, and the control plane failing: 401, 409, 500, bad
// arguments.
TEST_F(SecretsAuditTest, ControlPlane) {
  ASSERT_NO_FATAL_FAILURE(LogIn());

  const catalogue::Catalogue& cat = catalogue::BuiltinCatalogue();
  int kinds = 0;
  for (const auto& [group, version] : cat.order()) {
    const catalogue::CommandGroup* grp = cat.Find(group, version);
    ASSERT_NE(grp, nullptr);
    ProcessOptions options;
    if (!catalogue::UsesEntry(group, version, false)) options.env["ORBIKA_ENABLE_V1_STORAGE"] = "true";
    for (const auto& [kind, cmd] : grp->cmds) {
      ++kinds;
      const std::string prefix = Words(grp->use)[0] + " " + Words(cmd.use)[0] + " ";
      const Switches flags = Switches::kFlags;
      if (kind == "ServiceAccount" && group == "iam.orbikalabs.net") {
        Audit(prefix + "create", {"sa"}, Outcome::kSucceeds, flags, {}, options);
        Audit(prefix + "update", {"sa"}, Outcome::kSucceeds, flags, {}, options);
        Audit(prefix + "list", {}, Outcome::kSucceeds, Switches::kEnvAndJson, {}, options);
        Audit(prefix + "show", {"sa", "--verbose"}, Outcome::kSucceeds, flags, {}, options);
        Audit(prefix + "delete", {"sa"}, Outcome::kSucceeds, flags, {}, options);
        Audit(prefix + "show", {"sa"}, Outcome::kFails, Switches::kEnvAndJson, {}, options);
      } else if (cmd.gen_list) {
        Audit(prefix + "list", {}, Outcome::kSucceeds, flags, {}, options);
      } else if (cmd.gen_show) {
        Audit(prefix + "show", {"missing"}, Outcome::kFails, flags, {}, options);
      }
    }
  }
  EXPECT_GE(kinds, 15);

  const std::string manifest = Input("manifest.yaml",
                                     "apiVersion: compute.orbikalabs.net/v1alpha1\n"
                                     "kind: Disk\n"
                                     "metadata:\n"
                                     "  name: applied\n"
                                     "spec:\n"
                                     "  diskSize:\n"
                                     "    amount: 5\n"
                                     "    unit: GB\n");
  Audit("apply", {"-f", manifest}, Outcome::kSucceeds);

  Audit("networking securitygroup create", {"web"}, Outcome::kSucceeds);
  Audit("networking securitygroup addrule",
        {"web", "--name", "ssh", "--direction", "Ingress", "--protocol", "TCP", "--port", "22"}, Outcome::kSucceeds);
  Audit("networking securitygroup showrules", {"web"}, Outcome::kSucceeds, Switches::kEnvAndJson);
  Audit("networking securitygroup removerule", {"web", "--name", "ssh"}, Outcome::kSucceeds);
  Audit("networking securitygroup removerule", {"web", "--name", "ssh"}, Outcome::kFails, Switches::kEnvAndJson);

  // The control plane refuses the token, finds a conflict, breaks.
  fake_.PatchConfig({{"kcp_faults", {{{"status", 401}}}}});
  Audit("compute disk list", {}, Outcome::kFails);
  Audit("networking securitygroup create", {"web"}, Outcome::kFails);
  fake_.PatchConfig({{"kcp_faults",
                      {{{"method", "PUT"}, {"status", 500}, {"times", 100}},
                       {{"method", "PATCH"}, {"status", 500}, {"times", 100}}}}});
  Audit("networking securitygroup addrule", {"web", "--name", "http", "--direction", "Ingress"}, Outcome::kFails,
        Switches::kEnvAndJson);
  Audit("apply", {"-f", manifest}, Outcome::kFails);
  fake_.PatchConfig({{"kcp_faults", json::array()}});
  Audit("compute disk show", {}, Outcome::kFails, Switches::kEnvAndJson);
  Audit("apply", {"-f", (inputs_.path() / "missing.yaml").string()}, Outcome::kFails);

  Verify("ControlPlane");
}

// The logging service and the model services, working and failing.
TEST_F(SecretsAuditTest, Services) {
  ASSERT_NO_FATAL_FAILURE(LoginIntoTeam());

  fake_.SetLogEntries(json::array(), 3);
  Audit("logs read", {"--limit", "3"}, Outcome::kSucceeds);
  Audit("logs tail", {"--limit", "3"}, Outcome::kSucceeds, Switches::kEnvAndJson);
  fake_.SetLoggingBehaviour({{"fail_code", 16}, {"fail_message", "missing or invalid bearer token"}});
  Audit("logs read", {}, Outcome::kFails);
  fake_.SetLoggingBehaviour({{"fail_code", 13}, {"fail_message", "internal"}});
  Audit("logs tail", {}, Outcome::kFails, Switches::kEnvAndJson);
  fake_.SetLoggingBehaviour(json::object());

  Audit("tarsel models", {}, Outcome::kSucceeds);
  Audit("tarsel sizes", {}, Outcome::kSucceeds, Switches::kEnvAndJson);
  Audit("tarsel shared", {}, Outcome::kSucceeds);

  // The tokens the user hands the model service.
  const std::string hf = "hf_" + RandomHex(30);
  const std::string new_hf = "hf_" + RandomHex(30);
  const std::string endpoint = "ept-" + RandomHex(28);
  const std::string new_endpoint = "ept-" + RandomHex(28);
  secrets_.Add(Kind::kCredential, "a Hugging Face token", hf);
  secrets_.Add(Kind::kCredential, "a Hugging Face token", new_hf);
  secrets_.Add(Kind::kEndpointToken, "an endpoint token", endpoint);
  secrets_.Add(Kind::kEndpointToken, "an endpoint token", new_endpoint);
  const std::string model = "BAAI/bge-small-en-v1.5";
  Audit("tarsel modelinstance create", {"mi", "-m", model, "-s", "cpu-small", "-u", hf, "-t", endpoint},
        Outcome::kSucceeds);
  Audit("tarsel modelinstance create", {"plain", "-m", model, "-s", "cpu-small"}, Outcome::kSucceeds);
  const Step& listed =
      Audit("tarsel modelinstance list", {}, Outcome::kSucceeds, Switches::kFlags, {Kind::kEndpointToken});
  // The token the service made itself, from the table's TOKEN column.
  std::istringstream rows(listed.result.out);
  for (std::string row; std::getline(rows, row);) {
    auto fields = Words(row);
    if (fields.size() >= 2 && fields[0] == "plain") secrets_.Add(Kind::kEndpointToken, "an endpoint token", fields[1]);
  }
  EXPECT_TRUE(secrets_.Find(listed.result.out).has_value()) << "the audit does not see the tokens it lists";
  Audit("tarsel modelinstance update", {"mi", "-u", new_hf, "-t", new_endpoint, "-s", "gpu-small"}, Outcome::kSucceeds);
  Audit("tarsel modelinstance stop", {"mi"}, Outcome::kSucceeds);
  Audit("tarsel modelinstance start", {"mi"}, Outcome::kSucceeds);
  Audit("tarsel modelinstance logs", {"mi"}, Outcome::kSucceeds, Switches::kEnvAndJson);
  Audit("tarsel modelinstance list", {}, Outcome::kSucceeds, Switches::kEnvAndJson, {Kind::kEndpointToken});
  Audit("tarsel modelinstance delete", {"mi"}, Outcome::kSucceeds);
  Audit("tarsel modelinstance update", {"plain"}, Outcome::kFails, Switches::kEnvAndJson);  // nothing to change
  Audit("tarsel modelinstance delete", {"missing"}, Outcome::kFails);

  std::vector<std::string> tokens;
  for (Switches switches : {Switches::kFlags, Switches::kEnvAndJson}) {
    const Step& created = Audit("tarsel apikey create", {"key-{v}", "-e", "2031-02-03"}, Outcome::kSucceeds, switches,
                                {Kind::kApiKeyToken});
    std::istringstream out(created.result.out);
    std::string banner, token;
    std::getline(out, banner);
    std::getline(out, token);
    EXPECT_EQ(token.rfind("tsk-", 0), 0u) << created.result.out;
    secrets_.Add(Kind::kApiKeyToken, "an API key token", token);
    // The audit sees the key where the command shows it on purpose.
    EXPECT_TRUE(secrets_.Find(created.result.out).has_value()) << created.result.out;
  }
  const Step& keys = Audit("tarsel apikey list", {}, Outcome::kSucceeds);
  std::vector<std::string> ids;
  std::istringstream key_rows(keys.result.out);
  for (std::string row; std::getline(key_rows, row);) {
    auto fields = Words(row);
    if (fields.size() >= 2 && fields[1].rfind("key-", 0) == 0) ids.push_back(fields[0]);
  }
  ASSERT_EQ(ids.size(), 2u) << keys.result.out;
  Audit("tarsel apikey delete", {ids[0]}, Outcome::kSucceeds);
  Audit("tarsel apikey delete", {ids[1]}, Outcome::kSucceeds, Switches::kEnvAndJson);
  Audit("tarsel apikey create", {"bad", "-e", "not-a-time"}, Outcome::kFails);

  // The services refuse the token, then break with a body of their own.
  fake_.SetTarselFaults({{{"status", 401}, {"body", {{"error", "unauthorized"}}}, {"times", 2}}});
  Audit("tarsel modelinstance list", {}, Outcome::kFails);
  Audit("tarsel apikey list", {}, Outcome::kFails, Switches::kEnvAndJson);
  fake_.SetTarselFaults({{{"status", 500}, {"body", "upstream failed"}, {"times", 2}}});
  Audit("tarsel models", {}, Outcome::kFails, Switches::kEnvAndJson);
  Audit("tarsel apikey create", {"broken"}, Outcome::kFails);
  fake_.SetTarselFaults(json::array());

  // Renewal through the session: tokens that live 5 s are due for renewal at
  // once (the client renews 10 s early).
  fake_.PatchConfig({{"id_token_lifetime_seconds", 5}, {"access_token_lifetime_seconds", 5}});
  Login();
  for (const char* command : {"tarsel shared", "logs read"}) {
    const size_t known = secrets_.size();
    Audit(command, {}, Outcome::kSucceeds, Switches::kFlags);
    EXPECT_GE(secrets_.size(), known + 2) << command << " stored no renewed tokens";
  }

  Verify("Services");
}

class SecretsAuditStorageTest : public SecretsAuditTest {
 protected:
  SecretsAuditStorageTest() : SecretsAuditTest(SharedObjectStore()) {}
};

// The bucket commands against the real object store: the STS exchange
// (refused before the user owns a bucket, then done), uploads in one part and
// in several, downloads, copies, deletions, a service account's static keys.
TEST_F(SecretsAuditStorageTest, Storage) {
  ASSERT_NO_FATAL_FAILURE(LogIn());
  const fs::path credentials = orbika_.home().path() / ".orbika/credentials.ini";

  // The store refuses the exchange: alice owns no bucket yet.
  Audit("storage bucket get-s3-credentials", {}, Outcome::kFails, Switches::kEnvAndJson);
  Audit("storage bucket create", {"media"}, Outcome::kSucceeds);
  const Step& creds =
      Audit("storage bucket get-s3-credentials", {}, Outcome::kSucceeds, Switches::kFlags, {Kind::kS3Key});
  ExpectPrivate(credentials);
  ExpectNotWorldWritable(credentials.parent_path());
  // The audit knows both secrets the command prints, from the file.
  for (const char* key : {"aws_secret_access_key", "aws_session_token"}) {
    const std::string name = key;
    const size_t at = creds.result.out.find("\n" + name + " = ");
    ASSERT_NE(at, std::string::npos) << creds.result.out;
    const size_t from = at + name.size() + 4;
    const std::string printed = creds.result.out.substr(from, creds.result.out.find('\n', from) - from);
    EXPECT_TRUE(secrets_.Find(printed).has_value()) << name << " is not among the secrets read from the file";
  }
  Audit("storage bucket get-s3-credentials", {}, Outcome::kSucceeds, Switches::kEnvAndJson, {Kind::kS3Key});

  const fs::path nested = work_.path() / "made/by/storage/credentials.ini";
  credentials_files_.insert(nested);
  Audit("storage bucket get-s3-credentials", {"--path", nested.string()}, Outcome::kSucceeds, Switches::kFlags,
        {Kind::kS3Key});
  ExpectPrivate(nested);
  for (fs::path dir = nested.parent_path(); dir != work_.path(); dir = dir.parent_path()) ExpectNotWorldWritable(dir);

  const std::string small = Input("small.txt", "hello from the audit\n");
  std::string big_content(6 * 1024 * 1024 + 123, '\0');
  for (size_t i = 0; i < big_content.size(); ++i) big_content[i] = static_cast<char>((i * 7919) >> 3);
  const std::string big = Input("big.bin", big_content);
  Audit("storage bucket list", {}, Outcome::kSucceeds, Switches::kEnvAndJson);
  Audit("storage bucket copy", {"--from", small, "--to", "s3://media/dir/small.txt"}, Outcome::kSucceeds);
  Audit("storage bucket copy", {"--from", big, "--to", "s3://media/big.bin"}, Outcome::kSucceeds);
  Audit("storage bucket list", {"s3://media/"}, Outcome::kSucceeds);
  Audit("storage bucket copy", {"--from", "s3://media/big.bin", "--to", "down.bin"}, Outcome::kSucceeds);
  Audit("storage bucket copy", {"--from", "s3://media/dir/small.txt", "--to", "s3://media/copied.txt"},
        Outcome::kSucceeds, Switches::kEnvAndJson);
  Audit("storage bucket copy", {"--from", "s3://media/missing", "--to", "missing.txt"}, Outcome::kFails);
  Audit("storage bucket copy", {"--from", small}, Outcome::kFails, Switches::kEnvAndJson);
  // Folders: the files of the inputs' folder up, then down into a new one.
  Audit("storage bucket sync", {fs::path(small).parent_path().string(), "s3://media/tree"}, Outcome::kSucceeds);
  Audit("storage bucket sync", {"s3://media/tree", "tree-down"}, Outcome::kSucceeds, Switches::kEnvAndJson);
  Audit("storage bucket copy", {"-r", "--from", "s3://media/tree", "--to", "s3://media/tree-copy"}, Outcome::kSucceeds);
  Audit("storage bucket delete", {"s3://media/copied.txt"}, Outcome::kSucceeds);
  Audit("storage bucket delete", {"s3://media/dir/*.txt"}, Outcome::kSucceeds, Switches::kEnvAndJson);
  Audit("storage bucket delete", {"media", "--purge", "--force-yes"}, Outcome::kSucceeds);
  Audit("storage bucket list", {"s3://media/"}, Outcome::kFails, Switches::kEnvAndJson);

  // A service account's static keys, kept in a Secret of the control plane.
  const std::string sa_secret = "sa-Secret/" + RandomHex(30);
  secrets_.Add(Kind::kS3Key, "a service account's secret key", sa_secret);
  const std::string manifest = Input("account.yaml",
                                     "apiVersion: v1\n"
                                     "kind: Secret\n"
                                     "metadata:\n"
                                     "  name: builder-s3\n"
                                     "stringData:\n"
                                     "  access-key: AKBUILDER\n"
                                     "  secret-key: " +
                                         sa_secret +
                                         "\n"
                                         "---\n"
                                         "apiVersion: iam.orbikalabs.net/v1alpha3\n"
                                         "kind: ServiceAccount\n"
                                         "metadata:\n"
                                         "  name: builder\n"
                                         "spec:\n"
                                         "  s3CredsSecretName: builder-s3\n");
  Audit("apply", {"-f", manifest}, Outcome::kSucceeds);
  const Step& account = Audit("storage bucket get-s3-credentials", {"-n", "builder"}, Outcome::kSucceeds,
                              Switches::kFlags, {Kind::kS3Key});
  EXPECT_NE(account.result.out.find(sa_secret), std::string::npos) << account.result.out;
  Audit("storage bucket get-s3-credentials", {"-n", "builder"}, Outcome::kSucceeds, Switches::kEnvAndJson,
        {Kind::kS3Key});

  Verify("Storage");
}

}  // namespace
}  // namespace orbika::testing
