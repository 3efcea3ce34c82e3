// pondrel's native side: one MariaDB Connector/C connection and the statements run on it.
//
// Nothing in this header touches Python. Every member of Session and Run that talks to the
// server must be called with the GIL released and with Session::mu held; failures are thrown
// as DbError and turned into Python exceptions by the caller once it holds the GIL again.
#pragma once

#include <mysql.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pondrel {

// A failure reported by the server or the client library. `code` 0 marks one of ours.
struct DbError {
    unsigned code = 0;
    std::string sqlstate;
    std::string message;
};

struct Settings {
    std::string host = "127.0.0.1";
    unsigned port = 3306;
    std::optional<std::string> user, password, database, unix_socket;
    std::string charset = "utf8mb4";
    // seconds; the library's own default waits without end for a server that accepts the
    // connection and never answers
    unsigned connect_timeout = 10;
    // seconds one read or write of a round trip may wait for the server; past it the round trip
    // fails and the connection is dropped
    unsigned read_timeout = 30, write_timeout = 30;
    // seconds after a successful round trip during which ping() trusts the connection without
    // asking the server; 0 asks every time
    double ping_interval = 0.5;
};

// One value bound to a placeholder. `data` points at memory that stays valid and unchanged for
// the whole call (an immutable Python object the caller keeps alive); an `owned` value is read
// from `own` instead.
struct Param {
    enum_field_types type = MYSQL_TYPE_NULL;
    bool is_unsigned = false;
    long long i = 0;
    double d = 0;
    MYSQL_TIME t{};
    const char* data = nullptr;
    unsigned long len = 0;
    bool owned = false;
    std::string own;
};

// How a result column comes back to Python.
enum class Kind : std::uint8_t { Null, Int, UInt, Float, Double, Decimal, Text, Bytes, Date, DateTime, Time, Bit };

struct Column {
    std::string label;
    Kind kind = Kind::Text;
};

struct Cell {
    bool null = true;
    union {
        long long i;
        unsigned long long u;
        double d;
        float f;
    };
    MYSQL_TIME t;
    std::size_t off = 0, len = 0;  // text, bytes, decimals and bits: a slice of Batch::arena
    Cell() : i(0), t{} {}
};

// Rows fetched in one go: `rows` rows of `ncols` cells each, row-major.
struct Batch {
    std::vector<Cell> cells;
    std::string arena;
    std::size_t rows = 0;
    void clear() {
        cells.clear();
        arena.clear();
        rows = 0;
    }
};

// What this process knows of one server (one host and port, or one unix socket), shared by
// every connection to it and by every thread that uses them. A round trip or a connect that
// failed on a time limit marks the server as not answering: from then on a round trip to it
// fails at once instead of waiting out its own limits, until a fresh round trip shows that it
// answers again. That round trip, the probe, is a connect made by a thread of its own, started
// by a caller at most once per `ping_interval`; the caller that starts it waits a moment for
// its answer. Lock-free: callers may hold the GIL or not.
class Server : public std::enable_shared_from_this<Server> {
public:
    explicit Server(std::string where) : where_(std::move(where)) {}
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // "host:port" or the socket's path.
    const std::string& where() const { return where_; }
    // Before a round trip with the settings `s`: returns when it may go ahead, throws the
    // not-answering DbError otherwise.
    void admit(const Settings& s);
    void timed_out();  // a round trip or a connect to it failed on a time limit
    void answered();   // a round trip to it went well
    bool answering() const { return marked_at_.load(std::memory_order_acquire) == 0; }

private:
    bool start_probe(const Settings& s);
    void probe(const Settings& s);

    std::string where_;
    // steady-clock nanoseconds
    std::atomic<std::int64_t> marked_at_{0};    // when it was marked; 0 while it answers
    std::atomic<std::int64_t> probe_from_{0};   // when the last probe started
    std::atomic<std::int64_t> probe_until_{0};  // a probe runs until it ends or this passes; 0: none
    std::atomic<pid_t> probe_pid_{0};           // the process whose thread runs it
};

// The address `s` names, as Server::where() gives it.
std::string server_address(const Settings& s);

