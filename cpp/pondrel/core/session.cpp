// The native side of a pondrel connection: connecting, the prepared-statement cache, running a
// statement and reading its rows. No Python here: every function runs with the GIL released.
#include "session.hpp"

#include <errmsg.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <system_error>
#include <thread>

namespace pondrel {

namespace {

DbError error_of(MYSQL* m) {
    DbError e;
    e.code = mysql_errno(m);
    e.sqlstate = mysql_sqlstate(m);
    e.message = mysql_error(m);
    if (e.message.empty()) e.message = "unknown error from the database client";
    return e;
}

DbError error_of(MYSQL_STMT* st) {
    DbError e;
    e.code = mysql_stmt_errno(st);
    e.sqlstate = mysql_stmt_sqlstate(st);
    e.message = mysql_stmt_error(st);
    if (e.message.empty()) e.message = "unknown error from the database client";
    return e;
}

DbError own_error(std::string message, const char* sqlstate = "HY000") {
    DbError e;
    e.code = 0;
    e.sqlstate = sqlstate;
    e.message = std::move(message);
    return e;
}

// Initial size of the buffer a text or bytes column is read into; longer values are read again
// at their full length.
constexpr unsigned long kMinBuffer = 64;
constexpr unsigned long kMaxBuffer = 16384;

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::int64_t ns_of(double seconds) { return static_cast<std::int64_t>(seconds * 1e9); }

// How long the caller that starts a probe waits for its answer before it gives up.
constexpr std::int64_t kProbeWait = 250'000'000;

// The shortest of the limits (seconds; 0 is none) that may end an exchange; 0 when none may.
unsigned shortest(std::initializer_list<unsigned> limits) {
    unsigned least = 0;
    for (unsigned l : limits)
        if (l && (!least || l < least)) least = l;
    return least;
}

unsigned round_trip_limit(const Settings& s) { return shortest({s.read_timeout, s.write_timeout}); }
// A connect waits for the server's greeting up to connect_timeout, for the rest of the login
// up to the round trip limits.
unsigned connect_limit(const Settings& s) { return shortest({s.connect_timeout, s.read_timeout, s.write_timeout}); }

// True when `e` ended an exchange by a limit running out: the exchange, which began `took` ago
// and which no limit shorter than `limit` seconds could end, failed as the client library
// reports a server that is lost or out of reach. The library reports it alike whether the
// server went away or kept silent, so the time tells them apart.
bool on_time_limit(const DbError& e, Clock::duration took, unsigned limit) {
    if (!limit) return false;
    switch (e.code) {
        case CR_CONNECTION_ERROR:
        case CR_CONN_HOST_ERROR:
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
        case CR_SERVER_LOST_EXTENDED:
        case CR_ERR_NET_READ:
        case CR_ERR_NET_WRITE:
            return took >= std::chrono::seconds(limit) - std::chrono::milliseconds(50);
        default:
            return false;
    }
}

// A fresh handle, connected and logged in with autocommit off.
MYSQL* open_handle(const Settings& s) {
    MYSQL* m = mysql_init(nullptr);
    if (!m) throw own_error("out of memory for a database connection");
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, s.charset.c_str());
    my_bool off = 0;
    mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
    unsigned int no_local_files = 0;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
    if (s.connect_timeout) {
        unsigned int t = s.connect_timeout;
        mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &t);
    }
    if (s.read_timeout) {
        unsigned int t = s.read_timeout;
        mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t);
    }
    if (s.write_timeout) {
        unsigned int t = s.write_timeout;
        mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t);
    }
    const char* host = s.host.c_str();
    const char* sock = nullptr;
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    if (s.unix_socket) {
        protocol = MYSQL_PROTOCOL_SOCKET;
        host = "localhost";
        sock = s.unix_socket->c_str();
    }
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    if (!mysql_real_connect(m, host, s.user ? s.user->c_str() : nullptr, s.password ? s.password->c_str() : nullptr,
                            s.database ? s.database->c_str() : nullptr, s.port, sock, 0) ||
        mysql_autocommit(m, 0)) {
        DbError e = error_of(m);
        mysql_close(m);
        throw e;
    }
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server
// ---------------------------------------------------------------------------------------------

