// Stands in for the entry points the name-space service does not serve yet:
// each answers 1001 (error detected by a subsystem) and writes no output.
#include "ns/ns_rpc.h"

namespace {
// One constant serves all the functions below, so their answer cannot drift apart. It is nonzero,
// as 0 is what the cache entry points return for success.
const int kNotServed = 1001;
} // namespace

// The parameters are unnamed because none is read: a null pointer or an unknown handle gives the
// same result as a good one. Callers must test the result first, since the handles, attributes and
// flags still hold whatever was in them before the call.
int ns_lookup(const view_fhandle_t *, const char *, view_hm_warp_opt, const char *, view_fhandle_t *,
              view_fhandle_t *, view_vstat_t *, uint32_t *, bool_t *, view_name_state_t *, ks_timeval_t *)
{
    return kNotServed;
}

// No name-space mutex is taken and no cache entry is referenced, so a caller has nothing to
// release afterwards.
int ns_root(const tbs_oid_t *, const tbs_uuid_t *, const char *, view_hm_warp_opt, view_fhandle_t *, view_vstat_t *,
            view_name_state_t *, bool_t *, ks_timeval_t *, bool_t *, tbs_oid_t *)
{
    return kNotServed;
}

int ns_getattr(const view_fhandle_t *, view_fhandle_t *, view_vstat_t *, ks_timeval_t *) { return kNotServed; }

int ns_revalidate(const view_fhandle_t *, view_fhandle_t *, view_vstat_t *) { return kNotServed; }

int ns_readlink(const view_fhandle_t *, uint32_t, uint32_t *, char *) { return kNotServed; }

// The character buffers are not even terminated, so they must not be read as strings after this
// result.
int ns_gpath(const view_fhandle_t *, int, uint32_t, char *, uint32_t, char *) { return kNotServed; }

int ns_mkdir(const view_fhandle_t *, const char *, const view_set_attr_t *, const ks_timeval_t *, view_fhandle_t *,
             view_vstat_t *, view_vstat_t *, bool_t *)
{
    return kNotServed;
}

int ns_create(const view_fhandle_t *, const char *, const view_set_attr_t *, uint32_t, const ks_timeval_t *,
              view_fhandle_t *, view_vstat_t *, char *, uint32_t *, view_vstat_t *, bool_t *)
{
    return kNotServed;
}

int ns_symlink(const view_fhandle_t *, const char *, const view_set_attr_t *, const char *, const ks_timeval_t *,
               view_fhandle_t *, view_vstat_t *, view_vstat_t *, bool_t *)
{
    return kNotServed;
}

int ns_link(const view_fhandle_t *, const view_fhandle_t *, const char *, const ks_timeval_t *, view_vstat_t *,
            bool_t *)
{
    return kNotServed;
}

// Nothing is removed, so no cached name, listing or attribute has to be flushed here.
int ns_remove(const view_fhandle_t *, const char *, const ks_timeval_t *, view_vstat_t *, bool_t *)
{
    return kNotServed;
}

int ns_rmdir(const view_fhandle_t *, const char *, const ks_timeval_t *, view_vstat_t *, bool_t *)
{
    return kNotServed;
}

// No state is kept between calls, so repeating the request gives the same answer and both names
// stay as they were.
int ns_rename(const view_fhandle_t *, const char *, const view_fhandle_t *, const char *, const ks_timeval_t *,
              view_vstat_t *, bool_t *)
{
    return kNotServed;
}

int ns_setattr(const view_fhandle_t *, const view_set_attr_t *, view_vstat_t *) { return kNotServed; }

int ns_change_mtype(const view_fhandle_t *, vob_mtype_t, view_vstat_t *) { return kNotServed; }

int ns_change_oid(const view_fhandle_t *, view_change_oid_option, view_vstat_t *) { return kNotServed; }

// The count and both flags keep the caller's own values and say nothing about the buffer.
int ns_get_cltxt(const view_fhandle_t *, uint32_t, uint32_t *, char *, bool_t *, bool_t *) { return kNotServed; }
