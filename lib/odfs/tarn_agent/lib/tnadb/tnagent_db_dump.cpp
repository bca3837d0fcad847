// The dump writer: the parts of a dump and the walk over the view database.
#include "odfs/tnadb/tnagent_db_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dbengine/d_api.h"
#include "dbengine/eng_io.h"
#include "ks/imsg.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "odfs/tnadb/tnagent_vns_db.h"
#include "odfs/tnadb/tnagent_vns_scope.h"
#include "tbs/tbs_product.h"
#include "tbs/tbs_status.h"
#include "tnadb_private.h"

namespace {

enum { ST_FAIL = 1008, ST_TOO_LONG = 1084 };
enum { KIND_WARN = 4, KIND_ERR = 6 };
// tbs catalogue rows.
enum { TBS_OPEN = 18, TBS_CLOSE = 19, TBS_WRITE = 21, TBS_BUFFER = 45 };
// tnagent_orla_db rows.
enum { M_STRING_TOO_LARGE = 30, M_DIR_NOT_FOUND = 57, M_OBJ_NOT_FOUND = 44, M_VOB_GET_UUID = 71 };
// tnagent_db_utls rows.
enum { M_NO_MEMORY = 0 };

// Room for the longest text the reader takes (1023 bytes) and its NUL; the
// record layer's readers want one byte more than that.
const uint32_t kTextRoom = TNA_DB_DUMP_TEXT_LIMIT + 1;

std::atomic<uint64_t> g_part_limit{TNA_DB_DUMP_PART_LIMIT};

DB_TASK_S *T() { return &view_db_task; }

const char *errtext(int err) { return tbs_strerror(tbs_errno2status(err)); }

void part_name(int part, char *out, size_t size)
{
    if (part == 0)
        std::snprintf(out, size, "%s", TNA_DB_DUMP_FILE);
    else
        std::snprintf(out, size, "%s.%d", TNA_DB_DUMP_FILE, part);
}

// One record line into the open part, built in memory and written with a
// single fwrite; the part's size is counted here rather than asked of the
// stream. 0, or -1 with errno (EOVERFLOW: a text too long, nothing written).
int put_line_raw(tna_db_dump_writer *w, const tna_db_dump_keyword *row, const tna_db_dump_value *values)
{
    w->line.clear();
    if (tna_db_dump_format_record(&w->line, row, values) != 0) return -1;
    errno = 0;
    if (std::fwrite(w->line.data(), 1, w->line.size(), w->fp) != w->line.size() || std::ferror(w->fp)) {
        if (errno == 0) errno = EIO;
        return -1;
    }
    w->bytes += w->line.size();
    return 0;
}

// A part's create, flush, sync or close the system refused with a full or
// failing disk names its errno (the dump may work once the disk does);
// any other failure is the dump's own.
int written_status(int err)
{
    const int st = tna_db_write_error_status(err);
    return err == EIO || err == ENOSPC || err == EROFS || err == EFBIG || err == EDQUOT ? st : ST_FAIL;
}

// The header of the open part.
int put_header(tna_db_dump_writer *w)
{
    tna_db_dump_value v[TNA_DUMP_VER_NFIELDS] = {};
    v[TNA_DUMP_VER_VERSION].u32 = TNA_DB_DUMP_VERSION;
    v[TNA_DUMP_VER_PART].u32 = static_cast<uint32_t>(w->part);
    v[TNA_DUMP_VER_TIME].u32 = w->start_time;
    if (put_line_raw(w, &tna_db_dump_keywords[TNA_DUMP_REC_VER], v) == 0) return 0;
    int err = errno;
    imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_WRITE, w->name, errtext(err));
    return tbs_errno2status(err);
}

// Creates the part w->part; an existing file of that name is truncated.
int open_part(tna_db_dump_writer *w)
{
    part_name(w->part, w->name, sizeof w->name);
    // Only a regular file of the storage's own: a link or a second name at
    // the part's name is refused and a pipe is not waited on; truncated
    // only once it is known to be ours.
    int fd = eio_open_own(w->name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A file left from an earlier dump keeps its mode through the truncation.
    if (fd >= 0 && fchmod(fd, 0600) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        fd = -1;
    }
    if (fd >= 0) w->fp = fdopen(fd, "wb");
    w->bytes = 0;
    if (fd < 0 || w->fp == nullptr) {
        int err = errno;
        if (fd >= 0) close(fd);
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_OPEN, w->name, errtext(err));
        return written_status(err);
    }
    return put_header(w);
}

// Flush, commit to disk, close.
int close_part(tna_db_dump_writer *w)
{
    FILE *fp = w->fp;
    w->fp = nullptr;
    int err = 0;
    if (std::fflush(fp) != 0) err = errno;
    if (err == 0 && fsync(fileno(fp)) != 0) err = errno;
    if (std::fclose(fp) != 0 && err == 0) err = errno;
    if (err == 0) return 0;
    imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_CLOSE, w->name, errtext(err));
    return written_status(err);
}

// After a whole line: start the next part once this one is full.
int check_part(tna_db_dump_writer *w)
{
    if (w->bytes < w->limit) return 0;
    int rc = close_part(w);
    if (rc != 0) return rc;
    w->part++;
    return open_part(w);
}

int sync_dir()
{
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0 && fsync(fd) != 0) err = errno;
    if (fd >= 0) close(fd);
    if (err == 0) return 0;
    imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_CLOSE, ".", errtext(err));
    return written_status(err);
}

} // namespace

int tna_db_dump_exit_code(int status)
{
    if (status == 0) return 0;
    if (!tna_db_is_refused_write(status)) return TNA_DB_DUMP_EXIT_FAILED;
    const int err = status < 1000 ? status : tbs_status2errno(status);
    return err > 0 && err < 256 - TNA_DB_DUMP_EXIT_REFUSED ? TNA_DB_DUMP_EXIT_REFUSED + err : TNA_DB_DUMP_EXIT_FAILED;
}

