// One fetch of one version's cleartext into the view's cleartext cache: found
// there, fetched from the server (one GET per version however many threads
// ask, through the cleartext scoreboard). The cache holds only bytes the
// server sent: a file of the view is never copied into it. A fetch with a
// completion listener runs in the background.
//
// Cache layout below the cache root: ".c/<VOB uuid>/<D1>/<D2>/<oid>-<text
// mode>" (uuid and oid in compact form; D1, D2 hexadecimal of the oid text's
// hash, so each VOB has at most 67 x 67 leaf directories). A cache file is
// finished exactly when it exists: it is written to a temporary file in its
// own directory, synced, made read-only and renamed into place without ever
// replacing a file already there.
#ifndef ODFS_TARN_AGENT_TNAGENT_CLEARTEXT_H
#define ODFS_TARN_AGENT_TNAGENT_CLEARTEXT_H

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "odfs/tarn_agent/TNAgent_Request.h"
#include "odfs/tarn_agent/TNAgent_Scoreboard.h"
#include "odfs/tarn_agent/TNAgent_Tmp_File.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "odfs/xdr/view_xdr.h"
#include "tbs/tbs_uuid.h"

class TNAgent_BG_Cleartext_listener;
class TNAgent_Held_Cache;

class TNAgent_Cleartext
{
  public:
    // The fetch works in the served view's cache as the view holds it (the
    // one held when the object is made, kept while the object lives, with
    // the pool of the view's records of temporary names); cache_root only
    // names it. listener: owned (null: a foreground fetch).
    TNAgent_Cleartext(const tbs_uuid_t &vob, const tbs_oid_t &ver_oid,
                      const std::string &cache_root, TNAgent_BG_Cleartext_listener *listener);
    // The driver's form: the version by its database id.
    TNAgent_Cleartext(const tbs_uuid_t &vob, int32_t ver_dbid, const std::string &cache_root);
    // Copies every field and moves the listener.
    TNAgent_Cleartext(TNAgent_Cleartext &other);
    virtual ~TNAgent_Cleartext();
    TNAgent_Cleartext &operator=(const TNAgent_Cleartext &) = delete;

    // 0 (in the cache, or queued in the background), 20001, 20021, 20033,
    // 20048/20049, 20026 (a background fetch it waited for was cancelled).
    // A caller that holds the name-space mutex says so (holds_ns): an equal
    // background fetch not begun yet is then run in the caller, since the
    // workers that would run it may be waiting for that mutex.
    int getcleartext(bool *in_cache, bool holds_ns = false);
    // The version's cache file opened for reading, its directory reached
    // below the cache root through no link, the file itself a regular file
    // and no link (its path made first when no step made it yet); *st
    // gets its attributes when asked. None (-1) for the null oid, or when
    // it is not there or cannot be opened (errno set).
    TNAgent_View_Path::Fd open_cached(struct stat *st = nullptr);
    // The version's cache file's path below the cache root (as
    // get_relative_path), named first when no step named it yet; empty for
    // the null oid or when the view's text mode cannot be read.
    std::string cached_relative_path();

    // The cache file at cache_path (below cache_root, as get_cache_path
    // gives it) opened for reading: its directory as the view's held cache
    // gives it (see TNAgent_Held_Cache::open_dir), whatever spelling of the
    // view's cache directory cache_root is, the file itself a regular file
    // and no link (*st gets its attributes). A descriptor the caller
    // closes, or -1 with errno set (ELOOP for a link on the way).
    static int open_in_cache(TNAgent_Held_Cache &cache, const std::string &cache_root, const std::string &cache_path,
                             struct stat *st);

    // The cache file's path without the cache root and its separator.
    std::string get_relative_path() const;
    std::string get_cache_path() const;
    // The cache file's directory (empty until the file is named).
    std::string get_cache_dir() const;
    std::string get_error_message() const;