std::string server_address(const Settings& s) {
    return s.unix_socket ? *s.unix_socket : s.host + ":" + std::to_string(s.port);
}

void Server::timed_out() { marked_at_.store(now_ns(), std::memory_order_release); }

void Server::answered() {
    if (marked_at_.load(std::memory_order_relaxed)) marked_at_.store(0, std::memory_order_release);
}

void Server::admit(const Settings& s) {
    std::int64_t marked = marked_at_.load(std::memory_order_acquire);
    if (!marked) return;
    std::int64_t now = now_ns();
    std::int64_t until = probe_until_.load(std::memory_order_acquire);
    // a probe started before a fork runs in the parent only
    if (!until || now >= until || probe_pid_.load(std::memory_order_acquire) != getpid()) {
        // No probe under way: one is due once ping_interval has passed since the mark and since
        // the last probe began. Of the callers that find it due, one starts it.
        std::int64_t from = probe_from_.load(std::memory_order_acquire);
        if (now - std::max(marked, from) >= ns_of(s.ping_interval) &&
            probe_from_.compare_exchange_strong(from, now, std::memory_order_acq_rel)) {
            // bounded by the probe's own limits (a greeting, then the login's round trips)
            std::int64_t bound = ns_of(1.0 + s.connect_timeout + 2.0 * s.read_timeout + s.write_timeout);
            probe_pid_.store(getpid(), std::memory_order_release);
            probe_until_.store(now + bound, std::memory_order_release);
            if (!start_probe(s)) {
                // no thread to ask from: this caller's own round trip asks
                probe_until_.store(0, std::memory_order_release);
                return;
            }
            while (probe_until_.load(std::memory_order_acquire) && now_ns() - now < kProbeWait)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (answering()) return;
        }
    }
    throw own_error("the database server at " + where_ +
                        " did not answer recently (a request to it ran out of time); "
                        "not waiting for it until it answers again",
                    "08S01");
}

