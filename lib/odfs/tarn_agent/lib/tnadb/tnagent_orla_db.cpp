// The record layer: VOB, inode, directory, entry and byte records.
#include "odfs/tnadb/tnagent_orla_db.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "dbengine/d_api.h"
#include "ks/imsg.h"
#include "nt/nt_unix.h"
#include "odfs/tnadb/tnadb_schema.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "tbs/tbs_status.h"
#include "tnadb_private.h"

namespace {

// Several functions hand back an expected status, such as ST_NOT_FOUND or ST_EXISTS, without
// logging it, so a caller has to test the result and can't rely on the log. ST_STALE means that an
// address no longer leads to a record of the wanted type, or that the stored data is damaged.
enum { ST_NOT_FOUND = 1002, ST_FAIL = 1008, ST_EXISTS = 1067, ST_INVAL = 1072, ST_TOO_LONG = 1084,
       ST_NOT_EMPTY = 1085, ST_STALE = 1087 };
enum { KIND_ERR = 6 };
// Rows of the record layer's catalogue.
enum {
    // Each value is the row number given to imsg_print, so it may change only together with the
    // message table. A row also fixes the arguments that follow it in the call. Rows 12, 61, 78,
    // 89, 92 and 93 are passed as plain numbers further down and have no name here.
    M_LINK = 0, M_VOB_DELETE = 2, M_VOB_CREATE = 3, M_VOB_READ = 4, M_VOB_UPDATE = 5, M_WRITE_TEXT = 6,
    M_DIR_CREATE = 7, M_DIR_DELETE = 8, M_ENT_STATE = 11, M_FIND_PARENT_INODE = 13, M_DIR_LOOKUP = 14,
    M_ENT_LOOKUP = 15, M_READDIR = 16, M_DIR_EMPTY = 17, M_FIND_PARENT = 18, M_ENT_CREATE = 19,
    M_ENT_DELETE = 20, M_INODE_LOOKUP = 21, M_READ_TEXT = 22, M_INODE_DELETE = 23, M_INODE_REWRITE = 24,
    M_INODE_CREATE = 25, M_BYTES_CMP = 53, M_BYTES_DELETE = 54, M_BYTES_CREATE = 55, M_STRING_READ = 56,
    M_DUP_INODE = 59, M_UNEXPECTED = 60, M_BYTES_SHORT = 65, M_BYTES_EXTRA = 66, M_BYTES_OWNER = 67,
    M_VOB_ADD_REF = 69, M_VOB_RM_REF = 70, M_VOB_GET_UUID = 71, M_VOB_FIND = 72, M_SETWORK = 79,
    M_HLINK = 82
};

// One task serves the whole layer, and with it one engine currency: the current record, and a
// current owner and member for each set. A call to another function here can move any of them.
// Code that needs a record after such a call keeps its address and makes it current again.
DB_TASK_S *T() { return &view_db_task; }

const char *st_text(int rc) { return tbs_strerror(rc); }

int map(int s, const char *op, const char *label) { return tna_db_map_engine(s, op, label); }

// A dbid is a record address with TNA_DB_DBID_BIT set. A value without the bit fails with ST_FAIL,
// and so does 0, which is why callers that accept 0 as "no object" or "no VOB" test for it before
// they call this.
int to_dba(uint32_t dbid, DB_ADDR *dba)
{
    if ((dbid & TNA_DB_DBID_BIT) == 0) return ST_FAIL;
    *dba = dbid & ~TNA_DB_DBID_BIT;
    return 0;
}

// Address 0 stays 0 and does not get the bit, so "none" reads the same in both forms. A caller can
// therefore convert an empty owner or VOB field without a test of its own.
uint32_t to_dbid(DB_ADDR dba) { return dba == 0 ? 0 : (dba | TNA_DB_DBID_BIT); }

// A dba that points outside every file, or into the system area, is stale.
bool plausible(DB_ADDR dba) { return dba != 0 && ENGINE_ADDR_FILE(dba) < 6 && ENGINE_ADDR_SLOT(dba) > 0; }

// Makes dba current and checks its record type; 1087 when it is no record of that type.
int make_current(DB_ADDR dba, int type, const char *label)
{
    // The address may come from a caller's old dbid, so it is checked before the engine sees it.
    // An address of 0, or one outside the known files, ends as ST_STALE and not as a logged engine
    // failure.
    if (!plausible(dba)) return ST_STALE;
    int s = d_crset(&dba, T(), CURR_DB);
    if (s != 0) return map(s, "D_CRSET", label);
    int got = 0;
    s = d_crtype(&got, T(), CURR_DB);
    if (s != 0) return map(s, "D_CRTYPE", label);
    // A slot can be used again by a record of another type after a delete. Without this comparison
    // the caller would read that record's bytes into the wrong structure.
    return got == type ? 0 : ST_STALE;
}

// Reads whatever record is current, so it belongs directly after the find, fill or make_current
// that chose the record. rec must be the structure of that record's type, as nothing here checks
// it.
int read_current(void *rec, const char *label) { return map(d_recread(rec, T(), CURR_DB), "D_RECREAD", label); }

// On success the record stays current, and callers build on that: inv_fill, for one, asks
// entry_object about the entry straight after this read.
int read_at(DB_ADDR dba, int type, void *rec, const char *label)
{
    int rc = make_current(dba, type, label);
    return rc != 0 ? rc : read_current(rec, label);
}

// Writes the whole record, so rec has to hold the full contents, normally read first and then
// changed. The type is not checked here. A failed d_crset is also reported as D_RECWRITE, so that
// label in the log can stand for either step.
int write_at(DB_ADDR dba, const void *rec, const char *label)
{
    int s = d_crset(&dba, T(), CURR_DB);
    if (s == 0) s = d_recwrite(rec, T(), CURR_DB);
    return map(s, "D_RECWRITE", label);
}

// Disconnects the set's current member; the end of the set after it is fine.
int discon(int set, DB_TASK_S *task, int dbn)
{
    // S_EOS only says that no member follows the one just taken out. Passing it on would make
    // callers treat the removal of the last member as a failure.
    int s = d_discon(set, task, dbn);
    return s == S_EOS ? 0 : s;
}

// Returns the address of the current record, so call it right after the step that found or created
// the record and before any call that moves the currency.
DB_ADDR current_dba()
{
    DB_ADDR dba = 0;
    d_crget(&dba, T(), CURR_DB);
    return dba;
}

// Saves the engine's currency and puts it back, for callers in a set walk.
struct currency_guard {
    DB_ADDR *buf = nullptr;
    int size = 0;
    // The whole currency is saved when the guard is built and restored when its scope ends, on
    // early returns too. Build it before the first engine call that moves the position the caller
    // still needs.
    currency_guard() { d_rdcurr(&buf, &size, T(), CURR_DB); }
    ~currency_guard()
    {
        // buf stays null when nothing was saved, and then there is no state to put back.
        if (buf != nullptr) {
            d_wrcurr(buf, T(), CURR_DB);
        }
    }
};

// Stores text: the inline part, and the rest in a stream owned by owner.
int store_text(uint32_t owner, const char *text, uint32_t len, char *inline_buf, uint32_t room, uint32_t *bytes_dba)
{
    // The unused tail is cleared, so a shorter text leaves no bytes of the previous one in the
    // record. With a room of 10, a text of 25 bytes puts 10 here and 15 in a stream, while a text
    // of exactly 10 needs no stream.
    std::memset(inline_buf, 0, room);
    std::memcpy(inline_buf, text, std::min(len, room));
    *bytes_dba = 0;
    // A bytes_dba of 0 means that the text is wholly inline. The caller still has to write its
    // record afterwards, because the inline bytes and the stream address have only been set in
    // memory.
    if (len <= room) return 0;
    return tna_db_bytes_create(owner, text + room, len - room, bytes_dba);
}

// The reverse of store_text. len is the full stored length, and it alone decides whether the
// stream is read, so bytes_dba is not looked at for a short text. out needs space for len bytes,
// and no terminator is added here.
int load_text(uint32_t owner, const char *inline_buf, uint32_t room, uint32_t bytes_dba, uint32_t len, char *out)
{
    std::memcpy(out, inline_buf, std::min(len, room));
    if (len <= room) return 0;
    return tna_db_bytes_read(owner, bytes_dba, out + room, len - room);
}

void oid_bytes(uint8_t out[16], const void *oid)
{
    // A null oid is stored as sixteen zero bytes. The hijack functions and the inode key rely on
    // this form to express "no oid".
    if (oid == nullptr)
        std::memset(out, 0, 16);
    else
        std::memcpy(out, oid, 16);
}

} // namespace

namespace {

// Time stamps come from the agent's generator once the agent installs it,
// so that the view database and the agent share one increasing sequence;
// until then (and in programs without the agent) from the platform's
// strictly increasing clock.
void platform_timestamp(ks_timeval_t *out)
{
    // The stored times have 32-bit seconds and microseconds, so the platform's wider values are
    // narrowed here.
    struct timeval tv;
    unix_nt_gettimeofday(&tv, nullptr);
    out->tv_sec = static_cast<int32_t>(tv.tv_sec);
    out->tv_usec = static_cast<int32_t>(tv.tv_usec);
}

// Holds platform_timestamp from the start and is never set to null, so tna_db_timestamp can call
// it without a test. It is atomic because the generator may be replaced while another thread is
// taking a time.
std::atomic<tna_db_timestamp_fn> g_timestamp{platform_timestamp};

} // namespace

tna_db_timestamp_fn tna_db_set_timestamp(tna_db_timestamp_fn fn)
{
    // Returns the generator that was in use, so a caller can put it back later. Passing null
    // selects the platform clock again.
    return g_timestamp.exchange(fn != nullptr ? fn : platform_timestamp);
}

void tna_db_timestamp(ks_timeval_t *out) { g_timestamp.load()(out); }

// ---------------------------------------------------------------- byte streams

int tna_db_bytes_create(uint32_t owner, const char *src, uint32_t len, uint32_t *dba)
{
    // Writes a stream as one DB_BYTES head followed by chunk records connected to it through
    // DB_BYTES_SET. The owner's address is stored in each of them, so the owning record has to
    // exist first. The head is left or replaced as current record, so callers set their own record
    // again. A failure part way leaves the records already written to the caller's transaction.
    tna_db_trans_write_check();
    int rc = 0;
    // An empty stream is an error because callers represent "no stream" by address 0 and create
    // one only for text beyond the inline room.
    if (len == 0) {
        rc = ST_FAIL;
    } else {
        tna_db_bytes_rec head{};
        head.owner_dba = owner;
        uint32_t n = std::min<uint32_t>(len, TNA_DB_BYTES_CHUNK);
        std::memcpy(head.data, src, n);
        int s = d_fillnew(DB_BYTES, &head, T(), CURR_DB);
        if (s != 0) {
            rc = map(s, "D_FILLNEW", "DB_BYTES");
        } else {
            DB_ADDR head_dba = current_dba();
            *dba = head_dba;
            // The new head is still current here and becomes the owner of the set. Each chunk
            // created below is then current when d_connect adds it to that owner.
            if ((s = d_setor(DB_BYTES_SET, T(), CURR_DB)) != 0) rc = map(s, "D_SETOR", "DB_BYTES_SET");
            while (rc == 0 && n < len) {
                uint32_t left = len - n;
                tna_db_bytes_med_rec chunk{};
                chunk.owner_dba = owner;
                // The large chunk type is used only while more than TNA_DB_BYTES_CHUNK bytes are
                // left. A remainder of exactly that size goes into one small record, and one byte
                // more takes a DB_BYTES_MED record.
                int type = left > TNA_DB_BYTES_CHUNK ? DB_BYTES_MED : DB_BYTES_SMALL;
                uint32_t take = std::min<uint32_t>(left, type == DB_BYTES_MED ? TNA_DB_BYTES_MED_CHUNK
                                                                             : TNA_DB_BYTES_CHUNK);
                std::memcpy(chunk.data, src + n, take);
                s = d_fillnew(type, &chunk, T(), CURR_DB);
                if (s == 0) s = d_connect(DB_BYTES_SET, T(), CURR_DB);
                if (s != 0) rc = map(s, "D_CONNECT", "DB_BYTES_SET");
                n += take;
            }
        }
    }
    if (rc != 0) imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_BYTES_CREATE, st_text(rc));
    return rc;
}

