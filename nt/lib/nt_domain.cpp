// Domains and the numeric ids of SIDs.
#include "nt_internal.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

namespace
{

// Converts SIDs to numeric ids and back by arithmetic: an id is the offset of the SID's domain
// combined with its last sub-authority, the RID. The ntx_table_ functions work on a table the
// caller passes in, while the nt_ functions use the one that live builds on first use from the
// machine id and host name. That table is complete before it is published and is not changed
// afterwards, so it is read without a lock. domain_of and ntx_table_id_to_sid hold the two
// directions and must agree on offsets, shifts and masks. The shared caches are filled from these
// results and do not decide them.
const char kMachineIdValue[] = "MachineId";

// table and account_info point into this same object, so it must stay where it is; a copy would
// still refer to the original.
struct live_domains {
    nt_sid_t account_sid;
    char account_name[65];
    nt_sid_t account_admin;
    nt_domain_table_t table;
    nt_domain_info_t account_info;
};

live_domains g_live;
bool g_live_ready = false; // set with release order once g_live is complete

const nt_sid_t &builtin_sid()
{
    return nt_well_known_sids[NT_WKSID_BUILTIN_DOMAIN];
}

uint32_t sub_at(const uint8_t *p, unsigned i)
{
    uint32_t v;
    // Sub-authorities follow an 8-byte header, 4 bytes each, so index 1 is at byte 12. memcpy
    // makes no demand on alignment.
    memcpy(&v, p + 8 + 4 * i, 4);
    return v;
}

// True when sid (count sub-authorities) is domain + one more sub-authority.
bool in_domain(const uint8_t *sid, const void *domain)
{
    size_t dn = nt_sid_length(domain);
    if (!dn || nt_sid_length(sid) != dn + 4)
        return false;
    const auto *d = static_cast<const uint8_t *>(domain);
    // Skips revision and count, as the count differs by one. For S-1-5-32-544 against S-1-5-32 the
    // lengths are 16 and 12, and 10 bytes are compared.
    return memcmp(sid + 2, d + 2, dn - 2) == 0;
}

// Accepts authority 5 with 21 or 32 in front and at least one more sub-authority behind it, logon
// SIDs excepted.
bool is_nt_domain_sid(const uint8_t *p)
{
    if (!nt_sid_is_valid(p) || p[1] < 2 || nt_sid_authority(p) != 5)
        return false;
    uint32_t first = sub_at(p, 0);
    return (first == 21 || first == 32) && !nt_sid_is_logon_sid(p);
}

// Offset and RID limit of the domain of a SID, or false.
bool domain_of(const nt_domain_table_t *t, const uint8_t *sid, uint32_t *offset, uint32_t *limit)
{
    // Large RIDs widen the low part of an id from 20 to 24 bits, so offsets move up by 4. The
    // builtin and account domains keep a fixed 16-bit range and are not shifted.
    unsigned shift = t->large_rids ? 4 : 0;
    uint32_t wide_limit = t->large_rids ? 0xFFFFFFu : 0xFFFFFu;
    if (t->builtin.sid && in_domain(sid, t->builtin.sid)) {
        *offset = NT_ID_OFFSET_BUILTIN;
        *limit = 0xFFFF;
        return true;
    }
    if (t->primary.sid && in_domain(sid, t->primary.sid)) {
        *offset = NT_ID_OFFSET_PRIMARY << shift;
        *limit = wide_limit;
        return true;
    }
    if (t->account.sid && in_domain(sid, t->account.sid)) {
        *offset = NT_ID_OFFSET_ACCOUNT;
        *limit = 0xFFFF;
        return true;
    }
    for (size_t i = 0; i < t->trusted_count; i++) {
        const nt_domain_t &d = t->trusted[i];
        if (d.sid && in_domain(sid, d.sid)) {
            // The domain is known but has no offset, so no id can be formed.
            if (d.offset == NT_ID_OFFSET_INVALID)
                return false;
            *offset = d.offset << shift;
            *limit = wide_limit;
            return true;
        }
    }
    return false;
}

// The 16 bytes of /etc/machine-id (32 hex digits), or false.
bool read_machine_id(unsigned char id[16])
{
    int fd = open("/etc/machine-id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[33];
    ssize_t n = read(fd, text, 32);
    close(fd);
    // A shorter file is refused as a whole rather than padded.
    if (n != 32)
        return false;
    for (int i = 0; i < 16; i++) {
        unsigned v = 0;
        for (int j = 0; j < 2; j++) {
            char c = text[2 * i + j];
            if (!isxdigit(static_cast<unsigned char>(c)))
                return false;
            // Two digits make a byte: "a3" is 10 * 16 + 3 = 163.
            v = v * 16 + static_cast<unsigned>(isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : tolower(static_cast<unsigned char>(c)) - 'a' + 10);
        }
        id[i] = static_cast<unsigned char>(v);
    }
    return true;
}

// Without a machine id: a random one made once and kept in the registry
// store, read back so that the copy that landed is the one every process uses.
bool registry_machine_id(unsigned char id[16])
{
    const char *key = ntregy_get_common_key();
    if (ntregy_get_value(HKEY_LOCAL_MACHINE, key, kMachineIdValue, id, 16, nullptr) == 0)
        return true;
    unsigned char fresh[16];
    // A short or failed read gives no id at all; live then returns null and the next call tries
    // again.
    if (getrandom(fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh))
        return false;
    LONG rc = ntregy_create_value(HKEY_LOCAL_MACHINE, key, kMachineIdValue, fresh, sizeof fresh,
                                  REG_BINARY, nullptr);
    if (rc != 0) {
        NT_TRACE_FAILURE("ntregy_create_value", rc);
        memcpy(id, fresh, 16); // this process at least stays consistent
        return true;
    }
    if (ntregy_get_value(HKEY_LOCAL_MACHINE, key, kMachineIdValue, id, 16, nullptr) != 0)
        memcpy(id, fresh, 16);
    return true;
}

// Upper-cased host name up to the first dot, cut to fit: "web1.lan" becomes "WEB1".
void account_name(char *out, size_t size)
{
    char host[256];
    if (gethostname(host, sizeof host) != 0)
        snprintf(host, sizeof host, "%s", "LOCALHOST");
    // gethostname need not terminate a name it had to cut.
    host[sizeof host - 1] = '\0';
    char *dot = strchr(host, '.');
    if (dot)
        *dot = '\0';
    size_t i = 0;
    for (; host[i] && i + 1 < size; i++)
        out[i] = static_cast<char>(toupper(static_cast<unsigned char>(host[i])));
    out[i] = '\0';
}

// Reads the bytes in a fixed order, so the same machine id gives the same numbers on any host: 00
// 00 01 02 is 258.
void put_u32_be(uint32_t *out, const unsigned char *p)
{
    *out = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Returns the process's only instance, building it on first use, or null when no machine id could
// be had. Callers get pointers into it, which stay valid and must not be freed.
const live_domains *live()
{
    if (__atomic_load_n(&g_live_ready, __ATOMIC_ACQUIRE))
        return &g_live;
    // Read outside the library lock: the registry takes it itself.
    unsigned char id[16];
    bool have = read_machine_id(id) || registry_machine_id(id);
    DWORD large = 0;
    if (ntregy_get_param(NTREGY_LargeRIDs, sizeof large, &large, nullptr) != 0)
        large = 0;
    nt_lock_guard guard;
    // Another thread may have finished in the meantime. Its result is then used, even if this
    // thread found no id.
    if (g_live_ready || !have)
        return g_live_ready ? &g_live : nullptr;
    live_domains &l = g_live;
    l.account_sid = nt_sid_t{};
    l.account_sid.revision = NT_SID_REVISION;
    l.account_sid.sub_authority_count = 4;
    l.account_sid.authority[5] = 5;
    l.account_sid.sub_authority[0] = 21;
    // The account domain is S-1-5-21-a-b-c, with a, b and c taken from the first 12 of the 16 id
    // bytes.
    for (int i = 0; i < 3; i++)
        put_u32_be(&l.account_sid.sub_authority[1 + i], id + 4 * i);
    account_name(l.account_name, sizeof l.account_name);
    l.account_admin = l.account_sid;
    // Appends 500, the well-known RID of the Administrator account, and raises the count from 4 to
    // 5 in one step.
    l.account_admin.sub_authority[l.account_admin.sub_authority_count++] = 500;
    l.table = nt_domain_table_t{};
    l.table.builtin = {&builtin_sid(), "BUILTIN", NT_ID_OFFSET_BUILTIN};
    l.table.account = {&l.account_sid, l.account_name, NT_ID_OFFSET_ACCOUNT};
    // With no SID the primary entry is passed over by domain_of, ntx_table_id_to_sid and
    // put_domain.
    l.table.primary = {nullptr, nullptr, NT_ID_OFFSET_PRIMARY};
    l.table.large_rids = large != 0;
    l.account_info = {l.account_name, &l.account_sid};
    // Must stay last: a reader that sees true skips the lock and uses the whole structure.
    __atomic_store_n(&g_live_ready, true, __ATOMIC_RELEASE);
    return &g_live;
}

// Values of the id-offset maps.
struct tpo_value {
    char name[65];
    // Fills 65 bytes up to 68, so the offset lies aligned and the padding is zeroed along with the
    // rest.
    char pad[3];
    uint32_t offset;
};
struct sid_value {
    char name[68];
    unsigned char sid[NT_SID_MAX_BYTES];
};
// The records are stored as raw bytes in maps shared between processes, so their size must not
// drift.
static_assert(sizeof(tpo_value) == 72, "Sid->Tpo value");
static_assert(sizeof(sid_value) == 136, "Tpo->Sid value");

void put_domain(nt_cache_scan &tpo, nt_cache_scan *sid_map, const nt_domain_t &d, uint32_t offset)
{
    unsigned char key[NT_SID_MAX_BYTES];
    if (!d.sid || !nt_sid_to_key(d.sid, key))
        return;
    tpo_value v = {};
    snprintf(v.name, sizeof v.name, "%s", d.name ? d.name : "");
    v.offset = offset;
    tpo.enter(key, &v, sizeof v);
    // An invalid offset is not entered as a key, because nt_build_tpo_maps keeps that key for its
    // "Invalid" record.
    if (sid_map && offset != NT_ID_OFFSET_INVALID) {
        sid_value s = {};
        snprintf(s.name, sizeof s.name, "%s", v.name);
        memcpy(s.sid, key, sizeof key);
        sid_map->enter(&offset, &s, sizeof s);
    }
}

} // namespace

const void *nt_account_administrator_sid()
{
    const live_domains *l = live();
    return l ? &l->account_admin : nullptr;
}

extern "C" {

// Returns -1 for a SID that is in none of the table's domains or whose RID is too large.
KORVID_EXPORT int ntx_table_sid_to_id(const nt_domain_table_t *table, const void *sid)
{
    const auto *p = static_cast<const uint8_t *>(sid);
    if (!table || !is_nt_domain_sid(p))
        return -1;
    uint32_t offset = 0, limit = 0;
    if (!domain_of(table, p, &offset, &limit))
        return -1;
    uint32_t rid = sub_at(p, p[1] - 1u);
    // A larger RID would spill into the offset bits and give an id belonging to another domain.
    if (rid > limit)
        return -1;
    // The low bits of an offset are free, so the OR adds: offset 0x300000 and RID 1000 (0x3E8)
    // give 0x3003E8.
    return static_cast<int>(offset | rid);
}

// Builds the full SID and sends it through ntx_table_sid_to_id, so both ways of asking apply the
// same checks.
KORVID_EXPORT int ntx_table_rid_to_id(const nt_domain_table_t *table, const void *domain_sid,
                                      uint32_t rid)
{
    void *sid = nt_sid_append_rid(domain_sid, rid);
    if (!sid)
        return -1;
    int id = ntx_table_sid_to_id(table, sid);
    nt_free_sid(sid);
    return id;
}

// Reverse of ntx_table_sid_to_id. On success the caller owns the SID and releases it with
// nt_free_sid; on failure *sid is null.
KORVID_EXPORT int ntx_table_id_to_sid(const nt_domain_table_t *table, int id, void **sid)
{
    if (!sid)
        return -1;
    *sid = nullptr;
    // -1 is what the other direction returns for failure, so it is not taken for an id.
    if (!table || id == -1)
        return -1;
    unsigned shift = table->large_rids ? 4 : 0;
    // Selects the offset bits: 0x3003E8 splits into offset 0x300000 and RID 0x3E8, or with large
    // RIDs 0x30003E8 into 0x3000000 and the same RID.
    uint32_t mask = table->large_rids ? 0xFF000000u : 0xFFF00000u;
    uint32_t u = static_cast<uint32_t>(id);
    const void *domain = nullptr;
    uint32_t rid = 0;
    // Ids from here up belong to trusted domains only. The smaller ones are tried against primary,
    // account and builtin in turn.
    if (u >= (0x200000u << shift)) {
        for (size_t i = 0; i < table->trusted_count; i++) {
            const nt_domain_t &d = table->trusted[i];
            if (d.sid && d.offset != NT_ID_OFFSET_INVALID && (d.offset << shift) == (u & mask)) {
                domain = d.sid;
                rid = u & ~mask;
                break;
            }
        }
    } else if (table->primary.sid && (u & mask) == (NT_ID_OFFSET_PRIMARY << shift)) {
        domain = table->primary.sid;
        rid = u & ~mask;
    } else if ((u & 0xFFFF0000u) == NT_ID_OFFSET_ACCOUNT) {
        // Account and builtin ids are split at 16 bits whatever the RID size, as in domain_of.
        domain = table->account.sid;
        rid = u & 0xFFFFu;
    } else if ((u & 0xFFFF0000u) == NT_ID_OFFSET_BUILTIN) {
        domain = table->builtin.sid;
        rid = u & 0xFFFFu;
    }
    if (!domain)
        return -1;
    *sid = nt_sid_append_rid(domain, rid);
    return *sid ? 0 : -1;
}

// Null when live has no machine id; the ntx_table_ functions answer a null table with -1.
KORVID_EXPORT const nt_domain_table_t *nt_get_domain_table(void)
{
    const live_domains *l = live();
    return l ? &l->table : nullptr;
}

KORVID_EXPORT int nt_sid_to_uid(const void *sid)
{
    unsigned char key[NT_SID_MAX_BYTES];
    if (!nt_sid_to_key(sid, key))
        return -1;
    // The machine-wide table is writable by every user, and the arithmetic
    // is cheap: the answer comes from the domain table, and the table only
    // records it (a wrong entry is put right).
    int id = ntx_table_sid_to_id(nt_get_domain_table(), sid);
    // Failures are not recorded, so the cache holds real ids only.
    if (id != -1) {
        int32_t cached = 0;
        // Writes only when the entry is absent or differs, which spares the shared table a write
        // on each call.
        if (!nt_cache_lookup(NT_CACHE_SID_UID, key, &cached, sizeof cached) || cached != id) {
            int32_t value = id;
            nt_cache_enter(NT_CACHE_SID_UID, key, &value, sizeof value);
        }
    }
    return id;
}

KORVID_EXPORT int nt_uid_to_sid(int id, void **sid)
{
    return ntx_table_id_to_sid(nt_get_domain_table(), id, sid);
}

KORVID_EXPORT int nt_rid_to_id(const void *domain_sid, uint32_t rid)
{
    return ntx_table_rid_to_id(nt_get_domain_table(), domain_sid, rid);
}

KORVID_EXPORT const nt_domain_info_t *nt_get_account_domain_info(void)
{
    const live_domains *l = live();
    return l ? &l->account_info : nullptr;
}

// No primary domain is reported, in line with the empty primary entry in the live table.
KORVID_EXPORT const nt_domain_info_t *nt_get_primary_domain_info(void)
{
    return nullptr;
}

KORVID_EXPORT const void *nt_get_account_domain_sid(void)
{
    const live_domains *l = live();
    return l ? &l->account_sid : nullptr;
}

KORVID_EXPORT const char *nt_get_account_domain_name(void)
{
    const live_domains *l = live();
    return l ? l->account_name : nullptr;
}

KORVID_EXPORT const void *nt_get_primary_domain_sid(void)
{
    return nullptr;
}

KORVID_EXPORT const char *nt_get_primary_domain_name(void)
{
    return nullptr;
}

KORVID_EXPORT int nt_in_domain(void)
{
    return 0;
}

KORVID_EXPORT int nt_domain_has_directory(void)
{
    return 0;
}

// An empty list instead of null, so a caller can loop over the count without a test.
KORVID_EXPORT const nt_trusted_domains_t *nt_get_trusted_domains(void)
{
    static const nt_trusted_domains_t none = {0, nullptr};
    return &none;
}

KORVID_EXPORT int nt_get_dc_name(char *buffer, size_t size)
{
    return nt_get_dc_name_mb(buffer, size);
}

KORVID_EXPORT DWORD ntx_get_any_dc_w(const wchar_t *domain, wchar_t **dc)
{
    (void)domain;
    if (dc)
        *dc = nullptr;
    return NT_ERROR_NOT_IN_DOMAIN;
}

KORVID_EXPORT DWORD nt_get_any_dc(const char *domain, char **dc)
{
    (void)domain;
    if (dc)
        *dc = nullptr;
    return NT_ERROR_NOT_IN_DOMAIN;
}

KORVID_EXPORT int nt_server_in_my_domain(const char *server, int *answered)
{
    (void)server;
    if (answered)
        *answered = 1;
    return 0;
}

// Returns 1 if the records were written, 0 if there is no domain table, the map is absent or a
// lock callback did not run.
KORVID_EXPORT int nt_build_tpo_maps(void)
{
    const nt_domain_table_t *t = nt_get_domain_table();
    if (!t || !nt_cache_present(NT_CACHE_TPO_SID))
        return 0;
    unsigned shift = t->large_rids ? 4 : 0;
    int written = 0;
    // Both maps are written under the "Sid->Tpo" lock, so that processes
    // never interleave a rebuild; "Tpo->Sid" takes its own lock inside.
    nt_cache_with_lock(NT_CACHE_SID_TPO, [&](nt_cache_scan &tpo) {
        nt_cache_with_lock(NT_CACHE_TPO_SID, [&](nt_cache_scan &sids) {
            uint32_t reserved = NT_ID_OFFSET_INVALID;
            sid_value invalid = {};
            snprintf(invalid.name, sizeof invalid.name, "%s", "Invalid");
            sids.enter(&reserved, &invalid, sizeof invalid);
            put_domain(tpo, &sids, t->builtin, NT_ID_OFFSET_BUILTIN);
            put_domain(tpo, &sids, t->primary, NT_ID_OFFSET_PRIMARY << shift);
            put_domain(tpo, &sids, t->account, NT_ID_OFFSET_ACCOUNT);
            for (size_t i = 0; i < t->trusted_count; i++) {
                const nt_domain_t &d = t->trusted[i];
                // The invalid marker must not be shifted, or put_domain would no longer recognise
                // it and would enter it as a real offset.
                uint32_t offset =
                    d.offset == NT_ID_OFFSET_INVALID ? NT_ID_OFFSET_INVALID : d.offset << shift;
                put_domain(tpo, &sids, d, offset);
            }
            written = 1;
        });
    });
    return written;
}

KORVID_EXPORT void nt_dump_tpo_maps(void)
{
    nt_cache_dump(NT_CACHE_SID_TPO, [](const void *key, const void *data) {
        tpo_value v;
        memcpy(&v, data, sizeof v);
        // Other processes can write the map, so the name is terminated here before it is printed.
        v.name[sizeof v.name - 1] = '\0';
        char text[NT_SID_TEXT_BYTES];
        // A SID that cannot be turned into text prints as empty, and the rest of the record is
        // still shown.
        if (!nt_sid_to_str(key, text, sizeof text))
            text[0] = '\0';
        printf("    %s -> %s: 0x%08x\n", text, v.name, v.offset);
    });
    nt_cache_dump(NT_CACHE_TPO_SID, [](const void *key, const void *data) {
        uint32_t offset;
        memcpy(&offset, key, sizeof offset);
        sid_value v;
        memcpy(&v, data, sizeof v);
        v.name[sizeof v.name - 1] = '\0';
        char text[NT_SID_TEXT_BYTES];
        if (!nt_sid_to_str(v.sid, text, sizeof text))
            text[0] = '\0';
        printf("    0x%08x -> %s: %s\n", offset, v.name, text);
    });
    fflush(stdout);
}

} // extern "C"