bool Server::start_probe(const Settings& s) {
    // The probe thread takes no signal: they stay with the threads that expect them, and none
    // cuts its wait short.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        std::thread([self = shared_from_this(), s] { self->probe(s); }).detach();
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

void Server::probe(const Settings& s) {
    auto began = Clock::now();
    bool silent = false;
    try {
        mysql_close(open_handle(s));
    } catch (const DbError& e) {
        // a refusal or a server error is an answer too: only silence keeps the mark
        silent = on_time_limit(e, Clock::now() - began, connect_limit(s));
    }
    if (!silent) answered();
    probe_until_.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Session
// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------
// Session
// ---------------------------------------------------------------------------------------------

Session::~Session() { drop_handle(); }

void Session::drop_handle() {
    // Closing the handle first detaches its statements, so freeing them sends nothing over a
    // connection that may be dead.
    if (m_) mysql_close(m_);
    m_ = nullptr;
    drop_statements();
}

void Session::drop_statements() {
    for (auto& [sql, st] : lru_) mysql_stmt_close(st);
    lru_.clear();
    by_sql_.clear();
}

void Session::begin(unsigned limit) {
    if (server_) server_->admit(settings_);
    began_ = Clock::now();
    limit_ = limit;
}

MYSQL* Session::begin_round_trip() {
    MYSQL* m = handle();
    begin(round_trip_limit(settings_));
    return m;
}

void Session::connect() {
    drop_handle();
    begin(connect_limit(settings_));
    try {
        m_ = open_handle(settings_);
    } catch (const DbError& e) {
        mark_failed(e);
        throw;
    }
    mark_ok();
}

void Session::mark_ok() {
    last_ok_ = Clock::now();
    if (server_) server_->answered();
}

void Session::mark_failed(const DbError& e) {
    last_ok_.reset();
    if (server_ && on_time_limit(e, Clock::now() - began_, limit_)) server_->timed_out();
    if (!m_) return;
    // The client library's own errors (lost or timed out connection, commands out of step) leave
    // the connection in no known state; the server's errors (a duplicate key, a syntax error)
    // leave it and its transaction as they were.
    bool client = (e.code >= CR_MIN_ERROR && e.code <= CR_MAX_ERROR) || (e.code >= 5000 && e.code < 6000);
    if (client || mysql_get_socket(m_) == MARIADB_INVALID_SOCKET) drop_handle();
}

void Session::fail_round_trip(MYSQL* m) {
    DbError e = error_of(m);
    mark_failed(e);
    throw e;
}

void Session::close() {
    drop_handle();
    closed_ = true;
}

MYSQL* Session::handle() {
    if (closed_) throw own_error("the connection is closed", "08003");
    if (!m_) throw own_error("not connected to the server (the connection was lost)", "08003");
    return m_;
}

void Session::ping(bool reconnect, long attempts) {
    if (closed_) throw own_error("the connection is closed", "08003");
    DbError last;
    if (m_) {
        // a round trip that went well a moment ago vouches for the connection
        auto now = std::chrono::steady_clock::now();
        if (last_ok_ && settings_.ping_interval > 0 &&
            now - *last_ok_ < std::chrono::duration<double>(settings_.ping_interval))
            return;
        begin(round_trip_limit(settings_));
        if (mysql_ping(m_) == 0) {
            mark_ok();
            return;
        }
        last = error_of(m_);
        mark_failed(last);
    } else {
        last = own_error("not connected to the server (the connection was lost)", "08003");
    }
    if (!reconnect) throw last;
    // The old connection is gone for good: its statements and transaction went with it.
    drop_handle();
    for (long a = 0; a < attempts; ++a) {
        try {
            connect();
            return;
        } catch (DbError& e) {
            last = std::move(e);
        }
    }
    throw last;
}

void Session::commit() {
    MYSQL* m = begin_round_trip();
    if (mysql_commit(m)) fail_round_trip(m);
    mark_ok();
}

void Session::rollback() {
    MYSQL* m = begin_round_trip();
    if (mysql_rollback(m)) fail_round_trip(m);
    mark_ok();
}

MYSQL_STMT* Session::prepare(const std::string& sql, bool cached) {
    MYSQL* m = handle();
    if (cached) {
        auto it = by_sql_.find(sql);
        if (it != by_sql_.end()) {
            lru_.splice(lru_.begin(), lru_, it->second);
            return it->second->second;
        }
    }
    MYSQL_STMT* st = mysql_stmt_init(m);
    if (!st) throw error_of(m);
    if (mysql_stmt_prepare(st, sql.data(), sql.size())) {
        DbError e = error_of(st);
        mysql_stmt_close(st);
        throw e;
    }
    if (cached) {
        lru_.emplace_front(sql, st);
        by_sql_[sql] = lru_.begin();
        if (lru_.size() > kCacheSize) {
            auto& [old_sql, old] = lru_.back();
            mysql_stmt_close(old);
            by_sql_.erase(old_sql);
            lru_.pop_back();
        }
    }
    return st;
}

void Session::release(MYSQL_STMT* st, const std::string& sql, bool cached, bool broken) {
    if (cached) {
        auto it = by_sql_.find(sql);
        if (it != by_sql_.end() && it->second->second == st) {
            if (!broken) return;
            lru_.erase(it->second);
            by_sql_.erase(it);
        }
    }
    mysql_stmt_close(st);
}

// ---------------------------------------------------------------------------------------------
// Run
// ---------------------------------------------------------------------------------------------

Run::Run(Session& s, std::string sql, unsigned long chunk) : s_(s), sql_(std::move(sql)), chunk_(chunk) {}

Run::~Run() {
    if (stmt_) s_.release(stmt_, sql_, chunk_ == 0, true);
}

void Run::fail() {
    broken_ = true;
    throw error_of(stmt_);
}

void Run::execute(std::vector<Param>& params) {
    s_.begin_round_trip();
    stmt_ = s_.prepare(sql_, chunk_ == 0);
    unsigned long n = mysql_stmt_param_count(stmt_);
    if (n != params.size())
        throw own_error("the statement has " + std::to_string(n) + " placeholders but " +
                            std::to_string(params.size()) + " values were given",
                        "07001");
    if (chunk_) {
        unsigned long cursor = CURSOR_TYPE_READ_ONLY;
        unsigned long prefetch = chunk_;
        if (mysql_stmt_attr_set(stmt_, STMT_ATTR_CURSOR_TYPE, &cursor) ||
            mysql_stmt_attr_set(stmt_, STMT_ATTR_PREFETCH_ROWS, &prefetch))
            fail();
    }
    if (n) {
        std::vector<MYSQL_BIND> pb(n);
        std::memset(pb.data(), 0, sizeof(MYSQL_BIND) * n);
        for (unsigned long i = 0; i < n; ++i) {
            Param& p = params[i];
            MYSQL_BIND& b = pb[i];
            b.buffer_type = p.type;
            switch (p.type) {
                case MYSQL_TYPE_NULL:
                    break;
                case MYSQL_TYPE_LONGLONG:
                    b.buffer = &p.i;
                    b.is_unsigned = p.is_unsigned;
                    break;
                case MYSQL_TYPE_DOUBLE:
                    b.buffer = &p.d;
                    break;
                case MYSQL_TYPE_DATE:
                case MYSQL_TYPE_DATETIME:
                case MYSQL_TYPE_TIME:
                    b.buffer = &p.t;
                    break;
                default:  // text, bytes and decimals
                    b.buffer = const_cast<char*>(p.owned ? p.own.data() : p.data);
                    b.buffer_length = p.len;
                    b.length = &p.len;
                    break;
            }
        }
        if (mysql_stmt_bind_param(stmt_, pb.data())) fail();
        if (mysql_stmt_execute(stmt_)) fail();
    } else {
        if (mysql_stmt_execute(stmt_)) fail();
    }
    if (mysql_stmt_field_count(stmt_) > 0) {
        has_result_ = true;
        exhausted_ = false;
        bind_result();
    } else {
        affected_ = mysql_stmt_affected_rows(stmt_);
        insert_id_ = mysql_stmt_insert_id(stmt_);
    }
}

void Run::bind_result() {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    if (!meta) fail();
    unsigned int n = mysql_num_fields(meta);
    MYSQL_FIELD* f = mysql_fetch_fields(meta);
    columns_.assign(n, Column{});
    rbind_.assign(n, MYSQL_BIND{});
    std::memset(rbind_.data(), 0, sizeof(MYSQL_BIND) * n);
    rbuf_.assign(n, {});
    rcell_.assign(n, Cell{});
    rlen_.assign(n, 0);
    rnull_.assign(n, 0);
    rerr_.assign(n, 0);
    for (unsigned int i = 0; i < n; ++i) {
        Column& col = columns_[i];
        col.label.assign(f[i].name, f[i].name_length);
        MYSQL_BIND& b = rbind_[i];
        b.length = &rlen_[i];
        b.is_null = &rnull_[i];
        b.error = &rerr_[i];
        bool is_unsigned = (f[i].flags & UNSIGNED_FLAG) != 0;
        bool binary = f[i].charsetnr == 63;
        switch (f[i].type) {
            case MYSQL_TYPE_TINY:
            case MYSQL_TYPE_SHORT:
            case MYSQL_TYPE_LONG:
            case MYSQL_TYPE_INT24:
            case MYSQL_TYPE_LONGLONG:
            case MYSQL_TYPE_YEAR:
                col.kind = is_unsigned ? Kind::UInt : Kind::Int;
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.is_unsigned = is_unsigned;
                b.buffer = &rcell_[i].i;
                continue;
            case MYSQL_TYPE_FLOAT:
                col.kind = Kind::Float;
                b.buffer_type = MYSQL_TYPE_FLOAT;
                b.buffer = &rcell_[i].f;
                continue;
            case MYSQL_TYPE_DOUBLE:
                col.kind = Kind::Double;
                b.buffer_type = MYSQL_TYPE_DOUBLE;
                b.buffer = &rcell_[i].d;
                continue;
            case MYSQL_TYPE_DATE:
            case MYSQL_TYPE_NEWDATE:
                col.kind = Kind::Date;
                b.buffer_type = MYSQL_TYPE_DATE;
                b.buffer = &rcell_[i].t;
                continue;
            case MYSQL_TYPE_DATETIME:
            case MYSQL_TYPE_TIMESTAMP:
            case MYSQL_TYPE_DATETIME2:
            case MYSQL_TYPE_TIMESTAMP2:
                col.kind = Kind::DateTime;
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &rcell_[i].t;
                continue;
            case MYSQL_TYPE_TIME:
            case MYSQL_TYPE_TIME2:
                col.kind = Kind::Time;
                b.buffer_type = MYSQL_TYPE_TIME;
                b.buffer = &rcell_[i].t;
                continue;
            case MYSQL_TYPE_DECIMAL:
            case MYSQL_TYPE_NEWDECIMAL:
                col.kind = Kind::Decimal;
                break;
            case MYSQL_TYPE_BIT:
                col.kind = Kind::Bit;
                break;
            case MYSQL_TYPE_NULL:
                col.kind = Kind::Null;
                break;
            case MYSQL_TYPE_GEOMETRY:
                col.kind = Kind::Bytes;
                break;
            default:  // the string and blob family, enums, sets, JSON
                col.kind = binary ? Kind::Bytes : Kind::Text;
                break;
        }
        // variable length: read into a buffer, longer values again at their full length
        unsigned long size = std::clamp<unsigned long>(f[i].length, kMinBuffer, kMaxBuffer);
        rbuf_[i].resize(size);
        b.buffer_type = col.kind == Kind::Text || col.kind == Kind::Decimal ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
        b.buffer = rbuf_[i].data();
        b.buffer_length = size;
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(stmt_, rbind_.data())) fail();
}

bool Run::fetch(Batch& out, std::size_t max_rows) {
    if (exhausted_) return false;
    s_.stamp();
    const std::size_t n = columns_.size();
    for (std::size_t got = 0; max_rows == 0 || got < max_rows; ++got) {
        int rc = mysql_stmt_fetch(stmt_);
        if (rc == MYSQL_NO_DATA) {
            exhausted_ = true;
            return false;
        }
        if (rc == 1) fail();
        for (std::size_t i = 0; i < n; ++i) {
            Cell c;
            c.null = rnull_[i] != 0;
            if (!c.null) {
                switch (columns_[i].kind) {
                    case Kind::Int:
                    case Kind::UInt:
                        c.i = rcell_[i].i;
                        break;
                    case Kind::Float:
                        c.f = rcell_[i].f;
                        break;
                    case Kind::Double:
                        c.d = rcell_[i].d;
                        break;
                    case Kind::Date:
                    case Kind::DateTime:
                    case Kind::Time:
                        c.t = rcell_[i].t;
                        break;
                    default: {
                        std::size_t len = rlen_[i];
                        c.off = out.arena.size();
                        c.len = len;
                        if (len <= rbuf_[i].size()) {
                            out.arena.append(rbuf_[i].data(), len);
                        } else {
                            out.arena.resize(c.off + len);
                            MYSQL_BIND whole;
                            std::memset(&whole, 0, sizeof whole);
                            unsigned long got_len = 0;
                            whole.buffer_type = rbind_[i].buffer_type;
                            whole.buffer = out.arena.data() + c.off;
                            whole.buffer_length = len;
                            whole.length = &got_len;
                            if (mysql_stmt_fetch_column(stmt_, &whole, static_cast<unsigned int>(i), 0)) fail();
                        }
                        break;
                    }
                }
            }
            out.cells.push_back(c);
        }
        ++out.rows;
    }
    return true;
}

void Run::finish() {
    if (!stmt_) return;
    if (!broken_ && has_result_) {
        // unread rows of an unbuffered result, or an open cursor
        if (mysql_stmt_free_result(stmt_)) broken_ = true;
    }
    // further result sets (a procedure call) are read and dropped
    while (!broken_ && mysql_stmt_more_results(stmt_)) {
        int rc = mysql_stmt_next_result(stmt_);
        if (rc > 0) broken_ = true;
        if (rc != 0) break;
        if (mysql_stmt_free_result(stmt_)) broken_ = true;
    }
    MYSQL_STMT* st = stmt_;
    stmt_ = nullptr;
    s_.release(st, sql_, chunk_ == 0, broken_);
}

// ---------------------------------------------------------------------------------------------
// SQL text
// ---------------------------------------------------------------------------------------------

std::size_t convert_placeholders(const std::string& in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    std::size_t count = 0;
    const std::size_t n = in.size();
    std::size_t i = 0;
    auto copy_until = [&](std::size_t end) {
        out.append(in, i, end - i);
        i = end;
    };
    while (i < n) {
        char c = in[i];
        if (c == '\'' || c == '"') {
            // a string literal: backslash escapes and doubled quotes stay inside it
            std::size_t j = i + 1;
            while (j < n) {
                if (in[j] == '\\') {
                    j += 2;
                } else if (in[j] == c) {
                    if (j + 1 < n && in[j + 1] == c) {
                        j += 2;
                    } else {
                        ++j;
                        break;
                    }
                } else {
                    ++j;
                }
            }
            copy_until(std::min(j, n));
        } else if (c == '`') {
            std::size_t j = i + 1;
            while (j < n) {
                if (in[j] == '`') {
                    if (j + 1 < n && in[j + 1] == '`') {
                        j += 2;
                        continue;
                    }
                    ++j;
                    break;
                }
                ++j;
            }
            copy_until(std::min(j, n));
        } else if (c == '#' || (c == '-' && i + 1 < n && in[i + 1] == '-' &&
                                (i + 2 == n || static_cast<unsigned char>(in[i + 2]) <= ' '))) {
            std::size_t j = in.find('\n', i);
            copy_until(j == std::string::npos ? n : j);
        } else if (c == '/' && i + 1 < n && in[i + 1] == '*') {
            std::size_t j = in.find("*/", i + 2);
            copy_until(j == std::string::npos ? n : j + 2);
        } else if (c == '%' && i + 1 < n && in[i + 1] == 's') {
            out.push_back('?');
            ++count;
            i += 2;
        } else if (c == '%' && i + 1 < n && in[i + 1] == '%') {
            out.push_back('%');
            i += 2;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return count;
}

bool is_identifier(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::string redact(std::string message, std::vector<std::string> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](const std::string& v) { return v.empty(); }),
                 values.end());
    std::sort(values.begin(), values.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // Whole values wherever they stand, when long enough not to be any word of the message.
    for (const std::string& v : values) {
        if (v.size() < 4) continue;
        for (std::size_t p = message.find(v); p != std::string::npos; p = message.find(v, p + 1))
            message.replace(p, v.size(), "?");
    }
    // Quoted texts that are a value, or the start of one that the server cut short with "...".
    // Every quote may open such a text (an apostrophe in the message may leave them unpaired).
    for (std::size_t q = message.find('\''); q != std::string::npos; q = message.find('\'', q + 1)) {
        std::size_t s = q + 1;
        for (const std::string& v : values) {
            std::size_t l = 0;
            while (l < v.size() && s + l < message.size() && message[s + l] == v[l]) ++l;
            std::size_t end = std::string::npos;
            if (l == v.size() && s + l < message.size() && message[s + l] == '\'')
                end = s + l;
            else if (l > 0 && message.compare(s + l, 3, "...") == 0)
                end = s + l + 3;
            if (end != std::string::npos) {
                message.replace(s, end - s, "?");
                break;
            }
        }
    }
    return message;
}

}  // namespace pondrel
