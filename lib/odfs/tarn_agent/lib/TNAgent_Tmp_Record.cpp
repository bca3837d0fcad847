#include "odfs/tarn_agent/TNAgent_Tmp_Record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_msgs.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Tmp_File.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TraceScope.h"

const char TNAgent_Tmp_Record::kDirName[] = "tmp_names";

namespace
{

const char kClass[] = "TNAgent_Tmp_Record";
const char kRecPrefix[] = "r";
// The record's first line. The first version kept nothing of what a
// removal saw of the file it moved aside: such a record is still read.
const char kVersion[] = "korvid-tmp-name 2";
const char kVersion1[] = "korvid-tmp-name 1";
// A record is a few lines; anything longer is no record of ours.
const size_t kMaxRecord = 8192;
// Idle record files a pool keeps: more than a view has writers at once.
const size_t kMaxIdle = 32;

// One record as written: the directory (device, inode, path), the name in
// it and the file's inode (0: the name was not made yet); for an aside
// name, what the removal saw of the file and the name it had (leaf).
struct Record {
    unsigned long long dev = 0;
    unsigned long long dir_ino = 0;
    unsigned long long ino = 0;
    // seen: size and mtime hold what the removal saw (a record of the
    // first version, or of a temporary name, has none).
    bool seen = false;
    long long size = 0;
    long long mtime_sec = 0;
    long long mtime_nsec = 0;
    std::string name;
    std::string leaf;
    std::string dir_path;
    // What the removal compared the file's bytes with (TNAgent_Tmp_Record::
    // Compared); with kCacheFile, that file's path below the cache root.
    int compared = TNAgent_Tmp_Record::kNothing;
    std::string compared_with;
};

// "korvid-tmp-name 2", then "dev dir_ino ino size mtime_sec mtime_nsec
// leaf_bytes compared compared_bytes" (size -1: nothing seen), the name,
// the leaf (leaf_bytes bytes), what the bytes were compared with
// (compared_bytes bytes) and the directory's path: the leaf and the paths
// may hold a newline.
std::string encode(const Record &r)
{
    std::ostringstream out;
    out << kVersion << "\n"
        << r.dev << " " << r.dir_ino << " " << r.ino << " " << (r.seen ? r.size : -1LL) << " " << r.mtime_sec
        << " " << r.mtime_nsec << " " << r.leaf.size() << " " << r.compared << " " << r.compared_with.size()
        << "\n"
        << r.name << "\n"
        << r.leaf << "\n"
        << r.compared_with << "\n"
        << r.dir_path;
    return out.str();
}

// The text of r, a record of a name in dirfd, the directory at dir_path.
// 0 or an errno value.
int record_text(int dirfd, const std::string &dir_path, Record *r, std::string *text)
{
    struct stat dir_st;
    if (fstat(dirfd, &dir_st) != 0)
        return errno;
    r->dev = dir_st.st_dev;
    r->dir_ino = dir_st.st_ino;
    r->dir_path = dir_path;
    *text = encode(*r);
    return 0;
}

// A name a file can be given back in its directory: one component.
bool is_leaf(const std::string &leaf)
{
    return !leaf.empty() && leaf != "." && leaf != ".." && leaf.find('/') == std::string::npos &&
           leaf.find('\0') == std::string::npos;
}

// The path takes the rest: a directory's name may hold a newline. A record
// of the first version ("dev dir_ino ino", the name, the path) has no
// leaf and nothing seen.
bool decode(const std::string &text, Record *r)
{
    const size_t l1 = text.find('\n');
    const size_t l2 = l1 == std::string::npos ? l1 : text.find('\n', l1 + 1);
    const size_t l3 = l2 == std::string::npos ? l2 : text.find('\n', l2 + 1);
    if (l3 == std::string::npos)
        return false;
    const std::string version = text.substr(0, l1);
    const std::string numbers = text.substr(l1 + 1, l2 - l1 - 1);
    r->name = text.substr(l2 + 1, l3 - l2 - 1);
    char rest = 0;
    if (version == kVersion1) {
        if (std::sscanf(numbers.c_str(), "%llu %llu %llu%c", &r->dev, &r->dir_ino, &r->ino, &rest) != 3)
            return false;
        r->dir_path = text.substr(l3 + 1);
    } else if (version == kVersion) {
        unsigned long long leaf_bytes = 0;
        unsigned long long compared_bytes = 0;
        if (std::sscanf(numbers.c_str(), "%llu %llu %llu %lld %lld %lld %llu %d %llu%c", &r->dev, &r->dir_ino,
                        &r->ino, &r->size, &r->mtime_sec, &r->mtime_nsec, &leaf_bytes, &r->compared,
                        &compared_bytes, &rest) != 9 ||
            leaf_bytes >= text.size() - l3 - 1 || text[l3 + 1 + leaf_bytes] != '\n')
            return false;
        r->leaf = text.substr(l3 + 1, leaf_bytes);
        const size_t l4 = l3 + 2 + leaf_bytes;
        if (compared_bytes >= text.size() || l4 + compared_bytes >= text.size() ||
            text[l4 + compared_bytes] != '\n' || r->compared < TNAgent_Tmp_Record::kNothing ||
            r->compared > TNAgent_Tmp_Record::kGoneCopy)
            return false;
        r->compared_with = text.substr(l4, compared_bytes);
        r->dir_path = text.substr(l4 + compared_bytes + 1);
        r->seen = r->size >= 0;
        if (r->seen && !is_leaf(r->leaf))
            return false;
    } else {
        return false;
    }
    // Only a name the agent gives its own temporary files: a record damaged
    // or written by another hand can never name a file of the user's.
    return TNAgent_Tmp_File::is_copy_name(r->name.c_str()) || TNAgent_View_Path::is_aside_name(r->name);
}

// The records' directory, made when missing, never through a link: beneath
// the storage the view holds (the one it started with, never a directory
// put at its name since) when pool is the view's, beneath a storage outside
// the view as named.
int open_rec_dir(const TNAgent_Tmp_Record::Pool *pool, const std::string &storage, bool make)
{
    if (pool != nullptr)
        return pool->open_rec_dir(make);
    TNAgent_View_Path::Fd top(open(storage.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top.valid())
        return -1;
    return TNAgent_View_Path::open_beneath(top.get(), TNAgent_Tmp_Record::kDirName, make);
}

bool read_all(int fd, std::string *out)
{
    char buf[kMaxRecord + 1];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    if (n < 0 || static_cast<size_t>(n) > kMaxRecord)
        return false;
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

// Says where a file the user may want stays aside: in the trace, and in
// the agent's log when the records are a view's (pool).
void say_left(const TraceScope &ts, const TNAgent_Tmp_Record::Pool *pool, const Record &r, const std::string &at,
              const char *why)
{
    const std::string path = r.dir_path + "/" + at;
    ts.trace(1, "%s stays as %s: %s", r.leaf.empty() ? r.name.c_str() : r.leaf.c_str(), path.c_str(), why);
    if (pool == nullptr)
        return;
    TNAgent_Log::get_instance(pool->storage())
        ->write_log(TNA_LOG_WARN, "\"%s\" stays as \"%s\": %s.\n",
                    (r.dir_path + "/" + (r.leaf.empty() ? r.name : r.leaf)).c_str(), path.c_str(), why);
}

// A file the clean-up removed while a program's open for writing waited on
// its lease: what the program writes goes to a file with no name, said in
// the view's log with the name the file had.
void say_gone(const TraceScope &ts, const TNAgent_Tmp_Record::Pool *pool, const Record &r)
{
    const std::string path = r.dir_path + "/" + r.leaf;
    ts.trace(1, "%s was opened for writing while it was removed", path.c_str());
    if (pool != nullptr)
        TNAgent_Log::get_instance(pool->storage())
            ->write_log(TNA_LOG_WARN, _tna_lib_lib_msg_table_adr(), TNA_LIB_WRITER_DURING_REMOVAL, path.c_str());
}

// The cleartext cache file at rel (below the cache root) of the view whose
// records pool keeps, reached below its held cache directory through no
// link; none when it is not there, or the records are no view's.
TNAgent_View_Path::Fd open_cache_file(const TNAgent_Tmp_Record::Pool *pool, const std::string &rel)
{
    struct stat st;
    return TNAgent_View_Path::Fd(pool != nullptr ? pool->open_cache_file(rel, &st) : -1);
}

// A file a killed removal left under the aside name r.name (the caller
// holds its record, and found the file there, unheld): settled as the
// removal would have settled it (TNAgent_View_Path::settle_seen_aside):
// removed while it is still as the removal saw it, holds the bytes it
// compared with and nobody writes it, else given back its name, or, where
// a newer file has that name, left aside and said where. A record that
// kept nothing of what the removal saw, or whose bytes to compare with are
// gone (a copy that went with the agent, a cached version gone), cannot
// tell a write since: its file goes back, or stays and is said. True when
// the record is done with.
bool settle_aside(const TraceScope &ts, const std::shared_ptr<TNAgent_Tmp_Record::Pool> &pool, int dirfd,
                  const Record &r)
{
    if (!r.seen) {
        say_left(ts, pool.get(), r, r.name, "a removal that was cut short left it, and it may hold newer bytes");
        return true;
    }
    struct stat now;
    if (fstatat(dirfd, r.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!TNAgent_View_Path::same_file(now, r.dev, r.ino))
        return true; // the name is another file's now
    struct stat seen = now;
    seen.st_size = static_cast<off_t>(r.size);
    seen.st_mtim.tv_sec = static_cast<time_t>(r.mtime_sec);
    seen.st_mtim.tv_nsec = static_cast<long>(r.mtime_nsec);
    TNAgent_View_Path::Fd holds;
    const bool comparable = r.compared == TNAgent_Tmp_Record::kNothing ||
                            (r.compared == TNAgent_Tmp_Record::kCacheFile &&
                             (holds = open_cache_file(pool.get(), r.compared_with)).valid());
    std::string left_as;
    int err = 0;
    if (comparable) {
        bool writer_came = false;
        if (TNAgent_View_Path::settle_seen_aside(dirfd, r.name, r.leaf, seen, &left_as, holds.get(), &writer_came) ==
            0) {
            ts.trace(2, "removed %s, left by a dead removal", r.name.c_str());
            if (writer_came)
                say_gone(ts, pool.get(), r);
            return true;
        }
        err = errno;
    } else {
        err = TNAgent_View_Path::give_back(dirfd, r.name, r.leaf, &left_as);
        if (err == 0)
            err = ESTALE;
    }
    if (err != ESTALE && err != EEXIST) {
        ts.trace(1, "cannot settle %s: %s", r.name.c_str(), imsg_strerror(err));
        return err == ENOENT;
    }
    if (!left_as.empty()) {
        say_left(ts, pool.get(), r, left_as, "it changed while it was being removed, and a newer file has its name");
        return true;
    }
    // Not given back (the name could not be taken for another reason): the
    // record stays for the next clean-up.
    if (fstatat(dirfd, r.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        TNAgent_View_Path::same_file(now, r.dev, r.ino)) {
        ts.trace(1, "cannot give %s back its name %s", r.name.c_str(), r.leaf.c_str());
        return false;
    }
    ts.trace(2, "%s changed after a dead removal moved it aside: back as %s", r.name.c_str(), r.leaf.c_str());
    return true;
}

// Acts on one record whose holder is gone (the caller holds it now): the
// file it names in dirfd (the recorded directory) goes when it is still
// that file and no one holds it (an aside file: settle_aside), its own way
// out recorded in storage (pool: the view's, when the storage is a view's).
// True when the record is done with.
bool remove_recorded(const TraceScope &ts, const std::string &storage,
                     const std::shared_ptr<TNAgent_Tmp_Record::Pool> &pool, int dirfd, const Record &r)
{
    // Killed between the record and the name (a named temporary where the
    // file system has no unnamed ones): the name may be the agent's just
    // made, empty file, or the user's. Only an empty regular file with no
    // other name, which no one holds, is taken for the agent's: nothing of
    // anyone's is lost with it.
    const bool unmade = r.ino == 0;
    struct stat by_name;
    if (fstatat(dirfd, r.name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISREG(by_name.st_mode) ||
        (unmade ? by_name.st_dev != r.dev || by_name.st_size != 0 || by_name.st_nlink != 1
                : !TNAgent_View_Path::same_file(by_name, r.dev, r.ino)))
        return true; // the name is another file's now
    TNAgent_View_Path::Fd fd(
        openat(dirfd, r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !TNAgent_View_Path::same_file(st, by_name))
        return !fd.valid() && errno == ENOENT;
    if (!TNAgent_Tmp_File::unheld(fd.get(), false))
        return false;
    if (TNAgent_View_Path::is_aside_name(r.name))
        return settle_aside(ts, pool, dirfd, r);
    TNAgent_Tmp_Record aside;
    if (pool)
        aside.bind(pool, r.dir_path);
    else
        aside.bind(storage, r.dir_path);
    if (TNAgent_View_Path::remove_seen_at(dirfd, r.name, st, nullptr, &aside, -1,
                                          TNAgent_View_Path::Whose_Name::agents) == 0 ||
        errno == ENOENT ||
        errno == ESTALE) {
        ts.trace(2, "removed %s, left by a dead copy", r.name.c_str());
        return true;
    }
    ts.trace(1, "cannot remove %s: %s", r.name.c_str(), imsg_strerror(errno));
    return false;
}

// Every record of a dead holder in the records' directory, held, with its
// contents; act returns true when the record is done with (it goes). The
// pool's own files are this process's, held: passed over unopened. True
// when no record but the pool's own is left.
template <typename Act>
bool for_dead_records(const TraceScope &ts, int recs, TNAgent_Tmp_Record::Pool *pool, Act act)
{
    // A directory that cannot be read lists no name, with errno set: such a
    // listing knows nothing of what is left.
    errno = 0;
    const std::vector<std::string> names = TNAgent_Tmp_File::tmp_names(recs, kRecPrefix);
    bool none_left = errno == 0;
    if (!none_left)
        ts.trace(1, "cannot list the records: %s", imsg_strerror(errno));
    for (const std::string &name : names) {
        if (pool != nullptr && pool->is_mine(recs, name))
            continue;
        TNAgent_View_Path::Fd rec(
            openat(recs, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // Held exclusively while it is acted on: by its writer, or by one
        // cleaner at a time.
        if (!rec.valid() || !TNAgent_Tmp_File::unheld(rec.get(), true)) {
            none_left = none_left && !rec.valid() && errno == ENOENT;
            continue;
        }
        std::string text;
        Record r;
        // A record that cannot be read is one its writer never finished
        // (it gave way to this cleaner, or died first); an empty one
        // records nothing.
        const bool done = !read_all(rec.get(), &text) || !decode(text, &r) || act(r);
        if (!done || (unlinkat(recs, name.c_str(), 0) != 0 && errno != ENOENT)) {
            if (done)
                ts.trace(1, "cannot remove the record %s: %s", name.c_str(), imsg_strerror(errno));
            none_left = false;
        }
    }
    return none_left;
}

// The pool when it is this process's: a child made by fork shares the
// locks of its files, and makes records of its own in the storage.
std::shared_ptr<TNAgent_Tmp_Record::Pool> own_pool(const std::shared_ptr<TNAgent_Tmp_Record::Pool> &pool)
{
    return pool && pool->here() ? pool : nullptr;
}

} // namespace

TNAgent_Tmp_Record::~TNAgent_Tmp_Record()
{
    drop();
}

void TNAgent_Tmp_Record::bind_in(const std::string &storage, const std::shared_ptr<Pool> &pool,
                                 const std::string &dir_path)
{
    drop();
    storage_ = storage;
    dir_path_ = dir_path;
    pool_ = own_pool(pool);
}

void TNAgent_Tmp_Record::bind(const std::shared_ptr<Pool> &pool, const std::string &dir_path)
{
    bind_in(pool ? pool->storage() : std::string(), pool, dir_path);
}

void TNAgent_Tmp_Record::bind(const std::string &storage, const std::string &dir_path)
{
    bind_in(storage, nullptr, dir_path);
}

void TNAgent_Tmp_Record::bind_view(const std::shared_ptr<Pool> &pool, const std::string &full_path)
{
    const size_t slash = full_path.rfind('/');
    bind(pool, slash == std::string::npos ? std::string() : full_path.substr(0, slash));
}

void TNAgent_Tmp_Record::clean(int dirfd) const
{
    if (pool_)
        clean_dir(pool_, dirfd);
    else if (!storage_.empty())
        clean_dir(storage_, dirfd);
}

int TNAgent_Tmp_Record::write(int dirfd, const std::string &name, ino_t ino)
{
    if (storage_.empty())
        return EINVAL;
    Record r;
    r.ino = ino;
    r.name = name;
    std::string text;
    const int err = record_text(dirfd, dir_path_, &r, &text);
    return err != 0 ? err : put(text);
}

int TNAgent_Tmp_Record::write_aside(int dirfd, const std::string &aside, const std::string &leaf,
                                    const struct stat &seen)
{
    if (storage_.empty())
        return 0;
    Record r;
    r.ino = seen.st_ino;
    r.seen = true;
    r.size = seen.st_size;
    r.mtime_sec = seen.st_mtim.tv_sec;
    r.mtime_nsec = seen.st_mtim.tv_nsec;
    r.name = aside;
    r.leaf = leaf;
    r.compared = compared_;
    r.compared_with = compared_with_;
    std::string text;
    const int err = record_text(dirfd, dir_path_, &r, &text);
    return err != 0 ? err : put(text);
}

int TNAgent_Tmp_Record::put(const std::string &text)
{
    if (!rec_.fd.valid()) {
        if (pool_) {
            const int err = pool_->take(&rec_);
            if (err != 0)
                return err;
        } else {
            rec_.dir = TNAgent_View_Path::Fd(open_rec_dir(nullptr, storage_, true));
            if (!rec_.dir.valid())
                return errno;
            rec_.fd = TNAgent_View_Path::Fd(
                TNAgent_Tmp_File::open_held(rec_.dir.get(), kRecPrefix, &rec_.name));
            if (!rec_.fd.valid())
                return errno;
        }
    }
    int err = 0;
    // Not synced: a record only has to outlive the process that wrote it.
    // One a machine's crash loses leaves its name behind for good, which
    // loses nothing of anyone's; a sync per record would double the cost of
    // a Checkin on a real disk.
    if (pwrite(rec_.fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ftruncate(rec_.fd.get(), static_cast<off_t>(text.size())) != 0)
        err = errno != 0 ? errno : EIO;
    if (err != 0)
        drop();
    return err;
}

void TNAgent_Tmp_Record::drop()
{
    if (!rec_.fd.valid())
        return;
    if (pool_) {
        pool_->give_back(&rec_);
        return;
    }
    if (unlinkat(rec_.dir.get(), rec_.name.c_str(), 0) != 0 && errno != ENOENT) {
        TraceScope ts(TNA_SUBSYS_AGENT, kClass, "drop");
        ts.trace(1, "cannot remove the record %s: %s", rec_.name.c_str(), imsg_strerror(errno));
    }
    rec_ = File();
}

void TNAgent_Tmp_Record::clean_dir(const std::string &storage, int dirfd)
{
    clean_dir_in(storage, nullptr, dirfd);
}

void TNAgent_Tmp_Record::clean_dir(const std::shared_ptr<Pool> &pool, int dirfd)
{
    if (pool)
        clean_dir_in(pool->storage(), pool, dirfd);
}

void TNAgent_Tmp_Record::clean_dir_in(const std::string &storage, const std::shared_ptr<Pool> &view, int dirfd)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "clean_dir");
    const std::shared_ptr<Pool> pool = own_pool(view);
    TNAgent_View_Path::at_step("clean", dirfd);
    // Most copies find no record of a dead holder: the directory unchanged
    // since a listing that found none is not read again.
    struct stat recs_st;
    if (pool && pool->known_clean(&recs_st))
        return;
    struct stat dir_st;
    if (fstat(dirfd, &dir_st) != 0)
        return;
    TNAgent_View_Path::Fd recs(open_rec_dir(pool.get(), storage, false));
    struct stat listed;
    if (!recs.valid() || fstat(recs.get(), &listed) != 0)
        return;
    // The records' directory may have been made again since the pool's
    // files were: they follow it, where every clean-up looks.
    if (pool)
        pool->follow_dir(recs.get(), listed);
    const bool none_left = for_dead_records(ts, recs.get(), pool.get(), [&](const Record &r) {
        if (!TNAgent_View_Path::same_file(dir_st, r.dev, r.dir_ino))
            return false; // another directory's: left for its own clean-up
        return remove_recorded(ts, storage, view, dirfd, r);
    });
    // Only the directory whose time was taken is known by this listing.
    if (pool && none_left && recs_st.st_ino != 0 && TNAgent_View_Path::same_file(recs_st, listed))
        pool->set_clean(recs_st);
}

void TNAgent_Tmp_Record::clean_all(const std::string &storage, int view_rootfd, const std::string &view_root,
                                   int cache_rootfd, const std::string &cache_root)
{
    clean_all_in(storage, nullptr, view_rootfd, view_root, cache_rootfd, cache_root);
}

void TNAgent_Tmp_Record::clean_all(const std::shared_ptr<Pool> &pool, int view_rootfd, const std::string &view_root,
                                   int cache_rootfd, const std::string &cache_root)
{
    if (pool)
        clean_all_in(pool->storage(), pool, view_rootfd, view_root, cache_rootfd, cache_root);
}

void TNAgent_Tmp_Record::clean_all_in(const std::string &storage, const std::shared_ptr<Pool> &view, int view_rootfd,
                                      const std::string &view_root, int cache_rootfd, const std::string &cache_root)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "clean_all");
    const std::shared_ptr<Pool> pool = own_pool(view);
    TNAgent_View_Path::Fd recs(open_rec_dir(pool.get(), storage, false));
    if (!recs.valid())
        return;
    for_dead_records(ts, recs.get(), pool.get(), [&](const Record &r) {
        std::string leaf;
        TNAgent_View_Path::Fd dir(
            TNAgent_View_Path::open_parent(view_rootfd, view_root, r.dir_path + "/" + r.name, &leaf));
        // Not below the view root: a directory of the cleartext cache,
        // entered as the cache enters its own (no mount point crossed, none
        // another user may change).
        if (!dir.valid() && errno == EXDEV && cache_rootfd >= 0)
            dir = TNAgent_View_Path::Fd(
                TNAgent_View_Path::open_own_parent(cache_rootfd, cache_root, r.dir_path + "/" + r.name, &leaf));
        if (!dir.valid())
            return errno ==
                   ENOENT; // gone with its directory; otherwise left for the next copy there
        struct stat dir_st;
        if (fstat(dir.get(), &dir_st) != 0 || !TNAgent_View_Path::same_file(dir_st, r.dev, r.dir_ino))
            return false; // not the recorded directory: its own clean-up may still meet it
        return remove_recorded(ts, storage, view, dir.get(), r);
    });
}

TNAgent_Tmp_Record::Pool::Pool(const std::string &storage, const TNAgent_View_Path::Held_Dir &storage_dir,
                               std::shared_ptr<TNAgent_Held_Cache> cache)
    : storage_(storage), storage_dir_(storage_dir), pid_(getpid()), cache_(std::move(cache))
{
}

int TNAgent_Tmp_Record::Pool::open_cache_file(const std::string &rel, struct stat *st) const
{
    const size_t slash = rel.rfind('/');
    std::shared_ptr<TNAgent_Held_Cache> cache;
    {
        std::lock_guard<std::mutex> g(mutex_);
        cache = cache_;
    }
    if (slash == std::string::npos || !cache) {
        errno = ENOENT;
        return -1;
    }
    const std::shared_ptr<const TNAgent_View_Path::Fd> dir = cache->open_dir(rel.substr(0, slash), false, false);
    return dir ? TNAgent_View_Path::open_regular_at(dir->get(), rel.substr(slash + 1), st) : -1;
}

void TNAgent_Tmp_Record::Pool::set_cache(std::shared_ptr<TNAgent_Held_Cache> cache)
{
    std::lock_guard<std::mutex> g(mutex_);
    cache_ = std::move(cache);
}

int TNAgent_Tmp_Record::Pool::open_rec_dir(bool make) const
{
    TNAgent_View_Path::Fd top(storage_dir_.open_checked());
    if (!top.valid())
        return -1;
    return TNAgent_View_Path::open_beneath(top.get(), kDirName, make);
}

TNAgent_Tmp_Record::Pool::~Pool()
{
    if (!here())
        return;
    for (File &f : idle_)
        unlinkat(f.dir.get(), f.name.c_str(), 0);
}

bool TNAgent_Tmp_Record::Pool::here() const
{
    return getpid() == pid_;
}

void TNAgent_Tmp_Record::Pool::leave_dir()
{
    // The idle files are this pool's, held: they go from the directory
    // they are in, whatever its name is now.
    for (File &f : idle_) {
        if (unlinkat(f.dir.get(), f.name.c_str(), 0) != 0 && errno != ENOENT) {
            TraceScope ts(TNA_SUBSYS_AGENT, kClass, "leave_dir");
            ts.trace(1, "cannot remove the record %s: %s", f.name.c_str(), imsg_strerror(errno));
        }
        mine_.erase(f.name);
    }
    idle_.clear();
    dir_ = TNAgent_View_Path::Fd();
    ++dir_gen_;
    clean_ = false;
}

int TNAgent_Tmp_Record::Pool::dup_dir(TNAgent_View_Path::Fd *out, unsigned long *gen)
{
    std::unique_lock<std::mutex> g(mutex_);
    // A directory removed since holds no name anyone lists: the one made
    // at its name is opened instead.
    struct stat st;
    if (dir_.valid() && fstat(dir_.get(), &st) == 0 && st.st_nlink == 0)
        leave_dir();
    if (!dir_.valid()) {
        // Opened outside the lock (the view's own lock is taken on the
        // way); the first to get here keeps it.
        g.unlock();
        TNAgent_View_Path::Fd d(open_rec_dir(true));
        const int err = errno;
        g.lock();
        if (!dir_.valid()) {
            if (!d.valid())
                return err;
            dir_ = std::move(d);
        }
    }
    *gen = dir_gen_;
    *out = TNAgent_View_Path::Fd(fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
    return out->valid() ? 0 : errno;
}

int TNAgent_Tmp_Record::Pool::take(File *out)
{
    {
        std::lock_guard<std::mutex> g(mutex_);
        while (!idle_.empty()) {
            File f = std::move(idle_.back());
            idle_.pop_back();
            // One removed by another hand records where no one looks.
            struct stat st;
            if (fstat(f.fd.get(), &st) == 0 && st.st_nlink > 0) {
                *out = std::move(f);
                return 0;
            }
            mine_.erase(f.name);
        }
    }
    // A new file is the slow case: made outside the lock.
    unsigned long gen = 0;
    int err = dup_dir(&out->dir, &gen);
    struct stat st {};
    // A cleaner that tested the new file before its hold removes it: a file
    // left with no name records where no one looks, and another is made.
    for (int attempt = 0; err == 0; ++attempt) {
        out->fd = TNAgent_View_Path::Fd(TNAgent_Tmp_File::open_held(out->dir.get(), kRecPrefix, &out->name));
        if (!out->fd.valid() || fstat(out->fd.get(), &st) != 0)
            err = errno;
        else if (st.st_nlink > 0)
            break;
        else if (attempt == 2)
            err = ENOENT;
    }
    if (err != 0) {
        *out = File();
        return err;
    }
    out->dir_gen = gen;
    std::lock_guard<std::mutex> g(mutex_);
    mine_[out->name] = std::make_pair(st.st_dev, st.st_ino);
    return 0;
}

void TNAgent_Tmp_Record::Pool::give_back(File *file)
{
    File f = std::move(*file);
    *file = File();
    if (ftruncate(f.fd.get(), 0) == 0) {
        std::lock_guard<std::mutex> g(mutex_);
        if (f.dir_gen == dir_gen_ && idle_.size() < kMaxIdle) {
            idle_.push_back(std::move(f));
            return;
        }
    }
    // Not emptied (or more files than writers, or of a directory the pool
    // has left): the file goes while it is still held, so that no cleaner
    // ever acts on what it recorded.
    if (unlinkat(f.dir.get(), f.name.c_str(), 0) != 0 && errno != ENOENT) {
        TraceScope ts(TNA_SUBSYS_AGENT, kClass, "give_back");
        ts.trace(1, "cannot remove the record %s: %s", f.name.c_str(), imsg_strerror(errno));
    }
    std::lock_guard<std::mutex> g(mutex_);
    mine_.erase(f.name);
}

void TNAgent_Tmp_Record::Pool::follow_dir(int recs, const struct stat &listed)
{
    std::lock_guard<std::mutex> g(mutex_);
    struct stat st;
    if (dir_.valid() && fstat(dir_.get(), &st) == 0 && TNAgent_View_Path::same_file(st, listed))
        return;
    leave_dir();
    // Not kept when it cannot be duplicated: opened again at the next use.
    dir_ = TNAgent_View_Path::Fd(fcntl(recs, F_DUPFD_CLOEXEC, 0));
}

bool TNAgent_Tmp_Record::Pool::is_mine(int recs, const std::string &name)
{
    std::pair<dev_t, ino_t> id;
    {
        std::lock_guard<std::mutex> g(mutex_);
        const auto it = mine_.find(name);
        if (it == mine_.end())
            return false;
        id = it->second;
    }
    // A name of the pool's whose file was removed by another hand may be
    // another writer's record now.
    struct stat st;
    return fstatat(recs, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           TNAgent_View_Path::same_file(st, id.first, id.second);
}

bool TNAgent_Tmp_Record::Pool::known_clean(struct stat *now)
{
    std::memset(now, 0, sizeof *now);
    // The held directory looked at in place while it still has its name
    // (the look dup_dir makes first); otherwise as dup_dir finds it anew.
    bool looked = false;
    {
        std::lock_guard<std::mutex> g(mutex_);
        looked = dir_.valid() && fstat(dir_.get(), now) == 0 && now->st_nlink != 0;
    }
    TNAgent_View_Path::Fd dir;
    unsigned long gen = 0;
    // A record made or removed since changes the directory's change time;
    // a holder that died since left its record behind only where the
    // listing found one held.
    if ((!looked && (dup_dir(&dir, &gen) != 0 || fstat(dir.get(), now) != 0)) ||
        !TNAgent_View_Path::times_moved_on(*now)) {
        std::memset(now, 0, sizeof *now);
        return false;
    }
    std::lock_guard<std::mutex> g(mutex_);
    return clean_ && TNAgent_View_Path::same_file(*now, clean_at_) && now->st_ctim.tv_sec == clean_at_.st_ctim.tv_sec &&
           now->st_ctim.tv_nsec == clean_at_.st_ctim.tv_nsec;
}

void TNAgent_Tmp_Record::Pool::set_clean(const struct stat &now)
{
    std::lock_guard<std::mutex> g(mutex_);
    clean_ = true;
    clean_at_ = now;
}