// Compares the first len bytes of the stream with src and gives -1, 0 or 1. The stream's total
// length is not compared, so the caller has to know that both texts are equally long, as
// entry_find does through name_len. The read moves the currency.
int tna_db_bytes_cmp(uint32_t dba, const char *src, uint32_t len, int *result)
{
    tna_db_trans_read_check();
    *result = 0;
    if (len == 0) return 0;
    // The head is read first only to learn the owner, which tna_db_bytes_read takes along with the
    // stream's address.
    tna_db_bytes_rec head;
    int rc = read_at(dba, DB_BYTES, &head, "DB_BYTES");
    if (rc == 0) {
        std::vector<char> all(len);
        rc = tna_db_bytes_read(static_cast<long>(head.owner_dba), static_cast<long>(dba), all.data(), len);
        if (rc == 0) {
            int c = std::memcmp(all.data(), src, len);
            *result = c < 0 ? -1 : c > 0 ? 1 : 0;
        }
    }
    if (rc != 0) imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_BYTES_CMP, st_text(rc));
    return rc;
}

// Accepts 0 as "no stream", so callers can pass a record's stream field without a test. The
// caller's currency is restored at the end, which lets tna_db_dir_delete and the update functions
// call this in the middle of their work. The address stored in the owning record isn't cleared
// here.
int tna_db_bytes_delete(uint32_t dba)
{
    tna_db_trans_write_check();
    if (dba == 0) return 0;
    currency_guard keep;
    int rc = make_current(dba, DB_BYTES, "DB_BYTES");
    if (rc == 0) {
        // Each pass takes the first chunk out of the set before deleting it, so the next d_findfm
        // finds a new first chunk. S_EOS is thus the normal end, and another status means that the
        // chain could not be removed.
        int s = d_setor(DB_BYTES_SET, T(), CURR_DB);
        // Delete the chunks from the first until the set is empty.
        while (s == 0 && (s = d_findfm(DB_BYTES_SET, T(), CURR_DB)) == 0) {
            s = discon(DB_BYTES_SET, T(), CURR_DB);
            if (s == 0) s = d_delete(T(), CURR_DB);
        }
        if (s != S_EOS) {
            rc = map(s, "D_DELETE", "DB_BYTES_SET");
        } else {
            // The head goes last because it owns the set that leads to the chunks. The loop has
            // moved the current record, so the head has to be made current again.
            DB_ADDR a = dba;
            s = d_crset(&a, T(), CURR_DB);
            if (s == 0) s = d_delete(T(), CURR_DB);
            rc = map(s, "D_DELETE", "DB_BYTES");
        }
    }
    if (rc != 0) imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_BYTES_DELETE, st_text(rc));
    return rc;
}

// ------------------------------------------------------------------ VOB records

namespace {

// Leaves the VOB record current on success. tna_db_vob_read and tna_db_vob_delete use that to read
// the record without setting it again.
int vob_find(const tbs_uuid_t *uuid, DB_ADDR *dba)
{
    int s = d_keyfind(REPLICA_UUID, uuid, T(), CURR_DB);
    if (s != 0) return map(s, "D_KEYFIND", "REPLICA_UUID");
    *dba = current_dba();
    return 0;
}

void uuid_text(const void *uuid, char *buf) { tbs_uuid_to_str(static_cast<const tbs_uuid_t *>(uuid), buf); }

// The VOB a read transaction found last, by its uuid, and the database's
// read epoch then: a later read transaction of an unchanged database finds
// it again without the key search (every cleartext cache hit asks).
// Guarded by the database mutex, which a transaction holds.
struct found_vob {
    // Epoch 0 marks an empty cache entry, and tna_db_vob_lookup neither uses nor stores anything
    // under that value.
    unsigned epoch = 0;
    tbs_uuid_t uuid{};
    DB_ADDR dba = 0;
};
found_vob last_vob;

// Both public setters end here and change the same bit 0 of flags; row only selects the message
// logged on failure. Turning one flag off therefore turns off the other. For example, flags 3 with
// on = 0 becomes 2, and the remaining bits are kept.
int vob_set_flag(uint32_t dbid, int on, int row)
{
    tna_db_trans_write_check();
    DB_ADDR dba = 0;
    int rc = to_dba(dbid, &dba);
    tna_db_vob_rec v;
    if (rc == 0) rc = read_at(dba, DB_VOB, &v, "DB_VOB");
    if (rc == 0) {
        v.flags = static_cast<uint16_t>(on ? (v.flags | 1u) : (v.flags & ~1u));
        rc = write_at(dba, &v, "DB_VOB");
    }
    if (rc != 0) imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), row, st_text(rc));
    return rc;
}

} // namespace

int tna_db_vob_lookup(const tbs_uuid_t *uuid, uint32_t *dbid)
{
    tna_db_trans_read_check();
    const unsigned epoch = tna_db_read_epoch();
    // The epoch, and not just the uuid, has to match, since a change to the database could have
    // moved or removed the record. A hit returns without touching the engine, so a caller must not
    // expect the VOB record to be current afterwards.
    if (epoch != 0 && last_vob.epoch == epoch && std::memcmp(&last_vob.uuid, uuid, sizeof *uuid) == 0) {
        *dbid = to_dbid(last_vob.dba);
        return 0;
    }
    DB_ADDR dba = 0;
    int rc = vob_find(uuid, &dba);
    if (rc == 0) *dbid = to_dbid(dba);
    // Only a successful search is remembered. An unknown uuid is searched for again each time.
    if (rc == 0 && epoch != 0) {
        last_vob.epoch = epoch;
        last_vob.uuid = *uuid;
        last_vob.dba = dba;
    }
    if (rc != 0 && rc != ST_NOT_FOUND) {
        char u[TBS_UUID_STR_SIZE];
        uuid_text(uuid, u);
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_VOB_FIND, u, st_text(rc));
    }
    return rc;
}

// Creates the record first and the overflow stream second, because the stream stores the VOB's
// address as its owner. The record is then written again to hold the stream's address. An existing
// uuid comes back as ST_EXISTS without a log line.
int tna_db_vob_create(const tbs_uuid_t *uuid, const char *text, uint32_t *dbid)
{
    tna_db_trans_write_check();
    tna_db_vob_rec v{};
    std::memcpy(v.replica_uuid, uuid, 16);
    v.one = 1;
    ks_timeval_t now;
    tna_db_timestamp(&now);
    // The generation starts from the current seconds and is raised by tna_db_vob_add_ref for each
    // new inode. A VOB deleted and created again later thus starts from a later value than its
    // predecessor's start.
    v.gen_num = static_cast<uint32_t>(now.tv_sec);
    uint32_t len = static_cast<uint32_t>(std::strlen(text));
    // The length is kept in 16 bits, so 65535 bytes is the longest text. The narrowed value below
    // is never stored for a longer one, as the fill is skipped.
    int rc = len > 0xFFFF ? ST_TOO_LONG : 0;
    v.text_len = static_cast<uint16_t>(len);
    std::memcpy(v.text, text, std::min<uint32_t>(len, TNA_DB_VOB_TEXT_INLINE));
    if (rc == 0) rc = map(d_fillnew(DB_VOB, &v, T(), CURR_DB), "D_FILLNEW", "DB_VOB");
    DB_ADDR dba = rc == 0 ? current_dba() : 0;
    if (rc == 0 && len > TNA_DB_VOB_TEXT_INLINE) {
        rc = tna_db_bytes_create(dba, text + TNA_DB_VOB_TEXT_INLINE, len - TNA_DB_VOB_TEXT_INLINE, &v.bytes_dba);
        if (rc == 0) rc = write_at(dba, &v, "DB_VOB");
    }
    if (rc == 0) *dbid = to_dbid(dba);
    if (rc != 0 && rc != ST_EXISTS) {
        char u[TBS_UUID_STR_SIZE];
        uuid_text(uuid, u);
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_VOB_CREATE, u, text, st_text(rc));
    }
    return rc;
}

int tna_db_vob_update(uint32_t dbid, const char *text)
{
    tna_db_trans_write_check();
    DB_ADDR dba = 0;
    tna_db_vob_rec v;
    int rc = to_dba(dbid, &dba);
    if (rc == 0) rc = read_at(dba, DB_VOB, &v, "DB_VOB");
    uint32_t len = static_cast<uint32_t>(std::strlen(text));
    // The length is checked before the old stream is deleted, so a text that is too long leaves
    // the record and its stream as they were.
    if (rc == 0 && len > 0xFFFF) rc = ST_TOO_LONG;
    // The old stream has to go first, since store_text overwrites bytes_dba and the old address
    // would be lost.
    if (rc == 0) rc = tna_db_bytes_delete(v.bytes_dba);
    if (rc == 0) {
        v.text_len = static_cast<uint16_t>(len);
        rc = store_text(dba, text, len, v.text, TNA_DB_VOB_TEXT_INLINE, &v.bytes_dba);
    }
    if (rc == 0) rc = write_at(dba, &v, "DB_VOB");
    if (rc != 0)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_VOB_UPDATE, static_cast<unsigned long>(dbid),
                   text, st_text(rc));
    return rc;
}

// text and dbid may both be null, which makes this a test for existence. dbid is set before the
// size check, so the caller has it even when the text does not fit.
int tna_db_vob_read(const tbs_uuid_t *uuid, uint32_t size, char *text, uint32_t *dbid)
{
    tna_db_trans_read_check();
    DB_ADDR dba = 0;
    tna_db_vob_rec v;
    int rc = vob_find(uuid, &dba);
    if (rc == 0) rc = read_current(&v, "DB_VOB");
    if (rc == 0 && dbid != nullptr) *dbid = to_dbid(dba);
    if (rc == 0 && text != nullptr) {
        // size has to be larger than the length plus the terminator: a text of 10 bytes needs a
        // size of at least 12. The same rule holds for inode texts and entry names.
        if (!(static_cast<uint32_t>(v.text_len) + 1 < size)) {
            rc = ST_TOO_LONG;
        } else {
            rc = load_text(dba, v.text, TNA_DB_VOB_TEXT_INLINE, v.bytes_dba, v.text_len, text);
            if (rc == 0) text[v.text_len] = '\0';
        }
    }
    if (rc != 0 && rc != ST_NOT_FOUND) {
        char u[TBS_UUID_STR_SIZE];
        uuid_text(uuid, u);
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_VOB_READ, u, st_text(rc));
    }
    return rc;
}

// A VOB goes only when both ref_cnt and del_cnt are 0; otherwise the answer is ST_NOT_EMPTY
// without a log line. ref_cnt falls as inodes are deleted or stranded, so those steps have to come
// first.
int tna_db_vob_delete(const tbs_uuid_t *uuid)
{
    tna_db_trans_write_check();
    DB_ADDR dba = 0;
    tna_db_vob_rec v;
    int rc = vob_find(uuid, &dba);
    if (rc == 0) rc = read_current(&v, "DB_VOB");
    if (rc == 0 && (v.ref_cnt != 0 || v.del_cnt != 0)) rc = ST_NOT_EMPTY;
    if (rc == 0) rc = tna_db_bytes_delete(v.bytes_dba);
    if (rc == 0) {
        DB_ADDR a = dba;
        int s = d_crset(&a, T(), CURR_DB);
        if (s == 0) s = d_delete(T(), CURR_DB);
        rc = map(s, "D_DELETE", "DB_VOB");
    }
    if (rc != 0 && rc != ST_NOT_FOUND && rc != ST_NOT_EMPTY) {
        char u[TBS_UUID_STR_SIZE];
        uuid_text(uuid, u);
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_VOB_DELETE, u, st_text(rc));
    }
    return rc;
}

// One bit carries both flags.
int tna_db_vob_set_setwork_flag(uint32_t dbid, int on) { return vob_set_flag(dbid, on, M_SETWORK); }
int tna_db_vob_set_hlink_flag(uint32_t dbid, int on) { return vob_set_flag(dbid, on, M_HLINK); }

// Takes a plain record address and not a dbid, as the other two functions ending in _ref and _uuid
// do. The generation is raised only when the caller asks for it: with gen_num 700, an inode being
// created gets 701, and 701 is stored back.
int tna_db_vob_add_ref(uint32_t *generation, uint32_t vob_dba)
{
    tna_db_trans_write_check();
    tna_db_vob_rec v;
    int rc = read_at(vob_dba, DB_VOB, &v, "DB_VOB");
    if (rc == 0) {
        v.ref_cnt++;
        if (generation != nullptr) *generation = ++v.gen_num;
        rc = write_at(vob_dba, &v, "DB_VOB");
    }
    if (rc != 0)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_VOB_ADD_REF,
                   static_cast<unsigned long>(vob_dba), st_text(rc));
    return rc;
}