    // ---- the steps (each appends its catalogue message on failure) -------
    // Text mode, oid (20021 when the dbid does not resolve, 20001 when the
    // version's record is damaged), cache path and whether the file is
    // there; 20033 for a miss while offline.
    int check_cache(bool *in_cache);
    // Whether the cache file is there; its attributes in *st when asked.
    bool cltxt_in_cache(struct stat *st = nullptr);
    int gen_cache_pathname();
    int get_view_textmode(std::string *out);
    int gen_cleartext_url(std::string *out) const;
    // The cache directory with its parents (0700), each entered below the
    // held cache root without following a link (a link refuses the fetch),
    // and kept for the steps after.
    int make_cltxt_parent();
    // A new, empty temporary file in the cache directory, held by this
    // object until it is renamed or removed (or this object goes), so that
    // no other copy takes it for a dead one; the dead ones there go first.
    int gen_tmp_path();
    // GET into the temporary file, then finalize_cltxt; the temporary file
    // is gone after every failure.
    int wan_fetch_cleartext();
    // Syncs the temporary file, makes it read-only and renames it to the
    // cache path without replacing anything; syncs the directory. A lost
    // race to an equal finished file is success.
    int finalize_cltxt();

    // The version's size as the caller has it (an update's stream, which
    // may start the fetch before the version reaches the view database,
    // or the operation that made the version); the fetched and the cached
    // cleartext must fit it. Without it the view database's record of the
    // version is asked; when neither knows a size, only the transfer's own
    // length is checked, and the cached file is checked again by every
    // later look that knows one.
    void set_version_size(int64_t size)
    {
        version_size_ = size;
    }

    const tbs_uuid_t &vob() const
    {
        return vob_;
    }
    const tbs_oid_t &ver_oid() const
    {
        return ver_oid_;
    }
    const std::string &get_tmp_path() const
    {
        return tmp_path_;
    }
    TNAgent_BG_Cleartext_listener *listener() const
    {
        return listener_;
    }
    // The fetch object's own error text (the foreground scoreboard run
    // appends to it in place).
    std::string *error_text()
    {
        return &error_text_;
    }

    // The name-space service's cleartext fetch (installed in its table by
    // the view synchronisation): a foreground fetch of the version, the
    // path relative to the cache directory out. A version whose record is
    // damaged gives the view database's status (1087), for the log.
    static int sync_getcleartext(const tbs_uuid_t *vob, uint32_t ver_dbid, const char *cache_dir,
                                 std::string *rel_path);

  private:
    // Names the cache file (text mode, path) when no step did yet; false
    // with errno set (ENOENT for the null oid).
    bool name_cache_path();
    // The cache root as given.
    std::string cache_root() const;
    // Names the cache file: cache_path_ past its root, leaf_at_.
    void gen_cache_names();
    // The cache directory as the held cache gives it below its root (made
    // first with make), reached through no link; the cache root given to
    // this object only names it. Null with errno set (ENOENT when no view
    // was served when the object was made).
    std::shared_ptr<const TNAgent_View_Path::Fd> open_cache_dir(bool make);
    // The cache file's name in the cache directory, and that directory
    // below the cache root (".c/<vob>/<d1>/<d2>"), both within cache_path_
    // (empty until the file is named).
    const char *cache_leaf() const
    {
        return leaf_at_ != 0 ? cache_path_.c_str() + leaf_at_ : "";
    }
    std::string_view cache_rel_dir() const
    {
        return leaf_at_ != 0 ? std::string_view(cache_path_).substr(rel_at_, leaf_at_ - 1 - rel_at_)
                             : std::string_view();
    }
    // Whether the cache file is there (*in_cache) and of a length the
    // version's size allows: one that is not is dropped (drop_misfit).
    // Nonzero when it cannot be removed.
    int fitting_in_cache(bool *in_cache);
    // Removes the temporary file (when there is one) and forgets its name.
    void remove_tmp();
    // What the version's size allows of its cleartext's length (-1: no
    // bound of that kind); false when no size is known.
    bool expected_size(int64_t *exact, int64_t *at_most);
    // Removes the cache file (attributes st) when its length does not fit
    // the version's size (*dropped; why in error_size_); nonzero when it
    // cannot be removed.
    int drop_misfit(const struct stat &st, bool *dropped);