int tna_db_dump_exit_status(int code)
{
    if (code == 0) return 0;
    if (code <= TNA_DB_DUMP_EXIT_REFUSED || code > 255) return ST_FAIL;
    const int st = tna_db_write_error_status(code - TNA_DB_DUMP_EXIT_REFUSED);
    return tna_db_is_refused_write(st) ? st : ST_FAIL;
}

uint64_t tna_db_dump_set_part_limit(uint64_t limit)
{
    return g_part_limit.exchange(limit != 0 ? limit : TNA_DB_DUMP_PART_LIMIT);
}

int tna_db_dump_open(tna_db_dump_writer *w, uint32_t start_time)
{
    *w = tna_db_dump_writer{};
    w->start_time = start_time;
    w->limit = g_part_limit.load();
    int rc = open_part(w);
    if (rc != 0) tna_db_dump_abandon(w);
    return rc;
}

int tna_db_dump_put(tna_db_dump_writer *w, const tna_db_dump_keyword *row, const tna_db_dump_value *values)
{
    if (w->fp == nullptr) return ST_FAIL;
    if (put_line_raw(w, row, values) != 0) {
        int err = errno;
        if (err == EOVERFLOW) return ST_TOO_LONG;
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_WRITE, w->name, errtext(err));
        return tbs_errno2status(err);
    }
    return check_part(w);
}

int tna_db_dump_finish(tna_db_dump_writer *w)
{
    if (w->fp == nullptr) return ST_FAIL;
    // No part check after "Eof": a part holding only a header would never be
    // read, nor removed after the load.
    if (put_line_raw(w, &tna_db_dump_keywords[TNA_DUMP_REC_EOF], nullptr) != 0) {
        int err = errno;
        imsg_print(KIND_ERR, tnadb_tbs_msgs(), TBS_WRITE, w->name, errtext(err));
        tna_db_dump_abandon(w);
        return tbs_errno2status(err);
    }
    int rc = close_part(w);
    if (rc == 0) rc = sync_dir();
    return rc;
}

void tna_db_dump_abandon(tna_db_dump_writer *w)
{
    if (w->fp != nullptr) std::fclose(w->fp);
    w->fp = nullptr;
}

// ---------------------------------------------------------------- the walk

namespace {

struct vob_entry {
    DB_ADDR dba;
    tbs_uuid_t uuid;
};

struct dir_entry_info {
    tbs_oid_t oid;
    DB_ADDR vob_dba;
};

struct walk {
    tna_db_dump_writer *w;
    std::vector<vob_entry> vobs;
    std::unordered_map<DB_ADDR, size_t> vob_index;
    std::unordered_map<DB_ADDR, dir_entry_info> dirs;