int tna_db_vob_rm_ref(uint32_t vob_dba)
{
    tna_db_trans_write_check();
    // Inodes are deleted and stranded in the middle of walks, so the position in the caller's set
    // is kept across this update.
    currency_guard keep;
    tna_db_vob_rec v;
    int rc = read_at(vob_dba, DB_VOB, &v, "DB_VOB");
    if (rc == 0) {
        // The count stops at 0. It is unsigned, and going below would turn it into a huge value
        // that blocks tna_db_vob_delete.
        if (v.ref_cnt > 0) v.ref_cnt--;
        rc = write_at(vob_dba, &v, "DB_VOB");
    }
    if (rc != 0)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_VOB_RM_REF,
                   static_cast<unsigned long>(vob_dba), st_text(rc));
    return rc;
}

int tna_db_vob_get_uuid(uint32_t vob_dba, tbs_uuid_t *uuid)
{
    tna_db_trans_read_check();
    tna_db_vob_rec v;
    int rc = read_at(vob_dba, DB_VOB, &v, "DB_VOB");
    if (rc == 0) std::memcpy(uuid, v.replica_uuid, 16);
    if (rc != 0)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_VOB_GET_UUID,
                   static_cast<unsigned long>(vob_dba), st_text(rc));
    return rc;
}

// ----------------------------------------------------------------------- inodes

namespace {

// Copies the fixed attributes only. The SIDs are handled by store_sids, and the inode number is
// not stored because tna_db_inode_read derives it from the record's address.
void fstat_to_rec(const tbs_fstat_db_t *f, tna_db_fstat_rec *r)
{
    r->type = static_cast<uint32_t>(f->type);
    r->mode = static_cast<uint32_t>(f->mode);
    r->nlink = f->nlink;
    r->fourth = f->spare;
    // The 64-bit size is kept in two halves. A size of 0x100000002 gives size_lo 2 and size_hi 1,
    // and rec_to_fstat puts them together again.
    r->size_lo = static_cast<uint32_t>(static_cast<uint64_t>(f->size));
    r->size_hi = static_cast<uint32_t>(static_cast<uint64_t>(f->size) >> 32);
    r->atime = {static_cast<uint32_t>(f->atime.tv_sec), static_cast<uint32_t>(f->atime.tv_usec)};
    r->mtime = {static_cast<uint32_t>(f->mtime.tv_sec), static_cast<uint32_t>(f->mtime.tv_usec)};
    r->ctime = {static_cast<uint32_t>(f->ctime.tv_sec), static_cast<uint32_t>(f->ctime.tv_usec)};
    r->xtime = {static_cast<uint32_t>(f->xtime.tv_sec), static_cast<uint32_t>(f->xtime.tv_usec)};
}

ks_timeval_t tv(const tna_db_time_rec &t) { return {static_cast<int32_t>(t.sec), static_cast<int32_t>(t.usec)}; }

// Fills only what fstat_to_rec stored. The caller clears the structure first and adds the inode
// number and the SIDs.
void rec_to_fstat(const tna_db_fstat_rec *r, tbs_fstat_db_t *f)
{
    f->type = static_cast<decltype(f->type)>(r->type);
    f->mode = static_cast<decltype(f->mode)>(r->mode);
    f->nlink = r->nlink;
    f->spare = r->fourth;
    f->size = static_cast<int64_t>((static_cast<uint64_t>(r->size_hi) << 32) | r->size_lo);
    f->atime = tv(r->atime);
    f->mtime = tv(r->mtime);
    f->ctime = tv(r->ctime);
    f->xtime = tv(r->xtime);
}

// Stores both SIDs of the attributes (old streams deleted by the caller).
int store_sids(DB_ADDR owner, const tbs_fstat_db_t *f, tna_db_inode_rec *r)
{
    // The four arrays run in parallel, entry 0 for the user SID and entry 1 for the group SID, so
    // an addition has to keep them in the same order. A SID is stored as the first length bytes of
    // its structure.
    const credutl_sid_t *sids[2] = {&f->usid, &f->gsid};
    uint16_t *lens[2] = {&r->usid_len, &r->gsid_len};
    uint8_t *bufs[2] = {r->usid, r->gsid};
    uint32_t *dbas[2] = {&r->usid_bytes_dba, &r->gsid_bytes_dba};
    for (int i = 0; i < 2; ++i) {
        uint32_t len = sids[i]->length;
        // Returning here for the second SID would leave the first already stored, so
        // tna_db_inode_create and tna_db_inode_rewrite check both lengths before they change
        // anything.
        if (len > TNA_DB_SID_MAX) return ST_FAIL;
        *lens[i] = static_cast<uint16_t>(len);
        int rc = store_text(owner, reinterpret_cast<const char *>(sids[i]), len, reinterpret_cast<char *>(bufs[i]),
                            TNA_DB_SID_INLINE, dbas[i]);
        if (rc != 0) return rc;
    }
    return 0;
}

int load_sids(DB_ADDR owner, const tna_db_inode_rec *r, tbs_fstat_db_t *f)
{
    credutl_sid_t *sids[2] = {&f->usid, &f->gsid};
    const uint16_t lens[2] = {r->usid_len, r->gsid_len};
    const uint8_t *bufs[2] = {r->usid, r->gsid};
    const uint32_t dbas[2] = {r->usid_bytes_dba, r->gsid_bytes_dba};
    for (int i = 0; i < 2; ++i) {
        // The structure is cleared first because load_text fills only the stored length, and the
        // rest would otherwise hold old bytes.
        std::memset(sids[i], 0, sizeof *sids[i]);
        // The length comes from the record and could be damaged. It is checked before the copy
        // into a SID of fixed size.
        if (lens[i] > TNA_DB_SID_MAX) return ST_FAIL;
        int rc = load_text(owner, reinterpret_cast<const char *>(bufs[i]), TNA_DB_SID_INLINE, dbas[i], lens[i],
                           reinterpret_cast<char *>(sids[i]));
        if (rc != 0) return rc;
    }
    return 0;
}

// A type that is one of the kinds, and a mode with no bits besides the
// permissions, the type's and the flag of a mode set by hand; a cover's mode
// is all ones, and permissions set over it keep the rest.
bool sound_attrs(uint32_t type, uint32_t mode)
{
    // high is the mode without its low twelve bits. Mode 0100644 leaves 0100000, which is inside
    // the type bits and passes. Mode 0x001001A4 leaves 0x00100000, which is neither a type bit nor
    // the top bit, and fails. A cover's 0xFFFFFFFF leaves 0xFFFFF000, the one full pattern that is
    // allowed.
    const uint32_t high = mode & ~07777u;
    return type <= TBS_FTYPE_FIFO && (high == 0xFFFFF000u || (high & ~(0170000u | 0x80000000u)) == 0);
}

// Turns a dbid into both the address and the record. Callers keep the address for write_at and as
// the owner of text and SID streams. A dbid whose inode is gone gives ST_STALE.
int inode_at(uint32_t dbid, DB_ADDR *dba, tna_db_inode_rec *r)
{
    int rc = to_dba(dbid, dba);
    return rc != 0 ? rc : read_at(*dba, DB_INODE, r, "DB_INODE");
}

void oid_text(const void *oid, char *buf) { tbs_oid_to_str(static_cast<const tbs_oid_t *>(oid), buf); }

} // namespace

int tna_db_inode_create(uint32_t vob_dbid, const tbs_oid_t *oid, const tbs_fstat_db_t *fstat, vob_mtype_t mtype,
                        uint32_t *dbid, uint32_t *generation)
{
    // Works in a fixed order: count the inode on the VOB, create the record, store the SIDs under
    // its address, then count the oid on a configuration record. Nothing is undone here when a
    // later step fails, so the caller has to abort the transaction or the VOB would keep a
    // reference too many.
    tna_db_trans_write_check();
    DB_ADDR vob = 0;
    int rc = to_dba(vob_dbid, &vob);
    uint32_t gen = 0;
    // Both lengths are checked before the VOB's count and generation are raised, so an oversized
    // SID is refused with no record changed.
    if (rc == 0 && (fstat->usid.length > TNA_DB_SID_MAX || fstat->gsid.length > TNA_DB_SID_MAX)) rc = ST_FAIL;
    // The generation is taken from the VOB's counter, so inodes created one after the other in a
    // VOB get rising numbers.
    if (rc == 0) rc = tna_db_vob_add_ref(&gen, vob);
    tna_db_inode_rec r{};
    r.vob_dba = vob;
    oid_bytes(r.oid, oid);
    if (rc == 0) {
        fstat_to_rec(fstat, &r.fstat);
        r.mtype = mtype;
        r.generation = gen;
        // The record is filled without SIDs because a stream for a long SID needs the inode's
        // address, which exists only after this call. A second inode with the same key is refused
        // here as ST_EXISTS and logged with its own message, so the general message below leaves
        // that status out.
        int s = d_fillnew(DB_INODE, &r, T(), CURR_DB);
        rc = map(s, "D_FILLNEW", "DB_INODE");
        char o[TBS_UUID_STR_SIZE];
        if (rc == ST_EXISTS) {
            oid_text(oid, o);
            imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_DUP_INODE, o);
        }
    }
    DB_ADDR dba = rc == 0 ? current_dba() : 0;
    if (rc == 0 && (fstat->usid.length > TNA_DB_SID_INLINE || fstat->gsid.length > TNA_DB_SID_INLINE)) {
        rc = store_sids(dba, fstat, &r);
        if (rc == 0) rc = write_at(dba, &r, "DB_INODE");
    } else if (rc == 0) {
        rc = store_sids(dba, fstat, &r);
        if (rc == 0) rc = write_at(dba, &r, "DB_INODE");
    }
    // A derived object of a stored configuration record counts as its parent.
    if (rc == 0) {
        int r = tna_db_cr_add_ref(nullptr, oid);
        // ST_NOT_FOUND only says that no configuration record is stored for this oid, which is no
        // fault for an ordinary object.
        if (r != 0 && r != ST_NOT_FOUND) rc = r;
    }
    if (rc == 0) {
        *dbid = to_dbid(dba);
        if (generation != nullptr) *generation = gen;
    }
    if (rc != 0 && rc != ST_EXISTS) {
        char o[TBS_UUID_STR_SIZE];
        oid_text(oid, o);
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_INODE_CREATE, o, st_text(rc));
    }
    return rc;
}

// Each output pointer may be null, and the caller asks only for what it needs. SIDs are loaded
// only together with fstat, so a call without it avoids their streams.
int tna_db_inode_read(uint32_t dbid, uint32_t *generation, tbs_oid_t *oid, tbs_fstat_db_t *fstat,
                      vob_mtype_t *mtype, uint32_t *vob_dbid)
{
    tna_db_trans_read_check();
    DB_ADDR dba = 0;
    tna_db_inode_rec r;
    int rc = inode_at(dbid, &dba, &r);
    if (rc == 0 && fstat != nullptr) {
        std::memset(fstat, 0, sizeof *fstat);
        rec_to_fstat(&r.fstat, fstat);
        // The inode number is the dbid itself, so it stays the same as long as the record keeps
        // its address.
        fstat->ino = to_dbid(dba);
        rc = load_sids(dba, &r, fstat);
    }
    if (rc == 0) {
        if (generation != nullptr) *generation = r.generation;
        if (oid != nullptr) std::memcpy(oid, r.oid, 16);
        if (mtype != nullptr) *mtype = r.mtype;
        if (vob_dbid != nullptr) *vob_dbid = to_dbid(r.vob_dba);
    }
    // Written wrong under a sound page check: damage of this record alone.
    if (rc == 0 && !sound_attrs(r.fstat.type, r.fstat.mode)) rc = ST_STALE;
    return rc;
}

bool tna_db_fstat_sound(const tbs_fstat_db_t *fstat) { return sound_attrs(fstat->type, fstat->mode); }

// The text is apart from the attributes and has its own length and stream. ST_STALE and
// ST_TOO_LONG return without a log line, so a caller can react to them, for instance with a larger
// buffer.
int tna_db_inode_read_text(uint32_t dbid, char *text, uint32_t size)
{
    tna_db_trans_read_check();
    DB_ADDR dba = 0;
    tna_db_inode_rec r;
    int rc = inode_at(dbid, &dba, &r);
    if (rc == 0 && !(static_cast<uint32_t>(r.text_len) + 1 < size)) rc = ST_TOO_LONG;
    if (rc == 0) rc = load_text(dba, r.text, TNA_DB_INODE_TEXT_INLINE, r.text_bytes_dba, r.text_len, text);
    if (rc == 0) text[r.text_len] = '\0';
    if (rc != 0 && rc != ST_STALE && rc != ST_TOO_LONG)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_READ_TEXT, static_cast<unsigned long>(dbid),
                   st_text(rc));
    return rc;
}

