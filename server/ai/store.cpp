/*
 * Keeps case reports in SQLite and reads them back per computer. Open makes the connection and the
 * schema before a CaseStore exists, so Add and List can count on both. Each of these two packs its
 * SQL into a lambda and awaits it on the store's worker, where short-lived Stmt objects prepare,
 * bind and step. SQLite failures come back as Internal errors with SQLite's text.
 */
#include "server/ai/store.h"

#include <sqlite3.h>

namespace corvane::rendezvous::ai {

namespace {

// Runs at each Open, so both statements tolerate what is already there. The index serves the
// filter on computer and the order by time that Add's trim and List share.
const char* kSchema =
    "CREATE TABLE IF NOT EXISTS cases ("
    "  id INTEGER PRIMARY KEY,"
    "  computer TEXT NOT NULL,"
    "  code TEXT NOT NULL,"
    "  host TEXT NOT NULL,"
    "  time_ms INTEGER NOT NULL,"
    "  title TEXT NOT NULL,"
    "  report TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS cases_by_computer ON cases (computer, time_ms);";

// A prepared statement, finalized when it goes.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK && st_ != nullptr; }
  // SQLITE_TRANSIENT makes SQLite copy the text, so s need not outlive the call. Indexes start at
  // 1.
  void bind(int i, const std::string& s) { sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }
  void bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  int step() { return sqlite3_step(st_); }
  // The text is fetched before its byte count, the order SQLite asks for, since the fetch may
  // convert the value. A NULL column gives an empty string.
  std::string text(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
  }
  int64_t int64(int col) const { return sqlite3_column_int64(st_, col); }
  // The message is the connection's latest, so call this before anything else uses db_.
  Error error(const std::string& what) const { return Internal(what + ": " + sqlite3_errmsg(db_)); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

}  // namespace

struct CaseStore::Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close(db); }
};

Result<std::unique_ptr<CaseStore>> CaseStore::Open(const std::string& path) {
  auto d = std::make_unique<Db>();
  int rc = sqlite3_open_v2(path.c_str(), &d->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = d->db ? sqlite3_errmsg(d->db) : sqlite3_errstr(rc);
    return Internal("open " + path + ": " + why);
  }
  sqlite3_busy_timeout(d->db, 5000);
  char* err = nullptr;
  // The schema is fixed text; nothing from outside goes into it.
  if (sqlite3_exec(d->db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : "unknown error";
    sqlite3_free(err);
    return Internal("create tables in " + path + ": " + why);
  }
  return std::unique_ptr<CaseStore>(new CaseStore(std::move(d)));
}

CaseStore::CaseStore(std::unique_ptr<Db> db) : db_(std::move(db)) {}

// Waits for the worker first, since its lambdas hold a bare pointer to the Db that db_ owns.
CaseStore::~CaseStore() { thread_.pool().join(); }

// The lambdas run on the store's thread. Their captures get names of their own: GCC destroys a
// coroutine parameter twice when a lambda inside captures it under the same name.
Task<Status> CaseStore::Add(std::string computer, Case c) {
  Db* d = db_.get();
  auto work = [d, who = computer, k = c]() -> Status {
    Stmt ins(d->db, "INSERT INTO cases (computer, code, host, time_ms, title, report) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!ins.ok()) return ins.error("prepare insert");
    ins.bind(1, who);
    ins.bind(2, k.code);
    ins.bind(3, k.host);
    ins.bind(4, k.timeMs);
    ins.bind(5, k.title);
    ins.bind(6, k.report);
    if (ins.step() != SQLITE_DONE) return ins.error("insert case");
    // The insert has committed by now, so a failed trim returns an error with the new case still
    // stored. With 201 rows, the one last in List's order goes; that is the new one if its timeMs
    // is the oldest.
    Stmt trim(d->db,
              "DELETE FROM cases WHERE computer = ?1 AND id NOT IN "
              "(SELECT id FROM cases WHERE computer = ?1 ORDER BY time_ms DESC, id DESC LIMIT ?2)");
    if (!trim.ok()) return trim.error("prepare trim");
    trim.bind(1, who);
    trim.bind(2, int64_t{kKeepPerComputer});
    if (trim.step() != SQLITE_DONE) return trim.error("trim cases");
    return Ok();
  };
  co_return co_await thread_.Run(std::move(work));
}

Task<Result<std::vector<Case>>> CaseStore::List(std::string computer, int limit) {
  Db* d = db_.get();
  auto work = [d, who = computer, most = limit]() -> Result<std::vector<Case>> {
    Stmt q(d->db,
           "SELECT time_ms, code, host, title, report FROM cases WHERE computer = ?1 "
           "ORDER BY time_ms DESC, id DESC LIMIT ?2");
    if (!q.ok()) return q.error("prepare list");
    q.bind(1, who);
    // SQLite reads a negative LIMIT as no limit; zero gives an empty list.
    q.bind(2, int64_t{most});
    std::vector<Case> out;
    for (;;) {
      int rc = q.step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return q.error("list cases");
      Case c;
      c.timeMs = q.int64(0);
      c.code = q.text(1);
      c.host = q.text(2);
      c.title = q.text(3);
      c.report = q.text(4);
      out.push_back(std::move(c));
    }
    return out;
  };
  co_return co_await thread_.Run(std::move(work));
}

}  // namespace corvane::rendezvous::ai
