#include "odfs/tarn_agent/TNAgent_Tmp_File.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ks/fileutl.h"
#include "ks/imsg.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Util.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace
{

const char kClass[] = "TNAgent_Tmp_File";
const size_t kDigits = 5;
const unsigned kNames = 100000;
// How many taken names are passed over before giving up.
const int kTries = 64;
// The temporary name of a file linked to replace another.
const char kLinkPrefix[] = ".tna_copy";
// How many "<leaf>.keep.N" names are tried before giving up.
const unsigned kKeepTries = 1000;

// The next candidate number: a process-wide sequence that starts where the
// process id and the time put it, so that two agents on one directory
// rarely meet.
unsigned next_number()
{
    static std::atomic<unsigned> seq{static_cast<unsigned>(getpid()) * 7919u +
                                     static_cast<unsigned>(std::time(nullptr))};
    return seq.fetch_add(1, std::memory_order_relaxed) % kNames;
}

std::string candidate(const char *prefix)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s%0*u", prefix, static_cast<int>(kDigits), next_number());
    return name;
}

// A lock of the whole open file description: F_WRLCK is the holder's (and
// an exclusive cleaner's), F_RDLCK a cleaner's test. 0 or an errno value
// (EAGAIN or EACCES: held elsewhere).
int lock_file(int fd, short type)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

bool held_elsewhere(int err)
{
    return err == EAGAIN || err == EACCES;
}

// Links the open file fd under name in dirfd, never over an existing name
// (EEXIST): by the descriptor itself where the agent may, else through its
// name in /proc, which is the opened inode whatever its names are now.
int link_fd(int fd, int dirfd, const std::string &name)
{
    if (linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOENT && errno != EPERM)
        return errno;
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, self, dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// The name a kept file takes beside leaf at try n: "<leaf>.keep", then
// "<leaf>.keep.N". A leaf too long for that is cut to fit max, the longest
// name the directory takes, at the end of a character, so the name still
// reads as the file's own.
std::string keep_candidate(const std::string &leaf, unsigned n, size_t max)
{
    std::string suffix = ".keep";
    if (n != 0)
        suffix += "." + std::to_string(n);
    return leaf.substr(0, TNAgent_Util::utf8_cut(leaf, max > suffix.size() ? max - suffix.size() : 0)) + suffix;
}

} // namespace

TNAgent_Tmp_File::TNAgent_Tmp_File() = default;

TNAgent_Tmp_File::~TNAgent_Tmp_File()
{
    discard();
}

