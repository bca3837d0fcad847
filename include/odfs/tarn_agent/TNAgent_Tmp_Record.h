// The agent's own record of a temporary name it gives a file in a directory
// of the view: the directory (device and inode, and its path, by which the
// start of the view reaches it again), the name and the file's inode; for
// the name a removal moves a file aside to, also what the removal saw of
// the file (its size and modification time) and the name it had. A record
// is written in the view storage's "tmp_names" directory before the name
// exists, held (an exclusive lock of its open file, which the kernel drops
// when the holder closes it or dies) while the name is the agent's, and
// removed once the name is placed or gone.
//
// A view keeps its record files open between uses (a Pool): one held and
// emptied after its use is taken again by the next writer, so that a record
// costs a write into a file that exists, never a file made and removed in
// the storage each time. An empty record records nothing.
//
// A record no one holds is what a killed agent left: the next copy into
// that directory, and the start of the view, remove the file it names when
// that is still the very file (same directory, name and inode) and no one
// holds it, and then the record. A file moved aside goes only while it is
// still as the removal saw it; one written since is the user's and gets
// its name back, or, where a newer file has taken that name, stays aside
// and the agent's log says where. Nothing else is ever removed: a user's
// file that looks like a temporary one (name, mode, attributes) has no
// record and stays.
#ifndef ODFS_TARN_AGENT_TNAGENT_TMP_RECORD_H
#define ODFS_TARN_AGENT_TNAGENT_TMP_RECORD_H

#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "odfs/tarn_agent/TNAgent_View_Path.h"

class TNAgent_Held_Cache;

class TNAgent_Tmp_Record : public TNAgent_View_Path::Aside_Record
{
  public:
    // The directory of the view storage that holds the records.
    static const char kDirName[];

    // One record file: open, held, and the records' directory it is in.
    struct File {
        TNAgent_View_Path::Fd dir;
        TNAgent_View_Path::Fd fd;
        std::string name;
        // The pool's directory when the file was made: a file of one the
        // pool has left since is not kept.
        unsigned long dir_gen = 0;
    };

    // The record files of one view's storage, kept open and held between
    // uses, and the view's cleartext cache their clean-ups compare with.
    class Pool
    {
      public:
        // storage_dir: the storage as the view holds it; the records'
        // directory is reached beneath it, never by the storage's name.
        // cache: the view's cleartext cache as it holds it (null: none).
        Pool(const std::string &storage, const TNAgent_View_Path::Held_Dir &storage_dir,
             std::shared_ptr<TNAgent_Held_Cache> cache);
        // Removes the files no writer has.
        ~Pool();
        Pool(const Pool &) = delete;
        Pool &operator=(const Pool &) = delete;
        // The storage's name, as the view knows it (its log is kept there).
        const std::string &storage() const
        {
            return storage_;
        }
        // The files are this process's: a child made by fork shares their
        // locks with it, and writes its records on its own.
        bool here() const;
        // A file no writer has, or a new one; 0 or an errno value.
        int take(File *out);
        // The file, emptied, waits for the next writer; one that cannot be
        // emptied goes.
        void give_back(File *file);
        // True when name in recs is one of this pool's files (held by this
        // process): that name, and still that file.
        bool is_mine(int recs, const std::string &name);
        // The records' directory as it is now, and whether it is as it was
        // when a listing last found in it no record but this pool's own.
        bool known_clean(struct stat *now);
        // A listing that began with the directory as now found no record
        // but this pool's own.
        void set_clean(const struct stat &now);
        // The records' directory beneath the held storage (made when
        // missing with make), through no link. A descriptor, or -1 with
        // errno set.
        int open_rec_dir(bool make) const;
        // The cleartext cache file at rel (below the cache root), its
        // directory as the view's held cache gives it (through no link),
        // opened for reading as a regular file and no link (*st gets its
        // attributes). A descriptor, or -1 with errno set.
        int open_cache_file(const std::string &rel, struct stat *st) const;
        // The view holds its cache anew (it started).
        void set_cache(std::shared_ptr<TNAgent_Held_Cache> cache);
        // recs (as listed: listed) is the records' directory now: when it
        // is not the pool's (removed, or moved aside and made again), the
        // pool's files go and the next ones are made in recs.
        void follow_dir(int recs, const struct stat &listed);

      private:
        // A descriptor of the records' directory, opened at the first use.
        int dup_dir(TNAgent_View_Path::Fd *out, unsigned long *gen);
        // Leaves the directory and its idle files; under mutex_.
        void leave_dir();

