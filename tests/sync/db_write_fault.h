// A planned failure of one of the view database's write transactions, the
// writes a killed agent never makes, and the scope records a killed agent
// leaves behind: the ways an update's commit stops short that the generated
// update tests place at random; and the next agent's start of the database.
//
// The first write of each transaction goes to the engine's log after a
// write to another file (the data files and the activity file end the one
// before): counting those starts finds the transactions without knowing
// what the agent writes in them.
#ifndef SYNC_DB_WRITE_FAULT_H
#define SYNC_DB_WRITE_FAULT_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/eng_io.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Ioctl.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Update_Listeners.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "sync_served_view.h"
#include "tbs/tbs_uuid.h"

namespace sync_test {

struct DbWriteFault {
    std::atomic<bool> armed{false};
    std::atomic<bool> fired{false};
    std::atomic<bool> in_log{false};
    std::atomic<int> nth{0};
    std::atomic<int> left{0};
    std::atomic<int> err{0};
    std::atomic<bool> sticky{false};
};

inline DbWriteFault g_db_write_fault;

inline bool is_engine_log(int fd)
{
    char buf[1024];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
    return n > 4 && std::string(buf + n - 4, 4) == ".log";
}

inline void db_write_fault_observer(int fd, int64_t, size_t)
{
    DbWriteFault &f = g_db_write_fault;
    const bool log = is_engine_log(fd);
    const bool start = log && !f.in_log.load();
    f.in_log = log;
    if (!start || !f.armed.load() || --f.left > 0)
        return;
    // The observer runs before the write is counted: this very write fails.
    f.armed = false;
    f.fired = true;
    eio_fault_set(EIO_OP_WRITE, eio_op_count(EIO_OP_WRITE) + 1, EIO_FAULT_FAIL, f.err.load(), f.sticky.load());
}

// Plans the failure of the first write of the nth write transaction after
// arm_db_write_fault (err: EIO, ENOSPC); every other write succeeds.
inline void plan_db_write_fault(int nth, int err)
{
    DbWriteFault &f = g_db_write_fault;
    f.armed = false;
    f.fired = false;
    f.in_log = false;
    f.err = err;
    f.nth = nth;
    f.sticky = false;
    eio_fault_reset();
    eio_set_write_observer(db_write_fault_observer);
}

// Starts counting the planned transactions (from any thread).
inline void arm_db_write_fault()
{
    g_db_write_fault.left = g_db_write_fault.nth.load();
    g_db_write_fault.armed = true;
}

// From now on, the first write of the nth write transaction fails with err
// (EIO, ENOSPC); every other write succeeds.
inline void fail_db_write(int nth, int err)
{
    plan_db_write_fault(nth, err);
    arm_db_write_fault();
}

// From the first write of the nth write transaction on, every write of the
// engine fails (EIO) until db_write_failed: the database holds what had
// committed before, as a kill of the agent there leaves it.
inline void kill_db_writes(int nth)
{
    plan_db_write_fault(nth, EIO);
    g_db_write_fault.sticky = true;
    arm_db_write_fault();
}

// Ends the plan of fail_db_write or kill_db_writes: whether its write failed.
inline bool db_write_failed()
{
    g_db_write_fault.armed = false;
    eio_set_write_observer(nullptr);
    eio_fault_reset();
    return g_db_write_fault.fired.load();
}

// Every scope as an update's begin leaves it at gn: what an agent killed in
// the middle of that update leaves (a scope the update had not reached yet
// reads the same to the next update).
inline void leave_scopes_begun(uint32_t gn)
{
    std::vector<tarn_scope_t> scopes;
    ASSERT_EQ(0, TNAgent_View_db::get_scopes(0, scopes));
    for (const tarn_scope_t &scope : scopes) {
        if (tbs_oid_cmp(&scope.scope_oid, &TNAgent_View_db::default_scope_oid()) == 0)
            ASSERT_EQ(0, tarn_db_begin_def_scope(gn));
        else
            ASSERT_EQ(0, tarn_db_begin_lr_scope_update(&scope.scope_oid, gn));
    }
}

// Closes the view's database (storage: its directory) and starts it again
// as the next agent's start does, running between in between: the
// database, then, its VOBs mounted, the settling of what an update killed
// on the way left. "" or what the start answered.
inline std::string start_db_again(const std::string &storage, const std::function<void()> &between)
{
    // The ended agent's work ends with it: the background reads and driver
    // flushes the pool still runs or holds queued would otherwise read and
    // store across the close and the new start (its recovery may number
    // the records anew), which no new process ever sees.
    settle_pool();
    char here[4096];
    EXPECT_NE(nullptr, getcwd(here, sizeof here));
    EXPECT_EQ(0, chdir(storage.c_str()));
    EXPECT_EQ(0, tarn_db_close());
    between();
    int created = 0;
    const int started = tarn_db_init(&created);
    std::string kept;
    if (started == 0) {
        // A new agent starts with empty caches, and the driver forgets the
        // handles of the one killed: the database may have been rebuilt
        // from its dump, its records numbered anew.
        TNAgent_LYRA_Ioctl ioctl(TNAgent_View_Handler::get_view());
        EXPECT_EQ(0, TNAgent_Metadata::view_inval_view(&ioctl, true, true, false));
        // The view is served at the number its database holds (a damaged
        // one that cannot tell it is left to the update that meets it).
        uint32_t gn = 0;
        if (TNAgent_View_db::get_view_gn(&gn) == 0)
            TNAgent_View::set_current_gn(gn, false);
        TNAgent_Cltxt_Plus_DB_Listener start(nullptr, 0, TNAgent_View_Handler::get_view(), nullptr);
        const int status = start.keep_killed_update();
        if (status != 0 || !start.get_message_copy().empty())
            kept = ", its start answers " + std::to_string(status) + ": " + start.get_message_copy();
    }
    EXPECT_EQ(0, chdir(here));
    return (started != 0 ? ", the database then starts with " + std::to_string(started) : "") +
           std::string(created != 0 ? ", made anew" : "") + kept;
}

} // namespace sync_test

#endif
