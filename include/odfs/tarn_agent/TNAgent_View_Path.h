// Paths of the served view as the operations reach them in the file system:
// a client path joined to the view root. Every file action of an operation
// on the view goes through here, so that a client path can never reach
// outside the view root and no symbolic link below the root is followed:
// the user may have planted one anywhere among the view's files, and the
// agent may run with more rights than the user.
#ifndef ODFS_TARN_AGENT_TNAGENT_VIEW_PATH_H
#define ODFS_TARN_AGENT_TNAGENT_VIEW_PATH_H

#include <memory>
#include <string>

#include <sys/stat.h>

namespace TNAgent_View_Path {

// An open descriptor, closed when the holder goes (-1: none).
class Fd
{
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const
    {
        return fd_;
    }
    bool valid() const
    {
        return fd_ >= 0;
    }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

// A directory held open under the name that leads to it: what is reached
// through it stays in that directory whatever later becomes of the name,
// and it is used only while the name still leads to it, so that what the
// agent does in it is what a reader of the name sees. Copies share the
// descriptor.
class Held_Dir
{
  public:
    // The directory path names now (a link in the name followed, as the
    // name meant it then). 0, or an errno value (ENOTDIR for a name that is
    // no directory).
    int hold(const std::string &path);
    // The directory fd, reached otherwise (below a held directory, through
    // no link), held from here on under the name path, which leads to it
    // now. 0, or an errno value.
    int hold_at(Fd fd, const std::string &path);
    // The directory path names now, as hold gives it, held as one of the
    // cleartext cache's own: it must be own_dir's (EPERM), and from here on
    // its name is checked without following any link (the name the kernel
    // gives it now, and path itself too when that is another spelling), so
    // that the directory moved away with a link left at its name is never
    // the held one again.
    int hold_own(const std::string &path);
    bool held() const
    {
        return fd_ != nullptr;
    }
    // The held descriptor, unchecked (null when nothing is held).
    const std::shared_ptr<const Fd> &fd() const
    {
        return fd_;
    }
    // The held descriptor while the name still resolves to the held
    // directory; null with errno ESTALE once it resolves to anything else
    // or to nothing (EBADF when nothing is held; EPERM when one held by
    // hold_own is no longer own_dir's).
    std::shared_ptr<const Fd> checked() const;
    // A new O_PATH descriptor of the held directory, on the same terms.
    int open_checked() const;

