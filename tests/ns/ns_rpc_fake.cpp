/*
 * Answers the name-space entry points from scripts instead of doing name-space work. An entry
 * point packs its inputs into a Call, hands it to record(), and writes its outputs from the Script
 * that comes back. The helpers between them group entry points by the outputs they share, so a
 * handle, stat or directory answer is written in one place. Calls, scripts and the hook sit in one
 * process-wide state behind a mutex. A script must be set before the call it is meant for, and
 * reset() is needed between tests because the state outlives them.
 */
#include "ns/ns_rpc_fake.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace ns_fake {
namespace {

// mu guards the three other members. A script is not used up by a call: it answers each later call
// of its entry point until it is replaced or reset.
struct State {
    std::mutex mu;
    std::vector<Call> calls;
    std::map<std::string, Script> scripts;
    std::function<void(const Call &)> hook;
};

State &state()
{
    // Built on first use, which C++ makes safe when several threads arrive at once.
    static State s;
    return s;
}

// Records the call and returns its script; runs the hook outside the lock.
Script record(const Call &call)
{
    State &s = state();
    Script script;
    std::function<void(const Call &)> hook;
    {
        // The call is stored and its script and hook are copied under one hold of the lock, so a
        // concurrent script() or reset() falls wholly before or wholly after this call.
        std::lock_guard<std::mutex> lock(s.mu);
        s.calls.push_back(call);
        auto it = s.scripts.find(call.entry);
        // An entry point without a script keeps the default one: status 0 and zero outputs.
        if (it != s.scripts.end())
            script = it->second;
        // Copied so that the function stays alive while it runs, even if another thread replaces
        // the hook meanwhile.
        hook = s.hook;
    }
    // With the lock released, the hook may itself use calls() or script(), which would otherwise
    // deadlock on the non-recursive mutex. The answer is already picked, so a script set inside
    // the hook counts from the next call on.
    if (hook)
        hook(call);
    return script;
}

// Both vectors grow together, so one index serves both. A null pointer gives "" with true and an
// empty string "" with false, which keeps the two apart.
void add_string(Call &c, const char *text)
{
    c.strings.push_back(text != nullptr ? text : "");
    c.string_null.push_back(text == nullptr);
}

// has_sattr tells a null record from one that is all zero; with null, sattr stays zeroed.
void set_sattr(Call &c, const view_set_attr_t *sattr)
{
    c.has_sattr = sattr != nullptr;
    if (sattr != nullptr)
        c.sattr = *sattr;
}

void set_time(Call &c, const ks_timeval_t *t)
{
    c.has_req_time = t != nullptr;
    if (t != nullptr)
        c.req_time = *t;
}

// A text cut to room - 1 characters and terminated; its length.
uint32_t put_text(char *buf, uint32_t room, const std::string &text)
{
    // This test must come first: with room 0 the subtraction below would wrap to a huge size and
    // the copy would overrun the buffer.
    if (buf == nullptr || room == 0)
        return 0;
    // One byte is kept for the terminator, which the result does not count. "abcdef" with room 4
    // stores "abc" and returns 3; with room 1 it stores only the terminator and returns 0.
    const size_t n = std::min(text.size(), size_t(room) - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return uint32_t(n);
}

// Skips a null output, so the entry points can pass on their output pointers unchecked.
template <typename T>
void put(T *out, const T &value)
{
    if (out != nullptr)
        *out = value;
}

Call make(const char *entry)
{
    Call c;
    c.entry = entry;
    return c;
}

} // namespace

// A call that has already left the lock in record() holds its own copies, so its hook can still
// run after this returns. Stop the calling threads first if the hook refers to a test's locals.
void reset()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.calls.clear();
    s.scripts.clear();
    s.hook = nullptr;
}

void script(const std::string &entry, const Script &sc)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Replaces the whole earlier script, with no merging of fields. The name is not checked: a
    // misspelt one is stored but matches no call.
    s.scripts[entry] = sc;
}

std::vector<Call> calls()
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // The copy is made under the lock, so a test can walk it while other threads go on recording.
    return s.calls;
}

void set_hook(std::function<void(const Call &)> hook)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // An empty function or nullptr tests false in record(), which turns the hook off.
    s.hook = std::move(hook);
}

} // namespace ns_fake

using ns_fake::Call;
using ns_fake::Script;