class Session {
public:
    // `server` (may be null: no sharing) is the record of the server `s` names.
    Session(Settings s, std::shared_ptr<Server> server) : settings_(std::move(s)), server_(std::move(server)) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Held (with the GIL released) by whoever talks to the server on this connection.
    std::mutex mu;

    const Settings& settings() const { return settings_; }
    bool closed() const { return closed_; }

    void connect();                        // a fresh handle: charset, timeout, autocommit off
    void close();                          // idempotent; the session stays closed
    void ping(bool reconnect, long attempts);
    void commit();
    void rollback();

    // The usable handle, or a DbError saying why there is none.
    MYSQL* handle();

    // Bookkeeping after every exchange with the server. A success starts the span in which
    // ping() answers without a round trip; a failure ends it, and a failure of the connection
    // itself (lost, timed out, out of step) drops the handle, so nothing runs on it again
    // until ping(reconnect=true) reconnects. A failure on a time limit marks the server as not
    // answering for every connection; a success clears that. Call after the statements are
    // given back.
    void mark_ok();
    void mark_failed(const DbError& e);

    // Before a statement's round trips: the usable handle, or a DbError at once when there is
    // none or when the server did not answer recently.
    MYSQL* begin_round_trip();
    // Before a further round trip of a statement under way (more rows): no such test, only the
    // clock that tells a time limit from other failures starts again.
    void stamp() { began_ = std::chrono::steady_clock::now(); }

    // A prepared statement for `sql`, from the cache when `cached` is true.
    MYSQL_STMT* prepare(const std::string& sql, bool cached);
    // Gives back a statement from prepare(): a cached one stays prepared unless `broken`.
    void release(MYSQL_STMT* stmt, const std::string& sql, bool cached, bool broken);

private:
    void begin(unsigned limit);
    void drop_statements();
    void drop_handle();
    [[noreturn]] void fail_round_trip(MYSQL* m);

    Settings settings_;
    std::shared_ptr<Server> server_;
    // the exchange under way: when it began and the shortest limit that may end it (seconds)
    std::chrono::steady_clock::time_point began_;
    unsigned limit_ = 0;
    MYSQL* m_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> last_ok_;
    std::atomic<bool> closed_{false};

    // Prepared statements by SQL text, most recently used first.
    static constexpr std::size_t kCacheSize = 64;
    std::list<std::pair<std::string, MYSQL_STMT*>> lru_;
    std::unordered_map<std::string, std::list<std::pair<std::string, MYSQL_STMT*>>::iterator> by_sql_;
};

// One execution of one statement (mu held, GIL released for every member but the accessors).
class Run {
public:
    // `chunk` > 0 reads the result through a server-side cursor, `chunk` rows per round trip.
    Run(Session& s, std::string sql, unsigned long chunk);
    ~Run();  // finish() must have run; the destructor only frees memory
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void execute(std::vector<Param>& params);
    const std::vector<Column>& columns() const { return columns_; }
    // Appends up to `max_rows` rows (0: all); false once the result is exhausted.
    bool fetch(Batch& out, std::size_t max_rows);
    unsigned long long affected() const { return affected_; }
    unsigned long long insert_id() const { return insert_id_; }
    // Reads and drops whatever the server still sends, gives the statement back.
    void finish();

private:
    [[noreturn]] void fail();
    void bind_result();

    Session& s_;
    std::string sql_;
    unsigned long chunk_;
    MYSQL_STMT* stmt_ = nullptr;
    bool broken_ = false;
    bool has_result_ = false;
    bool exhausted_ = true;
    unsigned long long affected_ = 0, insert_id_ = 0;
    std::vector<Column> columns_;
    std::vector<MYSQL_BIND> rbind_;
    std::vector<std::vector<char>> rbuf_;
    std::vector<Cell> rcell_;
    std::vector<unsigned long> rlen_;
    std::vector<my_bool> rnull_, rerr_;
};

// SQL text with every %s outside literals, quoted names and comments turned into ?, and %%
// into %. Returns the number of placeholders.
std::size_t convert_placeholders(const std::string& in, std::string& out);

// True for a name made only of ASCII letters, digits and underscores.
bool is_identifier(const std::string& name);

// Removes from `message` every text that shows one of `values` (or its start, when the server
// cut it short with "..."), replacing it with "?".
std::string redact(std::string message, std::vector<std::string> values);

}  // namespace pondrel