// Replaces the whole text. The order is the same as for a VOB's text: check the length, delete the
// old stream, store the new parts, and write the record last, so that the stored address refers to
// the new stream.
int tna_db_inode_write_text(uint32_t dbid, const char *text)
{
    tna_db_trans_write_check();
    DB_ADDR dba = 0;
    tna_db_inode_rec r;
    int rc = inode_at(dbid, &dba, &r);
    uint32_t len = static_cast<uint32_t>(std::strlen(text));
    if (rc == 0 && len > 0xFFFF) rc = ST_TOO_LONG;
    if (rc == 0) rc = tna_db_bytes_delete(r.text_bytes_dba);
    if (rc == 0) {
        r.text_len = static_cast<uint16_t>(len);
        rc = store_text(dba, text, len, r.text, TNA_DB_INODE_TEXT_INLINE, &r.text_bytes_dba);
    }
    if (rc == 0) rc = write_at(dba, &r, "DB_INODE");
    if (rc != 0 && rc != ST_STALE)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_WRITE_TEXT, static_cast<unsigned long>(dbid),
                   st_text(rc));
    return rc;
}

int tna_db_inode_lookup(uint32_t vob_dbid, const tbs_oid_t *oid, uint32_t *dbid)
{
    tna_db_trans_read_check();
    // Stranded inodes have VOB address 0 in their key. Without this test a dbid of 0 would fail in
    // to_dba with ST_FAIL and be logged.
    if (vob_dbid == 0) return ST_NOT_FOUND;
    DB_ADDR vob = 0;
    int rc = to_dba(vob_dbid, &vob);
    if (rc == 0) {
        // The key is the VOB's address in 4 bytes followed by the oid in 16, hence 20. The same
        // oid can so be present in several VOBs, and tna_db_inode_inventory depends on this layout
        // to list one VOB's inodes side by side.
        uint8_t key[20];
        std::memcpy(key, &vob, 4);
        oid_bytes(key + 4, oid);
        rc = map(d_keyfind(INODE_KEY, key, T(), CURR_DB), "D_KEYFIND", "INODE_KEY");
        if (rc == 0) *dbid = to_dbid(current_dba());
    }
    if (rc != 0 && rc != ST_NOT_FOUND) {
        char o[TBS_UUID_STR_SIZE];
        oid_text(oid, o);
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_INODE_LOOKUP, o, st_text(rc));
    }
    return rc;
}

// Replaces the attributes and both SIDs; the oid, mtype, generation and text stay as read. A
// caller that wants to change one attribute has to pass a complete structure, normally one filled
// by tna_db_inode_read.
int tna_db_inode_rewrite(uint32_t dbid, const tbs_fstat_db_t *fstat)
{
    tna_db_trans_write_check();
    DB_ADDR dba = 0;
    tna_db_inode_rec r;
    int rc = inode_at(dbid, &dba, &r);
    if (rc == 0 && (fstat->usid.length > TNA_DB_SID_MAX || fstat->gsid.length > TNA_DB_SID_MAX)) rc = ST_FAIL;
    // store_sids sets new stream addresses in the record, so the old streams are deleted while
    // their addresses are still known.
    if (rc == 0) rc = tna_db_bytes_delete(r.usid_bytes_dba);
    if (rc == 0) rc = tna_db_bytes_delete(r.gsid_bytes_dba);
    if (rc == 0) {
        fstat_to_rec(fstat, &r.fstat);
        rc = store_sids(dba, fstat, &r);
    }
    if (rc == 0) rc = write_at(dba, &r, "DB_INODE");
    if (rc != 0 && rc != ST_STALE)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_INODE_REWRITE,
                   static_cast<unsigned long>(dbid), st_text(rc));
    return rc;
}

// Empties the inode's set, deletes the record, and only then releases what it referred to, using
// the copy in r. session is just passed on to tna_db_cr_rm_ref.
int tna_db_inode_delete(uint32_t dbid, uint32_t session)
{
    tna_db_trans_write_check();
    DB_ADDR dba = 0;
    tna_db_inode_rec r;
    int rc = inode_at(dbid, &dba, &r);
    if (rc == 0) {
        // The directory goes with all its entries; the names of the object
        // stay behind as white-outs.
        int s = d_setor(INODE_OID_SET, T(), CURR_DB);
        if (s == 0) s = d_findfm(INODE_OID_SET, T(), CURR_DB);
        // INODE_OID_SET holds the inode's directory record and the entries that name it. Each pass
        // removes the first member, so the loop ends when the set is empty. A member of another
        // type stops the deletion with ST_FAIL.
        while (rc == 0 && s == 0) {
            int type = 0;
            d_crtype(&type, T(), CURR_DB);
            if (type == DB_DIR) {
                DB_ADDR dir = current_dba();
                // tna_db_dir_delete works on the current owner of DIR_ENT_SET, so the directory is
                // set as owner first.
                if ((rc = map(d_csoset(DIR_ENT_SET, &dir, T(), CURR_DB), "D_CSOSET", "DIR_ENT_SET")) == 0)
                    rc = tna_db_dir_delete();
                DB_ADDR self = dba;
                // Deleting the directory moved the currency and took its record out of this set.
                // The inode has to become the set's owner again before the next first member is
                // looked up.
                if (rc == 0) s = d_crset(&self, T(), CURR_DB);
                if (rc == 0 && s == 0) s = d_setor(INODE_OID_SET, T(), CURR_DB);
                if (s == 0) s = d_findfm(INODE_OID_SET, T(), CURR_DB);
            } else if (type == DB_DIR_ENT) {
                // The entry is only disconnected and stays in its directory. entry_object then
                // finds no owner for it, and state_out reports it as a white-out.
                s = discon(INODE_OID_SET, T(), CURR_DB);
                if (s == 0) s = d_findfm(INODE_OID_SET, T(), CURR_DB);
            } else {
                rc = ST_FAIL;
            }
        }
        if (rc == 0 && s != S_EOS) rc = map(s, "D_FINDNM", "INODE_OID_SET");
        if (rc == 0) {
            DB_ADDR a = dba;
            s = d_crset(&a, T(), CURR_DB);
            if (s == 0) s = d_delete(T(), CURR_DB);
            rc = map(s, "D_DELETE", "DB_INODE");
        }
        if (rc == 0) {
            tbs_oid_t oid;
            std::memcpy(&oid, r.oid, 16);
            rc = tna_db_cr_rm_ref(&oid, session);
        }
        if (rc == 0) rc = tna_db_bytes_delete(r.usid_bytes_dba);
        if (rc == 0) rc = tna_db_bytes_delete(r.gsid_bytes_dba);
        if (rc == 0) rc = tna_db_bytes_delete(r.text_bytes_dba);
        // A stranded inode has no VOB and gave up its reference in tna_db_mark_inode_stranded, so
        // it must not be counted down a second time.
        if (rc == 0 && r.vob_dba != 0) rc = tna_db_vob_rm_ref(r.vob_dba);
    }
    if (rc != 0 && rc != ST_STALE)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_INODE_DELETE,
                   static_cast<unsigned long>(dbid), st_text(rc));
    return rc;
}

// ---------------------------------------------------------- directories, entries

namespace {

// Reads the name of the current entry record.
int entry_name(const tna_db_dir_ent_rec &e, DB_ADDR dba, char *out)
{
    // dba has to be the address of e itself, because it is the owner of the stream that holds the
    // rest of a long name. out needs name_len + 1 bytes; the callers check that.
    int rc = load_text(dba, e.name, TNA_DB_NAME_INLINE, e.bytes_dba, e.name_len, out);
    if (rc == 0) out[e.name_len] = '\0';
    return rc;
}

} // namespace

int tna_db_dir_string_read(uint32_t size, char *name, const tna_db_dir_ent_rec *entry)
{
    tna_db_trans_read_check();
    int rc = entry->name_len + 1u < size ? 0 : ST_TOO_LONG;
    // The entry's address is taken from the currency, so the record passed as entry must be the
    // current one when this is called.
    if (rc == 0) rc = entry_name(*entry, current_dba(), name);
    if (rc != 0) imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_STRING_READ, st_text(rc));
    return rc;
}

namespace {

// Only three bits are stored; the rest is derived. Stored 5 gives VALID, RESET and HIJACKED, and
// an object of 0 adds WHITEOUT. The white-out state so follows the set membership and cannot
// disagree with it.
uint32_t state_out(uint8_t stored, uint32_t obj)
{
    uint32_t st = TNA_DB_ENT_VALID;
    if (stored & 1) st |= TNA_DB_ENT_RESET;
    if (stored & 2) st |= TNA_DB_ENT_NOPRIV;
    if (stored & 4) st |= TNA_DB_ENT_HIJACKED;
    if (obj == 0) st |= TNA_DB_ENT_WHITEOUT;
    return st;
}

// The reverse of state_out for the stored bits. VALID and WHITEOUT in st are dropped, so a caller
// can't create a white-out by setting a state.
uint8_t state_in(uint32_t st)
{
    return static_cast<uint8_t>(((st & TNA_DB_ENT_RESET) ? 1 : 0) | ((st & TNA_DB_ENT_NOPRIV) ? 2 : 0) |
                                ((st & TNA_DB_ENT_HIJACKED) ? 4 : 0));
}

// The object that the current entry names (0 for a white-out).
uint32_t entry_object()
{
    // Looks at the current record, so the entry has to be current when this is called. It also
    // moves INODE_OID_SET to the entry's place. An engine failure here looks the same as a
    // white-out.
    if (d_ismember(INODE_OID_SET, T(), CURR_DB) != 0) return 0;
    DB_ADDR owner = 0;
    if (d_setmr(INODE_OID_SET, T(), CURR_DB) != 0 || d_csoget(INODE_OID_SET, &owner, T(), CURR_DB) != 0) return 0;
    return to_dbid(owner);
}

// Finds the entry of name in the directory record dir; it becomes current.
// The records under the hashed key are collected first, then compared.
int entry_find(DB_ADDR dir, const char *name, DB_ADDR *found, tna_db_dir_ent_rec *rec)
{
    uint32_t len = static_cast<uint32_t>(std::strlen(name));
    // The key holds the directory and a hash of the name, so different names can share it. The
    // hash narrows the search, and the name comparison below decides.
    uint32_t key[2] = {dir, tna_db_hash_name(name)};
    std::vector<DB_ADDR> same;
    int s = d_keyfind(DIR_ENT_KEY, key, T(), CURR_DB);
    while (s == 0) {
        uint32_t k[2];
        int rc = map(d_keyread(k, T(), CURR_DB), "D_KEYREAD", "DIR_ENT_KEY");
        if (rc != 0) return rc;
        // d_keynext runs on into the following keys, so the first one with another directory or
        // hash ends the collection.
        if (k[0] != key[0] || k[1] != key[1]) break;
        same.push_back(current_dba());
        s = d_keynext(DIR_ENT_KEY, T(), CURR_DB);
    }
    if (s != 0 && s != S_NOTFOUND && s != S_EOS) return map(s, "D_KEYFIND", "DIR_ENT_KEY");
    // Comparing a long name reads its stream and moves the currency, which would disturb the key
    // walk. That is why the addresses were collected before this loop.
    for (DB_ADDR dba : same) {
        int rc = read_at(dba, DB_DIR_ENT, rec, "DB_DIR_ENT");
        if (rc != 0) return rc;
        // Equal lengths are needed before the inline parts are compared, and they make it enough
        // to compare just the remaining bytes of a long name with the stream.
        if (rec->name_len != len || std::memcmp(rec->name, name, std::min<uint32_t>(len, TNA_DB_NAME_INLINE)) != 0)
            continue;
        int cmp = 0;
        if (len > TNA_DB_NAME_INLINE &&
            (rc = tna_db_bytes_cmp(rec->bytes_dba, name + TNA_DB_NAME_INLINE, len - TNA_DB_NAME_INLINE, &cmp)) != 0)
            return rc;
        if (cmp == 0) {
            DB_ADDR a = dba;
            // The comparison of a long name may have left a stream record current, so the entry is
            // made current again as the function promises.
            d_crset(&a, T(), CURR_DB);
            *found = dba;
            return 0;
        }
    }
    return ST_NOT_FOUND;
}

// Gives the address of the DB_DIR record, which is not the inode's address. Entries and their keys
// use the DB_DIR address. DIR_ENT_SET is left with this directory as its owner.
int dir_of(uint32_t dir_dbid, DB_ADDR *dir_rec)
{
    int rc = tna_db_dir_lookup(dir_dbid);
    if (rc == 0) d_csoget(DIR_ENT_SET, dir_rec, T(), CURR_DB);
    return rc;
}

} // namespace

