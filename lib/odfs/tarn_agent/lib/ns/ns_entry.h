// What every ns_ entry point shares: its trace scope ("ns_rpc" and the entry
// point's name) and the name-space mutex held from its first step to its
// return; the write check of directory changes; the white-out and hijack
// steps the hijack calls share. The functions here require the mutex.
#ifndef NS_NS_ENTRY_H
#define NS_NS_ENTRY_H

#include <stdint.h>

#include "ns/tnagent_ns.h"
#include "ns_mutex.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "odfs/xdr/view_xdr.h"

// Opened first in every entry point: the trace scope, then the mutex (the
// mutex is released before the scope prints its exit).
class ns_entry {
public:
    explicit ns_entry(const char *name) : scope_(TNA_SUBSYS_AGENT, "ns_rpc", name) {}
    const TraceScope &trace() const { return scope_; }

private:
    TraceScope scope_;
    ns_lock_guard lock_;
};

// Write access to a directory for a change: DIR_RM when the change names an
// existing object (obj_vstat given), else DIR_ADD. With req_time and current
// given, *current tells whether req_time equals the directory's modification
// time read just before the change.
int dir_write_check(obj_entry *dir, view_vstat_t *dir_vstat, const view_vstat_t *obj_vstat,
                    const ks_timeval_t *req_time, bool_t *current);

// Removes the white-out record of name in dir (1067: no white-out; with
// hijack_only, 1002 when it is not hijacked).
int ns_unwhite_out_obj(obj_entry *dir, const char *name, int hijack_only);
// Removes the hijack mark of name in dir.
int ns_unmark_hijack_obj(obj_entry *dir, const char *name);

#endif
