// The cleartext cache: finding a version's file contents there, fetching
// them from the server (one GET per version, shared through the cleartext
// board), and the background fetch item.
#include "odfs/tarn_agent/TNAgent_Cleartext.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "ks/strutl.h"
#include "nt/nt_unix.h"
#include "odfs/remote_client/get_cleartext.h"
#include "odfs/remote_client/rclient_msgs.h"
#include "odfs/tarn_agent/TNAgent_BG_Cleartext_listener.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_Tmp_File.h"
#include "odfs/tarn_agent/TNAgent_Tmp_Record.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TraceScope.h"
#include "tbs/tbs_status.h"

namespace
{

const char *const cltxt_class = "TNAgent_Cleartext";
const char *const req_class = "TNAgent_Cleartext_SB_req";
const char *const bg_class = "TNAgent_BG_Cleartext";

// Rows of the agent library's catalogue.
const int kRowViewMissing = 14;
const int kRowFetchFailed = 15;
const int kRowOffline = 16;
const int kRowExists = 19;
const int kRowTextMode = 11;
const int kRowTmpFile = 35;
const int kRowRename = 36;
const int kRowNoOid = 72;
// The view database's status for a record that fails its check.
const int kDbDamaged = 1087;
const int kRowBgFailed = 110;
const int kRowSaveFailed = 111;
// Rows of the tbs catalogue.
const int kTbsRowUnlink = 22;
const int kTbsRowOpFailed = 47;

// Two levels of 67 hashed directories per VOB.
const uint32_t kHashDirs = 67;
// Temporary files: "tmp" and five digits.
const char kTmpPrefix[] = "tmp";

std::string tbs_op_failed(const char *op, const std::string &path, int err)
{
    return TNAgent_Util::format(_tbs_cmsg_tbs_msg_table_adr(), kTbsRowOpFailed, op, path.c_str(),
                                imsg_strerror(err));
}

TNAgent_Log *agent_log()
{
    if (!TNAgent_View_Handler::has_view())
        return nullptr;
    return TNAgent_Log::get_instance(TNAgent_View_Handler::get_view()->get_storage_location());
}

// What a version's size allows of its cleartext (-1: no bound of that
// kind). A text mode that rewrites line ends ("crlf", "lf") may change the
// length, at most doubling it (every LF becoming CR LF): only that bound
// holds. Any other mode ("transparent", or one this agent does not
// convert, such as "unix") hands the stored bytes as they are: the length
// is the size.
void version_size_bounds(int64_t size, bool rewrites_line_ends, int64_t *exact, int64_t *at_most)
{
    *exact = -1;
    *at_most = -1;
    if (rewrites_line_ends)
        *at_most = size > INT64_MAX / 2 ? INT64_MAX : 2 * size;
    else
        *exact = size;
}

// The served view's cache as it holds it, and its records' pool; null
// when no view is served.
std::shared_ptr<TNAgent_Held_Cache> served_cache()
{
    return TNAgent_View_Handler::has_view() ? TNAgent_View_Handler::get_view()->held_cache() : nullptr;
}

std::shared_ptr<TNAgent_Tmp_Record::Pool> served_records()
{
    return TNAgent_View_Handler::has_view() ? TNAgent_View_Handler::get_view()->record_pool() : nullptr;
}

// Why the cache refused a directory on the way from its root (root_path)
// to rel_dir, from the refusal's errno value: the first of them that is a
// link, a mount point, or not the agent's user's alone, named. Looked at
// again for the message only; empty when none shows it any more.
std::string cache_dir_refusal(const std::string &root_path, const std::string &rel_dir, int err)
{
    if (err != ELOOP && err != EXDEV && err != EPERM && err != ESTALE)
        return std::string();
    std::string level = root_path;
    while (level.size() > 1 && level.back() == '/')
        level.pop_back();
    size_t pos = 0;
    for (bool root = true;; root = false) {
        struct statx stx;
        if (statx(AT_FDCWD, level.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_UID, &stx) != 0)
            break;
        const char *p = level.c_str();
        if (S_ISLNK(stx.stx_mode))
            return TNAgent_Util::format("\"%s\" is a symbolic link: the cleartext cache is used only through its own "
                                        "directories, never through a link.\n",
                                        p);
        if (!root && (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
            (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
            return TNAgent_Util::format("\"%s\" is a mount point: the cleartext cache is used only on the file "
                                        "system of its root, never across a mount.\n",
                                        p);
        if (S_ISDIR(stx.stx_mode) && stx.stx_uid != geteuid())
            return TNAgent_Util::format("\"%s\" is owned by uid %u, not by the agent's user (uid %u): the "
                                        "cleartext cache's directories are the agent's user's alone.\n",
                                        p, static_cast<unsigned>(stx.stx_uid), static_cast<unsigned>(geteuid()));
        if (S_ISDIR(stx.stx_mode) && (stx.stx_mode & (S_IWGRP | S_IWOTH)) != 0)
            return TNAgent_Util::format("\"%s\" may be written by its group or by others (mode %04o): the "
                                        "cleartext cache's directories are the agent's user's alone.\n",
                                        p, static_cast<unsigned>(stx.stx_mode & 07777));
        if (pos >= rel_dir.size())
            break;
        size_t next = rel_dir.find('/', pos);
        if (next == std::string::npos)
            next = rel_dir.size();
        level += "/" + rel_dir.substr(pos, next - pos);
        pos = next + 1;
    }
    if (err == ESTALE)
        return TNAgent_Util::format("\"%s\" is no longer the cleartext cache directory the view started with.\n",
                                    root_path.c_str());
    return std::string();
}

// "/<n in hex>" written at buf + len (room for 9 bytes): one level of the
// cache's hash directories. The new length.
size_t put_hex_level(char *buf, size_t len, uint32_t n)
{
    char digits[8];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[n & 0xf];
        n >>= 4;
    } while (n != 0);
    buf[len++] = '/';
    while (count > 0)
        buf[len++] = digits[--count];
    return len;
}

// The cache root without its trailing slashes and one slash, with room
// for the cache file's path below it ("<root>/.c/<vob>/<d1>/<d2>/<oid>-<mode>",
// a short text mode assumed).
std::string root_with_room(const std::string &root)
{
    size_t len = root.size();
    while (len > 1 && root[len - 1] == '/')
        --len;
    std::string out;
    out.reserve(len + 1 + 3 + TBS_UUID_DSTR_SIZE + 2 * 9 + 1 + TBS_UUID_DSTR_SIZE + 1 + 16);
    out.append(root, 0, len);
    out += '/';
    return out;
}

// How many trailing slashes root_with_room leaves out of root.
uint8_t trailing_slashes(const std::string &root)
{
    size_t len = root.size();
    while (len > 1 && root[len - 1] == '/')
        --len;
    return static_cast<uint8_t>(std::min<size_t>(root.size() - len, UINT8_MAX));
}

// Whether len bytes are a length version_size_bounds allows.
bool length_allowed(int64_t len, int64_t exact, int64_t at_most)
{
    return (exact < 0 || len == exact) && (at_most < 0 || len <= at_most);
}

} // namespace

// ---------------------------------------------------------------- the fetch

TNAgent_Cleartext::TNAgent_Cleartext(const tbs_uuid_t &vob, const tbs_oid_t &ver_oid,
                                     const std::string &cache_root,
                                     TNAgent_BG_Cleartext_listener *listener)
    : vob_(vob), ver_dbid_(0), ver_oid_(ver_oid), cache_(served_cache()), records_(served_records()),
      root_slashes_(trailing_slashes(cache_root)), cache_path_(root_with_room(cache_root)),
      rel_at_(cache_path_.size()), listener_(listener)
{
}

TNAgent_Cleartext::TNAgent_Cleartext(const tbs_uuid_t &vob, int32_t ver_dbid,
                                     const std::string &cache_root)
    : vob_(vob), ver_dbid_(ver_dbid), ver_oid_(TBS_OID_NULL), cache_(served_cache()), records_(served_records()),
      root_slashes_(trailing_slashes(cache_root)), cache_path_(root_with_room(cache_root)),
      rel_at_(cache_path_.size())
{
}

TNAgent_Cleartext::TNAgent_Cleartext(TNAgent_Cleartext &other)
    : vob_(other.vob_), ver_dbid_(other.ver_dbid_), ver_oid_(other.ver_oid_),
      cache_(other.cache_), records_(other.records_), root_slashes_(other.root_slashes_),
      cache_path_(other.cache_path_), rel_at_(other.rel_at_), leaf_at_(other.leaf_at_),
      dir_missing_(other.dir_missing_),
      error_text_(other.error_text_), suffix_(other.suffix_), rewrites_line_ends_(other.rewrites_line_ends_),
      listener_(other.listener_),
      version_size_(other.version_size_), damage_status_(other.damage_status_)
{
    other.listener_ = nullptr;
}

TNAgent_Cleartext::~TNAgent_Cleartext()
{
    // A copy abandoned half-way leaves nothing behind (its temporary file
    // goes before the listener does; a hit made none).
    if (tmp_ && tmp_->active())
        remove_tmp();
    delete listener_;
}

std::string TNAgent_Cleartext::get_relative_path() const
{
    return leaf_at_ != 0 ? cache_path_.substr(rel_at_) : std::string();
}

std::string TNAgent_Cleartext::get_cache_path() const
{
    return leaf_at_ != 0 ? cache_path_ : std::string();
}

std::string TNAgent_Cleartext::cache_root() const
{
    return cache_path_.substr(0, rel_at_ - 1) + std::string(root_slashes_, '/');
}

std::string TNAgent_Cleartext::get_cache_dir() const
{
    return leaf_at_ != 0 ? cache_path_.substr(0, leaf_at_ - 1) : std::string();
}

std::string TNAgent_Cleartext::get_error_message() const
{
    return error_text_;
}

int TNAgent_Cleartext::get_view_textmode(std::string *out)
{
    TraceScope scope(TNA_SUBSYS_AGENT, cltxt_class, "get_view_textmode");
    if (!TNAgent_View_Handler::has_view()) {
        error_text_ = TNAgent_Util::lib_format(kRowViewMissing);
        return TNA_E_FAILED;
    }
    TNAgent_View *view = TNAgent_View_Handler::get_view();
    // A known text mode by its normalised name, any other by the view's own
    // text for it.
    const std::string &known = view->get_view_textmode();
    if (!known.empty())
        *out = known;
    else
        *out = view->get_text_mode();
    scope.trace(4, "View text mode = %s", out->c_str());
    // The text ends a file name in the cache: it must stay one name.
    const size_t n = out->size();
    if (n == 0 || (n <= 2 && out->find_first_not_of('.') == std::string::npos) ||
        std::memchr(out->data(), '/', n) != nullptr || std::memchr(out->data(), '\\', n) != nullptr) {
        error_text_ += TNAgent_Util::lib_format(kRowTextMode, view->get_storage_location().c_str());
        out->clear();
        rewrites_line_ends_ = false;
        return TNA_E_FAILED;
    }
    rewrites_line_ends_ = view->rewrites_line_ends();
    return 0;
}

void TNAgent_Cleartext::gen_cache_names()
{
    // Written in place behind the root, one pass: every cache hit names
    // its file anew. ".c/<vob>/<d1>/<d2>/<oid>-<mode>".
    const size_t need = rel_at_ + 3 + TBS_UUID_DSTR_SIZE + 2 * 9 + 1 + TBS_UUID_DSTR_SIZE + 1 + suffix_.size();
    cache_path_.resize(need);
    char *buf = &cache_path_[0];
    size_t len = rel_at_;
    std::memcpy(buf + len, ".c/", 3);
    len += 3;
    // Each id's compact text is TBS_UUID_DSTR_SIZE - 1 digits.
    tbs_uuid_to_dstr(&vob_, buf + len);
    len += TBS_UUID_DSTR_SIZE - 1;
    // The oid's text goes behind the directory's room: the hash levels are
    // known only once it is written.
    char *oid = buf + len + 2 * 9 + 1;
    tbs_oid_to_dstr(&ver_oid_, oid);
    const size_t oid_len = TBS_UUID_DSTR_SIZE - 1;
    const uint32_t h = strutl_str_to_hash32(0, oid);
    len = put_hex_level(buf, len, h % kHashDirs);
    len = put_hex_level(buf, len, (h >> 6) % kHashDirs);
    buf[len++] = '/';
    leaf_at_ = len;
    std::memmove(buf + len, oid, oid_len);
    len += oid_len;
    buf[len++] = '-';
    std::memcpy(buf + len, suffix_.data(), suffix_.size());
    len += suffix_.size();
    cache_path_.resize(len);
}

int TNAgent_Cleartext::gen_cache_pathname()
{
    TraceScope scope(TNA_SUBSYS_AGENT, cltxt_class, "gen_cache_pathname");
    gen_cache_names();
    scope.trace(4, "Cache path name = %s", cache_path_.c_str());
    return 0;
}

int TNAgent_Cleartext::gen_cleartext_url(std::string *out) const
{
    char uuid_dstr[TBS_UUID_DSTR_SIZE];
    char oid_dstr[TBS_UUID_DSTR_SIZE];
    tbs_uuid_to_dstr(&vob_, uuid_dstr);
    tbs_oid_to_dstr(&ver_oid_, oid_dstr);
    *out = std::string("/cltxt/") + uuid_dstr + "/" + oid_dstr + "/" + suffix_;
    return 0;
}

std::shared_ptr<const TNAgent_View_Path::Fd> TNAgent_Cleartext::open_cache_dir(bool make)
{
    // The served view's cache, held since the view started: a root put in
    // its place is refused (ESTALE), and so is a link below it (ELOOP).
    std::shared_ptr<const TNAgent_View_Path::Fd> dir;
    if (!cache_)
        errno = ENOENT;
    else
        dir = cache_->open_dir(std::string(cache_rel_dir()), make, make && dir_missing_);
    dir_missing_ = !dir && errno == ENOENT;
    if (!dir && errno != ENOENT) {
        TraceScope scope(TNA_SUBSYS_AGENT, cltxt_class, "open_cache_dir");
        scope.trace(1, "%s refused: %s", get_cache_dir().c_str(), std::strerror(errno));
    }
    return dir;
}

bool TNAgent_Cleartext::cltxt_in_cache(struct stat *st)
{
    TraceScope scope(TNA_SUBSYS_AGENT, cltxt_class, "cltxt_in_cache");
    struct stat own;
    struct stat *out = st != nullptr ? st : &own;
    if (!cache_) {
        errno = ENOENT;
        return false;
    }
    // Only a regular file, and no link on the way, is a finished cache file.
    // The directory the look went through (checked by it) serves this
    // object's next steps there.
    std::shared_ptr<const TNAgent_View_Path::Fd> dir;
    const bool found = cache_->stat_file(cache_rel_dir(), cache_leaf(), out, &dir_missing_, &dir);
    if (dir)
        dir_ = dir;
    if (!found) {
        if (errno != ENOENT)
            scope.trace(1, "%s refused: %s", cache_path_.c_str(), std::strerror(errno));
        return false;
    }
    scope.trace(4, "%s found in cleartext cache.", cache_path_.c_str());
    return true;
}

int TNAgent_Cleartext::check_cache(bool *in_cache)
{
    TraceScope scope(TNA_SUBSYS_AGENT, cltxt_class, "check_cache");
    *in_cache = false;
    int status = get_view_textmode(&suffix_);
    if (status != 0)
        return status;
    if (tbs_oid_eq(&ver_oid_, &TBS_OID_NULL)) {
        // The driver names the version by its record: the one read gives
        // its identifier and the size its cleartext must fit.
        int64_t stored_size = -1;
        int db_status = 0;
        if (!TNAgent_View_db::obj_dbid_to_oid(static_cast<uint32_t>(ver_dbid_), vob_, &ver_oid_, &stored_size,
                                              &db_status)) {
            ver_oid_ = TBS_OID_NULL;
            error_text_ += TNAgent_Util::lib_format(kRowNoOid, TNAgent_Util::uuid_text(vob_).c_str(),
                                   static_cast<int>(ver_dbid_), 0);
            // A record that fails its check is no id the driver made up:
            // the damage is told, and what mends it.
            if (db_status == kDbDamaged) {
                damage_status_ = db_status;
                error_text_ += kRestoreAdvice;
                return TNAgent_Util::map_db_status(db_status);
            }
            return TNA_E_BAD_REQUEST;
        }
        if (version_size_ < 0)
            version_size_ = stored_size;
    }
    gen_cache_pathname();
    status = fitting_in_cache(in_cache);
    if (status != 0)
        return status;
    if (*in_cache || TNAgent_Server::get_online() != 0)
        return 0;
    error_text_ += TNAgent_Util::lib_format(kRowOffline);
    return TNA_E_METADATA;
}

int TNAgent_Cleartext::fitting_in_cache(bool *in_cache)
{
    struct stat st;
    *in_cache = cltxt_in_cache(&st);
    if (!*in_cache)
        return 0;
    // A file whose length the version's size does not allow (stored
    // before lengths were checked, or by a fetch that knew no size) is
    // never handed out: it goes, and the version is fetched again.
    bool dropped = false;
    const int status = drop_misfit(st, &dropped);
    if (status != 0)
        return status;
    *in_cache = !dropped;
    return 0;
}

int TNAgent_Cleartext::make_cltxt_parent()
{
    TraceScope scope(TNA_SUBSYS_AGENT, cltxt_class, "make_cltxt_parent");
    // Made (0700) and opened once: the temporary file is made, finished and
    // renamed through this descriptor.
    dir_ = open_cache_dir(true);
    if (!dir_) {
        const int err = errno;
        error_text_ += tbs_op_failed("fileutl_mkpath", err == ESTALE ? cache_root() : get_cache_dir(), err);
        if (cache_)
            error_text_ += cache_dir_refusal(cache_->root_path(), std::string(cache_rel_dir()), err);
        return TNA_E_FAILED;
    }
    return 0;
}

int TNAgent_Cleartext::gen_tmp_path()
{
    TraceScope scope(TNA_SUBSYS_AGENT, cltxt_class, "gen_tmp_path");
    remove_tmp();
    // In the directory make_cltxt_parent opened. The temporary files of
    // killed fetches there go first.
    int err = 0;
    if (!dir_) {
        err = EBADF;
    } else {
        TNAgent_Tmp_Record aside;
        aside.bind_view(records_, cache_path_);
        TNAgent_Tmp_File::remove_dead(dir_->get(), kTmpPrefix, &aside);
        // A temporary file given up goes through an aside name of its own:
        // recorded, like the clean-up's.
        tmp_.emplace();
        if (records_)
            tmp_->record_asides(records_, get_cache_dir());
        err = tmp_->create(dir_->get(), kTmpPrefix);
    }
    if (err == 0) {
        tmp_path_ = get_cache_dir() + "/" + tmp_->name();
        return 0;
    }
    error_text_ += TNAgent_Util::lib_format(kRowTmpFile, get_cache_dir().c_str(), imsg_strerror(err));
    return TNA_E_FAILED;
}

void TNAgent_Cleartext::remove_tmp()
{
    if (tmp_)
        tmp_->discard();
    tmp_path_.clear();
}

int TNAgent_Cleartext::wan_fetch_cleartext()
{
    TraceScope scope(TNA_SUBSYS_AGENT, cltxt_class, "wan_fetch_cleartext");
    // The cache directory first (made where missing): the look again for
    // the file, below, is made in it.
    int status = make_cltxt_parent();
    if (status != 0) {
        scope.trace(4, "Returning %d (%s)", status, error_text_.c_str());
        return status;
    }
    // A fetch that finished and left the board between this caller's look
    // and its own run: no second GET.
    struct stat st;
    if (fstatat(dir_->get(), cache_leaf(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        return 0;
    // Only a version nobody has a size for yet (a checkout's new version)
    // is fetched on the transfer's own announced length; its file is
    // checked again by every later look that knows the size (check_cache).
    int64_t exact = -1;
    int64_t at_most = -1;
    if (!expected_size(&exact, &at_most))
        scope.trace(3, "No size known for %s: the transfer's own length is checked",
                    TNAgent_Util::oid_text(ver_oid_).c_str());
    scope.trace(4, "Cleartext length: exactly %lld, at most %lld", static_cast<long long>(exact),
                static_cast<long long>(at_most));
    status = gen_tmp_path();
    if (status != 0) {
        scope.trace(4, "Returning %d (%s)", status, error_text_.c_str());
        return status;
    }
    scope.trace(4, "Getting cleartext for %s from server.", cache_path_.c_str());
    std::string url;
    gen_cleartext_url(&url);
    scope.trace(4, "Get url is %s", url.c_str());

    // The bytes go into the temporary file made above, named through its
    // own descriptor: a directory on the way to tmp_path_ replaced by a link
    // meanwhile cannot send them into a file elsewhere (nor leave this one
    // empty to be placed as the version).
    Get_ClearText cmd(url, "/proc/self/fd/" + std::to_string(tmp_->fd()));
    cmd.set_expected_size(exact, at_most);
    cmd.run();
    int server_status = 0;
    status = cmd.check_rpc_status(agent_log(), error_text_, server_status);
    scope.trace(4, "Status from get_cleartext_cmd = %d", status);
    if (status != 0) {
        error_text_ += TNAgent_Util::lib_format(kRowFetchFailed, url.c_str());
        remove_tmp();
    } else if (cmd.get_write_error()) {
        imsg_print(IMSG_KIND_ERROR, _tna_lib_lib_msg_table_adr(), kRowSaveFailed, url.c_str());
        error_text_ += TNAgent_Util::lib_format(kRowSaveFailed, url.c_str());
        remove_tmp();
        status = TNA_E_FAILED;
    } else {
        status = finalize_cltxt();
    }
    scope.trace(4, "Returning %d (%s)", status, error_text_.c_str());
    return status;
}

bool TNAgent_Cleartext::expected_size(int64_t *exact, int64_t *at_most)
{
    const int64_t size = version_size_ >= 0 ? version_size_ : TNAgent_View_db::version_size(vob_, ver_oid_);
    *exact = -1;
    *at_most = -1;
    if (size < 0)
        return false;
    version_size_bounds(size, rewrites_line_ends_, exact, at_most);
    return true;
}

int TNAgent_Cleartext::drop_misfit(const struct stat &st, bool *dropped)
{
    TraceScope scope(TNA_SUBSYS_AGENT, cltxt_class, "drop_misfit");
    *dropped = false;
    int64_t exact = -1;
    int64_t at_most = -1;
    if (!expected_size(&exact, &at_most))
        return 0;
    if (length_allowed(st.st_size, exact, at_most))
        return 0;
    scope.trace(1, "%s holds %lld bytes, which the version's size does not allow", cache_path_.c_str(),
                static_cast<long long>(st.st_size));
    // Only the file looked at goes, in its directory reached through no
    // link; never another put at its name meanwhile. Its aside name is
    // recorded: a kill on the way leaves nothing the next fetch into that
    // directory does not settle.
    const std::shared_ptr<const TNAgent_View_Path::Fd> dir = open_cache_dir(false);
    TNAgent_Tmp_Record aside;
    aside.bind_view(records_, cache_path_);
    if (!dir ||
        (TNAgent_View_Path::remove_seen_at(dir->get(), cache_leaf(), st, nullptr, &aside) != 0 && errno != ENOENT)) {
        error_text_ += TNAgent_Util::format(_tbs_cmsg_tbs_msg_table_adr(), kTbsRowUnlink, cache_path_.c_str(),
                                            imsg_strerror(errno));
        return TNA_E_FAILED;
    }
    *dropped = true;
    error_size_ = rclient_format_message(RCLIENT_MSG_CLTXT_SIZE, static_cast<long long>(st.st_size),
                                         exact >= 0 ? "" : "at most ",
                                         static_cast<long long>(exact >= 0 ? exact : at_most));
    return 0;
}

int TNAgent_Cleartext::finalize_cltxt()
{
    TraceScope scope(TNA_SUBSYS_AGENT, cltxt_class, "finalize_cltxt");
    // The temporary file's own attributes, through the descriptor that made
    // it: a link put at its name must neither become a cache file nor have
    // its target's mode changed.
    struct stat tmp_st;
    const bool active = tmp_ && tmp_->active();
    if (!active || fstat(tmp_->fd(), &tmp_st) != 0) {
        error_text_ += tbs_op_failed("fstat", tmp_path_, active ? errno : EBADF);
        remove_tmp();
        return TNA_E_FAILED;
    }
    // The bytes reach the disk before the name does: a crash never leaves
    // a cache file with missing contents.
    int err = tmp_->sync();
    if (err != 0) {
        error_text_ += tbs_op_failed("fsync", tmp_path_, err);
        remove_tmp();
        return TNA_E_FAILED;
    }
    // Owner read and execute only: owner write, every group and other bit
    // and the set-user-ID and set-group-ID bits off (a cache file is the agent's, never a program that runs as it).
    err = tmp_->set_mode(static_cast<mode_t>(tmp_st.st_mode & (S_IRUSR | S_IXUSR)));
    if (err != 0) {
        error_text_ += tbs_op_failed("chmod", tmp_path_, err);
        remove_tmp();
        return TNA_E_FAILED;
    }
    const std::string leaf = cache_leaf();
    // Synced through the directory the file was made in, which the holder
    // lets go of once the file is placed.
    TNAgent_View_Path::Fd dir(fcntl(tmp_->dir_fd(), F_DUPFD_CLOEXEC, 0));
    err = dir.valid() ? tmp_->place(leaf) : errno;
    scope.trace(4, "Status from rename %d", err == 0 ? 0 : -1);
    if (err == 0) {
        tmp_path_.clear();
        err = TNAgent_View_Path::sync_dir(dir.get());
        if (err != 0) {
            // The file is whole; only its name may not survive a crash.
            error_text_ += tbs_op_failed("fsync", get_cache_dir(), err);
            return TNA_E_FAILED;
        }
        return 0;
    }
    std::string rename_text =
        TNAgent_Util::lib_format(kRowRename, tmp_path_.c_str(), cache_path_.c_str(), imsg_strerror(err));
    remove_tmp();
    struct stat st;
    if (!dir.valid() || fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error_text_ += rename_text + tbs_op_failed("fileutl_stat", cache_path_, errno);
        return TNA_E_FAILED;
    }
    // Another fetch finished first with a file of the same size.
    if (S_ISREG(st.st_mode) && st.st_size == tmp_st.st_size && ((st.st_mode & 0xFF) & 0xBF) == 0) {
        scope.trace(4, "%s finished by another fetch", cache_path_.c_str());
        return 0;
    }
    error_text_ += rename_text + TNAgent_Util::lib_format(kRowExists, cache_path_.c_str());
    return TNA_E_FAILED;
}

int TNAgent_Cleartext::getcleartext(bool *in_cache, bool holds_ns)
{
    TraceScope scope(TNA_SUBSYS_AGENT, cltxt_class, "getcleartext");
    bool dummy = false;
    if (in_cache == nullptr)
        in_cache = &dummy;
    const bool background = listener_ != nullptr;
    int status = check_cache(in_cache);
    if (status != 0 || *in_cache)
        return status;

    TNAgent_Cleartext *fetch = background ? new TNAgent_Cleartext(*this) : this;
    TNAgent_Cleartext_SB_req *req = new TNAgent_Cleartext_SB_req(vob_, ver_oid_, background, fetch);
    TNAgent_Cleartext_Scoreboard *entry = TNAgent_Cleartext_Scoreboard::create(req, background);
    if (entry == nullptr) {
        // The request, its fetch copy and the listener are gone with it.
        scope.trace(4, "background cltxt already in progress (%s,%s)",
                    TNAgent_Util::uuid_text(vob_).c_str(),
                    TNAgent_Util::oid_text(ver_oid_).c_str());
        return 0;
    }
    TNAgent_BG_Cleartext *item = new TNAgent_BG_Cleartext(entry);
    if (background) {
        TNAgent_Thread_Manager_Base::get_instance()->process_request(item);
        return 0;
    }
    if (entry->is_linked())
        TNAgent_Thread_Manager_Base::get_instance()->promote_dependency(item);
    // Promotion alone does not do for a holder of the name-space mutex:
    // every worker may be waiting for that mutex, and the fetch it follows
    // may not even be queued yet (its caller between putting it on the
    // board and queuing it).
    int outcome = entry->execute(&status, &error_text_, holds_ns);
    delete item;
    if (outcome == TNA_SB_SUCCESS) {
        // The run may have been another caller's that knew no size, or may
        // have found a file already there: what it leaves is checked
        // against the size this caller knows before it is the answer.
        struct stat st;
        bool dropped = false;
        if (!cltxt_in_cache(&st)) {
            error_text_ += tbs_op_failed("fileutl_stat", cache_path_, errno);
            status = TNA_E_FAILED;
        } else if ((status = drop_misfit(st, &dropped)) == 0 && dropped) {
            error_text_ += error_size_;
            status = TNA_E_FAILED;
        }
        if (status == 0)
            return 0;
    }
    scope.trace(2, "getcltxt(%s,%s) failed(%d): %s", TNAgent_Util::uuid_text(vob_).c_str(),
                TNAgent_Util::oid_text(ver_oid_).c_str(), status, error_text_.c_str());
    return status;
}

bool TNAgent_Cleartext::name_cache_path()
{
    if (leaf_at_ != 0)
        return true;
    if (tbs_oid_eq(&ver_oid_, &TBS_OID_NULL)) {
        errno = ENOENT;
        return false;
    }
    if (get_view_textmode(&suffix_) != 0) {
        errno = EINVAL;
        return false;
    }
    gen_cache_pathname();
    return true;
}

std::string TNAgent_Cleartext::cached_relative_path()
{
    return name_cache_path() ? get_relative_path() : std::string();
}

TNAgent_View_Path::Fd TNAgent_Cleartext::open_cached(struct stat *st)
{
    if (!name_cache_path())
        return TNAgent_View_Path::Fd();
    struct stat own;
    // The directory this object's last look went through, else checked now
    // and kept for the next steps.
    if (!dir_)
        dir_ = open_cache_dir(false);
    return TNAgent_View_Path::Fd(
        dir_ ? TNAgent_View_Path::open_regular_at(dir_->get(), cache_leaf(), st != nullptr ? st : &own) : -1);
}

int TNAgent_Cleartext::open_in_cache(TNAgent_Held_Cache &cache, const std::string &cache_root,
                                     const std::string &cache_path, struct stat *st)
{
    std::string base = cache_root;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const size_t slash = cache_path.find_last_of('/');
    if (slash == std::string::npos || slash <= base.size() || cache_path.compare(0, base.size() + 1, base + "/") != 0) {
        errno = EXDEV;
        return -1;
    }
    const std::shared_ptr<const TNAgent_View_Path::Fd> dir =
        cache.open_dir(cache_path.substr(base.size() + 1, slash - base.size() - 1), false, false);
    if (!dir)
        return -1;
    return TNAgent_View_Path::open_regular_at(dir->get(), cache_path.substr(slash + 1), st);
}

int TNAgent_Cleartext::sync_getcleartext(const tbs_uuid_t *vob, uint32_t ver_dbid,
                                         const char *cache_dir, std::string *rel_path)
{
    if (vob == nullptr || cache_dir == nullptr || rel_path == nullptr)
        return TNA_E_FAILED;
    TNAgent_Cleartext fetch(*vob, static_cast<int32_t>(ver_dbid), cache_dir);
    bool in_cache = false;
    // The name-space layer calls under its mutex.
    int status = fetch.getcleartext(&in_cache, true);
    if (status == 0)
        *rel_path = fetch.get_relative_path();
    else if (fetch.damage_status_ != 0)
        status = fetch.damage_status_;
    return status;
}

// ------------------------------------------------------------ board request

TNAgent_Cleartext_SB_req::TNAgent_Cleartext_SB_req(const tbs_uuid_t &vob, const tbs_oid_t &ver_oid,
                                                   bool background, TNAgent_Cleartext *fetch)
    : TNAgent_Scoreboard_Request(background ? 1 : 0), vob_(vob), ver_oid_(ver_oid), fetch_(fetch)
{
    TraceScope scope(TNA_SUBSYS_AGENT, req_class, "TNAgent_Cleartext_SB_req");
    // Unsigned wrap-around is the intended modulo 2^32.
    key_ = tbs_oid_to_hash32(&ver_oid_) + tbs_uuid_to_hash32(&vob_);
    scope.trace(3, "returning %p", static_cast<void *>(this));
}

TNAgent_Cleartext_SB_req::~TNAgent_Cleartext_SB_req()
{
    TraceScope scope(TNA_SUBSYS_AGENT, req_class, "~TNAgent_Cleartext_SB_req");
    scope.trace(3, "destroying %p", static_cast<void *>(this));
    if (background)
        delete fetch_;
}

int TNAgent_Cleartext_SB_req::execute(int *status, std::string *text)
{
    TraceScope scope(TNA_SUBSYS_AGENT, req_class, "execute");
    status_ = fetch_->wan_fetch_cleartext();
    *status = status_;
    if (status_ == 0)
        return TNA_SB_SUCCESS;
    text_ = fetch_->get_error_message();
    // A foreground runner's text is the fetch object's own: once is enough.
    if (text != fetch_->error_text())
        *text += text_;
    return TNA_SB_FAILURE;
}

bool TNAgent_Cleartext_SB_req::equivalent(const TNAgent_Scoreboard_Request *other) const
{
    // Only cleartext requests live on this board.
    const TNAgent_Cleartext_SB_req *o = static_cast<const TNAgent_Cleartext_SB_req *>(other);
    return tbs_uuid_eq(&o->vob_, &vob_) && tbs_oid_eq(&o->ver_oid_, &ver_oid_);
}

// --------------------------------------------------------- background item

TNAgent_BG_Cleartext::TNAgent_BG_Cleartext(TNAgent_Cleartext_Scoreboard *entry)
    : TNAgent_Request(TNA_PRIORITY_BACKGROUND), entry_(entry)
{
}

TNAgent_BG_Cleartext::~TNAgent_BG_Cleartext()
{
    TraceScope scope(TNA_SUBSYS_AGENT, bg_class, "~TNAgent_BG_Cleartext");
    if (entry_ != nullptr)
        entry_->release();
}

void TNAgent_BG_Cleartext::notify(int outcome, int status, const std::string &text)
{
    if (notified_)
        return;
    notified_ = true;
    TNAgent_Cleartext *fetch = entry_->get_req()->fetch();
    TNAgent_BG_Cleartext_listener *listener = fetch != nullptr ? fetch->listener() : nullptr;
    if (listener == nullptr)
        return;
    if (outcome == TNA_SB_SUCCESS)
        listener->on_success();
    else
        listener->on_failure(status, text);
}

int TNAgent_BG_Cleartext::handle_request()
{
    TraceScope scope(TNA_SUBSYS_AGENT, bg_class, "handle_request");
    int status = 0;
    std::string text;
    int outcome = entry_->execute(&status, &text);
    if (outcome != TNA_SB_SUCCESS) {
        imsg_print(IMSG_KIND_ERROR, _tna_lib_lib_msg_table_adr(), kRowBgFailed, status,
                   text.c_str());
        scope.trace(2, "background cleartext failed (%d): %s", status, text.c_str());
    }
    notify(outcome, status, text);
    // A worker takes 20026 as the order to shut the agent down; a fetch's
    // own failure must not pass for that.
    if (status == TNA_E_SHUTTING_DOWN && outcome != TNA_SB_CANCELLED)
        status = TNA_E_FAILED;
    return status;
}

void TNAgent_BG_Cleartext::cancel_request()
{
    TraceScope scope(TNA_SUBSYS_AGENT, bg_class, "cancel_request");
    entry_->cancel();
    // The fetch never ran: its listener must not wait for, or count on, it.
    notify(TNA_SB_CANCELLED, TNA_E_SHUTTING_DOWN, TNAgent_Util::lib_format(TNA_LIB_SHUTTING_DOWN));
}

bool TNAgent_BG_Cleartext::is_equivalent(const TNAgent_Request *other) const
{
    const TNAgent_BG_Cleartext *o = dynamic_cast<const TNAgent_BG_Cleartext *>(other);
    return o != nullptr && o != this && entry_->linked_to(o->entry_);
}