// Adds an empty directory record to the inode's INODE_OID_SET. The set's owner is chosen before
// the fill, because d_fillnew makes the new record current and d_connect joins the current record
// to the chosen owner.
int tna_db_dir_create(uint32_t inode_dbid)
{
    tna_db_trans_write_check();
    DB_ADDR ino = 0;
    int rc = to_dba(inode_dbid, &ino);
    if (rc == 0) rc = make_current(ino, DB_INODE, "DB_INODE");
    if (rc == 0) rc = map(d_setor(INODE_OID_SET, T(), CURR_DB), "D_SETOR", "INODE_OID_SET");
    tna_db_dir_rec d{};
    if (rc == 0) rc = map(d_fillnew(DB_DIR, &d, T(), CURR_DB), "D_FILLNEW", "DB_DIR");
    if (rc == 0) rc = map(d_connect(INODE_OID_SET, T(), CURR_DB), "D_CONNECT", "INODE_OID_SET");
    if (rc != 0)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_DIR_CREATE,
                   static_cast<unsigned long>(inode_dbid), st_text(rc));
    return rc;
}

// On success DIR_ENT_SET has the directory as owner, and callers start their walk from there. Only
// the first member of the inode's set is examined, so a directory record has to stand before the
// entries that name the inode.
int tna_db_dir_lookup(uint32_t inode_dbid)
{
    tna_db_trans_read_check();
    DB_ADDR ino = 0;
    int rc = to_dba(inode_dbid, &ino);
    if (rc == 0) rc = make_current(ino, DB_INODE, "DB_INODE");
    if (rc == 0) rc = map(d_setor(INODE_OID_SET, T(), CURR_DB), "D_SETOR", "INODE_OID_SET");
    int s = rc == 0 ? d_findfm(INODE_OID_SET, T(), CURR_DB) : 0;
    if (rc == 0) {
        // An empty set is a plain answer for an inode with neither directory nor names, so it is
        // returned before the engine status is mapped and logged.
        if (s == S_EOS) return ST_NOT_FOUND;
        rc = map(s, "D_FINDFM", "INODE_OID_SET");
    }
    if (rc == 0) {
        int type = 0;
        d_crtype(&type, T(), CURR_DB);
        if (type == DB_DIR_ENT) return ST_NOT_FOUND; // no directory: the members are names
        if (type != DB_DIR) {
            imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_UNEXPECTED, type,
                       static_cast<unsigned long>(inode_dbid));
            rc = ST_FAIL;
        } else {
            rc = map(d_setor(DIR_ENT_SET, T(), CURR_DB), "D_SETOR", "DIR_ENT_SET");
        }
    }
    if (rc != 0 && rc != ST_NOT_FOUND && rc != ST_STALE)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_DIR_LOOKUP,
                   static_cast<unsigned long>(inode_dbid), st_text(rc));
    return rc;
}

// Takes no argument: the directory is the current owner of DIR_ENT_SET, set by tna_db_dir_lookup
// or d_csoset. It removes the entries and then the directory record. The objects named by the
// entries lose a name but are not deleted, and their link counts are not changed here.
int tna_db_dir_delete(void)
{
    tna_db_trans_write_check();
    DB_ADDR dir = 0;
    int rc = map(d_csoget(DIR_ENT_SET, &dir, T(), CURR_DB), "D_CSOGET", "DIR_ENT_SET");
    int s = 0;
    while (rc == 0 && (s = d_findfm(DIR_ENT_SET, T(), CURR_DB)) == 0) {
        // The record is read before it is deleted because its stream address is needed afterwards.
        tna_db_dir_ent_rec e;
        if ((rc = read_current(&e, "DB_DIR_ENT")) != 0) break;
        DB_ADDR ent = current_dba();
        s = discon(DIR_ENT_SET, T(), CURR_DB);
        if (s == 0) s = d_crset(&ent, T(), CURR_DB);
        // A white-out belongs to no object, so the entry is taken out of INODE_OID_SET only when
        // it is a member. d_setmr makes it the member that discon removes.
        if (s == 0 && d_ismember(INODE_OID_SET, T(), CURR_DB) == 0) {
            s = d_setmr(INODE_OID_SET, T(), CURR_DB);
            if (s == 0) s = discon(INODE_OID_SET, T(), CURR_DB);
        }
        if (s == 0) s = d_crset(&ent, T(), CURR_DB);
        if (s == 0) s = d_delete(T(), CURR_DB);
        if (s != 0) break;
        rc = tna_db_bytes_delete(e.bytes_dba);
        // The steps above moved the currency, so the directory is set as owner again before the
        // next first entry is looked up.
        if (rc == 0) rc = map(d_csoset(DIR_ENT_SET, &dir, T(), CURR_DB), "D_CSOSET", "DIR_ENT_SET");
    }
    if (rc == 0 && s != S_EOS) rc = map(s, "D_DELETE", "DB_DIR_ENT");
    if (rc == 0) {
        DB_ADDR a = dir;
        s = d_crset(&a, T(), CURR_DB);
        // The directory record is itself a member of its inode's set and has to leave it before
        // the delete.
        if (s == 0 && d_ismember(INODE_OID_SET, T(), CURR_DB) == 0) {
            s = d_setmr(INODE_OID_SET, T(), CURR_DB);
            if (s == 0) s = discon(INODE_OID_SET, T(), CURR_DB);
            if (s == 0) s = d_crset(&a, T(), CURR_DB);
        }
        if (s == 0) s = d_delete(T(), CURR_DB);
        rc = map(s, "D_DELETE", "DB_DIR");
    }
    if (rc != 0)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_DIR_DELETE, static_cast<unsigned long>(dir),
                   st_text(rc));
    return rc;
}

// Leaves the entry as current record and as current member of DIR_ENT_SET. The create, delete,
// state and hijack functions all read or write the entry straight after this call. A white-out
// counts as found, with an object of 0.
int tna_db_dir_entry_lookup(uint32_t dir_dbid, const char *name, uint32_t *obj_dbid, uint32_t *state)
{
    tna_db_trans_read_check();
    DB_ADDR dir = 0;
    int rc = dir_of(dir_dbid, &dir);
    DB_ADDR ent = 0;
    tna_db_dir_ent_rec e;
    if (rc == 0) rc = entry_find(dir, name, &ent, &e);
    if (rc == 0) {
        rc = map(d_csmset(DIR_ENT_SET, &ent, T(), CURR_DB), "D_CSMSET", "DIR_ENT_SET");
        uint32_t obj = entry_object();
        if (obj_dbid != nullptr) *obj_dbid = obj;
        if (state != nullptr) *state = state_out(e.name_state, obj);
        // entry_object may have moved the currency, so the entry is set again for the caller.
        DB_ADDR a = ent;
        d_crset(&a, T(), CURR_DB);
    }
    if (rc != 0 && rc != ST_NOT_FOUND)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_ENT_LOOKUP, name,
                   static_cast<unsigned long>(dir_dbid), st_text(rc));
    return rc;
}

// Gives a name to an object, or creates a white-out when obj_dbid is 0. A name that already has an
// object returns ST_EXISTS. A white-out of the same name is reused and keeps its place and cookie.
// Link counts and times are left to tna_db_link.
int tna_db_dir_entry_create(uint32_t vob_dbid, uint32_t dir_dbid, const char *name, uint32_t obj_dbid,
                            uint32_t state, uint32_t *cookie)
{
    tna_db_trans_write_check();
    DB_ADDR vob = 0, dir = 0, ino = 0, ent = 0;
    int rc = to_dba(vob_dbid, &vob);
    if (rc == 0) rc = to_dba(dir_dbid, &dir);
    if (rc == 0 && obj_dbid != 0) rc = to_dba(obj_dbid, &ino);
    uint32_t existing = 0;
    tna_db_dir_ent_rec e{};
    if (rc == 0) {
        rc = tna_db_dir_entry_lookup(dir_dbid, name, &existing, nullptr);
        if (rc == 0) {
            ent = current_dba();
            read_current(&e, "DB_DIR_ENT");
            if (existing != 0) rc = ST_EXISTS;
        } else if (rc == ST_NOT_FOUND) {
            rc = 0;
            DB_ADDR dir_rec = 0;
            rc = dir_of(dir_dbid, &dir_rec);
            uint32_t len = static_cast<uint32_t>(std::strlen(name));
            if (rc == 0) {
                e.dir_dba = dir_rec;
                e.vob_dba = vob;
                e.name_hash = tna_db_hash_name(name);
                e.name_state = state_in(state);
                e.name_len = static_cast<uint16_t>(len);
                std::memcpy(e.name, name, std::min<uint32_t>(len, TNA_DB_NAME_INLINE));
                // Offsets rise along the set: the first entry gets 2, and each new one gets one
                // more than the last, so after entries 2, 3 and 4 comes 5. tna_db_readdir relies
                // on this order to continue after a cookie.
                int s = d_findlm(DIR_ENT_SET, T(), CURR_DB);
                if (s == S_EOS) {
                    e.offset = 2;
                } else if (s == 0) {
                    tna_db_dir_ent_rec last;
                    rc = read_current(&last, "DB_DIR_ENT");
                    e.offset = last.offset + 1;
                } else {
                    rc = map(s, "D_FINDLM", "DIR_ENT_SET");
                }
            }
            if (rc == 0) rc = map(d_fillnew(DB_DIR_ENT, &e, T(), CURR_DB), "D_FILLNEW", "DB_DIR_ENT");
            if (rc == 0) {
                ent = current_dba();
                // Reading the last entry and filling the new one moved the currency, so the
                // directory is set as owner and the new entry as current record before they are
                // connected.
                rc = map(d_csoset(DIR_ENT_SET, &dir_rec, T(), CURR_DB), "D_CSOSET", "DIR_ENT_SET");
            }
            if (rc == 0) {
                DB_ADDR a = ent;
                d_crset(&a, T(), CURR_DB);
                rc = map(d_connect(DIR_ENT_SET, T(), CURR_DB), "D_CONNECT", "DIR_ENT_SET");
            }
            // The rest of a long name needs the entry's address as owner, so the stream comes
            // after the fill and the entry is written a second time to hold the stream's address.
            if (rc == 0 && len > TNA_DB_NAME_INLINE) {
                rc = tna_db_bytes_create(ent, name + TNA_DB_NAME_INLINE, len - TNA_DB_NAME_INLINE, &e.bytes_dba);
                if (rc == 0) rc = write_at(ent, &e, "DB_DIR_ENT");
            }
        }
    }
    if (rc == 0 && ino != 0) {
        // The object is joined last, which turns the entry from a white-out into a name. A missing
        // object gives ST_FAIL here and not ST_STALE, so it can be told apart from a stale
        // directory.
        rc = make_current(ino, DB_INODE, "DB_INODE");
        if (rc == ST_STALE) rc = ST_FAIL;
        if (rc == 0) rc = map(d_setor(INODE_OID_SET, T(), CURR_DB), "D_SETOR", "INODE_OID_SET");
        if (rc == 0) {
            DB_ADDR a = ent;
            d_crset(&a, T(), CURR_DB);
            rc = map(d_connect(INODE_OID_SET, T(), CURR_DB), "D_CONNECT", "INODE_OID_SET");
        }
    }
    if (rc == 0 && cookie != nullptr) *cookie = e.offset + TNA_DB_COOKIE_BASE;
    if (rc != 0 && rc != ST_EXISTS)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_ENT_CREATE, name,
                   static_cast<unsigned long>(dir_dbid), st_text(rc));
    return rc;
}

// Takes the object away from the name. With keep set, the entry stays in the directory as a
// white-out; otherwise it is deleted together with its name stream. obj_dbid receives the former
// object, so the caller can adjust its attributes.
int tna_db_dir_entry_delete(uint32_t dir_dbid, const char *name, int keep, uint32_t *obj_dbid)
{
    tna_db_trans_write_check();
    uint32_t obj = 0;
    int rc = tna_db_dir_entry_lookup(dir_dbid, name, &obj, nullptr);
    if (rc == 0) {
        DB_ADDR ent = current_dba();
        tna_db_dir_ent_rec e;
        rc = read_current(&e, "DB_DIR_ENT");
        int s = 0;
        // A white-out has no object to disconnect, and d_setmr on a set that the entry doesn't
        // belong to would fail.
        if (rc == 0 && obj != 0) {
            DB_ADDR a = ent;
            s = d_crset(&a, T(), CURR_DB);
            if (s == 0) s = d_setmr(INODE_OID_SET, T(), CURR_DB);
            if (s == 0) s = discon(INODE_OID_SET, T(), CURR_DB);
        }
        if (rc == 0 && s == 0 && !keep) {
            DB_ADDR a = ent;
            s = d_crset(&a, T(), CURR_DB);
            if (s == 0) s = d_setmr(DIR_ENT_SET, T(), CURR_DB);
            if (s == 0) s = discon(DIR_ENT_SET, T(), CURR_DB);
            if (s == 0) s = d_delete(T(), CURR_DB);
            if (s == 0) rc = tna_db_bytes_delete(e.bytes_dba);
        }
        if (rc == 0) rc = map(s, "D_DELETE", "DB_DIR_ENT");
        if (rc == 0 && obj_dbid != nullptr) *obj_dbid = obj;
    }
    if (rc != 0 && rc != ST_NOT_FOUND)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_ENT_DELETE, st_text(rc));
    return rc;
}

