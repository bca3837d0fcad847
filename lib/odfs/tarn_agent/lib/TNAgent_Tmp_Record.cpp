#include "odfs/tarn_agent/TNAgent_Tmp_Record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "ks/imsg.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Tmp_File.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TraceScope.h"

const char TNAgent_Tmp_Record::kDirName[] = "tmp_names";

namespace
{

const char kClass[] = "TNAgent_Tmp_Record";
const char kRecPrefix[] = "r";
const char kVersion[] = "korvid-tmp-name 1";
// A record is a few lines; anything longer is no record of ours.
const size_t kMaxRecord = 8192;

// One record as written: the directory (device, inode, path), the name in
// it and the file's inode (0: the name was not made yet).
struct Record {
    unsigned long long dev = 0;
    unsigned long long dir_ino = 0;
    unsigned long long ino = 0;
    std::string name;
    std::string dir_path;
};

std::string encode(const Record &r)
{
    std::ostringstream out;
    out << kVersion << "\n"
        << r.dev << " " << r.dir_ino << " " << r.ino << "\n"
        << r.name << "\n"
        << r.dir_path;
    return out.str();
}

// The path takes the rest: a directory's name may hold a newline.
bool decode(const std::string &text, Record *r)
{
    const size_t l1 = text.find('\n');
    const size_t l2 = l1 == std::string::npos ? l1 : text.find('\n', l1 + 1);
    const size_t l3 = l2 == std::string::npos ? l2 : text.find('\n', l2 + 1);
    if (l3 == std::string::npos || text.compare(0, l1, kVersion) != 0 ||
        l1 != std::strlen(kVersion))
        return false;
    char rest = 0;
    if (std::sscanf(text.substr(l1 + 1, l2 - l1 - 1).c_str(), "%llu %llu %llu%c", &r->dev,
                    &r->dir_ino, &r->ino, &rest) != 3)
        return false;
    r->name = text.substr(l2 + 1, l3 - l2 - 1);
    r->dir_path = text.substr(l3 + 1);
    // Only a name the agent gives its own temporary files: a record damaged
    // or written by another hand can never name a file of the user's.
    return TNAgent_Tmp_File::is_copy_name(r->name.c_str()) || TNAgent_View_Path::is_aside_name(r->name);
}

// The records' directory, made when missing: beneath the storage the view
// holds (the one it started with, never a directory put at its name
// since), and never through a link.
int open_rec_dir(const std::string &storage, bool make)
{
    TNAgent_View_Path::Fd top(TNAgent_View_Path::open_served_dir(storage));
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

// Acts on one record whose holder is gone (the caller holds it now): the
// file it names in dirfd (the recorded directory) goes when it is still
// that file and no one holds it. True when the record is done with.
bool remove_recorded(const TraceScope &ts, int dirfd, const Record &r)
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
    if (!S_ISREG(by_name.st_mode) || by_name.st_dev != r.dev ||
        (unmade ? by_name.st_size != 0 || by_name.st_nlink != 1 : by_name.st_ino != r.ino))
        return true; // the name is another file's now
    TNAgent_View_Path::Fd fd(
        openat(dirfd, r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || st.st_ino != by_name.st_ino || st.st_dev != r.dev)
        return !fd.valid() && errno == ENOENT;
    if (!TNAgent_Tmp_File::unheld(fd.get(), false))
        return false;
    if (TNAgent_View_Path::remove_seen_at(dirfd, r.name, st) == 0 || errno == ENOENT ||
        errno == ESTALE) {
        ts.trace(2, "removed %s, left by a dead copy", r.name.c_str());
        return true;
    }
    ts.trace(1, "cannot remove %s: %s", r.name.c_str(), imsg_strerror(errno));
    return false;
}

// Every record of a dead holder in the records' directory, held, with its
// contents; act returns true when the record is done with (it goes).
template <typename Act>
void for_dead_records(const TraceScope &ts, const std::string &storage, Act act)
{
    TNAgent_View_Path::Fd recs(open_rec_dir(storage, false));
    if (!recs.valid())
        return;
    for (const std::string &name : TNAgent_Tmp_File::tmp_names(recs.get(), kRecPrefix)) {
        TNAgent_View_Path::Fd rec(
            openat(recs.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // Held exclusively while it is acted on: by its writer, or by one
        // cleaner at a time.
        if (!rec.valid() || !TNAgent_Tmp_File::unheld(rec.get(), true))
            continue;
        std::string text;
        Record r;
        // A record that cannot be read is one its writer never finished
        // (it gave way to this cleaner, or died first).
        const bool done = !read_all(rec.get(), &text) || !decode(text, &r) || act(r);
        if (done && unlinkat(recs.get(), name.c_str(), 0) != 0 && errno != ENOENT)
            ts.trace(1, "cannot remove the record %s: %s", name.c_str(), imsg_strerror(errno));
    }
}

} // namespace

TNAgent_Tmp_Record::~TNAgent_Tmp_Record()
{
    drop();
}

void TNAgent_Tmp_Record::bind(const std::string &storage, const std::string &dir_path)
{
    drop();
    storage_ = storage;
    dir_path_ = dir_path;
}

void TNAgent_Tmp_Record::bind_view(const std::string &full_path)
{
    drop();
    storage_.clear();
    if (!TNAgent_View_Handler::has_view())
        return;
    const size_t slash = full_path.rfind('/');
    bind(TNAgent_View_Handler::get_view()->get_storage_location(),
         slash == std::string::npos ? std::string() : full_path.substr(0, slash));
}

int TNAgent_Tmp_Record::write(int dirfd, const std::string &name, ino_t ino)
{
    if (storage_.empty())
        return EINVAL;
    struct stat dir_st;
    if (fstat(dirfd, &dir_st) != 0)
        return errno;
    const bool first = !rec_fd_.valid();
    if (first) {
        rec_dir_ = TNAgent_View_Path::Fd(open_rec_dir(storage_, true));
        if (!rec_dir_.valid())
            return errno;
        rec_fd_ = TNAgent_View_Path::Fd(
            TNAgent_Tmp_File::open_held(rec_dir_.get(), kRecPrefix, &rec_name_));
        if (!rec_fd_.valid())
            return errno;
    }
    Record r;
    r.dev = dir_st.st_dev;
    r.dir_ino = dir_st.st_ino;
    r.ino = ino;
    r.name = name;
    r.dir_path = dir_path_;
    const std::string text = encode(r);
    int err = 0;
    // Not synced: a record only has to outlive the process that wrote it.
    // One a machine's crash loses leaves its name behind for good, which
    // loses nothing of anyone's; a sync per record would double the cost of
    // a Checkin on a real disk.
    if (pwrite(rec_fd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
        ftruncate(rec_fd_.get(), static_cast<off_t>(text.size())) != 0)
        err = errno != 0 ? errno : EIO;
    if (err != 0)
        drop();
    return err;
}

void TNAgent_Tmp_Record::drop()
{
    if (rec_fd_.valid() && unlinkat(rec_dir_.get(), rec_name_.c_str(), 0) != 0 && errno != ENOENT) {
        TraceScope ts(TNA_SUBSYS_AGENT, kClass, "drop");
        ts.trace(1, "cannot remove the record %s: %s", rec_name_.c_str(), imsg_strerror(errno));
    }
    rec_fd_ = TNAgent_View_Path::Fd();
    rec_dir_ = TNAgent_View_Path::Fd();
    rec_name_.clear();
}

void TNAgent_Tmp_Record::clean_dir(const std::string &storage, int dirfd)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "clean_dir");
    TNAgent_View_Path::at_step("clean", dirfd);
    struct stat dir_st;
    if (fstat(dirfd, &dir_st) != 0)
        return;
    for_dead_records(ts, storage, [&](const Record &r) {
        if (r.dev != dir_st.st_dev || r.dir_ino != dir_st.st_ino)
            return false; // another directory's: left for its own clean-up
        return remove_recorded(ts, dirfd, r);
    });
}

void TNAgent_Tmp_Record::clean_all(const std::string &storage, const std::string &view_root)
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "clean_all");
    for_dead_records(ts, storage, [&](const Record &r) {
        std::string leaf;
        TNAgent_View_Path::Fd dir(
            TNAgent_View_Path::open_parent(view_root, r.dir_path + "/" + r.name, &leaf));
        if (!dir.valid())
            return errno ==
                   ENOENT; // gone with its directory; otherwise left for the next copy there
        struct stat dir_st;
        if (fstat(dir.get(), &dir_st) != 0 || dir_st.st_dev != r.dev || dir_st.st_ino != r.dir_ino)
            return false; // not the recorded directory: its own clean-up may still meet it
        return remove_recorded(ts, dir.get(), r);
    });
}