bool TNAgent_Tmp_File::is_tmp_name(const char *name, const char *prefix)
{
    const size_t plen = std::strlen(prefix);
    if (std::strncmp(name, prefix, plen) != 0 || std::strlen(name) != plen + kDigits)
        return false;
    for (size_t i = plen; i < plen + kDigits; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

bool TNAgent_Tmp_File::is_copy_name(const char *name)
{
    return is_tmp_name(name, kLinkPrefix);
}

int TNAgent_Tmp_File::open_held(int dirfd, const char *prefix, std::string *name)
{
    int err = EEXIST;
    for (int attempt = 0; attempt < kTries && (err == EEXIST || held_elsewhere(err)); ++attempt) {
        const std::string cand = candidate(prefix);
        int fd = openat(dirfd, cand.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
        if (fd < 0) {
            err = errno;
            continue;
        }
        // A cleaner that tested the new file before this hold has it, and
        // removes it: this one takes another name. Where the file system
        // has no such locks no cleaner can test the file either.
        err = lock_file(fd, F_WRLCK);
        if (held_elsewhere(err)) {
            close(fd);
            continue;
        }
        *name = cand;
        return fd;
    }
    errno = err;
    return -1;
}

bool TNAgent_Tmp_File::unheld(int fd, bool exclusive)
{
    return lock_file(fd, exclusive ? F_WRLCK : F_RDLCK) == 0;
}

void TNAgent_Tmp_File::use_records(const std::shared_ptr<TNAgent_Tmp_Record::Pool> &pool,
                                   const std::string &dir_path)
{
    discard();
    record_.bind(pool, dir_path);
    record_asides(pool, dir_path);
}

void TNAgent_Tmp_File::use_records(const std::string &storage, const std::string &dir_path)
{
    discard();
    record_.bind(storage, dir_path);
    record_asides(storage, dir_path);
}

void TNAgent_Tmp_File::record_asides(const std::shared_ptr<TNAgent_Tmp_Record::Pool> &pool,
                                     const std::string &dir_path)
{
    storage_.clear();
    pool_ = pool;
    dir_path_ = dir_path;
}

void TNAgent_Tmp_File::record_asides(const std::string &storage, const std::string &dir_path)
{
    storage_ = storage;
    pool_ = nullptr;
    dir_path_ = dir_path;
}

int TNAgent_Tmp_File::remove_at(int dirfd, const std::string &name, const struct stat &seen,
                                std::string *left_as, bool own_writer)
{
    // The name the removal moves the file aside to has a record of its own,
    // so that a kill in between leaves nothing unrecorded; the record this
    // holder has covers the name until it is gone.
    TNAgent_Tmp_Record aside;
    if (pool_)
        aside.bind(pool_, dir_path_);
    else if (!storage_.empty())
        aside.bind(storage_, dir_path_);
    if (TNAgent_View_Path::remove_seen_at(dirfd, name, seen, left_as, &aside, -1, own_writer) == 0)
        return 0;
    const int err = errno;
    if (!aside.bound() || err == ENOENT || err == ESTALE || err == EISDIR)
        return err;
    // Where the record cannot be written (the storage full, or failing) the
    // file goes all the same, unrecorded on its way: a name left for good
    // is sure, a kill in that instant is not.
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "remove_at");
    ts.trace(2, "%s removed with no record of its aside name: %s", name.c_str(), imsg_strerror(err));
    return TNAgent_View_Path::remove_seen_at(dirfd, name, seen, left_as, nullptr, -1, own_writer) == 0 ? 0 : errno;
}

int TNAgent_Tmp_File::remove_own(const std::string &name)
{
    struct stat st;
    if (fstat(fd_.get(), &st) != 0)
        return errno;
    // A copy of the agent's own is held open for writing by this holder:
    // no lease can be had on it. A kept file is held read-only.
    const bool writing = (fcntl(fd_.get(), F_GETFL) & O_ACCMODE) != O_RDONLY;
    return remove_at(dir_.get(), name, st, nullptr, writing);
}

int TNAgent_Tmp_File::keep_named(const std::string &leaf)
{
    const long max = fpathconf(dir_.get(), _PC_NAME_MAX);
    int err = EEXIST;
    for (unsigned n = 0; n < kKeepTries && (err == EEXIST || err == ENOTEMPTY); ++n) {
        const std::string cand = keep_candidate(leaf, n, max > 0 ? static_cast<size_t>(max) : NAME_MAX);
        err = fileutl_renameat_noreplace(dir_.get(), name_.c_str(), dir_.get(), cand.c_str()) == 0 ? 0 : errno;
        if (err == 0)
            name_ = cand;
    }
    return err;
}

int TNAgent_Tmp_File::create(int dirfd, const char *prefix)
{
    discard();
    TNAgent_View_Path::at_step("create", dirfd);
    dir_ = TNAgent_View_Path::Fd(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!dir_.valid())
        return errno;
    if (record_.bound()) {
        fd_ = TNAgent_View_Path::Fd(
            openat(dir_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (fd_.valid()) {
            // Held for the moment it may get a temporary name (a replace).
            lock_file(fd_.get(), F_WRLCK);
            return 0;
        }
        // A file system that makes no unnamed files.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            int err = errno;
            release();
            return err;
        }
    }
    int err = create_named(prefix);
    if (err != 0)
        release();
    return err;
}

int TNAgent_Tmp_File::create_named(const char *prefix)
{
    if (!record_.bound()) {
        fd_ = TNAgent_View_Path::Fd(open_held(dir_.get(), prefix, &name_));
        return fd_.valid() ? 0 : errno;
    }
    // The record names the file before it exists; it learns the file's
    // inode once made. A kill between the two leaves an empty file under
    // a temporary name: with no inode recorded it is never taken for ours.
    int err = EEXIST;
    for (int attempt = 0; attempt < kTries && err == EEXIST; ++attempt) {
        const std::string cand = candidate(prefix);
        err = record_.write(dir_.get(), cand, 0);
        if (err != 0)
            return err;
        fd_ = TNAgent_View_Path::Fd(openat(dir_.get(), cand.c_str(),
                                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                           S_IRUSR | S_IWUSR));
        err = fd_.valid() ? 0 : errno;
        if (err == 0)
            name_ = cand;
    }
    if (err != 0)
        return err;
    lock_file(fd_.get(), F_WRLCK);
    struct stat st;
    err = fstat(fd_.get(), &st) == 0 ? record_.write(dir_.get(), name_, st.st_ino) : errno;
    if (err != 0)
        discard();
    return err;
}

int TNAgent_Tmp_File::link_named(const char *prefix)
{
    struct stat st;
    if (fstat(fd_.get(), &st) != 0)
        return errno;
    int err = EEXIST;
    for (int attempt = 0; attempt < kTries && err == EEXIST; ++attempt) {
        const std::string cand = candidate(prefix);
        err = record_.bound() ? record_.write(dir_.get(), cand, st.st_ino) : 0;
        if (err != 0)
            return err;
        err = link_fd(fd_.get(), dir_.get(), cand);
        if (err == 0)
            name_ = cand;
    }
    if (err != 0)
        record_.drop();
    return err;
}

int TNAgent_Tmp_File::keep(int dirfd, const char *prefix, const std::string &leaf)
{
    discard();
    dir_ = TNAgent_View_Path::Fd(fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!dir_.valid())
        return errno;
    // Opened read-only: the user's file is never written through it, and
    // only while no process holds it open for writing does the kernel
    // lease it for the replace. Its second name's record holds it for the
    // clean-ups.
    fd_ = TNAgent_View_Path::Fd(
        openat(dir_.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    int err = 0;
    if (!fd_.valid() || fstat(fd_.get(), &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = ENOTSUP;
    // Seen before the second name is made, once the clock has passed its
    // last change: a write that comes while the agent holds it shows.
    else if (TNAgent_View_Path::see_at(dir_.get(), leaf, &kept_seen_) != 0)
        err = errno;
    else if (!TNAgent_View_Path::same_file(kept_seen_, st))
        err = ESTALE;
    // The second name is of the very file opened, whatever leaf names now.
    if (err == 0)
        err = link_named(prefix);
    if (err == 0)
        TNAgent_View_Path::at_step("taken", dir_.get());
    if (err != 0)
        release();
    return err;
}

int TNAgent_Tmp_File::copy_from(int src_fd)
{
    if (!fd_.valid())
        return EBADF;
    TNAgent_View_Path::at_step("copy", dir_.get());
    return fileutl_copy_fd(src_fd, fd_.get(), nullptr);
}

int TNAgent_Tmp_File::set_mode(mode_t mode)
{
    if (!fd_.valid())
        return EBADF;
    return fchmod(fd_.get(), mode & 07777) == 0 ? 0 : errno;
}

int TNAgent_Tmp_File::set_times(const struct timespec times[2])
{
    if (!fd_.valid())
        return EBADF;
    return futimens(fd_.get(), times) == 0 ? 0 : errno;
}

int TNAgent_Tmp_File::sync()
{
    if (!fd_.valid())
        return EBADF;
    return fsync(fd_.get()) == 0 ? 0 : errno;
}

int TNAgent_Tmp_File::sync_dir()
{
    return dir_.valid() ? TNAgent_View_Path::sync_dir(dir_.get()) : EBADF;
}

int TNAgent_Tmp_File::place(const std::string &leaf)
{
    if (!fd_.valid())
        return EBADF;
    TNAgent_View_Path::at_step("place", dir_.get());
    // Linking refuses an existing name, as the no-replace rename does; a
    // name moves only while it is still this file, never another put there.
    const int err = name_.empty() ? link_fd(fd_.get(), dir_.get(), leaf)
                    : !holds_name() ? ESTALE
                    : fileutl_renameat_noreplace(dir_.get(), name_.c_str(), dir_.get(), leaf.c_str()) == 0
                        ? 0
                        : errno;
    if (err != 0)
        return err;
    name_.clear();
    release();
    return 0;
}

TNAgent_Tmp_File::Placing TNAgent_Tmp_File::place_recorded(const std::string &leaf,
                                                           TNAgent_Tmp_File *kept,
                                                           const std::function<int()> &record)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "place_recorded");
    Placing out;
    if (kept != nullptr && !kept->active())
        kept = nullptr;
    // Kept open past the place: what is taken back is this very file,
    // opened anew read-only, so that once this holder lets go nothing of
    // the agent's writes it and a taking back can lease it against the
    // user's writers.
    TNAgent_View_Path::Fd dir(fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
    TNAgent_View_Path::Fd file(
        open(("/proc/self/fd/" + std::to_string(fd_.get())).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!dir.valid() || !file.valid()) {
        out.place_err = errno;
        return out;
    }
    // The kept file is given up at leaf only while leaf is still it, as it
    // was kept; the copy then takes the free name, never over a save that
    // came meanwhile.
    out.place_err = kept != nullptr ? replace_kept(leaf, kept) : place(leaf);
    if (out.place_err != 0) {
        if (kept != nullptr)
            kept->put_back(leaf, &out);
        return out;
    }
    // The placed file as it is now: one written meanwhile is the user's.
    struct stat placed;
    const bool seen = fstat(file.get(), &placed) == 0;
    out.record_status = record();
    if (out.record_status == 0) {
        // The replaced file was given up for the placed one.
        if (kept != nullptr)
            kept->discard();
        return out;
    }
    // From here the kept file is to go back, not to go: its name is no
    // temporary of the agent's any more, and a kill leaves it to the user.
    if (kept != nullptr)
        kept->record_.drop();
    TNAgent_View_Path::at_step("take_back", dir.get());
    // Through a recorded aside name: a kill on the way leaves no copy of the
    // agent's under a name no clean-up knows.
    std::string aside;
    out.take_back_err = !seen ? errno : remove_at(dir.get(), leaf, placed, &aside);
    if (out.take_back_err == ENOENT)
        out.take_back_err = 0;
    if (!aside.empty())
        ts.trace(1, "the copy placed at %s stays as %s: a new file took its name", leaf.c_str(),
                 aside.c_str());
    if (kept == nullptr)
        return out;
    // The kept file never replaces what else came to leaf meanwhile.
    TNAgent_View_Path::at_step("put_back", dir.get());
    out.put_back_err = out.take_back_err != 0 ? out.take_back_err : kept->place(leaf);
    if (out.put_back_err != 0) {
        kept->keep_aside(leaf, &out.kept_as);
        ts.trace(1, "%s could not go back (%s): kept as %s", leaf.c_str(),
                 imsg_strerror(out.put_back_err), out.kept_as.c_str());
    }
    return out;
}

int TNAgent_Tmp_File::replace_kept(const std::string &leaf, TNAgent_Tmp_File *kept)
{
    if (!fd_.valid() || !kept->fd_.valid())
        return EBADF;
    // The kept file is given up only as it was kept: a write since is the
    // user's, and keeps it.
    const struct stat &seen = kept->kept_seen_;
    struct stat now;
    struct stat mine;
    if (fstatat(kept->dir_.get(), kept->name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstat(kept->fd_.get(), &mine) != 0)
        return errno;
    if (!TNAgent_View_Path::same_file(now, mine) || !TNAgent_View_Path::unchanged_from(now, seen, false))
        return ESTALE;
    TNAgent_View_Path::at_step("place", dir_.get());
    int err = name_.empty() ? link_named(kLinkPrefix) : 0;
    if (err != 0)
        return err;
    TNAgent_View_Path::at_step("replace", dir_.get());
    // A save or a write that came since the keep is never exchanged away;
    // a rename of the agent's own changes only the change time. From the
    // lease on nobody writes the kept file unseen: a process holding it
    // open for writing or mapped writable keeps it, and one that opens it
    // for writing later breaks the lease, which the settling sees.
    struct stat at_leaf;
    const bool there = fstatat(dir_.get(), leaf.c_str(), &at_leaf, AT_SYMLINK_NOFOLLOW) == 0;
    err = !there ? errno : !TNAgent_View_Path::unchanged_from(at_leaf, seen, false) ? ESTALE : 0;
    if (err == 0 && kept->lease_.take(kept->fd_.get()) == EAGAIN)
        err = ESTALE;
    if (err != 0) {
        drop_name();
        return err;
    }
    // From the exchange on, a kill may leave the kept file given up at
    // leaf: it first takes a name beside leaf that the user knows and no
    // clean-up removes, and the copy's temporary name, which holds it
    // after the exchange, is recorded for it too (the copy's own record
    // covers the name until then). A kill at any instant leaves the
    // hijacked bytes either at leaf or at "<leaf>.keep", and no temporary
    // name unrecorded.
    if (is_copy_name(kept->name_.c_str())) {
        err = kept->keep_named(leaf);
        if (err != 0) {
            drop_name();
            return err;
        }
        TNAgent_View_Path::at_step("keep_named", dir_.get());
    }
    if (kept->record_.bound()) {
        err = kept->record_.write(dir_.get(), name_, mine.st_ino);
        if (err != 0) {
            drop_name();
            return err;
        }
    }
    // One exchange: leaf is never without a file, and what it held stays
    // under this copy's recorded name until it proves to be the kept file.
    if (renameat2(dir_.get(), name_.c_str(), dir_.get(), leaf.c_str(), RENAME_EXCHANGE) != 0) {
        err = errno;
        if (err == EINVAL || err == ENOSYS || err == ENOTSUP)
            return replace_unexchanged(leaf, kept, seen);
        kept->record_.drop();
        drop_name();
        return err;
    }
    TNAgent_View_Path::at_step("exchanged", dir_.get());
    return settle_exchange(leaf, kept, seen);
}

int TNAgent_Tmp_File::replace_unexchanged(const std::string &leaf, TNAgent_Tmp_File *kept,
                                          const struct stat &seen)
{
    // Leaf goes only while it is the kept file, unchanged since it was kept
    // (a write since shows against seen; its own rename to the keep name
    // changed only its change time), then the copy takes the free name.
    struct stat now;
    int err = fstat(kept->fd_.get(), &now) != 0                                                 ? errno
              : !TNAgent_View_Path::unchanged_from(now, seen, false) || !kept->lease_.holds() ? ESTALE
                                                                                               : remove_at(dir_.get(), leaf, now);
    if (err == ENOENT)
        err = 0;
    if (err == 0)
        err = fileutl_renameat_noreplace(dir_.get(), name_.c_str(), dir_.get(), leaf.c_str()) == 0 ? 0 : errno;
    kept->record_.drop();
    if (err != 0) {
        drop_name();
        return err;
    }
    name_.clear();
    release();
    return 0;
}

int TNAgent_Tmp_File::settle_exchange(const std::string &leaf, TNAgent_Tmp_File *kept, const struct stat &seen)
{
    struct stat was;
    const bool same = fstatat(dir_.get(), name_.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0 &&
                      TNAgent_View_Path::unchanged_from(was, seen, false) && kept->lease_.holds();
    if (!same) {
        // A save or a write came meanwhile: it goes back to leaf at once.
        if (renameat2(dir_.get(), name_.c_str(), dir_.get(), leaf.c_str(), RENAME_EXCHANGE) != 0) {
            const int err = errno;
            TraceScope ts(TNA_SUBSYS_AGENT, kClass, "replace_kept");
            ts.trace(1, "the file saved at %s stays as %s: %s", leaf.c_str(), name_.c_str(),
                     imsg_strerror(err));
            kept->record_.drop();
            name_.clear();
            release();
            return err;
        }
        kept->record_.drop();
        drop_name();
        return ESTALE;
    }
    // Leaf held the kept file, unchanged: its second name goes, the keep
    // name holds it still.
    const int err = remove_at(dir_.get(), name_, was);
    if (err != 0 && err != ENOENT) {
        TraceScope ts(TNA_SUBSYS_AGENT, kClass, "replace_kept");
        ts.trace(1, "%s stays as %s: %s", leaf.c_str(), name_.c_str(), imsg_strerror(err));
    }
    kept->record_.drop();
    name_.clear();
    release();
    return 0;
}

bool TNAgent_Tmp_File::holds_name() const
{
    struct stat by_name;
    struct stat mine;
    return fstatat(dir_.get(), name_.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           fstat(fd_.get(), &mine) == 0 && TNAgent_View_Path::same_file(by_name, mine);
}

void TNAgent_Tmp_File::drop_name()
{
    // The file stays held and unnamed; its name goes only while it is this file.
    remove_own(name_);
    name_.clear();
    record_.drop();
}

void TNAgent_Tmp_File::put_back(const std::string &leaf, Placing *out)
{
    // Still at leaf (the place failed before giving it up, or it was put
    // back): its second name is all that goes.
    struct stat at_leaf;
    struct stat mine;
    if (fstatat(dir_.get(), leaf.c_str(), &at_leaf, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstat(fd_.get(), &mine) == 0 && TNAgent_View_Path::same_file(at_leaf, mine)) {
        // Whatever the file holds now stays at leaf: the second name goes
        // as it is, written or not, while it is still this file's.
        struct stat by_name;
        if (!name_.empty() && fstatat(dir_.get(), name_.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
            TNAgent_View_Path::same_file(by_name, mine) && unlinkat(dir_.get(), name_.c_str(), 0) != 0) {
            TraceScope ts(TNA_SUBSYS_AGENT, kClass, "put_back");
            ts.trace(1, "cannot remove %s: %s", name_.c_str(), imsg_strerror(errno));
        }
        name_.clear();
        release();
        return;
    }
    record_.drop();
    TNAgent_View_Path::at_step("put_back", dir_.get());
    out->put_back_err = place(leaf);
    if (out->put_back_err != 0)
        keep_aside(leaf, &out->kept_as);
}

int TNAgent_Tmp_File::keep_aside(const std::string &leaf, std::string *kept_as)
{
    // A file that gave up leaf already has its keep name. One the user has
    // since given another file (or moved this one from) is not where its
    // bytes are: it is left, and not reported.
    TNAgent_View_Path::at_step("kept", dir_.get());
    const bool named = holds_name();
    const int err = !named ? ESTALE : is_copy_name(name_.c_str()) ? keep_named(leaf) : 0;
    // Either way the file is no temporary of the agent's any more: without
    // its record, nothing removes it.
    *kept_as = named ? name_ : std::string();
    name_.clear();
    release();
    return err;
}

void TNAgent_Tmp_File::discard()
{
    // The name goes before the hold and the record, so that no cleaner
    // finds it unheld and unrecorded; and only while it is still this file.
    if (fd_.valid() && !name_.empty()) {
        int err = remove_own(name_);
        if (err != 0 && err != ENOENT) {
            TraceScope ts(TNA_SUBSYS_AGENT, kClass, "discard");
            ts.trace(1, "cannot remove %s: %s", name_.c_str(), imsg_strerror(err));
        }
    }
    name_.clear();
    release();
}

void TNAgent_Tmp_File::release()
{
    lease_.release();
    fd_ = TNAgent_View_Path::Fd();
    dir_ = TNAgent_View_Path::Fd();
    record_.drop();
}

std::vector<std::string> TNAgent_Tmp_File::tmp_names(int dirfd, const char *prefix)
{
    // The listing reads the directory already opened (a duplicate of its
    // own: closedir closes it), never the path again.
    std::vector<std::string> names;
    int listfd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = listfd < 0 ? nullptr : fdopendir(listfd);
    if (d == nullptr) {
        if (listfd >= 0)
            close(listfd);
        return names;
    }
    while (struct dirent *e = readdir(d))
        if (is_tmp_name(e->d_name, prefix))
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

void TNAgent_Tmp_File::remove_dead(int dirfd, const char *prefix, TNAgent_Tmp_Record *aside)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "remove_dead");
    TNAgent_View_Path::at_step("clean", dirfd);
    // What a removal here (this one's too) left aside when it was killed.
    if (aside->bound())
        aside->clean(dirfd);
    for (const std::string &name : tmp_names(dirfd, prefix)) {
        TNAgent_View_Path::Fd fd(
            openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        // Unheld in the agent's own storage: a copy that is gone for good
        // made it.
        if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            !unheld(fd.get(), false))
            continue;
        if (TNAgent_View_Path::remove_seen_at(dirfd, name, st, nullptr, aside) == 0)
            ts.trace(2, "removed %s, left by a dead copy", name.c_str());
        else if (errno != ENOENT && errno != ESTALE)
            ts.trace(1, "cannot remove %s: %s", name.c_str(), imsg_strerror(errno));
    }
}
