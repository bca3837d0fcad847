// Text forms of access-control lists: identities and permission sets both
// ways, printing, and the list and role-map file parsers.
#include "tbs/tbs_acl_text.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ks/imsg_fmt.h"
#include "ks/qvthread.h"
#include "ks/stg.h"
#include "ks/sysutl.h"
#include "nt/nt_unix.h"
#include "tbs_acl_private.h"

namespace {

// Converts identities, permission sets and whole lists between memory and text. A file is read
// line by line; each entry line is split, its left part becomes an identity, its right part
// becomes permission bits, and the entry is set in the list. Printing runs the other way through
// the identity and permission conversions. Templates and overloads let the plain and the SID form
// share the file parser and the identity printer. The first error ends a file parse and frees the
// partial result, so the caller gets a complete list or null. Texts that do not fit the buffers of
// this size are refused.
const size_t kTextSize = 1024;

// Held while a whole list prints, so lists of concurrent threads do not
// interleave.
qvthread_mutex_t print_mutex = QVTHREAD_MUTEX_INITIALIZER;

// Holds print_mutex for the lifetime of the object, so the early returns in the printing functions
// release it too. Copying is disabled, which keeps it to one unlock for one lock.
struct PrintLock {
    PrintLock() { qvthread_mutex_lock(&print_mutex); }
    ~PrintLock() { qvthread_mutex_unlock(&print_mutex); }
    PrintLock(const PrintLock &) = delete;
    PrintLock &operator=(const PrintLock &) = delete;
};

// Ties a generic permission bit to the field of the caller's mapping that holds the specific bits
// it stands for. The member pointer lets one loop handle all four.
struct Generic {
    tbs_acl_permission_set_t bit;
    const char *name;
    tbs_acl_permission_set_t tbs_acl_generic_mapping_t::*mask;
};
// Folding and expansion order.
const Generic kGenerics[4] = {
    {TBS_ACL_GENERIC_FULL, "Full", &tbs_acl_generic_mapping_t::full},
    {TBS_ACL_GENERIC_CHANGE, "Change", &tbs_acl_generic_mapping_t::change},
    {TBS_ACL_GENERIC_READ, "Read", &tbs_acl_generic_mapping_t::read},
    {TBS_ACL_GENERIC_EXECUTE, "Execute", &tbs_acl_generic_mapping_t::execute},
};

// A null mapping gives zero. When printing, a zero mask folds nothing; when parsing, the generic
// bit is taken out and nothing takes its place.
tbs_acl_permission_set_t mask_of(const tbs_acl_generic_mapping_t *mapping, const Generic &g)
{
    return mapping == nullptr ? 0 : mapping->*g.mask;
}

// The caller's names go in front of the standard ones. The parser takes the first match, so a
// caller's name wins over a standard one spelled the same.
std::vector<strutl_flag_item_t> name_table(const tbs_acl_perm_name_t *names, int name_count)
{
    std::vector<strutl_flag_item_t> table;
    for (int i = 0; names != nullptr && i < name_count; i++)
        table.push_back(names[i]);
    table.insert(table.end(), tbs_acl_standard_perms, tbs_acl_standard_perms + TBS_ACL_STANDARD_PERM_COUNT);
    return table;
}

tbs_status_t too_small()
{
    tbs_msg_print_set1(IMSG_KIND_ERROR, TBS_ROW_STRING_BUFFER_TOO_SMALL);
    return TBS_ST_ENAMETOOLONG;
}

tbs_status_t copy_out(const char *text, size_t size, char *buffer)
{
    if (size == 0 || strutl_cpy_buf(buffer, text, size) != 0)
        return too_small();
    return TBS_ST_OK;
}

bool kind_ok(tbs_acl_id_kind_t kind) { return kind >= TBS_ACL_ID_KIND_USER && kind <= TBS_ACL_ID_KIND_ROLE; }

tbs_status_t bad_kind(tbs_acl_id_kind_t kind)
{
    acl_print(IMSG_KIND_ERROR, ACL_ROW_BAD_KIND, int(kind));
    return TBS_ST_EINVAL;
}

const char *or_empty(const char *s) { return s == nullptr ? "" : s; }

// Compares without regard to case against the names used for printing. The none kind is not among
// the candidates, so its printed name cannot be read back. In SID mode Domain is skipped and is
// therefore reported as an unrecognized type.
tbs_status_t kind_from_str(const char *text, int mode, tbs_acl_id_kind_t *kind)
{
    static const tbs_acl_id_kind_t order[] = {TBS_ACL_ID_KIND_USER,     TBS_ACL_ID_KIND_GROUP,
                                              TBS_ACL_ID_KIND_OWNER_USER, TBS_ACL_ID_KIND_OWNER_GROUP,
                                              TBS_ACL_ID_KIND_DOMAIN,   TBS_ACL_ID_KIND_EVERYONE,
                                              TBS_ACL_ID_KIND_ROLE};
    for (tbs_acl_id_kind_t k : order) {
        if (k == TBS_ACL_ID_KIND_DOMAIN && mode == ACL_MODE_SID)
            continue;
        if (strutl_stricoll(text, tbs_acl_kind_names[k]) == 0) {
            *kind = k;
            return TBS_ST_OK;
        }
    }
    acl_print(IMSG_KIND_ERROR, ACL_ROW_BAD_KIND_TEXT, text);
    return TBS_ST_EINVAL;
}

// Splits an identity text into kind, domain and name (plain rules).
tbs_status_t split_id(const char *text, int mode, tbs_acl_id_kind_t *kind, std::string *domain, std::string *name)
{
    if (text == nullptr) {
        acl_print(IMSG_KIND_ERROR, ACL_ROW_BAD_KIND_TEXT, "NULL");
        return TBS_ST_EINVAL;
    }
    // Longer texts are refused rather than cut, so that no identity is
    // silently turned into another.
    if (std::strlen(text) > kTextSize)
        return too_small();
    std::string all(text);
    size_t colon = all.find(':');
    // Without a colon the whole text becomes the kind and the qualifier is empty, so "Everyone"
    // and "Everyone:" read the same. Later colons stay in the qualifier.
    std::string kind_text = all.substr(0, colon);
    std::string qual = colon == std::string::npos ? std::string() : all.substr(colon + 1);
    tbs_status_t st = kind_from_str(kind_text.c_str(), mode, kind);
    if (st != TBS_ST_OK)
        return st;
    // The first slash or backslash separates domain from name: "User:CORP/ann" gives CORP and ann.
    // With no separator the text is taken as the domain and the name is empty, which is what
    // "Domain:CORP" needs. A role takes the part before the separator as its name.
    size_t cut = qual.find_first_of("/\\");
    if (*kind == TBS_ACL_ID_KIND_ROLE) {
        *name = qual.substr(0, cut);
        domain->clear();
    } else {
        *domain = qual.substr(0, cut);
        *name = cut == std::string::npos ? std::string() : qual.substr(cut + 1);
    }
    return TBS_ST_OK;
}

tbs_status_t to_sid(const char *domain, const char *name, credutl_sid_t *sid_out, bool group)
{
    char joined[kTextSize];
    // A joined name that does not fit counts as a failure without a lookup, since a shortened name
    // could belong to another account. Any failure leaves NOBODY in sid_out, so the caller has a
    // defined value even if it carries on.
    int cut = strutl_concat(joined, sizeof joined, 3, or_empty(domain), "\\", or_empty(name));
    int rc = cut ? 2
                 : (group ? sysutl_group_to_gsid(joined, 1, sid_out) : sysutl_user_to_usid(joined, 1, sid_out));
    if (rc == 0)
        return TBS_ST_OK;
    *sid_out = CREDUTL_SID_NOBODY;
    if (IMSG_TRACING(tbs_acl_trace_subsys, 1))
        imsg_print(IMSG_KIND_TRACE, group ? tbs_acl_trace_no_gsid : tbs_acl_trace_no_usid, -1, or_empty(domain),
                   or_empty(name));
    return TBS_ST_ERROR;
}

// ---- line reading shared by the file parsers

enum class Line { kOk, kOverlong, kEnd };

// Reads one line into buf (at most size - 1 bytes and the newline kept).
// A line that does not fit is read to its end and reported as overlong,
// so its tail never becomes a line of its own.
Line read_line(FILE *f, char *buf, size_t size)
{
    size_t n = 0;
    int c = EOF;
    bool overlong = false;
    while ((c = std::getc(f)) != EOF) {
        // One byte is kept for the terminator. With a 1024-byte buffer 1023 characters fit; a
        // newline right after them is dropped without making the line overlong, while any other
        // character does make it so.
        if (n + 1 < size)
            buf[n++] = char(c);
        else if (c != '\n')
            overlong = true;
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    // The end is reported only when nothing at all was read. A last line without a newline is
    // still returned as a line, and the following call reports the end.
    if (n == 0 && c == EOF && !overlong)
        return Line::kEnd;
    return overlong ? Line::kOverlong : Line::kOk;
}

void chop_newline(char *s)
{
    size_t n = std::strlen(s);
    if (n > 0 && s[n - 1] == '\n')
        s[n - 1] = '\0';
}

char *strip(char *s) { return strutl_strip_whitespace(s, 0, 1); }

tbs_status_t syntax_error(int line_number)
{
    acl_print(IMSG_KIND_ERROR, ACL_ROW_SYNTAX, line_number);
    acl_print(IMSG_KIND_ERROR, ACL_ROW_ENTRY_FORM);
    return TBS_ST_ERROR;
}

// The error number comes in as an argument, so it is read from errno at the point of failure,
// before printing can change it.
tbs_status_t open_failed(const char *path, int err)
{
    tbs_msg_print_set1(IMSG_KIND_ERROR, TBS_ROW_OPEN_FILE, path, std::strerror(err));
    return tbs_errno2status(err);
}

tbs_status_t read_failed(const char *path, int err)
{
    tbs_msg_print_set1(IMSG_KIND_ERROR, TBS_ROW_READ_FILE, path, std::strerror(err));
    return tbs_errno2status(err);
}

// Closes the file on whichever return the parser takes. After a failed open f is null and there is
// nothing to close.
struct File {
    FILE *f;
    ~File()
    {
        if (f != nullptr)
            unix_nt_fclose(f);
    }
};

// One entry line (already without newline and stripped, not a comment, not
// empty) into a plain or SID list.
template <typename Acl>
tbs_status_t parse_entry(char *line, int line_number, const tbs_acl_perm_name_t *names, int name_count,
                         const tbs_acl_generic_mapping_t *mapping, Acl *acl);

tbs_status_t split_entry(char *line, int line_number, char **id_text, char **perm_text)
{
    // Splits at the last blank, so an identity may contain spaces: "User:CORP\ann lee Read" gives
    // "User:CORP\ann lee" and "Read". The permission list must therefore be written without
    // blanks. The line is cut in place and both results point into it.
    char *blank = strutl_strrpbrk(line, " \t");
    if (blank == nullptr)
        return syntax_error(line_number);
    *perm_text = blank + 1;
    *blank = '\0';
    *id_text = strip(line);
    if (**id_text == '\0')
        return syntax_error(line_number);
    return TBS_ST_OK;
}

tbs_status_t parse_perms(const char *text, int line_number, const tbs_acl_perm_name_t *names, int name_count,
                         const tbs_acl_generic_mapping_t *mapping, tbs_acl_permission_set_t *set)
{
    tbs_status_t st = tbs_acl_utl_perm_set_from_str(text, names, name_count, mapping, set);
    if (st != TBS_ST_OK)
        acl_print(IMSG_KIND_ERROR, ACL_ROW_PARSE_PERMS, text, line_number, tbs_strerror(st));
    return st;
}

// A failed identity needs no cleanup here, because tbs_acl_utl_id_from_str leaves nothing
// allocated when it fails. After that point the good and the bad path both go through
// tbs_acl_free_id.
template <>
tbs_status_t parse_entry(char *line, int line_number, const tbs_acl_perm_name_t *names, int name_count,
                         const tbs_acl_generic_mapping_t *mapping, tbs_acl_t *acl)
{
    char *id_text, *perm_text;
    tbs_status_t st = split_entry(line, line_number, &id_text, &perm_text);
    if (st != TBS_ST_OK)
        return st;
    tbs_acl_id_t id = {0, nullptr, nullptr};
    st = tbs_acl_utl_id_from_str(id_text, &id);
    if (st != TBS_ST_OK) {
        acl_print(IMSG_KIND_ERROR, ACL_ROW_PARSE_ID, id_text, line_number);
        return st;
    }
    tbs_acl_permission_set_t set = 0;
    st = parse_perms(perm_text, line_number, names, name_count, mapping, &set);
    if (st == TBS_ST_OK) {
        st = tbs_acl_set_entry(acl, &id, set);
        if (st != TBS_ST_OK)
            acl_print(IMSG_KIND_ERROR, ACL_ROW_SET_ENTRY, line_number, tbs_strerror(st));
    }
    tbs_acl_free_id(&id);
    return st;
}

// Same steps for a SID list, but account names are looked up while the line is read. An unknown
// account thus fails the line and with it the file, whereas build_view keeps such an entry without
// effect.
template <>
tbs_status_t parse_entry(char *line, int line_number, const tbs_acl_perm_name_t *names, int name_count,
                         const tbs_acl_generic_mapping_t *mapping, tbs_sid_acl_t *acl)
{
    char *id_text, *perm_text;
    tbs_status_t st = split_entry(line, line_number, &id_text, &perm_text);
    if (st != TBS_ST_OK)
        return st;
    tbs_sid_acl_id_t id;
    std::memset(&id, 0, sizeof id);
    st = tbs_sid_acl_utl_id_from_str(id_text, &id);
    if (st != TBS_ST_OK) {
        acl_print(IMSG_KIND_ERROR, ACL_ROW_PARSE_ID, id_text, line_number);
        return st;
    }
    tbs_acl_permission_set_t set = 0;
    st = parse_perms(perm_text, line_number, names, name_count, mapping, &set);
    if (st == TBS_ST_OK) {
        st = tbs_sid_acl_set_entry(acl, &id, set);
        if (st != TBS_ST_OK)
            acl_print(IMSG_KIND_ERROR, ACL_ROW_SET_ENTRY, line_number, tbs_strerror(st));
    }
    tbs_sid_acl_free_id(&id);
    return st;
}

// Overloaded on the handle type, as free_list is, so that parse_file can be written once for both
// list types.
tbs_status_t create_list(tbs_acl_h_t *out)
{
    tbs_status_t st = tbs_acl_create(out);
    if (st != TBS_ST_OK)
        tbs_acl_no_memory("tbs_acl_create");
    return st;
}

tbs_status_t create_list(tbs_sid_acl_h_t *out)
{
    tbs_status_t st = tbs_sid_acl_create(out);
    if (st != TBS_ST_OK)
        tbs_acl_no_memory("tbs_sid_acl_create");
    return st;
}

void free_list(tbs_acl_h_t *acl) { tbs_acl_free(acl); }
void free_list(tbs_sid_acl_h_t *acl) { tbs_sid_acl_free(acl); }

// The list file parser of both forms. The plain form takes a "#" in the
// first column as a comment; the SID form strips the line first.
template <typename Acl>
tbs_status_t parse_file(const char *path, int mode, const tbs_acl_perm_name_t *names, int name_count,
                        const tbs_acl_generic_mapping_t *mapping, Acl **out)
{
    *out = nullptr;
    File file{unix_nt_fopen(path, "r")};
    if (file.f == nullptr)
        return open_failed(path, errno);
    Acl *acl = nullptr;
    tbs_status_t st = create_list(&acl);
    if (st != TBS_ST_OK)
        return st;
    char buf[kTextSize];
    int line_number = 0;
    for (;;) {
        Line got = read_line(file.f, buf, sizeof buf);
        if (got == Line::kEnd)
            break;
        // Comments and blank lines are counted too, so the number in a message is the line's true
        // position in the file.
        line_number++;
        char *line = buf;
        if (mode == ACL_MODE_SID)
            line = strip(line);
        // Tested before the length, so a comment may be longer than the buffer.
        if (line[0] == '#')
            continue;
        if (got == Line::kOverlong) {
            st = syntax_error(line_number);
            break;
        }
        chop_newline(line);
        line = strip(line);
        if (*line == '\0')
            continue;
        st = parse_entry(line, line_number, names, name_count, mapping, acl);
        if (st != TBS_ST_OK)
            break;
    }
    // A read error also ends the loop as if the file were finished, so the stream is asked which
    // it was; otherwise a partly read file would pass as a complete list. EIO stands in when errno
    // is zero.
    if (st == TBS_ST_OK && std::ferror(file.f))
        st = read_failed(path, errno != 0 ? errno : EIO);
    if (st != TBS_ST_OK) {
        free_list(&acl);
        return st;
    }
    *out = acl;
    return TBS_ST_OK;
}

} // namespace

const char *tbs_acl_utl_id_kind_to_str(tbs_acl_id_kind_t kind)
{
    if (kind >= 0 && kind <= TBS_ACL_ID_KIND_ROLE)
        return tbs_acl_kind_names[kind];
    // Per-thread storage lets an unknown kind be returned as text without an allocation. The next
    // unknown kind on the same thread overwrites it.
    static thread_local char unknown[100];
    imsg_snprintf(unknown, sizeof unknown, _tbs_acl_tbs_msg_table_adr(), ACL_ROW_BAD_KIND, int(kind));
    return unknown;
}

// Writes the part that follows the colon. User and Group give domain, backslash and name, as in
// "CORP\ann"; Everyone and the owner kinds have no qualifier and give an empty string with
// success.
tbs_status_t tbs_acl_utl_id_qual_to_str(const tbs_acl_id_t *id, size_t size, char *buffer)
{
    if (!kind_ok(id->kind))
        return bad_kind(id->kind);
    char text[kTextSize] = "";
    int cut = 0;
    switch (id->kind) {
    case TBS_ACL_ID_KIND_USER:
    case TBS_ACL_ID_KIND_GROUP:
        cut = strutl_concat(text, sizeof text, 3, or_empty(id->domain), "\\", or_empty(id->name));
        break;
    case TBS_ACL_ID_KIND_DOMAIN:
        cut = strutl_cpy_buf(text, or_empty(id->domain), sizeof text);
        break;
    case TBS_ACL_ID_KIND_ROLE:
        cut = strutl_cpy_buf(text, or_empty(id->name), sizeof text);
        break;
    default:
        break;
    }
    if (cut)
        return too_small();
    return copy_out(text, size, buffer);
}

// Domain is refused here along with kinds out of range, since the SID form does not take it. User
// and group names come from looking up the SID, so this can fail for an account that no longer
// resolves, where the plain form just joins its stored strings.
tbs_status_t tbs_sid_acl_utl_id_qual_to_str(const tbs_sid_acl_id_t *id, size_t size, char *buffer)
{
    if (!kind_ok(id->kind) || id->kind == TBS_ACL_ID_KIND_DOMAIN)
        return bad_kind(id->kind);
    char text[kTextSize] = "";
    int cut = 0;
    if (id->kind == TBS_ACL_ID_KIND_USER || id->kind == TBS_ACL_ID_KIND_GROUP) {
        // The returned text counts only if found is set as well, so a text given for an unresolved
        // SID is not printed as an account name.
        int found = 0;
        const char *name = id->kind == TBS_ACL_ID_KIND_USER
                               ? sysutl_usid_to_user(&id->sid, SYSUTL_NAME_QUALIFIED, &found)
                               : sysutl_gsid_to_group(&id->sid, SYSUTL_NAME_QUALIFIED, &found);
        if (!found || name == nullptr) {
            acl_print(IMSG_KIND_ERROR, ACL_ROW_NO_ACCOUNT,
                      or_empty(sysutl_usid_to_user(&id->sid, SYSUTL_NAME_SHORT, nullptr)));
            return TBS_ST_ERROR;
        }
        cut = strutl_cpy_buf(text, name, sizeof text);
    } else if (id->kind == TBS_ACL_ID_KIND_ROLE) {
        cut = strutl_cpy_buf(text, or_empty(id->name), sizeof text);
    }
    if (cut)
        return too_small();
    return copy_out(text, size, buffer);
}

namespace {

// The qualifier comes first because that call rejects kinds outside the range, and the kind is
// used as an index into tbs_acl_kind_names afterwards. The colon is written even for an empty
// qualifier, so Everyone becomes "Everyone:", which split_id reads back.
template <typename Id, typename QualFn>
tbs_status_t id_to_str(const Id *id, size_t size, char *buffer, QualFn qual)
{
    char q[kTextSize];
    tbs_status_t st = qual(id, sizeof q, q);
    if (st != TBS_ST_OK)
        return st;
    char text[kTextSize];
    if (strutl_concat(text, sizeof text, 3, tbs_acl_kind_names[id->kind], ":", q) != 0)
        return too_small();
    return copy_out(text, size, buffer);
}

} // namespace

tbs_status_t tbs_acl_utl_id_to_str(const tbs_acl_id_t *id, size_t size, char *buffer)
{
    return id_to_str(id, size, buffer, tbs_acl_utl_id_qual_to_str);
}

tbs_status_t tbs_sid_acl_utl_id_to_str(const tbs_sid_acl_id_t *id, size_t size, char *buffer)
{
    return id_to_str(id, size, buffer, tbs_sid_acl_utl_id_qual_to_str);
}

// The result starts as the none kind with null strings and gets its real kind last, so a failure
// does not leave a usable kind behind. On success both strings are allocated, even when empty.
tbs_status_t tbs_acl_utl_id_from_str(const char *text, tbs_acl_id_t *id_out)
{
    id_out->kind = TBS_ACL_ID_KIND_NONE;
    id_out->domain = id_out->name = nullptr;
    std::string domain, name;
    tbs_acl_id_kind_t kind;
    tbs_status_t st = split_id(text, ACL_MODE_PLAIN, &kind, &domain, &name);
    if (st != TBS_ST_OK)
        return st;
    id_out->domain = stg_strdup(domain.c_str());
    id_out->name = stg_strdup(name.c_str());
    if (id_out->domain == nullptr || id_out->name == nullptr) {
        tbs_acl_free_id(id_out);
        return tbs_acl_no_memory();
    }
    id_out->kind = kind;
    return TBS_ST_OK;
}

tbs_status_t tbs_sid_acl_utl_id_from_str(const char *text, tbs_sid_acl_id_t *id_out)
{
    std::memset(id_out, 0, sizeof *id_out);
    std::string domain, name;
    tbs_acl_id_kind_t kind;
    tbs_status_t st = split_id(text, ACL_MODE_SID, &kind, &domain, &name);
    if (st != TBS_ST_OK)
        return st;
    credutl_sid_t sid = CREDUTL_SID_NOBODY;
    // Only users and groups are looked up. For Everyone and the owner kinds the SID stays NOBODY,
    // and any text after the colon is dropped without a message.
    if (kind == TBS_ACL_ID_KIND_USER || kind == TBS_ACL_ID_KIND_GROUP) {
        st = kind == TBS_ACL_ID_KIND_USER ? tbs_acl_user_to_usid(domain.c_str(), name.c_str(), &sid)
                                          : tbs_acl_group_to_gsid(domain.c_str(), name.c_str(), &sid);
        if (st != TBS_ST_OK) {
            acl_print(IMSG_KIND_ERROR, ACL_ROW_UNKNOWN_ID, domain.c_str(), "\\", name.c_str());
            return st;
        }
    }
    // A role is known by its name, so its SID is cleared to zero and its domain stays null from
    // the memset. The other kinds get two empty strings, because their kind and SID carry the
    // identity.
    if (kind == TBS_ACL_ID_KIND_ROLE) {
        std::memset(&sid, 0, sizeof sid);
        id_out->name = stg_strdup(name.c_str());
        if (id_out->name == nullptr)
            return tbs_acl_no_memory();
    } else {
        id_out->domain = stg_strdup("");
        id_out->name = stg_strdup("");
        if (id_out->domain == nullptr || id_out->name == nullptr) {
            tbs_sid_acl_free_id(id_out);
            return tbs_acl_no_memory();
        }
    }
    id_out->kind = kind;
    id_out->sid = sid;
    return TBS_ST_OK;
}

tbs_status_t tbs_acl_user_to_usid(const char *domain, const char *name, credutl_sid_t *sid_out)
{
    return to_sid(domain, name, sid_out, false);
}

tbs_status_t tbs_acl_group_to_gsid(const char *domain, const char *name, credutl_sid_t *sid_out)
{
    return to_sid(domain, name, sid_out, true);
}

const char *tbs_acl_utl_perm_set_to_str(tbs_acl_permission_set_t set, const tbs_acl_perm_name_t *names,
                                        int name_count, const tbs_acl_generic_mapping_t *mapping)
{
    // Replaces specific bits by a generic bit where a mask is present in full, and removes the
    // bits it used. With Full 0x7 and Read 0x1, a set of 0x7 becomes Full alone, since 0x1 is gone
    // when Read is tried. If Read came first, Full would no longer match.
    for (const Generic &g : kGenerics) {
        tbs_acl_permission_set_t m = mask_of(mapping, g);
        if (m != 0 && (set & m) == m)
            set = (set & ~m) | g.bit;
    }
    std::vector<strutl_flag_item_t> table = name_table(names, name_count);
    return strutl_flags_to_str(set, ",", table.data(), int(table.size()));
}

// A null or empty text is a valid empty set. Otherwise the names are separated by commas with no
// blanks trimmed, and one unknown name fails the whole text with set_out still zero.
tbs_status_t tbs_acl_utl_perm_set_from_str(const char *text, const tbs_acl_perm_name_t *names, int name_count,
                                           const tbs_acl_generic_mapping_t *mapping, tbs_acl_permission_set_t *set_out)
{
    *set_out = 0;
    if (text == nullptr || *text == '\0')
        return TBS_ST_OK;
    // Longer texts are refused rather than cut, which could drop names.
    if (std::strlen(text) >= kTextSize)
        return too_small();
    std::vector<strutl_flag_item_t> table = name_table(names, name_count);
    tbs_acl_permission_set_t set = 0;
    std::string all(text);
    size_t start = 0;
    for (;;) {
        size_t comma = all.find(',', start);
        // An empty token matches no row, so "Read,,Change" and a trailing comma are errors.
        std::string token = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const strutl_flag_item_t *row = nullptr;
        for (const strutl_flag_item_t &r : table)
            if (!token.empty() && strutl_stricoll(token.c_str(), r.name) == 0) {
                row = &r;
                break;
            }
        if (row == nullptr) {
            acl_print(IMSG_KIND_ERROR, ACL_ROW_BAD_PERM, token.c_str());
            return TBS_ST_EINVAL;
        }
        tbs_acl_permission_set_t mask = row->mask;
        // Swaps each generic bit for the mapping's mask, so if the mapping gives Read as 0x5, the
        // token Read adds 0x5. A row with several generic bits has them swapped one after another.
        for (const Generic &g : kGenerics)
            if (mask & g.bit)
                mask = (mask & ~g.bit) | mask_of(mapping, g);
        set |= mask;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    *set_out = set;
    return TBS_ST_OK;
}

// Exclusion wins over inclusion. Both texts are expanded through the mapping before they are
// combined: include 0x5 with exclude 0x1 gives 0x4. If either text fails, set_out stays zero.
tbs_status_t tbs_acl_utl_perm_set_from_combined_strings(const char *include_text, const char *exclude_text,
                                                        const tbs_acl_perm_name_t *names, int name_count,
                                                        const tbs_acl_generic_mapping_t *mapping,
                                                        tbs_acl_permission_set_t *set_out)
{
    *set_out = 0;
    tbs_acl_permission_set_t inc = 0, exc = 0;
    tbs_status_t st = tbs_acl_utl_perm_set_from_str(include_text, names, name_count, mapping, &inc);
    if (st == TBS_ST_OK)
        st = tbs_acl_utl_perm_set_from_str(exclude_text, names, name_count, mapping, &exc);
    if (st == TBS_ST_OK)
        *set_out = inc & ~exc;
    return st;
}

// Appends to the caller's list as it goes, so if an identity cannot be converted, the messages for
// earlier entries remain. An empty acl adds nothing, while tbs_acl_utl_print prints a marker line
// for it.
tbs_status_t tbs_acl_to_imsg_list(const tbs_acl_t *acl, const tbs_acl_perm_name_t *names, int name_count,
                                  const tbs_acl_generic_mapping_t *mapping, imsg_list *list)
{
    for (uint32_t i = 0; i < acl->count; i++) {
        char id[kTextSize];
        tbs_status_t st = tbs_acl_utl_id_to_str(&acl->entries[i].id, sizeof id, id);
        if (st != TBS_ST_OK)
            return st;
        imsg_list_add_msg(list, _tbs_acl_tbs_msg_table_adr(), ACL_ROW_ENTRY_LINE, id,
                          tbs_acl_utl_perm_set_to_str(acl->entries[i].permissions, names, name_count, mapping));
    }
    return TBS_ST_OK;
}

tbs_status_t tbs_sid_acl_to_imsg_list(const tbs_sid_acl_t *acl, const tbs_acl_perm_name_t *names, int name_count,
                                      const tbs_acl_generic_mapping_t *mapping, imsg_list *list)
{
    uint32_t cursor = 0;
    while (const tbs_acl_cooked_ent_t *e = tbs_sid_acl_next_entry(acl, &cursor)) {
        char id[kTextSize];
        tbs_status_t st = tbs_sid_acl_utl_id_to_str(&e->id, sizeof id, id);
        if (st != TBS_ST_OK)
            return st;
        imsg_list_add_msg(list, _tbs_acl_tbs_msg_table_adr(), ACL_ROW_ENTRY_LINE, id,
                          tbs_acl_utl_perm_set_to_str(e->permissions, names, name_count, mapping));
    }
    return TBS_ST_OK;
}

// A line is printed as soon as its entry is converted, so the lines before a failing identity have
// already gone out when the error is returned.
tbs_status_t tbs_acl_utl_print(const tbs_acl_t *acl, const tbs_acl_perm_name_t *names, int name_count,
                               const tbs_acl_generic_mapping_t *mapping)
{
    PrintLock lock;
    if (acl->count == 0) {
        acl_print(IMSG_KIND_OUT, ACL_ROW_EMPTY_ACL);
        return TBS_ST_OK;
    }
    for (uint32_t i = 0; i < acl->count; i++) {
        char id[kTextSize];
        tbs_status_t st = tbs_acl_utl_id_to_str(&acl->entries[i].id, sizeof id, id);
        if (st != TBS_ST_OK)
            return st;
        acl_print(IMSG_KIND_OUT, ACL_ROW_ENTRY_LINE, id,
                  tbs_acl_utl_perm_set_to_str(acl->entries[i].permissions, names, name_count, mapping));
    }
    return TBS_ST_OK;
}

tbs_status_t tbs_sid_acl_utl_print(const tbs_sid_acl_t *acl, const tbs_acl_perm_name_t *names, int name_count,
                                   const tbs_acl_generic_mapping_t *mapping)
{
    return tbs_sid_acl_utl_print_indent(acl, names, name_count, mapping, 4);
}

tbs_status_t tbs_sid_acl_utl_print_indent(const tbs_sid_acl_t *acl, const tbs_acl_perm_name_t *names,
                                          int name_count, const tbs_acl_generic_mapping_t *mapping, int indent)
{
    PrintLock lock;
    if (tbs_sid_acl_num_entries(acl) == 0) {
        acl_print(IMSG_KIND_OUT, ACL_ROW_EMPTY_SID_ACL);
        return TBS_ST_OK;
    }
    uint32_t cursor = 0;
    while (const tbs_acl_cooked_ent_t *e = tbs_sid_acl_next_entry(acl, &cursor)) {
        char id[kTextSize];
        if (tbs_sid_acl_utl_id_to_str(&e->id, sizeof id, id) != TBS_ST_OK)
            break;
        // The "%*s" row pads an empty string to the given width: indent 4 prints four blanks, and
        // the entry follows on the same line.
        acl_print(IMSG_KIND_OUT, ACL_ROW_INDENT, indent, "");
        acl_print(IMSG_KIND_OUT, ACL_ROW_SID_LINE, id,
                  tbs_acl_utl_perm_set_to_str(e->permissions, names, name_count, mapping));
    }
    return TBS_ST_OK;
}

// Writes identity, blank and permissions, the shape that split_entry takes apart. Unlike the print
// functions it has no marker for an empty list and does not take print_mutex.
tbs_status_t tbs_sid_acl_utl_output(FILE *file, const tbs_sid_acl_t *acl, const tbs_acl_perm_name_t *names,
                                    int name_count, const tbs_acl_generic_mapping_t *mapping)
{
    uint32_t cursor = 0;
    while (const tbs_acl_cooked_ent_t *e = tbs_sid_acl_next_entry(acl, &cursor)) {
        char id[kTextSize];
        tbs_status_t st = tbs_sid_acl_utl_id_to_str(&e->id, sizeof id, id);
        if (st != TBS_ST_OK)
            return st;
        std::fprintf(file, "%s %s\n", id, tbs_acl_utl_perm_set_to_str(e->permissions, names, name_count, mapping));
    }
    return TBS_ST_OK;
}

// The type of the out handle selects the plain parse_entry, create_list and free_list, while the
// mode argument selects how comments are recognized.
tbs_status_t tbs_acl_utl_parse(const char *path, const tbs_acl_perm_name_t *names, int name_count,
                               const tbs_acl_generic_mapping_t *mapping, tbs_acl_h_t *acl_out)
{
    return parse_file(path, ACL_MODE_PLAIN, names, name_count, mapping, acl_out);
}

tbs_status_t tbs_sid_acl_utl_parse(const char *path, const tbs_acl_perm_name_t *names, int name_count,
                                   const tbs_acl_generic_mapping_t *mapping, tbs_sid_acl_h_t *sid_acl_out)
{
    return parse_file(path, ACL_MODE_SID, names, name_count, mapping, sid_acl_out);
}

tbs_status_t tbs_sid_acl_utl_parse_str(const char *line, int line_number, const tbs_acl_perm_name_t *names,
                                       int name_count, const tbs_acl_generic_mapping_t *mapping,
                                       tbs_sid_acl_t *sid_acl)
{
    // Tested first so that the copy below cannot be cut. The copy is needed because splitting
    // writes into the text, and line is const.
    if (std::strlen(line) >= kTextSize)
        return syntax_error(line_number);
    char buf[kTextSize];
    strutl_cpy_buf(buf, line, sizeof buf);
    char *text = strip(buf);
    if (text[0] == '#')
        return TBS_ST_OK;
    chop_newline(text);
    text = strip(text);
    if (*text == '\0')
        return TBS_ST_OK;
    return parse_entry(text, line_number, names, name_count, mapping, sid_acl);
}

// Prints the role and then its members beneath it; one buffer serves both because the role has
// gone out before the first member is converted. A failing member leaves the lines above it
// printed.
tbs_status_t tbs_rolemap_acl_utl_print(const tbs_rolemap_acl_t *map)
{
    PrintLock lock;
    if (map->count == 0) {
        acl_print(IMSG_KIND_OUT, ACL_ROW_EMPTY_ROLEMAP);
        return TBS_ST_OK;
    }
    for (uint32_t i = 0; i < map->count; i++) {
        const tbs_rolemap_acl_role_binding_t *b = &map->bindings[i];
        char text[kTextSize];
        tbs_status_t st = tbs_sid_acl_utl_id_to_str(&b->role, sizeof text, text);
        if (st != TBS_ST_OK)
            return st;
        acl_print(IMSG_KIND_OUT, ACL_ROW_ROLE_LINE, text);
        for (uint32_t j = 0; j < b->count; j++) {
            st = tbs_sid_acl_utl_id_to_str(&b->members[j], sizeof text, text);
            if (st != TBS_ST_OK)
                return st;
            acl_print(IMSG_KIND_OUT, ACL_ROW_MEMBER_LINE, text);
        }
    }
    return TBS_ST_OK;
}

tbs_status_t tbs_rolemap_acl_utl_output(FILE *file, const tbs_rolemap_acl_t *map)
{
    for (uint32_t i = 0; i < map->count; i++) {
        const tbs_rolemap_acl_role_binding_t *b = &map->bindings[i];
        // The role has a buffer of its own because it is repeated for each member: two members
        // give two lines, and a role without members gives none.
        char role[kTextSize], member[kTextSize];
        tbs_status_t st = tbs_sid_acl_utl_id_to_str(&b->role, sizeof role, role);
        for (uint32_t j = 0; st == TBS_ST_OK && j < b->count; j++) {
            st = tbs_sid_acl_utl_id_to_str(&b->members[j], sizeof member, member);
            if (st == TBS_ST_OK)
                std::fprintf(file, "%s --> %s\n", role, member);
        }
        if (st != TBS_ST_OK)
            return st;
    }
    return TBS_ST_OK;
}

namespace {

tbs_status_t binding_line_failed(int line_number, tbs_status_t st)
{
    acl_print(IMSG_KIND_ERROR, ACL_ROW_BINDING_LINE, line_number);
    acl_print(IMSG_KIND_ERROR, ACL_ROW_ROLEMAP_FORM);
    return st;
}

tbs_status_t parse_binding(char *line, int line_number, tbs_rolemap_acl_t *map)
{
    // Cuts at the first arrow and steps over its three characters, so "Role:ops --> User:CORP\ann"
    // gives "Role:ops" and "User:CORP\ann" once stripped. The kinds of the two sides are not
    // tested here; a refusal by tbs_rolemap_acl_add_role_binding is reported with the line number
    // and its status is returned.
    char *arrow = std::strstr(line, "-->");
    if (arrow == nullptr)
        return binding_line_failed(line_number, TBS_ST_ERROR);
    *arrow = '\0';
    char *left = strip(line), *right = strip(arrow + 3);
    tbs_sid_acl_id_t role, member;
    tbs_status_t st = tbs_sid_acl_utl_id_from_str(left, &role);
    if (st != TBS_ST_OK) {
        acl_print(IMSG_KIND_ERROR, ACL_ROW_PARSE_ID, left, line_number);
        return st;
    }
    st = tbs_sid_acl_utl_id_from_str(right, &member);
    if (st != TBS_ST_OK) {
        acl_print(IMSG_KIND_ERROR, ACL_ROW_PARSE_ID, right, line_number);
        // The role already owns its strings here, so it has to be freed when the right side fails.
        tbs_sid_acl_free_id(&role);
        return st;
    }
    st = tbs_rolemap_acl_add_role_binding(map, &role, &member);
    tbs_sid_acl_free_id(&role);
    tbs_sid_acl_free_id(&member);
    if (st != TBS_ST_OK)
        return binding_line_failed(line_number, st);
    return TBS_ST_OK;
}

} // namespace

// Reads a role map with the same loop as parse_file, except that lines are stripped before the
// comment test, as in SID mode, so a comment may be indented. map_out stays null until the whole
// file has been read without error.
tbs_status_t tbs_rolemap_acl_utl_parse(const char *path, tbs_rolemap_acl_h_t *map_out)
{
    *map_out = nullptr;
    File file{unix_nt_fopen(path, "r")};
    if (file.f == nullptr)
        return open_failed(path, errno);
    tbs_rolemap_acl_h_t map = nullptr;
    tbs_status_t st = tbs_rolemap_acl_create(&map);
    if (st != TBS_ST_OK) {
        tbs_acl_no_memory("tbs_rolemap_acl_create");
        return st;
    }
    char buf[kTextSize];
    int line_number = 0;
    for (;;) {
        Line got = read_line(file.f, buf, sizeof buf);
        if (got == Line::kEnd)
            break;
        line_number++;
        char *line = strip(buf);
        if (line[0] == '#')
            continue;
        if (got == Line::kOverlong) {
            st = binding_line_failed(line_number, TBS_ST_ERROR);
            break;
        }
        chop_newline(line);
        line = strip(line);
        if (*line == '\0')
            continue;
        st = parse_binding(line, line_number, map);
        if (st != TBS_ST_OK)
            break;
    }
    if (st == TBS_ST_OK && std::ferror(file.f))
        st = read_failed(path, errno != 0 ? errno : EIO);
    if (st != TBS_ST_OK) {
        tbs_rolemap_acl_free(&map);
        return st;
    }
    *map_out = map;
    return TBS_ST_OK;
}