namespace {
// Attribute answers: the object's handle and stat.
Script attr_out(const char *entry, const view_fhandle_t *file, view_fhandle_t *out_file, view_vstat_t *out_vstat)
{
    Call c = ns_fake::make(entry);
    // Input handles are copied by value, so the record stays valid after the caller's are gone.
    // Unlike outputs, they must not be null.
    c.handles.push_back(*file);
    const Script s = ns_fake::record(c);
    ns_fake::put(out_file, s.file);
    ns_fake::put(out_vstat, s.vstat);
    return s;
}

// Answers of a name resolved under a warp option.
Script resolved_out(Call c, view_hm_warp_opt warp, view_fhandle_t *out_file, view_vstat_t *out_vstat,
                    view_name_state_t *out_name_state, bool_t *out_fresh, ks_timeval_t *out_lvut)
{
    // The cast through 32 bits keeps a negative value from being sign-extended: -1 is recorded as
    // 0xFFFFFFFF. Both callers add no number of their own, so the warp option is numbers[0].
    c.numbers.push_back(uint64_t(uint32_t(warp)));
    const Script s = ns_fake::record(c);
    ns_fake::put(out_file, s.file);
    ns_fake::put(out_vstat, s.vstat);
    ns_fake::put(out_name_state, s.name_state);
    ns_fake::put(out_fresh, s.fresh);
    ns_fake::put(out_lvut, s.lvut);
    return s;
}

// Text answers of a file: the scripted text cut to the room.
Script text_out(const char *entry, const view_fhandle_t *file, uint32_t room, uint32_t *out_len, char *text)
{
    Call c = ns_fake::make(entry);
    c.handles.push_back(*file);
    c.numbers.push_back(room);
    const Script s = ns_fake::record(c);
    // The length is what was written after the cut, not the scripted text's full length; it is 0
    // when text is null or room is 0.
    ns_fake::put(out_len, ns_fake::put_text(text, room, s.text));
    return s;
}

// Answers of a new directory entry: the object and its directory.
Script made_out(const Call &c, view_fhandle_t *out_file, view_vstat_t *out_vstat, view_vstat_t *out_dir_vstat,
                bool_t *out_dir_current)
{
    // The call is recorded here, so callers must have filled in all inputs before; anything added
    // to c later would be lost.
    const Script s = ns_fake::record(c);
    ns_fake::put(out_file, s.file);
    ns_fake::put(out_vstat, s.vstat);
    ns_fake::put(out_dir_vstat, s.dir_vstat);
    ns_fake::put(out_dir_current, s.dir_current);
    return s;
}

// A call that names an entry of a directory.
Call dir_call(const char *entry, const view_fhandle_t *dir, const char *name)
{
    // Puts the directory at handles[0] and the entry's name at strings[0]; callers append further
    // strings after it.
    Call c = ns_fake::make(entry);
    c.handles.push_back(*dir);
    ns_fake::add_string(c, name);
    return c;
}

int dir_change(Call c, view_vstat_t *out_dir_vstat, bool_t *out_dir_current)
{
    const Script s = ns_fake::record(c);
    ns_fake::put(out_dir_vstat, s.dir_vstat);
    ns_fake::put(out_dir_current, s.dir_current);
    return s.status;
}

// Changes of one file answered with its stat.
int vstat_change(Call c, view_vstat_t *out_vstat)
{
    const Script s = ns_fake::record(c);
    ns_fake::put(out_vstat, s.vstat);
    return s.status;
}

// Serves changes whose only input besides the file is one number, found at numbers[0].
int numbered_change(const char *entry, const view_fhandle_t *file, uint64_t number, view_vstat_t *out_vstat)
{
    Call c = ns_fake::make(entry);
    c.handles.push_back(*file);
    c.numbers.push_back(number);
    return vstat_change(c, out_vstat);
}
} // namespace

int ns_lookup(const view_fhandle_t *dir, const char *name, view_hm_warp_opt warp, const char *resid_pname,
              view_fhandle_t *out_file, view_fhandle_t *out_last_dir, view_vstat_t *out_vstat,
              uint32_t *out_resid_used, bool_t *out_fresh, view_name_state_t *out_name_state, ks_timeval_t *out_lvut)
{
    Call c = dir_call("ns_lookup", dir, name);
    ns_fake::add_string(c, resid_pname);
    const Script s = resolved_out(c, warp, out_file, out_vstat, out_name_state, out_fresh, out_lvut);
    // Only a look-up has these two outputs, so they are written here from the script that
    // resolved_out returns.
    ns_fake::put(out_last_dir, s.last_dir);
    ns_fake::put(out_resid_used, s.resid_used);
    return s.status;
}

int ns_root(const tbs_oid_t *vob_oid, const tbs_uuid_t *replica_uuid, const char *pname, view_hm_warp_opt warp,
            view_fhandle_t *out_file, view_vstat_t *out_vstat, view_name_state_t *out_name_state, bool_t *out_fresh,
            ks_timeval_t *out_lvut, bool_t *out_co_bit, tbs_oid_t *out_co_ver_oid)
{
    Call c = ns_fake::make("ns_root");
    c.oids.push_back(*vob_oid);
    c.has_uuid = true;
    c.uuid = *replica_uuid;
    ns_fake::add_string(c, pname);
    // True marks a null pointer: index 0 is out_co_bit and index 1 is out_co_ver_oid.
    c.null_outputs = {out_co_bit == nullptr, out_co_ver_oid == nullptr};
    return resolved_out(c, warp, out_file, out_vstat, out_name_state, out_fresh, out_lvut).status;
}