    tbs_uuid_t vob_uuid(DB_ADDR vob) const
    {
        auto it = vob_index.find(vob);
        return it == vob_index.end() ? TBS_UUID_NULL : vobs[it->second].uuid;
    }
};

// Every record of one type, by address. Collected first so that the work
// on each record may move the engine's currency and scan freely.
int collect(int rectype, const char *label, std::vector<DB_ADDR> &out)
{
    int s = d_recfrst(rectype, T(), CURR_DB);
    while (s == S_OKAY) {
        DB_ADDR a = 0;
        int g = d_crget(&a, T(), CURR_DB);
        if (g != S_OKAY) return tna_orla_err("D_CRGET", label, g);
        out.push_back(a);
        s = d_recnext(T(), CURR_DB);
    }
    if (s != S_NOTFOUND && s != S_EOS) return tna_orla_err(out.empty() ? "D_RECFRST" : "D_RECNEXT", label, s);
    return 0;
}

// Makes a record current and reads it; engine failures are reported.
int read_at(DB_ADDR a, void *rec, const char *label)
{
    int s = d_crset(&a, T(), CURR_DB);
    if (s != S_OKAY) return tna_orla_err("D_CRSET", label, s);
    s = d_recread(rec, T(), CURR_DB);
    if (s != S_OKAY) return tna_orla_err("D_RECREAD", label, s);
    return 0;
}

// Members of the set that owner owns, in set order.
int members_of(int set, DB_ADDR owner, const char *label, std::vector<DB_ADDR> &out)
{
    int s = d_csoset(set, &owner, T(), CURR_DB);
    if (s != S_OKAY) return tna_orla_err("D_CSOSET", label, s);
    for (s = d_findfm(set, T(), CURR_DB); s == S_OKAY; s = d_findnm(set, T(), CURR_DB)) {
        DB_ADDR a = 0;
        int g = d_crget(&a, T(), CURR_DB);
        if (g != S_OKAY) return tna_orla_err("D_CRGET", label, g);
        out.push_back(a);
    }
    if (s != S_EOS && s != S_NOTFOUND) return tna_orla_err("D_FINDNM", label, s);
    return 0;
}

void warn_too_long(const char *what)
{
    imsg_print(KIND_WARN, tnadb_orla_msgs(), M_STRING_TOO_LARGE, what);
}

// The result of one record's line: write failures end the step; a text the
// reader would refuse leaves the record out with a warning.
int put_line(walk &k, tna_db_dump_rec rec, const tna_db_dump_value *v, const char *what)
{
    int rc = tna_db_dump_put(k.w, &tna_db_dump_keywords[rec], v);
    if (rc == ST_TOO_LONG) {
        warn_too_long(what);
        return 0;
    }
    return rc;
}

const char *oid_str(const void *oid, char *buf)
{
    return tbs_oid_to_str(static_cast<const tbs_oid_t *>(oid), buf);
}

// ---- VOBs

// A VOB that cannot be read fails the dump instead of being left out: its
// inodes would go out without a VOB, which the loader takes for stranded
// inodes whose containers it removes, and the reformat removes the old
// database once the dump is in. The failed dump leaves that database as it is.
int dump_vobs(walk &k)
{
    std::vector<DB_ADDR> all;
    int rc = collect(DB_VOB, "DB_VOB", all);
    for (size_t i = 0; rc == 0 && i < all.size(); ++i) {
        tna_db_vob_rec r;
        rc = read_at(all[i], &r, "DB_VOB");
        if (rc != 0) break;
        tbs_uuid_t uuid;
        std::memcpy(&uuid, r.replica_uuid, sizeof uuid);
        // The record layer's reader wants room for the length, one more
        // byte, and the NUL.
        std::vector<char> text(static_cast<size_t>(r.text_len) + 2);
        rc = tna_db_vob_read(&uuid, static_cast<uint32_t>(text.size()), text.data(), nullptr);
        if (rc != 0) break;
        k.vob_index[all[i]] = k.vobs.size();
        k.vobs.push_back(vob_entry{all[i], uuid});
        tna_db_dump_value v[TNA_DUMP_VOB_NFIELDS] = {};
        v[TNA_DUMP_VOB_UUID].uuid = uuid;
        v[TNA_DUMP_VOB_NAME].bytes = text.data();
        v[TNA_DUMP_VOB_NAME].len = r.text_len;
        // The database keeps both flags in the one bit.
        v[TNA_DUMP_VOB_SETWORK].u32 = r.flags & 1u;
        v[TNA_DUMP_VOB_HLINK].u32 = r.flags & 1u;
        rc = put_line(k, TNA_DUMP_REC_VOB, v, text.data());
    }
    return rc;
}

// ---- Directory map: directory record -> its inode's oid and VOB.

int map_dirs(walk &k)
{
    std::vector<DB_ADDR> all;
    int rc = collect(DB_DIR, "DB_DIR", all);
    for (size_t i = 0; rc == 0 && i < all.size(); ++i) {
        DB_ADDR a = all[i], ino = 0;
        int s = d_crset(&a, T(), CURR_DB);
        const char *op = "D_CRSET";
        if (s == S_OKAY) {
            op = "D_SETMR";
            s = d_setmr(INODE_OID_SET, T(), CURR_DB);
        }
        if (s == S_OKAY) {
            op = "D_SETRO";
            s = d_setro(INODE_OID_SET, T(), CURR_DB);
        }
        if (s == S_OKAY) {
            op = "D_CRGET";
            s = d_crget(&ino, T(), CURR_DB);
        }
        if (s != S_OKAY) {
            tna_orla_err(op, "DB_DIR", s);
            continue;
        }
        tna_db_inode_rec r;
        if (read_at(ino, &r, "DB_INODE") != 0) continue;
        dir_entry_info d;
        std::memcpy(&d.oid, r.oid, sizeof d.oid);
        d.vob_dba = r.vob_dba;
        k.dirs[a] = d;
    }
    return rc;
}

// ---- Inodes

int dump_inodes(walk &k)
{
    std::vector<DB_ADDR> all;
    int rc = collect(DB_INODE, "DB_INODE", all);
    for (size_t i = 0; rc == 0 && i < all.size(); ++i) {
        tna_db_inode_rec r;
        if (read_at(all[i], &r, "DB_INODE") != 0) continue;
        char o[TBS_UUID_STR_SIZE];
        if (r.usid_len > TNA_DB_SID_MAX || r.gsid_len > TNA_DB_SID_MAX) {
            tbs_log_int_error("tnagent_db_utls", tnadb_tbs_msgs(), TBS_BUFFER, __FILE__, __LINE__, nullptr);
            continue;
        }
        uint32_t dbid = all[i] | TNA_DB_DBID_BIT;
        tbs_fstat_db_t f;
        tbs_oid_t oid;
        vob_mtype_t mtype = 0;
        int r1 = tna_db_inode_read(dbid, nullptr, &oid, &f, &mtype, nullptr);
        if (r1 != 0) {
            imsg_print(KIND_ERR, tnadb_orla_msgs(), M_OBJ_NOT_FOUND, oid_str(r.oid, o));
            continue;
        }
        if (r.text_len >= TNA_DB_DUMP_TEXT_LIMIT) {
            warn_too_long(oid_str(r.oid, o));
            continue;
        }
        char text[kTextRoom];
        if (tna_db_inode_read_text(dbid, text, sizeof text) != 0) continue;
        // The null uuid stands for no VOB at all (a stranded inode, whose
        // container the loader removes). An inode of a VOB that no dumped
        // VOB line names by a uuid (its address is no VOB record, or that
        // record has lost its uuid) is damaged and fails the dump.
        tbs_uuid_t vob = k.vob_uuid(r.vob_dba);
        if (r.vob_dba != 0 && tbs_uuid_eq(&vob, &TBS_UUID_NULL)) {
            rc = tna_db_vob_get_uuid(r.vob_dba, &vob); // reports a record that is no VOB
            if (rc == 0) {
                imsg_print(KIND_ERR, tnadb_orla_msgs(), M_VOB_GET_UUID, static_cast<unsigned long>(r.vob_dba),
                           tbs_strerror(ST_FAIL));
                rc = ST_FAIL;
            }
            break;
        }
        tna_db_dump_value v[TNA_DUMP_INODE_NFIELDS] = {};
        v[TNA_DUMP_INODE_VOB].uuid = vob;
        v[TNA_DUMP_INODE_OID].oid = oid;
        v[TNA_DUMP_INODE_MTYPE].u32 = static_cast<uint32_t>(mtype);
        v[TNA_DUMP_INODE_ATTR].attr = f;
        v[TNA_DUMP_INODE_TEXT].bytes = text;
        v[TNA_DUMP_INODE_TEXT].len = r.text_len;
        rc = put_line(k, TNA_DUMP_REC_INODE, v, oid_str(r.oid, o));
    }
    return rc;
}

// ---- Directory entries

// The oid of the inode the current entry names; null for a white-out.
int entry_target(tbs_oid_t *oid)
{
    *oid = TBS_OID_NULL;
    if (d_ismember(INODE_OID_SET, T(), CURR_DB) != S_OKAY) return 0;
    DB_ADDR owner = 0;
    int s = d_setmr(INODE_OID_SET, T(), CURR_DB);
    if (s != S_OKAY) return tna_orla_err("D_SETMR", "DB_DIR_ENT", s);
    s = d_csoget(INODE_OID_SET, &owner, T(), CURR_DB);
    if (s != S_OKAY) return tna_orla_err("D_CSOGET", "DB_DIR_ENT", s);
    s = d_crset(&owner, T(), CURR_DB);
    if (s == S_OKAY) s = d_crread(INODE_OID, oid, T(), CURR_DB);
    if (s != S_OKAY) return tna_orla_err("D_CRREAD", "DB_INODE", s);
    return 0;
}

int dump_names(walk &k)
{
    std::vector<DB_ADDR> all;
    int rc = collect(DB_DIR_ENT, "DB_DIR_ENT", all);
    for (size_t i = 0; rc == 0 && i < all.size(); ++i) {
        tna_db_dir_ent_rec r;
        if (read_at(all[i], &r, "DB_DIR_ENT") != 0) continue;
        // Read while the entry is current: its stream names it as owner.
        std::vector<char> name(static_cast<size_t>(r.name_len) + 2);
        if (tna_db_dir_string_read(static_cast<uint32_t>(name.size()), name.data(), &r) != 0) continue;
        auto dir = k.dirs.find(r.dir_dba);
        if (dir == k.dirs.end()) {
            imsg_print(KIND_WARN, tnadb_orla_msgs(), M_DIR_NOT_FOUND, name.data());
            continue;
        }
        tbs_oid_t target;
        DB_ADDR a = all[i];
        int s = d_crset(&a, T(), CURR_DB);
        if (s != S_OKAY) {
            tna_orla_err("D_CRSET", "DB_DIR_ENT", s);
            continue;
        }
        if (entry_target(&target) != 0) continue;
        tna_db_dump_value v[TNA_DUMP_NAME_NFIELDS] = {};
        v[TNA_DUMP_NAME_VOB].uuid = k.vob_uuid(dir->second.vob_dba);
        v[TNA_DUMP_NAME_DIR].oid = dir->second.oid;
        v[TNA_DUMP_NAME_NAME].bytes = name.data();
        v[TNA_DUMP_NAME_NAME].len = r.name_len;
        v[TNA_DUMP_NAME_TARGET].oid = target;
        v[TNA_DUMP_NAME_FLAG0].u32 = r.name_state & 1u;
        v[TNA_DUMP_NAME_FLAG1].u32 = (r.name_state >> 1) & 1u;
        v[TNA_DUMP_NAME_FLAG2].u32 = (r.name_state >> 2) & 1u;
        std::memcpy(&v[TNA_DUMP_NAME_HIJACK1].oid, r.hijack_ver, sizeof(tbs_oid_t));
        std::memcpy(&v[TNA_DUMP_NAME_HIJACK2].oid, r.hijack_second, sizeof(tbs_oid_t));
        rc = put_line(k, TNA_DUMP_REC_NAME, v, name.data());
    }
    return rc;
}

// ---- Configuration records

bool null_bytes(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The members of one CR: derived objects, referred CRs, VOB references.
int cr_members(DB_ADDR cr, std::vector<tbs_uuid_t> &do_vobs, std::vector<tbs_oid_t> &do_oids,
               std::vector<tbs_oid_t> &subs, std::vector<tbs_uuid_t> &refs)
{
    std::vector<DB_ADDR> m;
    int rc = members_of(DO_OID_SET, cr, "DO_OID_SET", m);
    for (size_t i = 0; rc == 0 && i < m.size(); ++i) {
        tna_db_do_rec d;
        rc = read_at(m[i], &d, "DB_DO");
        if (rc != 0) break;
        tbs_uuid_t u;
        tbs_oid_t o;
        std::memcpy(&u, d.vob_uuid, sizeof u);
        std::memcpy(&o, d.do_oid, sizeof o);
        do_vobs.push_back(u);
        do_oids.push_back(o);
    }
    m.clear();
    if (rc == 0) rc = members_of(SUB_DO_SET, cr, "SUB_DO_SET", m);
    for (size_t i = 0; rc == 0 && i < m.size(); ++i) {
        tna_db_sub_do_rec d;
        rc = read_at(m[i], &d, "DB_SUB_DO");
        if (rc != 0) break;
        for (const auto &slot : d.oids) {
            if (null_bytes(slot, sizeof slot)) continue;
            tbs_oid_t o;
            std::memcpy(&o, slot, sizeof o);
            subs.push_back(o);
        }
    }
    m.clear();
    if (rc == 0) rc = members_of(UNELEVATED_CR_SET, cr, "UNELEVATED_CR_SET", m);
    for (size_t i = 0; rc == 0 && i < m.size(); ++i) {
        tna_db_unelevated_ref_rec d;
        rc = read_at(m[i], &d, "DB_UNELEVATED_REF");
        if (rc != 0) break;
        tbs_uuid_t u;
        std::memcpy(&u, d.vob_uuid, sizeof u);
        refs.push_back(u);
    }
    return rc;
}

int dump_crs(walk &k)
{
    std::vector<DB_ADDR> all;
    int rc = collect(DB_CR, "DB_CR", all);
    for (size_t i = 0; rc == 0 && i < all.size(); ++i) {
        DB_ADDR a = all[i];
        int s = d_crset(&a, T(), CURR_DB);
        if (s != S_OKAY) {
            tna_orla_err("D_CRSET", "DB_CR", s);
            continue;
        }
        _tbs_cr_compressed_t *cr = nullptr;
        if (tna_db_cr_read(&cr) != 0) continue;
        std::vector<tbs_uuid_t> do_vobs, refs;
        std::vector<tbs_oid_t> do_oids, subs;
        if (cr_members(a, do_vobs, do_oids, subs, refs) == 0) {
            tna_db_dump_value v[TNA_DUMP_CR_NFIELDS] = {};
            v[TNA_DUMP_CR_FORMAT].u32 = cr->format_version;
            v[TNA_DUMP_CR_BODY].bytes = reinterpret_cast<const char *>(cr->data);
            v[TNA_DUMP_CR_BODY].len = cr->length;
            v[TNA_DUMP_CR_DOS].count = static_cast<uint32_t>(do_oids.size());
            v[TNA_DUMP_CR_DOS].uuids = do_vobs.data();
            v[TNA_DUMP_CR_DOS].oids = do_oids.data();
            v[TNA_DUMP_CR_SUBS].count = static_cast<uint32_t>(subs.size());
            v[TNA_DUMP_CR_SUBS].oids = subs.data();
            v[TNA_DUMP_CR_VOBS].count = static_cast<uint32_t>(refs.size());
            v[TNA_DUMP_CR_VOBS].uuids = refs.data();
            rc = put_line(k, TNA_DUMP_REC_CR, v, "cr");
        }
        tna_db_cr_free(cr);
    }
    return rc;
}

// ---- View records and load-rule scopes

int dump_views(walk &k)
{
    std::vector<DB_ADDR> all;
    int rc = collect(VNS_VIEW, "VNS_VIEW", all);
    for (size_t i = 0; rc == 0 && i < all.size(); ++i) {
        tna_db_vns_view_rec r;
        if (read_at(all[i], &r, "VNS_VIEW") != 0) continue;
        tna_db_dump_value v[TNA_DUMP_VIEW_NFIELDS] = {};
        std::memcpy(&v[TNA_DUMP_VIEW_UUID].uuid, r.view_uuid, sizeof(tbs_uuid_t));
        v[TNA_DUMP_VIEW_GN].u32 = r.view_gn;
        v[TNA_DUMP_VIEW_GN_FIRST].u32 = r.view_gn_first;
        rc = put_line(k, TNA_DUMP_REC_VNS_VIEW, v, "vns-view");
    }
    return rc;
}

int dump_scopes(walk &k)
{
    std::vector<DB_ADDR> all;
    int rc = collect(LR_SCOPE, "LR_SCOPE", all);
    for (size_t i = 0; rc == 0 && i < all.size(); ++i) {
        tna_db_lr_scope_rec r;
        if (read_at(all[i], &r, "LR_SCOPE") != 0) continue;
        char o[TBS_UUID_STR_SIZE];
        if (r.name_len >= TNA_DB_DUMP_TEXT_LIMIT) {
            warn_too_long(oid_str(r.oid, o));
            continue;
        }
        char path[kTextRoom];
        if (tna_db_get_lr_scope_name(&r, all[i], sizeof path, path) != 0) {
            imsg_print(KIND_ERR, tnadb_orla_msgs(), M_OBJ_NOT_FOUND, oid_str(r.oid, o));
            continue;
        }
        // What the scope's last update refused goes with it, on a line of
        // its own after the scope's, which keeps the flag to say that line
        // follows: a scope asked from its number never hears of those
        // names again. Refusals that cannot be read (the flag without a
        // record is damage too) have the scope asked whole, which refuses
        // them anew.
        tbs_oid_t oid;
        std::memcpy(&oid, r.oid, sizeof oid);
        std::string refusals;
        const bool refused = (r.load_flags & TNA_DB_SCOPE_HAS_REFUSALS) != 0;
        const bool unread = refused && (tna_db_get_lr_scope_refusals(&oid, &refusals) != 0 || refusals.empty());
        if (unread) {
            const std::string what = std::string(oid_str(r.oid, o)) + " (the refusals of \"" + path + "\")";
            imsg_print(KIND_ERR, tnadb_orla_msgs(), M_OBJ_NOT_FOUND, what.c_str());
            refusals.clear();
        }
        tna_db_dump_value v[TNA_DUMP_SCOPE_NFIELDS] = {};
        std::memcpy(&v[TNA_DUMP_SCOPE_OID].oid, r.oid, sizeof(tbs_oid_t));
        v[TNA_DUMP_SCOPE_GN].u32 = unread ? 0 : r.gn;
        v[TNA_DUMP_SCOPE_DONE_GN].u32 = r.done_gn;
        v[TNA_DUMP_SCOPE_LOAD_FLAGS].u32 = unread ? r.load_flags & ~TNA_DB_SCOPE_HAS_REFUSALS : r.load_flags;
        v[TNA_DUMP_SCOPE_OP_STATE].u32 = r.op_state;
        v[TNA_DUMP_SCOPE_PATH].bytes = path;
        v[TNA_DUMP_SCOPE_PATH].len = r.name_len;
        rc = put_line(k, TNA_DUMP_REC_LR_SCOPE, v, path);
        if (rc == 0 && !refusals.empty()) {
            tna_db_dump_value f[TNA_DUMP_REFUSALS_NFIELDS] = {};
            f[TNA_DUMP_REFUSALS_SCOPE].oid = oid;
            f[TNA_DUMP_REFUSALS_TEXT].bytes = refusals.data();
            f[TNA_DUMP_REFUSALS_TEXT].len = refusals.size();
            rc = put_line(k, TNA_DUMP_REC_LR_REFUSALS, f, path);
        }
    }
    return rc;
}

// ---- Name-space objects

void time_of(const tna_db_time_rec &t, ks_timeval_t *out)
{
    out->tv_sec = static_cast<int32_t>(t.sec);
    out->tv_usec = static_cast<int32_t>(t.usec);
}

// The name-space attribute block of an object record.
void obj_attrs(const tna_db_vns_obj_rec &o, tbs_fstat_db_t *f)
{
    std::memset(f, 0, sizeof *f);
    f->type = o.ftype;
    f->mode = o.mode;
    f->ino = o.elem_nodeid;
    time_of(o.atime, &f->atime);
    time_of(o.mtime, &f->mtime);
    time_of(o.ctime, &f->ctime);
    time_of(o.xtime, &f->xtime);
}

// The object record of (vob, nodeid); *found false when there is none.
int obj_read(uint32_t vob, uint32_t nodeid, tna_db_vns_obj_rec *o, bool *found)
{
    int f = 0;
    uint32_t dba = 0;
    *found = false;
    int rc = tna_db_obj_lookup(vob, nodeid, &f, &dba, nullptr);
    if (rc != 0 || f == 0) return rc;
    rc = tna_db_vns_read(dba, VNS_DB_OBJ, o, "VNS_DB_OBJ");
    *found = rc == 0;
    return rc;
}

int dump_elements(walk &k)
{
    std::vector<DB_ADDR> all;
    int rc = collect(VNS_DB_ELEM, "VNS_DB_ELEM", all);
    for (size_t i = 0; rc == 0 && i < all.size(); ++i) {
        tna_db_vns_elem_rec r;
        if (read_at(all[i], &r, "VNS_DB_ELEM") != 0) continue;
        tna_db_vns_obj_rec o;
        bool found = false;
        if (obj_read(r.vob_dbid, r.nodeid, &o, &found) != 0 || !found) {
            char id[32];
            std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(r.nodeid));
            imsg_print(KIND_ERR, tnadb_orla_msgs(), M_OBJ_NOT_FOUND, id);
            continue;
        }
        tna_db_dump_value v[TNA_DUMP_ELEM_NFIELDS] = {};
        v[TNA_DUMP_ELEM_VOB].uuid = k.vob_uuid(r.vob_dbid);
        std::memcpy(&v[TNA_DUMP_ELEM_OID].oid, o.oid, sizeof(tbs_oid_t));
        std::memcpy(&v[TNA_DUMP_ELEM_CO_OID].oid, r.co_ver_oid, sizeof(tbs_oid_t));
        v[TNA_DUMP_ELEM_MTYPE].u32 = o.mtype;
        v[TNA_DUMP_ELEM_TIME_SEC].u32 = r.elem_time.sec;
        v[TNA_DUMP_ELEM_TIME_USEC].u32 = r.elem_time.usec;
        v[TNA_DUMP_ELEM_CHECKEDOUT].u32 = r.checkedout;
        obj_attrs(o, &v[TNA_DUMP_ELEM_ATTR].attr);
        rc = put_line(k, TNA_DUMP_REC_VNS_ELEMENT, v, "element");
    }
    return rc;
}

// What a tree line needs of one named object.
struct node_info {
    tna_db_vns_obj_rec obj;
    tbs_oid_t elem_oid;      // null when the object has no element
    tna_db_vns_ver_rec ver;  // versions
    bool has_dir;
    tna_db_dir_ver_rec dir;  // directory versions
};

void warn_node(uint32_t nodeid)
{
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", static_cast<unsigned long>(nodeid));
    imsg_print(KIND_ERR, tnadb_orla_msgs(), M_OBJ_NOT_FOUND, id);
}

// Reads the object, its element's oid, and its version and directory records.
// 1 when a record is missing (reported), else 0 or the failure.
int node_read(uint32_t vob, uint32_t nodeid, node_info *n)
{
    std::memset(n, 0, sizeof *n);
    bool found = false;
    int rc = obj_read(vob, nodeid, &n->obj, &found);
    if (rc != 0 || !found) {
        warn_node(nodeid);
        return 1;
    }
    n->elem_oid = TBS_OID_NULL;
    if (n->obj.elem_nodeid != 0 && n->obj.elem_nodeid != nodeid) {
        tna_db_vns_obj_rec e;
        if (obj_read(vob, n->obj.elem_nodeid, &e, &found) == 0 && found) std::memcpy(&n->elem_oid, e.oid, 16);
    }
    if (!tna_db_vns_is_version(static_cast<vob_mtype_t>(n->obj.mtype))) return 0;
    int f = 0;
    uint32_t dba = 0;
    rc = tna_db_ver_lookup(vob, nodeid, &f, &dba);
    if (rc == 0 && f != 0) rc = tna_db_vns_read(dba, VNS_DB_VER, &n->ver, "VNS_DB_VER");
    if (rc != 0 || f == 0) {
        warn_node(nodeid);
        return 1;
    }
    if (n->obj.mtype == TNA_VNS_MT_DIR_VER) {
        rc = tna_db_dir_ver_lookup(vob, nodeid, &f, &dba);
        if (rc == 0 && f != 0) rc = tna_db_vns_read(dba, DIR_VER, &n->dir, "DIR_VER");
        n->has_dir = rc == 0 && f != 0;
    }
    return 0;
}

// The root of one VOB, with its first entry (the one outside any directory).
int dump_root(walk &k, const vob_entry &vob, uint32_t root, tbs_oid_t *root_oid)
{
    node_info n;
    if (node_read(vob.dba, root, &n) != 0) return 1;
    std::memcpy(root_oid, n.obj.oid, 16);
    tna_db_dir_ver_ent_rec ent{};
    std::vector<DB_ADDR> names;
    int f = 0;
    uint32_t ver = 0;
    int rc = tna_db_ver_lookup(vob.dba, root, &f, &ver);
    if (rc == 0 && f != 0) rc = members_of(VER_NAME_SET, ver, "VER_NAME_SET", names);
    if (rc != 0) return rc;
    for (DB_ADDR a : names) {
        tna_db_dir_ver_ent_rec e;
        if (read_at(a, &e, "DIR_VER_ENT") != 0) continue;
        if (e.parent_nodeid == 0) {
            ent = e;
            break;
        }
    }
    tna_db_dump_value v[TNA_DUMP_ROOT_NFIELDS] = {};
    v[TNA_DUMP_ROOT_VOB].uuid = vob.uuid;
    v[TNA_DUMP_ROOT_ELEM_OID].oid = n.elem_oid;
    std::memcpy(&v[TNA_DUMP_ROOT_VER_OID].oid, n.obj.oid, sizeof(tbs_oid_t));
    std::memcpy(&v[TNA_DUMP_ROOT_SCOPE].oid, ent.scope_oid, sizeof(tbs_oid_t));
    v[TNA_DUMP_ROOT_SCOPE_GN].u32 = ent.scope_gn;
    v[TNA_DUMP_ROOT_TIME_SEC].u32 = n.ver.ver_time_sec;
    v[TNA_DUMP_ROOT_TIME_USEC].u32 = n.ver.ver_time_usec;
    v[TNA_DUMP_ROOT_F1].u32 = ent.valid;
    v[TNA_DUMP_ROOT_F2].u32 = n.has_dir ? n.dir.rddir_done : 0;
    v[TNA_DUMP_ROOT_F3].u32 = n.ver.stale;
    v[TNA_DUMP_ROOT_F4].u32 = n.has_dir ? n.dir.saved : 0;
    obj_attrs(n.obj, &v[TNA_DUMP_ROOT_ATTR].attr);
    return put_line(k, TNA_DUMP_REC_VNS_ROOT_DIR, v, "root-dir");
}

// One directory being walked: its entries in set order and the next one.
struct frame {
    uint32_t nodeid;
    tbs_oid_t oid;
    std::vector<DB_ADDR> entries;
    size_t next;
};

int dir_entries(uint32_t vob, uint32_t dir, std::vector<DB_ADDR> &out)
{
    int f = 0;
    uint32_t dba = 0;
    int rc = tna_db_dir_ver_lookup(vob, dir, &f, &dba);
    if (rc != 0 || f == 0) return rc;
    return members_of(DIR_VER_ENT_SET, dba, "DIR_VER_ENT_SET", out);
}

// One name in a directory; *child is set to the directory version to walk
// next (0: none).
int dump_entry(walk &k, const vob_entry &vob, const frame &parent, DB_ADDR a, uint32_t *child)
{
    *child = 0;
    tna_db_dir_ver_ent_rec e;
    if (read_at(a, &e, "DIR_VER_ENT") != 0) return 0;
    char name[TNA_DB_DUMP_NAME_LIMIT + 1];
    if (e.name_len >= TNA_DB_DUMP_NAME_LIMIT) {
        warn_too_long("name");
        return 0;
    }
    if (tna_db_get_dir_ver_ent_pname(&e, a, sizeof name, name) != 0) {
        warn_node(e.nodeid);
        return 0;
    }
    node_info n;
    if (node_read(vob.dba, e.nodeid, &n) != 0) return 0;
    if (n.obj.mtype == TNA_VNS_MT_SLINK) {
        int f = 0;
        uint32_t dba = 0;
        tna_db_vns_slink_rec s;
        int rc = tna_db_slink_lookup(vob.dba, e.nodeid, &f, &dba);
        if (rc == 0 && f != 0) rc = tna_db_vns_read(dba, VNS_SLINK, &s, "VNS_SLINK");
        if (rc != 0 || f == 0) {
            warn_node(e.nodeid);
            return 0;
        }
        if (s.text_len >= TNA_DB_DUMP_TEXT_LIMIT) {
            warn_too_long(name);
            return 0;
        }
        char text[kTextRoom];
        if (tna_db_get_slink_text(&s, dba, sizeof text, text) != 0) {
            warn_node(e.nodeid);
            return 0;
        }
        tna_db_dump_value v[TNA_DUMP_SLINK_NFIELDS] = {};
        v[TNA_DUMP_SLINK_VOB].uuid = vob.uuid;
        v[TNA_DUMP_SLINK_PARENT].oid = parent.oid;
        std::memcpy(&v[TNA_DUMP_SLINK_OID].oid, n.obj.oid, sizeof(tbs_oid_t));
        std::memcpy(&v[TNA_DUMP_SLINK_SCOPE].oid, e.scope_oid, sizeof(tbs_oid_t));
        v[TNA_DUMP_SLINK_SCOPE_GN].u32 = e.scope_gn;
        v[TNA_DUMP_SLINK_TIME_SEC].u32 = s.link_time.sec;
        v[TNA_DUMP_SLINK_TIME_USEC].u32 = s.link_time.usec;
        v[TNA_DUMP_SLINK_VALID].u32 = e.valid;
        obj_attrs(n.obj, &v[TNA_DUMP_SLINK_ATTR].attr);
        v[TNA_DUMP_SLINK_NAME].bytes = name;
        v[TNA_DUMP_SLINK_NAME].len = e.name_len;
        v[TNA_DUMP_SLINK_TEXT].bytes = text;
        v[TNA_DUMP_SLINK_TEXT].len = s.text_len;
        return put_line(k, TNA_DUMP_REC_VNS_SLINK, v, name);
    }
    if (!tna_db_vns_is_version(static_cast<vob_mtype_t>(n.obj.mtype))) {
        warn_node(e.nodeid);
        return 0;
    }
    tna_db_dump_value v[TNA_DUMP_VERSION_NFIELDS] = {};
    v[TNA_DUMP_VER_VOB].uuid = vob.uuid;
    v[TNA_DUMP_VER_PARENT].oid = parent.oid;
    v[TNA_DUMP_VER_ELEM_OID].oid = n.elem_oid;
    std::memcpy(&v[TNA_DUMP_VER_VER_OID].oid, n.obj.oid, sizeof(tbs_oid_t));
    std::memcpy(&v[TNA_DUMP_VER_SCOPE].oid, e.scope_oid, sizeof(tbs_oid_t));
    v[TNA_DUMP_VER_SCOPE_GN].u32 = e.scope_gn;
    v[TNA_DUMP_VER_MTYPE].u32 = n.obj.mtype;
    v[TNA_DUMP_VER_TIME_SEC].u32 = n.ver.ver_time_sec;
    v[TNA_DUMP_VER_TIME_USEC].u32 = n.ver.ver_time_usec;
    v[TNA_DUMP_VER_F1].u32 = e.valid;
    v[TNA_DUMP_VER_F2].u32 = n.has_dir ? n.dir.rddir_done : 0;
    v[TNA_DUMP_VER_F3].u32 = n.ver.stale;
    v[TNA_DUMP_VER_F4].u32 = n.has_dir ? n.dir.saved : 0;
    v[TNA_DUMP_VER_SIZE].u64 = (static_cast<uint64_t>(n.ver.size_hi) << 32) | n.ver.size_lo;
    obj_attrs(n.obj, &v[TNA_DUMP_VER_ATTR].attr);
    v[TNA_DUMP_VER_NAME].bytes = name;
    v[TNA_DUMP_VER_NAME].len = e.name_len;
    int rc = put_line(k, TNA_DUMP_REC_VNS_VERSION, v, name);
    if (rc == 0 && n.has_dir) *child = e.nodeid;
    return rc;
}

// The version tree of one VOB, depth first with an explicit stack (trees
// may be deep). A directory reached again (a hard link to it, or a damaged
// database with a cycle) is named again but not walked twice.
int dump_tree(walk &k, const vob_entry &vob)
{
    uint32_t root = 0;
    int rc = tna_db_vns_root_nodeid_get(vob.dba, &root);
    if (rc != 0 || root == 0) return rc;
    std::vector<frame> stack(1);
    stack[0].nodeid = root;
    stack[0].next = 0;
    rc = dump_root(k, vob, root, &stack[0].oid);
    if (rc == 1) return 0;
    if (rc == 0) rc = dir_entries(vob.dba, root, stack[0].entries);
    std::unordered_set<uint32_t> walked{root};
    while (rc == 0 && !stack.empty()) {
        frame &top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        DB_ADDR a = top.entries[top.next++];
        uint32_t child = 0;
        rc = dump_entry(k, vob, top, a, &child);
        if (rc != 0 || child == 0 || !walked.insert(child).second) continue;
        frame f;
        f.nodeid = child;
        f.next = 0;
        bool found = false;
        tna_db_vns_obj_rec o;
        rc = obj_read(vob.dba, child, &o, &found);
        if (rc != 0 || !found) continue;
        std::memcpy(&f.oid, o.oid, sizeof f.oid);
        rc = dir_entries(vob.dba, child, f.entries);
        if (rc == 0) stack.push_back(std::move(f));
    }
    return rc;
}

int dump_trees(walk &k)
{
    int rc = 0;
    for (size_t i = 0; rc == 0 && i < k.vobs.size(); ++i) rc = dump_tree(k, k.vobs[i]);
    return rc;
}

// One step inside its own read transaction. Running out of memory for the
// step's lists ends the dump as an internal error.
int in_read(walk &k, int (*step)(walk &))
{
    int rc = tna_db_trans_start(0);
    if (rc != 0) return rc;
    try {
        rc = step(k);
    } catch (const std::bad_alloc &) {
        tbs_log_int_error("tnagent_db_utls", tnadb_utls_msgs(), M_NO_MEMORY, __FILE__, __LINE__, nullptr);
        rc = ST_FAIL;
    }
    int end = tna_db_trans_end(0);
    return rc != 0 ? rc : end;
}

} // namespace

int tna_db_dump_write(uint32_t start_time)
{
    tna_db_dump_writer w;
    int rc = tna_db_dump_open(&w, start_time);
    if (rc != 0) return rc;
    walk k;
    k.w = &w;
    // These stop the dump at their first failure.
    for (int (*step)(walk &) : {dump_vobs, map_dirs, dump_inodes, dump_names, dump_crs}) {
        rc = in_read(k, step);
        if (rc != 0) {
            tna_db_dump_abandon(&w);
            return rc;
        }
    }
    // These run whatever the others return; the failure kept is the latest
    // step's.
    int kept = 0;
    for (int (*step)(walk &) : {dump_views, dump_scopes, dump_elements, dump_trees}) {
        int r = w.fp != nullptr ? in_read(k, step) : ST_FAIL;
        if (r != 0) kept = r;
    }
    if (kept == 0) return tna_db_dump_finish(&w);
    // A dump that lacks records never gets its "Eof", so that no reader can
    // take it for a whole one; what was written is still put on disk.
    if (w.fp != nullptr) close_part(&w);
    return kept;
}
