/*
 * Keeps the state of the attached parts in one SQLite file and writes only the rows that differ.
 * Open checks an existing file before changing anything in it, then loads every row into saved_,
 * the copy of what the file holds. Attach hands a part its rows from that copy. Save asks each
 * attached part for fresh rows, compares them with saved_, writes the differences and updates
 * saved_ once the commit succeeds, so a part must be attached before a save can cover it.
 */
#include "state_db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orbika::fakes {
namespace {

// Marks the file as this emulator's ("ORKE"), and the layout of its table.
constexpr int kApplicationId = 0x4f524b45;
// Compared for equality in Open, so a file with a lower or a higher number is refused alike; a
// change to the table needs a new number here.
constexpr int kLayoutVersion = 1;

constexpr const char* kMoveAway = "move it away to start empty, or run without --persist";

// The rows of a part that differ between `before` and `after`: written
// (new or changed) and removed.
struct RowChanges {
  // These point into the `after` map given to Diff, which must stay alive and unchanged while they
  // are used. The removed keys are copies.
  std::vector<const std::pair<const std::string, std::string>*> written;
  std::vector<std::string> removed;
};

// From {a:1, b:2, d:5} to {a:1, b:3, c:4} it reports b and c as written and d as removed; a is
// left out because its value is equal.
RowChanges Diff(const StateRows& before, const StateRows& after) {
  RowChanges changes;
  for (const auto& row : after) {
    auto it = before.find(row.first);
    if (it == before.end() || it->second != row.second) changes.written.push_back(&row);
  }
  for (const auto& [key, value] : before) {
    if (!after.count(key)) changes.removed.push_back(key);
  }
  return changes;
}

// One prepared statement, finalized at the end of its scope.
class Statement {
 public:
  // When preparing fails stmt_ stays null, which sqlite3_finalize accepts; callers check ok()
  // before using the statement.
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  sqlite3_stmt* get() { return stmt_; }
  void Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the string may go away before the step.
    // Parameter indexes start at 1, column indexes at 0.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  std::string Column(int index) {
    // The text is fetched before its byte count, so the count is that of the UTF-8 form. NULL
    // reads as an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return text == nullptr ? std::string() : std::string(text, size_t(sqlite3_column_bytes(stmt_, index)));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

}  // namespace

// Call it right after the failing call: sqlite3_errmsg describes the connection's latest one.
util::Error StateDb::DbError(const std::string& what) const {
  return util::Error(fmt::format("the state database {}: {}: {}", path_, what, sqlite3_errmsg(db_)));
}

util::Status StateDb::Exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied into a string before the buffer, which SQLite allocated, is freed.
    std::string text = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return util::Error(fmt::format("the state database {}: {}", path_, text));
  }
  return util::Ok();
}