  private:
    std::string path_;
    // hold_own's: the name without links that checked resolves with none.
    std::string real_path_;
    bool no_links_ = false;
    std::shared_ptr<const Fd> fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// The directory rel_dir ("a/b") below dirfd, entered one component at a
// time and never through a symbolic link (ELOOP); with make, a missing one
// is made first (mode 0700). ".." is refused (EXDEV). An O_PATH descriptor
// the caller closes, or -1 with errno set.
int open_beneath(int dirfd, const std::string &rel_dir, bool make);

// ---- the cleartext cache's own directories -------------------------------
// The cache writes only into directories that are its own: reached without
// a link and without crossing a mount point (a directory bind-mounted over
// one of them is another file system's), and the process's user's alone,
// so that no other user can put anything in the place of one between its
// check and a later write through it.

// 0 when st is a directory no other user may change: owned by the
// process's effective uid, writable by neither group nor others; else
// EPERM (ENOTDIR for no directory).
int own_dir(const struct stat &st);
// The directory rel_dir below dirfd entered one component at a time as
// open_beneath enters it (ELOOP, EXDEV for ".."), and besides never across
// a mount point (EXDEV; where the kernel cannot refuse the crossing itself,
// a component on another device) and each component own_dir's (EPERM);
// with make, missing ones are made (mode 0700). An O_PATH descriptor the
// caller closes, or -1 with errno set.
int open_own_beneath(int dirfd, const std::string &rel_dir, bool make);
// One lookup of rel_dir below dirfd refusing links and mount crossings
// alike, for a directory open_own_beneath entered before (the caller
// compares what it reaches with what it holds); open_own_beneath itself
// where the kernel cannot make it.
int reach_own_beneath(int dirfd, const std::string &rel_dir);

// fsync of the directory dirfd (an O_PATH descriptor will do): a name made
// or renamed in it lasts a crash. 0 or an errno value.
int sync_dir(int dirfd);

// Test seam: called with a step's name and the directory it acts in after
// an operation opened that directory and before each later step acts
// through it ("checked" right after the check opened it, "create", "copy",
// "place", "replace" (a copy linked under its temporary name, before it
// replaces the file), "exchanged", "take_back" (before a placed copy the
// view could not record goes again), "clean", "fetched" (the version a
// removal compares with is in the cache), "cache_read", and the removal's
// "remove", "leased" and "remove_aside", and the clean-up's "settle" of a
// file a removal left aside, "placed" (a copy at its name, before the view
// records it), "move" (before a file follows its moved name), and, with
// dirfd -1, "unhijack", "uncheckout" and "rmname" (before the view changes
// what it holds of the user's file), and "restore_carried" (a Restore has
// what it carries on disk, before it clears or sets aside the old
// database), and "refuse_past_limit" (an update has written every
// directory it moved or renamed longer, and not yet taken out the names
// below that passed the limit), and "walked_past_limit" (those names are
// marked, and the scopes' ends that remove them have not yet run), and
// "listing_measured" (a listing has measured its directory's path against
// the limit, before it stores the names it lists)), so a
// test can change the file system between the check and the step. Null:
// none (the default).
typedef void (*Step_Hook)(const char *step, int dirfd);
void set_step_hook(Step_Hook hook);
void at_step(const char *step, int dirfd);

// The client path (slashes or backslashes) normalised as a path from the
// view root: runs of separators and "." components dropped, ".." taking
// back the component before it; "/" for the root itself. 0, or 20021 when
// ".." climbs above the root (out is then left alone).
int normalise(const std::string &client_path, std::string &out);

// The view root followed by the normalised client path. 0; 20021 when the
// path climbs above the root; 20031 when the root is empty (the view root is
// not known). out is left alone on failure.
int join(const std::string &root, const std::string &client_path, std::string &out);

// Makes the missing directories between the root (rootfd, held under the
// path root) and the parent of full (mode 0700). A symbolic link among them
// is refused (ELOOP), never made into a directory elsewhere. 0, or 20005
// with errno set.
int make_parents(int rootfd, const std::string &root, const std::string &full);

// ---- below the root, no link followed anywhere ---------------------------
// root is the path the caller's rootfd was held under (the view root as the
// operations know it) and full a path below it as join makes it. Each call
// reaches full's directory from rootfd one component at a time and never
// through a symbolic link (openat2 with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS, or a walk of its own where the kernel lacks it),
// then acts on the last component itself, never on what a link there
// names. Failures are -1 with errno set: ELOOP for a link on the way,
// ENOTDIR for a component that is not a directory, EXDEV when full is not
// below root, or the call's own.

// The directory holding full, opened with O_PATH (for the *at calls);
// *leaf gets the last component. A descriptor the caller closes.
int open_parent(int rootfd, const std::string &root, const std::string &full, std::string *leaf);
// open_parent below the cleartext cache's root (rootfd, held under the
// path root): the directory entered as open_own_beneath enters it, across
// no mount point and through directories of the agent's user's alone.
int open_own_parent(int rootfd, const std::string &root, const std::string &full, std::string *leaf);
// open_parent that makes the missing directories on the way (mode 0700),
// as make_parents does: every later step of a copy into the view acts
// through this one descriptor, never through the path again.
int open_made_parent(int rootfd, const std::string &root, const std::string &full, std::string *leaf);
// 0 for a regular file's mode; otherwise why it holds no file's contents:
// ELOOP for a link, EISDIR for a directory, ENOTSUP for any other kind.
int not_regular(mode_t mode);
// The regular file leaf in dirfd for reading, its last component not
// followed (ELOOP for a link, EISDIR, ENOTSUP for other kinds); *st gets
// its attributes. A descriptor the caller closes, or -1 with errno set.
int open_regular_at(int dirfd, const std::string &leaf, struct stat *st);
int stat_entry(int rootfd, const std::string &root, const std::string &full, struct stat *out);
// Never over an existing name (RENAME_NOREPLACE).
int rename_entry(int rootfd, const std::string &root, const std::string &from, const std::string &to);

// ---- removing a file the agent read or made ------------------------------
// A file is removed only while it is the one the agent read or made, as it
// was then: same device and inode, same size, modification and change
// time. A file an editor saved over the name (a new file renamed there) or
// wrote in place meanwhile is left as it is.

// The entry leaf of dirfd as it is now (lstat), for remove_seen_at: taken
// before the file is read, so that whatever changes it afterwards shows.
// File times come from a clock that moves in ticks; when the entry last
// changed within the present tick this waits (a tick at most) for the
// next one, so that a later change cannot carry the very same times; on a
// file system that keeps whole seconds, for up to three seconds.
// 0, or -1 with errno set (EBUSY: the entry changed all through the wait).
int see_at(int dirfd, const std::string &leaf, struct stat *seen);
// Whether st (an fstat or lstat taken now) is the file seen shows,
// unchanged: same device and inode, size, modification time and, unless a
// rename of the agent's own changed it (with_ctime false), change time.
bool unchanged_from(const struct stat &st, const struct stat &seen, bool with_ctime);
// Whether a and b are one file: the same device and inode.
bool same_file(const struct stat &a, const struct stat &b);
bool same_file(const struct stat &a, dev_t dev, ino_t ino);
// True once a change made from now on carries another change time than
// st's: the coarse clock file times come from has passed st's change time
// (a time ahead of it came from a finer clock, which a later change passes
// too), or, where times are whole seconds, the span a file system keeps
// them in.
bool times_moved_on(const struct stat &st);
class Lease;
// Whether the files a and b both hold size bytes, the same (read with
// pread: their positions stay); one that ends sooner or runs on does not.
// 0, or an errno value with *failed the file that could not be read (a or
// b). With lease (taken on a or b), a writer's open that waits to break it
// ends the comparison before the next piece: not the same, so that the
// writer waits for no more of the file to be read.
int same_bytes(int a, int b, off_t size, bool *same, int *failed = nullptr, const Lease *lease = nullptr);

// Where remove_seen_at keeps the name it moves a file aside to while the
// name is its own: written before the file takes the name, dropped once
// the name is gone or the file is back, so that what a kill in between
// leaves is known to a later clean-up, with what it takes to tell whether
// the file changed since it was seen and where it goes back.
class Aside_Record
{
  public:
    virtual ~Aside_Record() = default;
    // Records aside, in dirfd, as the name the file seen (its size and
    // modification time) moves to from leaf. 0 or an errno value: then
    // the file is not moved.
    virtual int write_aside(int dirfd, const std::string &aside, const std::string &leaf,
                            const struct stat &seen) = 0;
    // The record goes (none: nothing).
    virtual void drop() = 0;
};

// A read lease on a file the agent opened read-only (F_SETLEASE): the
// kernel grants it only while no process holds the file open for writing
// or mapped writable, and a process that opens the file for writing while
// it is held breaks it, its open waiting until the lease is let go. While
// it holds, nobody can have written the file since it was granted. Let go
// when the holder goes (the lease goes with the open file too).
class Lease
{
  public:
    Lease() = default;
    ~Lease();
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    // Takes a lease on fd (open read-only). 0: held; EAGAIN: a process
    // holds the file open for writing or mapped writable, or the agent may
    // not lease the file (another user's): nobody can tell it unwritten;
    // another errno value where the file system grants no lease: then
    // nothing tells a writer, and holds() stays true.
    int take(int fd);
    // Whether the lease taken is held still, with no writer's open waiting
    // to break it; true when none was granted. A break stays pending until
    // the lease is let go, whether or not the writer still waits.
    bool holds() const;
    bool granted() const
    {
        return fd_ >= 0;
    }
    // Lets go of the lease: a writer waiting to break it goes on.
    void release();

