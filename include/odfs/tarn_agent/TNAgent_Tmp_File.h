// A temporary file that becomes a file in a directory the caller opened
// (a directory of the view, or of the cleartext cache): made in that
// directory's descriptor, written through its own descriptor, given its
// mode and times through it, and then either placed under its final name in
// the same directory, with or without replacing what is there, or removed.
// No step goes back to the file system by path, so a directory renamed or
// swapped for a link after the caller opened it cannot send a step
// elsewhere.
//
// In a directory of the view (use_records) the agent tells its temporary
// files apart only by what it alone writes. A new file has no name until it
// is placed (O_TMPFILE, linked into place), so a killed copy leaves
// nothing. What must have a name of its own there (a file linked under a
// temporary name to replace another, a file kept before a replace, a new
// file where the file system makes no unnamed ones) has a record in the
// view storage (TNAgent_Tmp_Record) written before the name exists and
// removed after. In the agent's own storage (the cache) a file is named
// from the start and held (an exclusive lock of its open file, which the
// kernel drops when the holder closes it or dies): a later copy there
// removes the temporary names no one holds.
#ifndef ODFS_TARN_AGENT_TNAGENT_TMP_FILE_H
#define ODFS_TARN_AGENT_TNAGENT_TMP_FILE_H

#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "odfs/tarn_agent/TNAgent_Tmp_Record.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"

class TNAgent_Tmp_File
{
  public:
    TNAgent_Tmp_File();
    // Removes a file not placed.
    ~TNAgent_Tmp_File();
    TNAgent_Tmp_File(const TNAgent_Tmp_File &) = delete;
    TNAgent_Tmp_File &operator=(const TNAgent_Tmp_File &) = delete;

    // The file is made in the view directory dir_path (as the agent reaches
    // it below the view root), its temporary names recorded in the view's
    // storage, in the pool the view keeps them in (or, for a storage that
    // is no view's, in the storage directory storage as named). Before
    // create or keep.
    void use_records(const std::shared_ptr<TNAgent_Tmp_Record::Pool> &pool, const std::string &dir_path);
    void use_records(const std::string &storage, const std::string &dir_path);
    // In the agent's own storage: the file is named and held as there, and
    // only the aside name its removal moves it to is recorded (in pool's
    // storage, or in storage, for the directory dir_path), so that a kill
    // between that move and the unlink leaves nothing the next clean-up
    // there does not remove.
    void record_asides(const std::shared_ptr<TNAgent_Tmp_Record::Pool> &pool, const std::string &dir_path);
    void record_asides(const std::string &storage, const std::string &dir_path);
    // A new, empty, held file in dirfd (duplicated; the caller keeps its
    // own). In a view directory it has no name where the file system
    // allows (name() is empty), else it is named prefix and five digits
    // under a record; in the agent's storage it is named so from the
    // start. Drops a file held before. 0, or an errno value.
    int create(int dirfd, const char *prefix);
    // Gives the regular file at leaf in dirfd a second name, prefix and
    // five digits, recorded and held: what a replace would take from leaf
    // stays reachable, to be put back with place or dropped with the
    // holder. The file as it is then is what a replace gives up: a write
    // from then on keeps it. 0 or an errno value.
    int keep(int dirfd, const char *prefix, const std::string &leaf);
    // Copies the bytes of src, from its position, into the file. 0 or an
    // errno value.
    int copy_from(int src_fd);
    // The file's own mode and times (null: now). 0 or an errno value.
    int set_mode(mode_t mode);
    int set_times(const struct timespec times[2]);
    // fsync of the file, and of its directory. 0 or an errno value.
    int sync();
    int sync_dir();
    // Gives the file the name leaf in its directory, never over an
    // existing name. On success the holder is empty and the hold gone; on
    // failure the file stays held. 0 or an errno value.
    int place(const std::string &leaf);

    // What place_recorded did.
    struct Placing {
        int place_err = 0;     // the place failed (errno): the kept file is back, or beside
        int record_status = 0; // the record's status
        int take_back_err = 0; // the placed file could not be taken back (errno)
        int put_back_err = 0;  // the kept file could not go back to leaf (errno)
        std::string kept_as;   // then the name it stays under beside leaf
    };
    // Places the finished file at leaf (over the file kept holds, which
    // keep took from leaf, only while leaf is still that file unchanged; a
    // file saved there meanwhile, or a write into it, is never replaced,
    // and the place fails with ESTALE; with none, never over a name) and runs
    // record, the view's own record of the change. When record fails (a
    // non-zero status) the change is undone as far as the file system
    // lets it: the file placed here is taken back, only while leaf is
    // still it, and the kept file goes back to leaf; where it cannot, its
    // bytes stay beside leaf under "<leaf>.keep" (then ".keep.1", ...,
    // never over another file; a long leaf cut to fit), a name the agent
    // never removes. The kept file has that name already from just before
    // it gives up leaf until record succeeds: a kill in between leaves its
    // bytes there. When record succeeds the kept file goes.
    Placing place_recorded(const std::string &leaf, TNAgent_Tmp_File *kept,
                           const std::function<int()> &record);
    // Removes the file (only while its name is still this file) and lets
    // go of it. Nothing when there is none.
    void discard();