util::Result<std::unique_ptr<StateDb>> StateDb::Open(const std::string& path) {
  // Made here, empty and private, so that SQLite never makes it with the
  // umask's mode; its journal files take the same mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // Only the creation matters, so the descriptor is closed at once. EEXIST is the normal case of a
  // database kept from an earlier run.
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return util::Error(fmt::format("cannot create the state database {}: {}", path, std::strerror(errno)));
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Ownership is taken before rc is looked at, because sqlite3_open_v2 usually returns a handle
  // even on failure and it must still be closed.
  std::unique_ptr<StateDb> db(new StateDb(path, raw));
  if (rc != SQLITE_OK) {
    return util::Error(fmt::format("cannot open the state database {}: {}", path,
                                   raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  // One emulator at a time: the lock taken by the first read is kept.
  if (auto s = db->Exec("PRAGMA locking_mode = EXCLUSIVE"); !s) return s.error();

  // Only reads until the file is known to be ours and sound.
  auto refuse = [&](const std::string& why) {
    return util::Error(fmt::format("the state database {} cannot be used: {}; {}", path, why, kMoveAway));
  };
  {
    Statement check(raw, "PRAGMA quick_check");
    if (!check.ok()) {
      // Preparing may already read the file, so a lock held by another process can show up here as
      // well as at the step below.
      if (sqlite3_errcode(raw) == SQLITE_BUSY) {
        return util::Error(fmt::format("the state database {} is in use by another orbika-emulator", path));
      }
      return refuse(sqlite3_errmsg(raw));
    }
    rc = sqlite3_step(check.get());
    if (rc == SQLITE_BUSY) {
      return util::Error(fmt::format("the state database {} is in use by another orbika-emulator", path));
    }
    if (rc != SQLITE_ROW) return refuse(sqlite3_errmsg(raw));
    std::string verdict = check.Column(0);
    // A sound file gives the single row "ok"; otherwise the first row describes a problem and goes
    // into the message.
    if (verdict != "ok") return refuse("it is damaged (" + verdict + ")");
  }
  auto pragma = [&](const char* sql) -> util::Result<long> {
    Statement s(raw, sql);
    if (!s.ok() || sqlite3_step(s.get()) != SQLITE_ROW) return refuse(sqlite3_errmsg(raw));
    return static_cast<long>(sqlite3_column_int64(s.get(), 0));
  };
  auto tables = pragma("SELECT count(*) FROM sqlite_master");
  if (!tables) return tables.error();
  // A file without tables, such as the one just created, counts as new. Marks and table are made
  // in one transaction, so a crash in between leaves it without tables and the next start does
  // this again.
  if (*tables == 0) {
    auto s = db->Exec(fmt::format(
        "BEGIN IMMEDIATE;"
        "PRAGMA application_id = {};"
        "PRAGMA user_version = {};"
        "CREATE TABLE state (part TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (part, key))"
        " WITHOUT ROWID;"
        "COMMIT",
        kApplicationId, kLayoutVersion));
    if (!s) return s.error();
  } else {
    auto id = pragma("PRAGMA application_id");
    if (!id) return id.error();
    if (*id != kApplicationId) return refuse("it is not a state database of orbika-emulator");
    auto version = pragma("PRAGMA user_version");
    if (!version) return version.error();
    if (*version != kLayoutVersion) {
      return refuse(fmt::format("its layout {} is not the one this emulator reads ({})", *version, kLayoutVersion));
    }
  }
  // Write-ahead log: a transaction is in the file whole or not at all, also
  // when the process dies in the middle of one.
  if (auto s = db->Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL"); !s) return s.error();
  // An existing file may have come with a wider mode than the one used at creation.
  if (::chmod(path.c_str(), 0600) != 0) {
    return util::Error(fmt::format("cannot make the state database {} private: {}", path, std::strerror(errno)));
  }

  Statement rows(raw, "SELECT part, key, value FROM state");
  if (!rows.ok()) return refuse(sqlite3_errmsg(raw));
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    db->saved_[rows.Column(0)][rows.Column(1)] = rows.Column(2);
  }
  // The loop also ends on a read error. Going on would pass off a partial load as the whole state.
  if (rc != SQLITE_DONE) return refuse(sqlite3_errmsg(raw));
  return db;
}

StateDb::~StateDb() { sqlite3_close_v2(db_); }

// Takes no lock, because Attach and Save call it while holding mu_, which is not recursive. The
// static empty map lets a reference be returned for an unknown name.
const StateRows& StateDb::Rows(const std::string& name) const {
  static const StateRows kNone;
  auto it = saved_.find(name);
  return it == saved_.end() ? kNone : it->second;
}

util::Status StateDb::Attach(const std::string& name, PersistentPart* part) {
  std::lock_guard lock(mu_);
  // Loaded before it is registered, so a part that cannot read its rows is never saved over them.
  if (auto s = part->LoadRows(Rows(name)); !s) {
    return util::Error(
        fmt::format("the state database {} cannot be used: {}: {}; {}", path_, name, s.error().message(), kMoveAway));
  }
  parts_.emplace_back(name, part);
  return util::Ok();
}

util::Status StateDb::Save() {
  std::lock_guard lock(mu_);
  std::map<std::string, StateRows> now;
  bool changed = false;
  for (const auto& [name, part] : parts_) {
    // Runs with mu_ held, so a part must not call Save or Attach from its SaveRows.
    StateRows rows = part->SaveRows();
    changed = changed || rows != Rows(name);
    now[name] = std::move(rows);
  }
  if (!changed) return util::Ok();

  if (auto s = Exec("BEGIN IMMEDIATE"); !s) return s.error();
  auto fail = [&](const std::string& what) {
    // The message is taken before the rollback, which would replace it with its own result.
    util::Error error = DbError(what);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return error;
  };
  {
    Statement put(db_, "INSERT OR REPLACE INTO state (part, key, value) VALUES (?1, ?2, ?3)");
    Statement remove(db_, "DELETE FROM state WHERE part = ?1 AND key = ?2");
    if (!put.ok() || !remove.ok()) return fail("preparing the write");
    // Only attached parts are in `now`; rows stored under another name stay in the file untouched.
    for (const auto& [name, rows] : now) {
      RowChanges changes = Diff(Rows(name), rows);
      for (const auto* row : changes.written) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset. On the
        // first round the reset does nothing.
        sqlite3_reset(put.get());
        put.Bind(1, name);
        put.Bind(2, row->first);
        put.Bind(3, row->second);
        if (sqlite3_step(put.get()) != SQLITE_DONE) return fail("writing " + name);
      }
      for (const auto& key : changes.removed) {
        sqlite3_reset(remove.get());
        remove.Bind(1, name);
        remove.Bind(2, key);
        if (sqlite3_step(remove.get()) != SQLITE_DONE) return fail("writing " + name);
      }
    }
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("committing");
  // Only a committed write counts: after a failure the next save writes it all again.
  for (auto& [name, rows] : now) saved_[name] = std::move(rows);
  return util::Ok();
}

}  // namespace orbika::fakes