    tbs_uuid_t vob_;
    int32_t ver_dbid_ = 0;
    tbs_oid_t ver_oid_;
    // The served view's cache and its records' pool when the object was
    // made (null: none).
    std::shared_ptr<TNAgent_Held_Cache> cache_;
    std::shared_ptr<TNAgent_Tmp_Record::Pool> records_;
    // The trailing slashes of the cache root as given (for its messages).
    uint8_t root_slashes_;
    // The cache root given (without trailing slashes) and one slash, made
    // with room for the rest of the cache file's path, which naming the
    // file appends in place: a cache hit copies the root once.
    std::string cache_path_;
    // Where the part below the root starts in cache_path_, and where the
    // cache file's name starts (0: not named yet).
    size_t rel_at_ = 0;
    size_t leaf_at_ = 0;
    // The cache directory as make_cltxt_parent opened it, or as the last
    // look at the cache file (cltxt_in_cache, open_cached) reached it.
    std::shared_ptr<const TNAgent_View_Path::Fd> dir_;
    // The last look found no cache directory: a fetch makes it at once.
    bool dir_missing_ = false;
    std::string error_text_;
    std::string suffix_;
    // The view's text mode, as get_view_textmode last read it, rewrites
    // line ends (the cleartext's length may then differ from the size).
    bool rewrites_line_ends_ = false;
    std::string tmp_path_;
    // The temporary file, held while this object works on it (made by the
    // first fetch: a cache hit needs none).
    std::optional<TNAgent_Tmp_File> tmp_;
    TNAgent_BG_Cleartext_listener *listener_ = nullptr;
    // The size the version's cleartext must fit: the caller's, or the one read
    // with the version's record; -1 when neither gave one.
    int64_t version_size_ = -1;
    // Why drop_misfit removed the file.
    std::string error_size_;
    // The view database's status when the version's record is damaged
    // (check_cache), else 0.
    int damage_status_ = 0;
};

// The cleartext board's request: one fetch, shared by every concurrent
// caller for the same version.
class TNAgent_Cleartext_SB_req final : public TNAgent_Scoreboard_Request
{
  public:
    // fetch: owned when background (deleted with the request).
    TNAgent_Cleartext_SB_req(const tbs_uuid_t &vob, const tbs_oid_t &ver_oid, bool background,
                             TNAgent_Cleartext *fetch);
    ~TNAgent_Cleartext_SB_req();
    TNAgent_Cleartext_SB_req(const TNAgent_Cleartext_SB_req &) = delete;
    TNAgent_Cleartext_SB_req &operator=(const TNAgent_Cleartext_SB_req &) = delete;

    int execute(int *status, std::string *text) override;
    uint32_t get_key1() const override
    {
        return key_;
    }
    int get_key2() const override
    {
        return status_;
    }
    std::string describe() const override
    {
        return text_;
    }
    bool equivalent(const TNAgent_Scoreboard_Request *other) const override;

    TNAgent_Cleartext *fetch() const
    {
        return fetch_;
    }

  private:
    uint32_t key_;
    tbs_uuid_t vob_;
    tbs_oid_t ver_oid_;
    TNAgent_Cleartext *fetch_;
    int status_ = 0;
    std::string text_;
};

typedef TNAgent_Scoreboard<TNAgent_Cleartext_SB_req> TNAgent_Cleartext_Scoreboard;

// A cleartext fetch on the thread manager's background list (or promoted to
// its foreground queue by a foreground caller of the same version). It
// holds the board entry and releases it when deleted; its fetch object's
// listener learns the outcome once.
class TNAgent_BG_Cleartext : public TNAgent_Request
{
  public:
    // Takes over the caller's reference to the entry.
    explicit TNAgent_BG_Cleartext(TNAgent_Cleartext_Scoreboard *entry);
    ~TNAgent_BG_Cleartext() override;

    int handle_request() override;
    // Marks the entry cancelled (waking followers with 20026) and tells the
    // listener that the fetch failed.
    void cancel_request() override;
    // Another background cleartext whose entry this one follows, or that
    // follows this one.
    bool is_equivalent(const TNAgent_Request *other) const override;
    const char *name() const override
    {
        return "background cleartext";
    }

    TNAgent_Cleartext_Scoreboard *entry() const
    {
        return entry_;
    }

  private:
    void notify(int outcome, int status, const std::string &text);

    TNAgent_Cleartext_Scoreboard *entry_;
    bool notified_ = false;
};

#endif