    bool active() const
    {
        return fd_.valid();
    }
    int fd() const
    {
        return fd_.get();
    }
    int dir_fd() const
    {
        return dir_.get();
    }
    // Empty for a file that has no name yet.
    const std::string &name() const
    {
        return name_;
    }

    // Removes from dirfd, a directory of the agent's own storage, the files
    // named prefix and five digits that no holder holds: the leftovers of
    // killed copies. Each removal's aside name is recorded through aside
    // (bound: in its storage, where the records of dirfd's aside names
    // left by killed removals are settled first).
    static void remove_dead(int dirfd, const char *prefix, TNAgent_Tmp_Record *aside);
    // Whether name is prefix and five digits.
    static bool is_tmp_name(const char *name, const char *prefix);
    // Whether name is one the agent gives a named temporary file in the view.
    static bool is_copy_name(const char *name);
    // The names in dirfd that are prefix and five digits.
    static std::vector<std::string> tmp_names(int dirfd, const char *prefix);
    // A new file in dirfd named prefix and five digits (*name), opened for
    // reading and writing and held: a descriptor, or -1 with errno set. No
    // cleaner ever meets it unheld: one that tested it first makes this
    // try another name.
    static int open_held(int dirfd, const char *prefix, std::string *name);
    // Whether no one holds the open file fd; the caller then holds it
    // (shared, or exclusive: fd open for writing) until it closes fd.
    // False where the file system keeps no such locks.
    static bool unheld(int fd, bool exclusive);

  private:
    int create_named(const char *prefix);
    int link_named(const char *prefix);
    int keep_aside(const std::string &leaf, std::string *kept_as);
    int replace_kept(const std::string &leaf, TNAgent_Tmp_File *kept);
    // replace_kept where the file system has no exchange: leaf, while it
    // is still the kept file as seen, goes and the copy takes the name.
    // 0 (placed) or an errno value (this copy's name gone).
    int replace_unexchanged(const std::string &leaf, TNAgent_Tmp_File *kept, const struct stat &seen);
    // replace_kept after the exchange: what leaf held, now under this
    // copy's name, is the kept file as seen (its second name goes, 0), or
    // a save or a write that came meanwhile, exchanged back to leaf
    // (ESTALE; another errno value when that fails, the save then staying
    // under this copy's name, which is no longer the agent's).
    int settle_exchange(const std::string &leaf, TNAgent_Tmp_File *kept, const struct stat &seen);
    // Renames the file's name to "<leaf>.keep" (or ".keep.N", never over
    // another name; cut to fit when leaf is long): a name of the user's,
    // which no clean-up removes. 0 or an errno value.
    int keep_named(const std::string &leaf);
    // Removes name from dirfd while it is the file seen describes
    // (remove_own: this file as it is now, in its directory), the name it
    // passes through on its way recorded; *left_as as remove_seen_at has
    // it (own_writer as it has it). 0 or an errno value.
    int remove_at(int dirfd, const std::string &name, const struct stat &seen,
                  std::string *left_as = nullptr, bool own_writer = false);
    int remove_own(const std::string &name);
    // Whether the file's name in its directory is still this file.
    bool holds_name() const;
    void put_back(const std::string &leaf, Placing *out);
    void drop_name();
    void release();

    TNAgent_View_Path::Fd dir_;
    TNAgent_View_Path::Fd fd_;
    // A kept file's, from the replace on: nobody writes it unseen until it
    // goes or goes back.
    TNAgent_View_Path::Lease lease_;
    // A kept file as it was when kept.
    struct stat kept_seen_ = {};
    std::string name_;
    // Bound in a view directory: its names are recorded there.
    TNAgent_Tmp_Record record_;
    // Where (use_records, record_asides), for the records of further names.
    std::string storage_;
    std::shared_ptr<TNAgent_Tmp_Record::Pool> pool_;
    std::string dir_path_;
};

#endif