int ns_getattr(const view_fhandle_t *file, view_fhandle_t *out_file, view_vstat_t *out_vstat, ks_timeval_t *out_lvut)
{
    const Script s = attr_out("ns_getattr", file, out_file, out_vstat);
    ns_fake::put(out_lvut, s.lvut);
    return s.status;
}

int ns_revalidate(const view_fhandle_t *file, view_fhandle_t *out_file, view_vstat_t *out_vstat)
{
    return attr_out("ns_revalidate", file, out_file, out_vstat).status;
}

int ns_readlink(const view_fhandle_t *file, uint32_t room, uint32_t *out_len, char *text)
{
    return text_out("ns_readlink", file, room, out_len, text).status;
}

int ns_gpath(const view_fhandle_t *file, int flag, uint32_t room, char *path, uint32_t ext_room, char *ext_path)
{
    Call c = ns_fake::make("ns_gpath");
    c.handles.push_back(*file);
    // Recorded as flag, room, extended room.
    c.numbers = {uint64_t(uint32_t(flag)), room, ext_room};
    const Script s = ns_fake::record(c);
    // Each text is cut to its own room. The lengths are dropped because this entry point has no
    // length output.
    ns_fake::put_text(path, room, s.text);
    ns_fake::put_text(ext_path, ext_room, s.text2);
    return s.status;
}

int ns_mkdir(const view_fhandle_t *dir, const char *name, const view_set_attr_t *sattr, const ks_timeval_t *req_time,
             view_fhandle_t *out_file, view_vstat_t *out_vstat, view_vstat_t *out_dir_vstat, bool_t *out_dir_current)
{
    Call c = dir_call("ns_mkdir", dir, name);
    ns_fake::set_sattr(c, sattr);
    ns_fake::set_time(c, req_time);
    return made_out(c, out_file, out_vstat, out_dir_vstat, out_dir_current).status;
}

int ns_create(const view_fhandle_t *dir, const char *name, const view_set_attr_t *sattr, uint32_t room,
              const ks_timeval_t *req_time, view_fhandle_t *out_file, view_vstat_t *out_vstat, char *path,
              uint32_t *out_len, view_vstat_t *out_dir_vstat, bool_t *out_dir_current)
{
    Call c = dir_call("ns_create", dir, name);
    ns_fake::set_sattr(c, sattr);
    c.numbers.push_back(room);
    ns_fake::set_time(c, req_time);
    const Script s = made_out(c, out_file, out_vstat, out_dir_vstat, out_dir_current);
    // The path is written after made_out because it comes from the same script; calling record()
    // again would log a second call.
    ns_fake::put(out_len, ns_fake::put_text(path, room, s.text));
    return s.status;
}

int ns_symlink(const view_fhandle_t *dir, const char *name, const view_set_attr_t *sattr, const char *text,
               const ks_timeval_t *req_time, view_fhandle_t *out_file, view_vstat_t *out_vstat,
               view_vstat_t *out_dir_vstat, bool_t *out_dir_current)
{
    Call c = dir_call("ns_symlink", dir, name);
    ns_fake::add_string(c, text);
    ns_fake::set_sattr(c, sattr);
    ns_fake::set_time(c, req_time);
    return made_out(c, out_file, out_vstat, out_dir_vstat, out_dir_current).status;
}

int ns_link(const view_fhandle_t *file, const view_fhandle_t *dir, const char *name, const ks_timeval_t *req_time,
            view_vstat_t *out_dir_vstat, bool_t *out_dir_current)
{
    Call c = ns_fake::make("ns_link");
    // The file comes first here, so the directory is handles[1], unlike in the calls built by
    // dir_call.
    c.handles = {*file, *dir};
    ns_fake::add_string(c, name);
    ns_fake::set_time(c, req_time);
    return dir_change(c, out_dir_vstat, out_dir_current);
}

int ns_remove(const view_fhandle_t *dir, const char *name, const ks_timeval_t *req_time, view_vstat_t *out_dir_vstat,
              bool_t *out_dir_current)
{
    Call c = dir_call("ns_remove", dir, name);
    ns_fake::set_time(c, req_time);
    return dir_change(c, out_dir_vstat, out_dir_current);
}

