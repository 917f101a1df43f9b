#pragma once
// The emulator's state across restarts (--persist): an SQLite database in the
// state folder (emulator.db, mode 0600) with one table of rows
// (part, key, value), where each part of the platform (the control plane, the
// issuer, the model services) keeps its state as JSON texts under keys of its
// choosing. The parts are read once at start; after every request that may
// change something the rows that changed are written, every part in one
// transaction, so the file always holds the whole state as it was after some
// request and a crash mid-write leaves the state before it. A file that is
// not such a database is refused, never replaced.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/result.h"

struct sqlite3;

namespace orbika::fakes {

using StateRows = std::map<std::string, std::string>;  // key -> JSON text

// A part of the platform whose state outlives a restart.
class PersistentPart {
 public:
  virtual ~PersistentPart() = default;
  // Its whole state as rows, taken at one moment (under its own lock).
  virtual StateRows SaveRows() const = 0;
  // Replaces its state with the rows saved before; called before it serves.
  virtual util::Status LoadRows(const StateRows& rows) = 0;
};

class StateDb {
 public:
  // Opens (or creates, mode 0600) the database at `path` and checks it: a
  // file that is not an SQLite database, fails its integrity check or holds
  // another layout is an error naming the file, and the file is left as it is.
  static util::Result<std::unique_ptr<StateDb>> Open(const std::string& path);
  ~StateDb();
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;

  const std::string& path() const { return path_; }

  // The rows part `name` saved last (empty for a new database).
  const StateRows& Rows(const std::string& name) const;
  // Gives `part` its saved rows and saves it from now on; the part must
  // outlive this object or be detached by its end. An error (rows the part
  // cannot read) names the file.
  util::Status Attach(const std::string& name, PersistentPart* part);
  // Writes what changed in the attached parts since the last save, in one
  // transaction; nothing is written when nothing changed.
  util::Status Save();

 private:
  StateDb(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
  util::Status Exec(const std::string& sql);
  util::Error DbError(const std::string& what) const;

  const std::string path_;
  sqlite3* db_;
  std::mutex mu_;
  // What the file holds, per part: the last rows written.
  std::map<std::string, StateRows> saved_;
  std::vector<std::pair<std::string, PersistentPart*>> parts_;
};

}  // namespace orbika::fakes
