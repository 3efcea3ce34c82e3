// The connection's set of timed-out pool calls, `_timed_out_calls`.
//
// The timeout watcher of a pool call adds the call's key when it reports the timeout; the
// completion of that call (thread pool or process pool) takes the key out again and drops its
// late outcome. Every reader and writer goes through these helpers, so that
//  * the key is always made by timed_out_key: (function name, call id), where a call id that is
//    a list, a map or a set is frozen into a hashable form (equal call ids give equal keys);
//  * the set is guarded by one mutex per connection, its own, and each insert and each
//    check-and-remove is one critical section. The mutex is never waited on with the GIL held.
//
// All functions are called with the GIL held.
#pragma once

#include "rpc.hpp"

#include <memory>
#include <mutex>

namespace rpc {

// (func_name, call_id), call_id frozen when it is not hashable as it is.
py::object timed_out_key(py::handle func_name, py::handle call_id);

// Holds the mutex of `conn`'s timed-out set for its lifetime.
class TimedOutLock {
public:
    explicit TimedOutLock(py::handle conn);
    ~TimedOutLock();
    TimedOutLock(const TimedOutLock&) = delete;
    TimedOutLock& operator=(const TimedOutLock&) = delete;

private:
    std::shared_ptr<std::mutex> mutex_;
};

// Add the call to conn._timed_out_calls.
void timed_out_insert(py::handle conn, py::handle func_name, py::handle call_id);

// When the call is in conn._timed_out_calls, remove it and return true; else false.
bool timed_out_take(py::handle conn, py::handle func_name, py::handle call_id);

}  // namespace rpc