// Writes just the one state field of the entry that the lookup left current. Whether the entry is
// a white-out can't be changed here, as state_in drops that bit.
int tna_db_dir_entry_state_set(uint32_t dir_dbid, const char *name, uint32_t state)
{
    tna_db_trans_write_check();
    int rc = tna_db_dir_entry_lookup(dir_dbid, name, nullptr, nullptr);
    if (rc == 0) {
        uint8_t st = state_in(state);
        rc = map(d_crwrite(DIR_ENT_NAME_STATE, &st, T(), CURR_DB), "D_CRWRITE", "DIR_ENT_NAME_STATE");
    }
    if (rc != 0 && rc != ST_NOT_FOUND)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_ENT_STATE, name,
                   static_cast<unsigned long>(dir_dbid), st_text(rc));
    return rc;
}

// Returns 0 for an empty directory and ST_NOT_EMPTY otherwise. White-outs are members of the set
// too, so a directory that holds only white-outs is not empty.
int tna_db_dir_empty(uint32_t dir_dbid)
{
    tna_db_trans_read_check();
    int rc = tna_db_dir_lookup(dir_dbid);
    if (rc == 0) {
        int s = d_findfm(DIR_ENT_SET, T(), CURR_DB);
        rc = s == S_EOS ? 0 : s == 0 ? ST_NOT_EMPTY : map(s, "D_FINDFM", "DIR_ENT_SET");
    }
    if (rc != 0 && rc != ST_NOT_EMPTY)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_DIR_EMPTY,
                   static_cast<unsigned long>(dir_dbid), st_text(rc));
    return rc;
}

namespace {

// Where the last listing batch stopped: a directory record, the offset of the
// last entry given out and that entry's address. A batch that goes on from
// that cookie starts after the entry instead of walking the set again, so a
// full listing stays linear. Changed only inside the caller's transaction.
struct readdir_cursor {
    DB_ADDR dir, ent;
    uint32_t offset;
};
// A single cursor serves all listings. Two listings running in turns overwrite it and then fall
// back to the walk from the start, which costs time but gives the same entries.
readdir_cursor g_cursor;

// Positions DIR_ENT_SET (owner dir) on the first member to look at and
// returns the engine status of that step.
int resume_after(DB_ADDR dir, bool from_start, uint32_t after)
{
    // The cursor is a hint and is checked fully before use: the record must still be an entry of
    // this directory with the expected offset and must still be in the set. An entry deleted
    // between two batches fails this test, and the walk starts at the first member.
    if (!from_start && g_cursor.dir == dir && g_cursor.offset == after && g_cursor.ent != 0) {
        DB_ADDR a = g_cursor.ent;
        tna_db_dir_ent_rec e;
        int type = 0;
        if (plausible(a) && d_crset(&a, T(), CURR_DB) == 0 && d_crtype(&type, T(), CURR_DB) == 0 &&
            type == DB_DIR_ENT && d_recread(&e, T(), CURR_DB) == 0 && e.dir_dba == dir && e.offset == after &&
            d_ismember(DIR_ENT_SET, T(), CURR_DB) == 0 && d_csmset(DIR_ENT_SET, &a, T(), CURR_DB) == 0)
            return d_findnm(DIR_ENT_SET, T(), CURR_DB);
        // The checks may have moved the set to another position, so the owner is set again before
        // the walk from the start.
        d_csoset(DIR_ENT_SET, &dir, T(), CURR_DB);
    }
    return d_findfm(DIR_ENT_SET, T(), CURR_DB);
}

} // namespace

// Packs as many entries as fit into buf, each with a cookie from which a later call continues.
// White-outs are listed with a dbid of 0. eof is set only when the end of the set was reached, so
// a full buffer returns 0 with eof still 0.
int tna_db_readdir(uint32_t dir_dbid, uint32_t cookie, view_db_readdir_entry *buf, uint32_t size, uint32_t *used,
                   int *eof)
{
    tna_db_trans_read_check();
    *used = 0;
    *eof = 0;
    int rc = tna_db_dir_lookup(dir_dbid);
    // A cookie up to 0x3FFFFFFF starts from the beginning. A larger one gives the offset of the
    // last entry seen. If that offset is 4 and the entries have 2, 3, 4 and 6, listing continues
    // with 6, even when 4 has since been deleted.
    uint32_t after = cookie > 0x3FFFFFFFu ? cookie - TNA_DB_COOKIE_BASE : 0;
    bool any = cookie <= 0x3FFFFFFFu;
    DB_ADDR dir_rec = 0;
    if (rc == 0) d_csoget(DIR_ENT_SET, &dir_rec, T(), CURR_DB);
    int s = rc == 0 ? resume_after(dir_rec, any, after) : 0;
    char *out = reinterpret_cast<char *>(buf);
    while (rc == 0 && s == 0) {
        DB_ADDR ent = current_dba();
        tna_db_dir_ent_rec e;
        if ((rc = read_current(&e, "DB_DIR_ENT")) != 0) break;
        // After a restart from the first member, this skips the entries that earlier batches gave
        // out.
        if (any || e.offset > after) {
            uint32_t need = TNA_DB_READDIR_ENTRY_SIZE(e.name_len);
            // *used never exceeds size, so the subtraction can't wrap. An entry that doesn't fit
            // ends the batch; if it is the first one, the caller gets ST_TOO_LONG, since repeating
            // the call with the same buffer would make no progress.
            if (need > size - *used) {
                if (*used == 0) rc = ST_TOO_LONG;
                return rc;
            }
            g_cursor = {dir_rec, ent, e.offset}; // the last entry given out
            view_db_readdir_entry *r = reinterpret_cast<view_db_readdir_entry *>(out + *used);
            uint32_t obj = entry_object();
            uint32_t mtype = 0;
            if (obj != 0) {
                DB_ADDR ino = obj & ~TNA_DB_DBID_BIT;
                d_crset(&ino, T(), CURR_DB);
                d_crread(INODE_MTYPE, &mtype, T(), CURR_DB);
            }
            char *name_out = out + *used + offsetof(view_db_readdir_entry, name);
            if (e.name_len > TNA_DB_NAME_INLINE) {
                currency_guard keep; // the stream read moves the set walk
                rc = entry_name(e, ent, name_out);
            } else {
                rc = entry_name(e, ent, name_out);
            }
            if (rc != 0) break;
            uint32_t v;
            // Fields are copied bytewise because an element begins wherever the previous one
            // ended, which need not be aligned for 32-bit access.
            v = obj, std::memcpy(&r->dbid, &v, 4);
            v = mtype, std::memcpy(&r->mtype, &v, 4);
            v = e.offset + TNA_DB_COOKIE_BASE, std::memcpy(&r->cookie, &v, 4);
            v = state_out(e.name_state, obj), std::memcpy(&r->state, &v, 4);
            uint16_t nl = e.name_len;
            std::memcpy(&r->name_len, &nl, 2);
            *used += need;
        }
        // Reading the object's inode moved the current record, so the entry is set as record and
        // as set member again before the next one is looked up.
        DB_ADDR a = ent;
        d_crset(&a, T(), CURR_DB);
        d_csmset(DIR_ENT_SET, &a, T(), CURR_DB);
        s = d_findnm(DIR_ENT_SET, T(), CURR_DB);
    }
    if (rc == 0) {
        if (s == S_EOS)
            *eof = 1;
        else
            rc = map(s, "D_FINDNM", "DIR_ENT_SET");
    }
    if (rc != 0 && rc != ST_TOO_LONG && rc != ST_NOT_FOUND)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_READDIR, static_cast<unsigned long>(dir_dbid),
                   st_text(rc));
    return rc;
}

namespace {

// The first entry naming the inode, the directory inode that holds it, and
// the entry's name (at most room - 1 bytes).
int first_name(DB_ADDR ino, DB_ADDR *parent, char *name, uint32_t room)
{
    // Walks the inode's set past a directory record to the first entry. An object with several
    // names thus gets one of them, and one without a name gives ST_NOT_FOUND.
    int rc = make_current(ino, DB_INODE, "DB_INODE");
    if (rc == 0) rc = map(d_setor(INODE_OID_SET, T(), CURR_DB), "D_SETOR", "INODE_OID_SET");
    int s = rc == 0 ? d_findfm(INODE_OID_SET, T(), CURR_DB) : 0;
    while (rc == 0 && s == 0) {
        int type = 0;
        d_crtype(&type, T(), CURR_DB);
        if (type == DB_DIR_ENT) break;
        s = d_findnm(INODE_OID_SET, T(), CURR_DB);
    }
    if (rc == 0 && s == S_EOS) return ST_NOT_FOUND;
    if (rc == 0 && s != 0) rc = map(s, "D_FINDNM", "INODE_OID_SET");
    if (rc != 0) return rc;
    DB_ADDR ent = current_dba();
    tna_db_dir_ent_rec e;
    if ((rc = read_current(&e, "DB_DIR_ENT")) != 0) return rc;
    if (e.name_len + 1u > room) return ST_TOO_LONG;
    if ((rc = entry_name(e, ent, name)) != 0) return rc;
    // The directory record's owner in INODE_OID_SET is the parent inode.
    DB_ADDR dir = e.dir_dba;
    if ((rc = make_current(dir, DB_DIR, "DB_DIR")) != 0) return rc;
    if ((rc = map(d_setmr(INODE_OID_SET, T(), CURR_DB), "D_SETMR", "INODE_OID_SET")) != 0) return rc;
    if ((rc = map(d_csoget(INODE_OID_SET, parent, T(), CURR_DB), "D_CSOGET", "INODE_OID_SET")) != 0) return rc;
    return 0;
}

} // namespace

int tna_db_find_parent(uint32_t dbid, uint32_t *parent_dbid, char *name)
{
    tna_db_trans_read_check();
    DB_ADDR ino = 0, parent = 0;
    int rc = to_dba(dbid, &ino);
    // name has to offer 256 bytes, enough for the 255 that tna_db_link allows plus the terminator.
    if (rc == 0) rc = first_name(ino, &parent, name, 256);
    if (rc == 0) *parent_dbid = to_dbid(parent);
    if (rc != 0 && rc != ST_NOT_FOUND)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_FIND_PARENT, static_cast<unsigned long>(dbid),
                   st_text(rc));
    return rc;
}

// Normally sets mtime to the present. If the VOB's time is ahead of the local clock, the result is
// one microsecond after the later of mtime and that time, so the directory still appears changed.
// With now at (50, 0), mtime (60, 0) and a VOB time of (100, 999999), mtime becomes (101, 0).
// vob_time may be null.
void tna_db_fix_dir_modtime(const ks_timeval_t *vob_time, ks_timeval_t *mtime)
{
    ks_timeval_t now;
    tna_db_timestamp(&now);
    bool future = vob_time != nullptr && (vob_time->tv_sec > now.tv_sec ||
                                          (vob_time->tv_sec == now.tv_sec && vob_time->tv_usec > now.tv_usec));
    if (!future) {
        *mtime = now;
        return;
    }
    if (imsg_should_trace("tnagent_orla_db", 1)) imsg_print(8, "fixing up mtime due to futuristic VOB\n", -1);
    if (mtime->tv_sec < vob_time->tv_sec || (mtime->tv_sec == vob_time->tv_sec && mtime->tv_usec <= vob_time->tv_usec))
        *mtime = *vob_time;
    if (++mtime->tv_usec >= 1000000) {
        mtime->tv_usec = 0;
        ++mtime->tv_sec;
    }
}