  private:
    int fd_ = -1;
};

// ---- taking a user's file out of the view --------------------------------
// The one way a file a user can write leaves the view, for every operation
// that removes one (and for the clean-up of a removal cut short): the file
// is removed only while it is the file the operation looked at, unchanged,
// holds the bytes it must hold, and nobody writes it.

// Whose name a removal takes, which says when it wants the lease.
enum class Whose_Name {
    // A name in the view (or the cache): leased at any count of names.
    users,
    // A name of the agent's own: where the file has another name, that name
    // keeps the file and every byte written in the view, and the lease is
    // wanted only for the last name (a writer holding the user's file must
    // not keep the agent's name of it there).
    agents,
    // A temporary of the agent's own that the agent itself holds open for
    // writing (no lease can be had on it): the checks alone decide.
    agents_written,
};

// Removes leaf from dirfd while it is the file seen describes, unchanged,
// and nobody writes it. The file is opened and leased first (a lease the
// kernel refuses, because a process holds the file open for writing or
// mapped writable, keeps the file). The name is then moved aside to a name
// of the agent's own in the same directory (never over another), so that a
// save landing meanwhile lands beside it, never under the unlink; the file
// is checked again there and unlinked only while the lease holds. A name
// in the view is leased whatever other names the file has: another name
// may go at any instant, and a writer holding the file must keep it all
// the same (the agent's own names of a file are held read-only, which no
// lease refuses); whose: see Whose_Name.
// A writer's open that came between the last look at the lease and the
// unlink (one through /proc of a descriptor held read-only can name the
// file still) goes on into a file with no name: *writer_came is set when
// the unlink left the file nameless with such an open waiting. With
// holds (an open file, -1: none), the check there also reads the file's
// bytes and finds them the same as holds' (the server's version the file
// must be). A file that proves changed, another file, one that a writer
// opened meanwhile, or one the unlink refuses is put back; when a new file
// has taken leaf meanwhile, it stays under the name *left_as instead
// (otherwise cleared). 0 when removed; otherwise -1 with errno: ENOENT
// nothing at leaf, ESTALE another file, a changed one or one somebody
// writes (left), EISDIR for a directory, or the call's own (a read that
// failed leaves the file too). With a record, the aside name is recorded
// before the file takes it and the record goes after, so that a kill
// between leaves nothing the next clean-up of that directory (or the start
// of the view) does not settle. Where the file system grants no lease, a
// program that opened the file for writing before the look and writes
// after the last check can still lose those bytes.
int remove_seen_at(int dirfd, const std::string &leaf, const struct stat &seen, std::string *left_as = nullptr,
                   Aside_Record *record = nullptr, int holds = -1, Whose_Name whose = Whose_Name::users,
                   bool *writer_came = nullptr);
// The same decision for a file a removal left at aside in dirfd when it
// was cut short (its record says leaf, seen and holds): the file goes
// while it is still as seen, holds holds' bytes and nobody writes it;
// otherwise it is given back the name leaf (give_back). 0 when removed
// (or gone); otherwise -1 with errno as remove_seen_at's (*writer_came as
// there).
int settle_seen_aside(int dirfd, const std::string &aside, const std::string &leaf, const struct stat &seen,
                      std::string *left_as, int holds, bool *writer_came = nullptr);
// Gives the file at aside in dirfd back the name leaf, never over another
// file: when a new file has taken leaf, it stays at aside (*left_as gets
// aside, when asked). 0, or an errno value (EEXIST: left aside).
int give_back(int dirfd, const std::string &aside, const std::string &leaf, std::string *left_as);
// Whether name is one remove_seen_at moves a file aside to.
bool is_aside_name(const std::string &name);
// Why remove_seen_at left the file full, for the operation's message: it
// changed during the operation (what: "check-in") and was kept, under the
// name left_as beside it when not empty.
std::string kept_text(const char *what, const std::string &full, const std::string &left_as);

} // namespace TNAgent_View_Path

#endif