        const std::string storage_;
        const TNAgent_View_Path::Held_Dir storage_dir_;
        const pid_t pid_;
        mutable std::mutex mutex_; // guards everything below; nothing else is taken under it
        std::shared_ptr<TNAgent_Held_Cache> cache_;
        TNAgent_View_Path::Fd dir_;
        std::vector<File> idle_;
        std::map<std::string, std::pair<dev_t, ino_t>> mine_;
        unsigned long dir_gen_ = 0;
        bool clean_ = false;
        struct stat clean_at_ {};
    };

    TNAgent_Tmp_Record() = default;
    // Removes a record still written.
    ~TNAgent_Tmp_Record() override;
    TNAgent_Tmp_Record(const TNAgent_Tmp_Record &) = delete;
    TNAgent_Tmp_Record &operator=(const TNAgent_Tmp_Record &) = delete;

    // Where the records are kept and the path of the directory whose names
    // they record: a view's storage as the view holds it, its records in
    // its pool (in a process the pool is not of, a child made by fork, in
    // the storage as named); or a storage that is no view's, as named.
    void bind(const std::shared_ptr<Pool> &pool, const std::string &dir_path);
    void bind(const std::string &storage, const std::string &dir_path);
    bool bound() const
    {
        return !storage_.empty();
    }
    const std::string &storage() const
    {
        return storage_;
    }
    // bind for a file at full_path of the view whose records pool keeps
    // (its directory's names); left unbound with no pool.
    void bind_view(const std::shared_ptr<Pool> &pool, const std::string &full_path);
    // clean_dir for dirfd, in the storage this record is bound to (its
    // pool's when it has one).
    void clean(int dirfd) const;
    // Writes the record of name in dirfd, the file's inode ino (0: not made
    // yet), or writes it again over the one this holder has. 0 or an errno
    // value.
    int write(int dirfd, const std::string &name, ino_t ino);
    // write for the name aside a removal moves the file seen to from leaf,
    // with what it saw of the file. Unbound (no view storage), it records
    // nothing.
    int write_aside(int dirfd, const std::string &aside, const std::string &leaf,
                    const struct stat &seen) override;
    // Removes the record, if any.
    void drop() override;
    // What a removal compares the file's bytes with before the unlink, so
    // that a clean-up after a kill compares them again: nothing; the
    // cleartext cache file at a path below the cache root; or (read from
    // records an older agent wrote) a copy that went with the agent, with
    // which the clean-up never takes the file for unchanged. For the aside
    // records written after.
    enum Compared { kNothing = 0, kCacheFile = 1, kGoneCopy = 2 };
    void compare_with(Compared what, const std::string &cache_rel = std::string())
    {
        compared_ = what;
        compared_with_ = cache_rel;
    }

    // The records of dead holders for the directory dirfd: each names a
    // file removed when it is still that file and no one holds it (an aside
    // file: still as the removal saw it, else given back its name); the
    // records go. In a view's storage, as its pool keeps it (a file
    // compared with a cached version is compared with the view's held
    // cache), or in a storage that is no view's, as named.
    static void clean_dir(const std::shared_ptr<Pool> &pool, int dirfd);
    static void clean_dir(const std::string &storage, int dirfd);
    // Every record of a dead holder, its directory reached again below the
    // view root (view_rootfd, held under the path view_root), through no
    // link, and acted on as clean_dir does when it is still the recorded
    // directory. A record whose directory is gone goes.
    // With cache_rootfd (the held cleartext cache directory, named
    // cache_root), the records of names in directories below it likewise.
    static void clean_all(const std::shared_ptr<Pool> &pool, int view_rootfd, const std::string &view_root,
                          int cache_rootfd = -1, const std::string &cache_root = std::string());
    static void clean_all(const std::string &storage, int view_rootfd, const std::string &view_root,
                          int cache_rootfd = -1, const std::string &cache_root = std::string());

  private:
    // Writes text as this holder's record, over the one it has. 0 or an
    // errno value (then the record is gone).
    int put(const std::string &text);

    // storage and pool as bind had them: the pool when it is this
    // process's (null: the records are made in storage as named).
    void bind_in(const std::string &storage, const std::shared_ptr<Pool> &pool, const std::string &dir_path);
    // clean_dir and clean_all in storage, with the view's pool when it is a
    // view's (its record files only while the pool is this process's).
    static void clean_dir_in(const std::string &storage, const std::shared_ptr<Pool> &view, int dirfd);
    static void clean_all_in(const std::string &storage, const std::shared_ptr<Pool> &view, int view_rootfd,
                             const std::string &view_root, int cache_rootfd, const std::string &cache_root);

    std::string storage_;
    std::string dir_path_;
    // The view's pool the records are kept in (null: none, or not this
    // process's).
    std::shared_ptr<Pool> pool_;
    File rec_;
    Compared compared_ = kNothing;
    std::string compared_with_;
};

#endif