// Creates the entry and brings the attributes of the directory and the object in line with it.
// Both structures are read afresh here, so their contents on entry are lost and the caller gets
// the updated values. obj_fstat is not touched for a white-out. A failure leaves earlier steps in
// place for the caller's transaction to undo.
int tna_db_link(uint32_t dir_dbid, const char *name, uint32_t obj_dbid, uint32_t state, tbs_fstat_db_t *dir_fstat,
                tbs_fstat_db_t *obj_fstat, int keep_times, const ks_timeval_t *vob_time, uint32_t *cookie)
{
    tna_db_trans_write_check();
    size_t len = std::strlen(name);
    // The length limits are enforced here, before any record is read; tna_db_dir_entry_create
    // itself does not check them.
    int rc = len == 0 ? ST_INVAL : len > 255 ? ST_TOO_LONG : 0;
    uint32_t vob = 0;
    if (rc == 0) rc = tna_db_inode_read(dir_dbid, nullptr, nullptr, dir_fstat, nullptr, &vob);
    if (rc == 0) rc = tna_db_dir_entry_create(vob, dir_dbid, name, obj_dbid, state, cookie);
    if (rc == 0) {
        // Each entry adds its name length plus 43 to the directory's size, so a name of 5 bytes
        // adds 48. Code that removes a name has to subtract the same amount to keep the size
        // right.
        dir_fstat->size += static_cast<int64_t>(len) + 43;
        if (obj_dbid != 0) {
            rc = tna_db_inode_read(obj_dbid, nullptr, nullptr, obj_fstat, nullptr, nullptr);
            if (rc == 0) {
                if (obj_fstat->type == 2) dir_fstat->nlink++;
                obj_fstat->nlink++;
                if (!keep_times) tna_db_timestamp(&obj_fstat->ctime);
                rc = tna_db_inode_rewrite(obj_dbid, obj_fstat);
            }
        }
    }
    if (rc == 0) {
        if (!keep_times) {
            // The directory's ctime is copied from the corrected mtime, so the two are equal even
            // when the VOB's clock is ahead.
            tna_db_fix_dir_modtime(vob_time, &dir_fstat->mtime);
            dir_fstat->ctime = dir_fstat->mtime;
        }
        rc = tna_db_inode_rewrite(dir_dbid, dir_fstat);
    }
    if (rc != 0)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), M_LINK, name, static_cast<unsigned long>(dir_dbid),
                   st_text(rc));
    return rc;
}

// Climbs from the inode to the nearest one with mtype 2 and puts each name in front of the path.
// If c lies in b and b directly under that inode, the path grows from "/c" to "/b/c". Starting at
// such an inode gives an empty path. anchor receives its oid and may be null.
int tna_db_inode_get_dir_name(uint32_t dbid, std::string &path, tbs_oid_t *anchor)
{
    tna_db_trans_read_check();
    DB_ADDR ino = 0;
    int rc = to_dba(dbid, &ino);
    path.clear();
    char name[1024];
    while (rc == 0) {
        tna_db_inode_rec r;
        if ((rc = read_at(ino, DB_INODE, &r, "DB_INODE")) != 0) break;
        if (r.mtype == 2) {
            if (anchor != nullptr) std::memcpy(anchor, r.oid, 16);
            break;
        }
        DB_ADDR parent = 0;
        if ((rc = first_name(ino, &parent, name, sizeof name)) != 0) break;
        path = "/" + std::string(name) + path;
        // The limit also ends the climb if the parents form a loop, because each step adds at
        // least the slash.
        if (path.size() >= 1024) rc = ST_TOO_LONG;
        ino = parent;
    }
    return rc;
}

// ------------------------------------------------- oids, stranding, inventory

int tna_db_inode_set_oid(uint32_t dbid, const tbs_oid_t *oid, vob_mtype_t mtype, uint32_t session)
{
    // Gives an inode another oid and mtype and sets its ctime. With a null oid only the mtype and
    // ctime change. The old oid is kept in a copy because its reference on a configuration record
    // is released after the inode has been written.
    tna_db_trans_write_check();
    DB_ADDR dba = 0;
    tna_db_inode_rec r;
    int rc = inode_at(dbid, &dba, &r);
    tbs_oid_t old;
    bool changed = false;
    if (rc == 0) {
        std::memcpy(&old, r.oid, 16);
        changed = oid != nullptr && std::memcmp(r.oid, oid, 16) != 0;
        if (changed) std::memcpy(r.oid, oid, 16);
        r.mtype = mtype;
        ks_timeval_t now;
        tna_db_timestamp(&now);
        r.fstat.ctime = {static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec)};
        rc = write_at(dba, &r, "DB_INODE");
    }
    // With an unchanged oid the references stay as they are. Otherwise the old one is released and
    // the new one counted; ST_NOT_FOUND for the new oid means that no configuration record is
    // stored for it.
    if (rc == 0 && changed) {
        rc = tna_db_cr_rm_ref(&old, session);
        if (rc == 0) {
            int r2 = tna_db_cr_add_ref(nullptr, oid);
            if (r2 != 0 && r2 != ST_NOT_FOUND) rc = r2;
        }
    }
    if (rc != 0 && rc != ST_STALE)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), 12, static_cast<unsigned long>(dbid),
                   st_text(rc));
    return rc;
}

// Detaches an inode from its VOB but keeps the record. The VOB reference is released first, while
// its address is still in the record. With vob_dba 0 the inode is listed by tna_db_inode_inventory
// for VOB 0. The deadline is kept in xtime. An inode already stranded just gets a new deadline.
int tna_db_mark_inode_stranded(uint32_t dbid, ks_timeval_t deadline)
{
    tna_db_trans_write_check();
    currency_guard keep;
    DB_ADDR dba = 0;
    tna_db_inode_rec r;
    int rc = inode_at(dbid, &dba, &r);
    if (rc == 0 && r.vob_dba != 0) rc = tna_db_vob_rm_ref(r.vob_dba);
    if (rc == 0) {
        r.vob_dba = 0;
        r.fstat.xtime = {static_cast<uint32_t>(deadline.tv_sec), static_cast<uint32_t>(deadline.tv_usec)};
        rc = write_at(dba, &r, "DB_INODE");
    }
    if (rc != 0) imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), 89);
    return rc;
}

int tna_db_inventory_vobs(uint32_t after, uint32_t select, uint32_t count, tbs_uuid_t *uuids, uint32_t *found,
                          uint32_t *last, int *end)
{
    tna_db_trans_read_check();
    *found = 0;
    *end = 0;
    *last = after;
    int s;
    if (after == 0) {
        s = d_recfrst(DB_VOB, T(), CURR_DB);
    } else {
        // Continues behind the record at after, which is a plain address from an earlier *last and
        // not a dbid. That record has to exist still, because the walk is placed on it first.
        DB_ADDR a = after;
        s = d_crset(&a, T(), CURR_DB);
        if (s == 0) s = d_recset(DB_VOB, T(), CURR_DB);
        if (s == 0) s = d_recnext(T(), CURR_DB);
    }
    int rc = 0;
    while (s == 0 && *found < count) {
        tna_db_vob_rec v;
        if ((rc = read_current(&v, "DB_VOB")) != 0) break;
        *last = current_dba();
        if (select == 0 || (v.flags & 1) != 0) std::memcpy(&uuids[(*found)++], v.replica_uuid, 16);
        s = d_recnext(T(), CURR_DB);
    }
    if (rc == 0) {
        // With count reached and more records left, s is 0 and end stays 0. If the last record
        // filled the array, the step after it has already met the end, and end is set in the same
        // call.
        if (s == S_NOTFOUND || s == S_EOS)
            *end = 1;
        else if (s != 0)
            rc = map(s, "D_RECNEXT", "DB_VOB");
    }
    if (rc != 0) imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), 61, static_cast<unsigned long>(after),
                            st_text(rc));
    return rc;
}

// ------------------------------------------------------------------- hijacks

int tna_db_hijack(uint32_t dir_dbid, const char *name, const tbs_oid_t *version, const tbs_oid_t *second)
{
    // Stores two oids in the entry, null standing for none. Nothing is written when an oid is set
    // on an entry without the hijacked state, so that state has to be set first through
    // tna_db_dir_entry_state_set.
    tna_db_trans_write_check();
    int rc = tna_db_dir_entry_lookup(dir_dbid, name, nullptr, nullptr);
    DB_ADDR ent = rc == 0 ? current_dba() : 0;
    tna_db_dir_ent_rec e;
    if (rc == 0) rc = read_current(&e, "DB_DIR_ENT");
    if (rc == 0) {
        oid_bytes(e.hijack_ver, version);
        oid_bytes(e.hijack_second, second);
        // Hijack oids belong only to a hijacked entry.
        bool set = !std::all_of(e.hijack_ver, e.hijack_ver + 16, [](uint8_t b) { return b == 0; }) ||
                   !std::all_of(e.hijack_second, e.hijack_second + 16, [](uint8_t b) { return b == 0; });
        if (set && (e.name_state & 4) == 0)
            rc = ST_INVAL;
        else
            rc = write_at(ent, &e, "DB_DIR_ENT");
    }
    if (rc != 0 && rc != ST_NOT_FOUND && rc != ST_INVAL)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), 92, name, static_cast<unsigned long>(dir_dbid),
                   st_text(rc));
    return rc;
}

// ST_INVAL says that the name exists but isn't hijacked. It is returned without a log line, so a
// caller can use this function as a test.
int tna_db_hijack_get(uint32_t dir_dbid, const char *name, tbs_oid_t *version, tbs_oid_t *second)
{
    tna_db_trans_read_check();
    int rc = tna_db_dir_entry_lookup(dir_dbid, name, nullptr, nullptr);
    tna_db_dir_ent_rec e;
    if (rc == 0) rc = read_current(&e, "DB_DIR_ENT");
    if (rc == 0 && (e.name_state & 4) == 0) rc = ST_INVAL;
    if (rc == 0) {
        if (version != nullptr) std::memcpy(version, e.hijack_ver, 16);
        if (second != nullptr) std::memcpy(second, e.hijack_second, 16);
    }
    if (rc != 0 && rc != ST_NOT_FOUND && rc != ST_INVAL && rc != 1080)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), 93, name, static_cast<unsigned long>(dir_dbid),
                   st_text(rc));
    return rc;
}

// Looks at one key and not at every entry, so it is cheap to call. No keys at all means no
// entries, and that is a plain "no".
int tna_db_has_hijacks(bool *any)
{
    tna_db_trans_read_check();
    // Null oids sort first: the last key is non-null exactly when one is held.
    *any = false;
    int s = d_keylast(DIR_ENT_HIJACK_VER, T(), CURR_DB);
    if (s == S_NOTFOUND || s == S_EOS) return 0;
    if (s != 0) return map(s, "D_KEYLAST", "DIR_ENT_HIJACK_VER");
    uint8_t key[16];
    int rc = map(d_keyread(key, T(), CURR_DB), "D_KEYREAD", "DIR_ENT_HIJACK_VER");
    if (rc == 0) *any = !std::all_of(key, key + 16, [](uint8_t b) { return b == 0; });
    return rc;
}

// ----------------------------------------------------------------- inventory