int ns_rmdir(const view_fhandle_t *dir, const char *name, const ks_timeval_t *req_time, view_vstat_t *out_dir_vstat,
             bool_t *out_dir_current)
{
    Call c = dir_call("ns_rmdir", dir, name);
    ns_fake::set_time(c, req_time);
    return dir_change(c, out_dir_vstat, out_dir_current);
}

int ns_rename(const view_fhandle_t *from_dir, const char *from_name, const view_fhandle_t *to_dir,
              const char *to_name, const ks_timeval_t *req_time, view_vstat_t *out_to_dir_vstat,
              bool_t *out_dir_current)
{
    Call c = ns_fake::make("ns_rename");
    // Source and target keep the same order in handles and strings: index 0 is from, index 1 is
    // to.
    c.handles = {*from_dir, *to_dir};
    ns_fake::add_string(c, from_name);
    ns_fake::add_string(c, to_name);
    ns_fake::set_time(c, req_time);
    return dir_change(c, out_to_dir_vstat, out_dir_current);
}

int ns_setattr(const view_fhandle_t *file, const view_set_attr_t *sattr, view_vstat_t *out_vstat)
{
    Call c = ns_fake::make("ns_setattr");
    c.handles.push_back(*file);
    ns_fake::set_sattr(c, sattr);
    return vstat_change(c, out_vstat);
}

int ns_change_mtype(const view_fhandle_t *file, vob_mtype_t mtype, view_vstat_t *out_vstat)
{
    return numbered_change("ns_change_mtype", file, uint64_t(uint32_t(mtype)), out_vstat);
}

int ns_change_oid(const view_fhandle_t *file, view_change_oid_option option, view_vstat_t *out_vstat)
{
    return numbered_change("ns_change_oid", file, uint64_t(uint32_t(option)), out_vstat);
}

int ns_get_cltxt(const view_fhandle_t *file, uint32_t room, uint32_t *out_len, char *path, bool_t *out_in_cache,
                 bool_t *out_second)
{
    const Script s = text_out("ns_get_cltxt", file, room, out_len, path);
    ns_fake::put(out_in_cache, s.in_cache);
    ns_fake::put(out_second, s.second);
    return s.status;
}

namespace {
// Shared by both directory reads, which record their call before coming here.
int readdir_out(const Script &s, uint32_t size, uint32_t *out_cookie, uint32_t *out_nbytes, bool_t *out_eof,
                char *buf)
{
    // The cut is by bytes and may fall inside an entry; no terminator is added. With 100 scripted
    // bytes and size 64, 64 are copied and reported, while cookie and eof are still answered as
    // scripted.
    const size_t n = std::min(s.entries.size(), size_t(size));
    if (buf != nullptr && n != 0)
        std::memcpy(buf, s.entries.data(), n);
    ns_fake::put(out_cookie, s.cookie);
    ns_fake::put(out_nbytes, uint32_t(n));
    ns_fake::put(out_eof, s.eof);
    return s.status;
}
} // namespace

int ns_readdir(const view_fhandle_t *dir, uint32_t cookie, uint32_t size, uint32_t *out_cookie, uint32_t *out_nbytes,
               bool_t *out_eof, char *buf)
{
    Call c = ns_fake::make("ns_readdir");
    c.handles.push_back(*dir);
    c.numbers = {cookie, size};
    return readdir_out(ns_fake::record(c), size, out_cookie, out_nbytes, out_eof, buf);
}

int ns_readdir_ext(const view_fhandle_t *dir, uint32_t cookie, const char *pattern, uint32_t want, uint32_t size,
                   uint32_t *out_cookie, uint32_t *out_nbytes, bool_t *out_eof, char *buf)
{
    Call c = ns_fake::make("ns_readdir_ext");
    c.handles.push_back(*dir);
    ns_fake::add_string(c, pattern);
    // The wanted count sits between the others, so size is numbers[2] here but numbers[1] for
    // ns_readdir.
    c.numbers = {cookie, want, size};
    return readdir_out(ns_fake::record(c), size, out_cookie, out_nbytes, out_eof, buf);
}

int locate_invalidate(view_invalidate_type type, const tbs_oid_t *vob, const tbs_oid_t *oid, const char *leaf,
                      bool also_metadata)
{
    Call c = ns_fake::make("locate_invalidate");
    c.numbers = {uint64_t(uint32_t(type)), also_metadata ? 1u : 0u};
    // A null oid is recorded as a zero one to keep vob at oids[0] and oid at oids[1]. The record
    // therefore cannot tell null from a zero oid, whereas a null leaf shows in string_null.
    c.oids.push_back(vob != nullptr ? *vob : tbs_oid_t{});
    c.oids.push_back(oid != nullptr ? *oid : tbs_oid_t{});
    ns_fake::add_string(c, leaf);
    return ns_fake::record(c).status;
}