namespace {

// The categories of an entry for the inventory filter.
uint32_t inv_category(uint32_t state, uint32_t mtype)
{
    // An entry can be in several categories at once: hijacked with mtype 6 gives HIJACKED and
    // DERIVED. OTHER is used only when none applies, so a filter for OTHER selects just the plain
    // entries.
    uint32_t c = 0;
    if (state & TNA_DB_ENT_NOPRIV) c |= TNA_DB_INV_NOPRIV;
    if (state & TNA_DB_ENT_HIJACKED) c |= TNA_DB_INV_HIJACKED;
    if (mtype == 6 || mtype == 9 || mtype == 21 || mtype == 22 || mtype == 26) c |= TNA_DB_INV_DERIVED;
    return c != 0 ? c : TNA_DB_INV_OTHER;
}

// Fills one inventory element for the entry at dba; 1084 when it does not fit.
int inv_fill(DB_ADDR dba, uint32_t filter, char *out, uint32_t size, uint32_t *used)
{
    tna_db_dir_ent_rec e;
    int rc = read_at(dba, DB_DIR_ENT, &e, "DB_DIR_ENT");
    if (rc != 0) return rc;
    // Must come before the inode is read, as it works on the entry that read_at has just made
    // current.
    uint32_t obj = entry_object();
    uint32_t state = state_out(e.name_state, obj);
    tna_db_inode_rec ino{};
    if (obj != 0 && (rc = read_at(obj & ~TNA_DB_DBID_BIT, DB_INODE, &ino, "DB_INODE")) != 0) return rc;
    // An entry that the filter rejects returns 0 with *used unchanged. The caller so counts it as
    // visited and doesn't see it again in the next batch.
    if (filter != 0 && (inv_category(state, obj != 0 ? ino.mtype : 0) & filter) == 0) return 0;
    uint32_t need = TNA_DB_INV_ENTRY_SIZE(e.name_len);
    if (need > size - *used) return ST_TOO_LONG;
    char *at = out + *used;
    // The element is cleared because the VOB's uuid and the directory's oid are optional: if
    // either can't be found, its field stays zero and the entry is listed all the same.
    std::memset(at, 0, need);
    std::memcpy(at + offsetof(view_inv_entry, dba), &dba, 4);
    tna_db_vob_rec v;
    if (e.vob_dba != 0 && read_at(e.vob_dba, DB_VOB, &v, "DB_VOB") == 0)
        std::memcpy(at + offsetof(view_inv_entry, vob_uuid), v.replica_uuid, 16);
    // The directory inode owns the entry's DB_DIR in its INODE_OID_SET.
    DB_ADDR dir_ino = 0;
    tna_db_inode_rec d;
    if (make_current(e.dir_dba, DB_DIR, "DB_DIR") == 0 && d_setmr(INODE_OID_SET, T(), CURR_DB) == 0 &&
        d_csoget(INODE_OID_SET, &dir_ino, T(), CURR_DB) == 0 && read_at(dir_ino, DB_INODE, &d, "DB_INODE") == 0)
        std::memcpy(at + offsetof(view_inv_entry, dir_oid), d.oid, 16);
    std::memcpy(at + offsetof(view_inv_entry, state), &state, 4);
    if (obj != 0) std::memcpy(at + offsetof(view_inv_entry, obj_oid), ino.oid, 16);
    std::memcpy(at + offsetof(view_inv_entry, name_len), &e.name_len, 2);
    if ((rc = entry_name(e, dba, at + offsetof(view_inv_entry, name))) != 0) return rc;
    *used += need;
    return 0;
}

} // namespace

// Lists entries of one directory, of one VOB or of the whole database, in batches continued
// through *last. dir_oid has an effect only together with vob, since an inode is looked up by
// both. Addresses are collected first and the elements filled afterwards, because inv_fill moves
// the currency on which the walks depend.
int tna_db_inventory(uint32_t after, const tbs_uuid_t *vob, const tbs_oid_t *dir_oid, uint32_t filter, uint32_t size,
                     view_inv_entry *buf, uint32_t *last, uint32_t *used, int *end)
{
    tna_db_trans_read_check();
    *used = 0;
    *end = 0;
    *last = after;
    int rc = 0;
    DB_ADDR want_vob = 0, want_dir = 0;
    if (vob != nullptr) {
        uint32_t d = 0;
        rc = tna_db_vob_lookup(vob, &d);
        want_vob = d & ~TNA_DB_DBID_BIT;
    }
    if (rc == 0 && vob != nullptr && dir_oid != nullptr) {
        uint32_t ino = 0;
        rc = tna_db_inode_lookup(to_dbid(want_vob), dir_oid, &ino);
        if (rc == 0) rc = tna_db_dir_lookup(ino);
        if (rc == 0) d_csoget(DIR_ENT_SET, &want_dir, T(), CURR_DB);
    }
    // The entries to visit, in order: the directory's key range, or every entry.
    std::vector<DB_ADDR> list;
    int s = 0;
    if (rc == 0 && want_dir != 0) {
        uint32_t key[2] = {want_dir, 0};
        s = d_keyfind(DIR_ENT_KEY, key, T(), CURR_DB);
        // Hash 0 is the lowest key of the directory. If no entry has it, the search stops between
        // keys, and d_keynext goes to the first key behind that place.
        if (s == S_NOTFOUND) s = d_keynext(DIR_ENT_KEY, T(), CURR_DB);
        while (s == 0) {
            uint32_t k[2];
            if ((s = d_keyread(k, T(), CURR_DB)) != 0 || k[0] != want_dir) break;
            list.push_back(current_dba());
            s = d_keynext(DIR_ENT_KEY, T(), CURR_DB);
        }
        auto it = std::find(list.begin(), list.end(), after);
        // Drops the entries up to and including after. With addresses 10, 20 and 30 and after =
        // 20, only 30 remains. An address that isn't in the list drops everything, and the call
        // reports the end.
        if (after != 0) list.erase(list.begin(), it == list.end() ? list.end() : it + 1);
    } else if (rc == 0) {
        if (after == 0) {
            s = d_recfrst(DB_DIR_ENT, T(), CURR_DB);
        } else {
            DB_ADDR a = after;
            s = d_crset(&a, T(), CURR_DB);
            if (s == 0) s = d_recset(DB_DIR_ENT, T(), CURR_DB);
            if (s == 0) s = d_recnext(T(), CURR_DB);
        }
        for (; s == 0; s = d_recnext(T(), CURR_DB)) {
            DB_ADDR dba = current_dba();
            tna_db_dir_ent_rec e;
            if ((s = d_recread(&e, T(), CURR_DB)) != 0) break;
            if (want_vob != 0 && e.vob_dba != want_vob) continue;
            list.push_back(dba);
        }
    }
    if (rc == 0 && s != 0 && s != S_NOTFOUND && s != S_EOS) rc = map(s, "D_RECNEXT", "DB_DIR_ENT");
    char *out = reinterpret_cast<char *>(buf);
    size_t i = 0;
    for (; rc == 0 && i < list.size(); ++i) {
        int r = inv_fill(list[i], filter, out, size, used);
        // A full buffer is the normal end of a batch and returns 0 with end still 0. Only when not
        // even one element was stored does the caller get ST_TOO_LONG.
        if (r == ST_TOO_LONG) {
            if (*used == 0) rc = ST_TOO_LONG;
            break;
        }
        if (r != 0) rc = r;
        // Set after each visited entry, the filtered ones included, so the next batch starts with
        // the entry that did not fit.
        if (rc == 0) *last = list[i];
    }
    if (rc == 0 && i == list.size()) *end = 1;
    if (rc != 0 && rc != ST_TOO_LONG && rc != ST_NOT_FOUND)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), 61, static_cast<unsigned long>(after),
                   st_text(rc));
    return rc;
}

// Lists inodes in key order, starting behind after; a null after begins at the lowest oid. With
// same_vob set, the walk stops at the first key of another VOB. Without it, the walk runs on into
// the VOBs whose addresses sort higher.
int tna_db_inode_inventory(uint32_t vob_dbid, const tbs_oid_t *after, uint32_t *dbids, int count, int *found,
                           int same_vob)
{
    tna_db_trans_read_check();
    *found = 0;
    DB_ADDR vob = 0;
    // VOB 0 lists the stranded inodes, which belong to no VOB.
    int rc = vob_dbid == 0 ? 0 : to_dba(vob_dbid, &vob);
    if (rc != 0) return rc;
    uint8_t start[20];
    std::memcpy(start, &vob, 4);
    oid_bytes(start + 4, after);
    // The starting key itself is not listed.
    int s = d_keyfind(INODE_KEY, start, T(), CURR_DB);
    // A found key is skipped, and a missing one places the search between its neighbours, so
    // d_keynext is right in both cases. An inode deleted since the last call therefore doesn't
    // break the listing.
    s = (s == 0 || s == S_NOTFOUND) ? d_keynext(INODE_KEY, T(), CURR_DB) : s;
    while (s == 0 && *found < count) {
        uint8_t key[20];
        if ((s = d_keyread(key, T(), CURR_DB)) != 0) break;
        if (same_vob && std::memcmp(key, &vob, 4) != 0) break;
        dbids[(*found)++] = to_dbid(current_dba());
        s = d_keynext(INODE_KEY, T(), CURR_DB);
    }
    if (s != 0 && s != S_NOTFOUND && s != S_EOS) rc = map(s, "D_KEYNEXT", "INODE_KEY");
    return rc;
}

namespace {

// The VOB record of old_uuid gets new_uuid; with the DOs and VOB references
// of the CRs too when all is set.
int change_uuid(const void *old_uuid, const tbs_uuid_t *new_uuid, bool all)
{
    DB_ADDR vob = 0;
    int rc = vob_find(static_cast<const tbs_uuid_t *>(old_uuid), &vob);
    if (rc == 0 && all) {
        // The scans only collect addresses, and the records are written later, so the rewriting
        // can't disturb the scan.
        std::vector<DB_ADDR> dos, refs;
        int s = 0;
        for (s = d_recfrst(DB_DO, T(), CURR_DB); s == 0; s = d_recnext(T(), CURR_DB)) {
            tna_db_do_rec d;
            if ((s = d_recread(&d, T(), CURR_DB)) != 0) break;
            if (std::memcmp(d.vob_uuid, old_uuid, 16) == 0) dos.push_back(current_dba());
        }
        for (s = d_recfrst(DB_UNELEVATED_REF, T(), CURR_DB); s == 0; s = d_recnext(T(), CURR_DB)) {
            tna_db_unelevated_ref_rec r;
            if ((s = d_recread(&r, T(), CURR_DB)) != 0) break;
            if (std::memcmp(r.vob_uuid, old_uuid, 16) == 0) refs.push_back(current_dba());
        }
        for (DB_ADDR a : dos) {
            tna_db_do_rec d;
            if ((rc = read_at(a, DB_DO, &d, "DB_DO")) != 0) break;
            std::memcpy(d.vob_uuid, new_uuid, 16);
            if ((rc = write_at(a, &d, "DB_DO")) != 0) break;
        }
        for (DB_ADDR a : refs) {
            if (rc != 0) break;
            tna_db_unelevated_ref_rec r;
            std::memcpy(r.vob_uuid, new_uuid, 16);
            rc = write_at(a, &r, "DB_UNELEVATED_REF");
        }
    }
    tna_db_vob_rec v;
    if (rc == 0) rc = read_at(vob, DB_VOB, &v, "DB_VOB");
    if (rc == 0) {
        // The VOB record itself changes last, and it is read again here because the loops above
        // have moved the currency.
        std::memcpy(v.replica_uuid, new_uuid, 16);
        rc = write_at(vob, &v, "DB_VOB");
    }
    return rc;
}

// Ends a transaction that the caller has already started. If the start failed, nothing is open and
// its status is returned. Success commits and returns the commit's own status; a failed rc aborts
// and is kept as the result.
int in_write_transaction(int rc_start, int rc)
{
    if (rc_start != 0) return rc_start;
    if (rc == 0) return tna_db_trans_end(1);
    tna_db_trans_abort(1);
    return rc;
}

} // namespace

int tna_db_change_vob_oid(const tbs_oid_t *old_oid, const tbs_uuid_t *new_uuid)
{
    int start = tna_db_trans_start(1);
    // The work runs while the arguments are evaluated, so the transaction has to be started in the
    // statement before, and the work is skipped when that failed.
    int rc = in_write_transaction(start, start == 0 ? change_uuid(old_oid, new_uuid, true) : 0);
    if (rc != 0 && rc != ST_NOT_FOUND && rc != 1022 && rc != 1080)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), 78, st_text(rc));
    return rc;
}

int tna_db_reparent_replica_uuid(const tbs_uuid_t *old_uuid, const tbs_uuid_t *new_uuid)
{
    int start = tna_db_trans_start(1);
    // Same course as tna_db_change_vob_oid, but false limits the change to the VOB record and
    // leaves the derived objects with the old uuid.
    int rc = in_write_transaction(start, start == 0 ? change_uuid(old_uuid, new_uuid, false) : 0);
    if (rc != 0 && rc != ST_NOT_FOUND && rc != 1022 && rc != 1080)
        imsg_print(KIND_ERR, _tnagent_orla_db_tnadb_msg_table_adr(), 78, st_text(rc));
    return rc;
}

// Turns the engine statuses that have a meaning here into statuses; every
// other failure is logged with its labels.
int tna_db_map_engine(int s, const char *op, const char *label)
{
    // S_EOS has no case here and would be logged as a failure. Code that walks a set therefore has
    // to test for the end itself before it maps the status.
    switch (s) {
    case S_OKAY:
        return 0;
    case S_NOTFOUND:
        return ST_NOT_FOUND;
    case S_DUPLICATE:
        return ST_EXISTS;
    case S_DELETED:
    case S_INVADDR:
    // A key page that fails the engine's checks, a page that fails its
    // check value, a record whose key its key file does not hold, or an
    // activity file that does not read as one, or a log it names that does
    // not: the files are damaged, not out of reach, and an update must say
    // so (the engine printed the check that failed).
    case S_KEYERR:
    case S_BADPAGE:
    case S_BADTAF:
    case S_BADLOG:
        return ST_STALE;
    default:
        return tna_orla_err(op, label, s);
    }
}
