// A temporary file that becomes a file in a directory the caller opened
// (a directory of the view, or of the cleartext cache): made in that
// directory's descriptor, written through its own descriptor, given its
// mode and times through it, and then either placed under its final name in
// the same directory, with or without replacing what is there, or removed.
// No step goes back to the file system by path, so a directory renamed or
// swapped for a link after the caller opened it cannot send a step
// elsewhere.
//
// While it lives the file is held (an exclusive lock of its open file, which
// the kernel drops when the holder closes it or dies) and marked as the
// agent's own (the mode kMarkMode until the caller gives it its own): a
// later copy into the directory removes the files that carry the mark and
// that no one holds, which only a killed copy leaves, and never a user's
// file that happens to have such a name.
#ifndef ODFS_TARN_AGENT_TNAGENT_TMP_FILE_H
#define ODFS_TARN_AGENT_TNAGENT_TMP_FILE_H

#include <string>

#include <sys/stat.h>
#include <sys/types.h>

class TNAgent_Tmp_File
{
  public:
    // Sticky, owner read and write only: a mode no file of the user's has
    // (the sticky bit means nothing on a file), and one that still lets
    // the writer reopen the file by its name and a cleaner open it to test
    // the hold.
    static const mode_t kMarkMode = S_ISVTX | S_IRUSR | S_IWUSR;

    TNAgent_Tmp_File();
    // Removes a file not placed.
    ~TNAgent_Tmp_File();
    TNAgent_Tmp_File(const TNAgent_Tmp_File &) = delete;
    TNAgent_Tmp_File &operator=(const TNAgent_Tmp_File &) = delete;

    // A new, empty, held and marked file in dirfd (duplicated; the caller
    // keeps its own) named prefix and five digits. Drops a file held
    // before. 0, or an errno value.
    int create(int dirfd, const char *prefix);
    // Gives the regular file at leaf in dirfd a second name, prefix and
    // five digits, held like a new file but not marked (it keeps its own
    // mode): what a replace would take from leaf stays reachable, to be
    // put back with set_mode and place, or dropped with the holder. 0 or
    // an errno value.
    int keep(int dirfd, const char *prefix, const std::string &leaf);
    // Marks a kept file once its name is its only one: a kill from here on
    // leaves it to the clean-up. A file still linked elsewhere stays
    // unmarked, its mode being that other name's too.
    void mark_kept();
    // Copies the bytes of src, from its position, into the file. 0 or an
    // errno value.
    int copy_from(int src_fd);
    // The file's own mode (which ends the mark) and times (null: now).
    // 0 or an errno value.
    int set_mode(mode_t mode);
    int set_times(const struct timespec times[2]);
    // fsync of the file, and of its directory. 0 or an errno value.
    int sync();
    int sync_dir();
    // Renames the file to leaf in its directory: never over an existing
    // name unless replace is set. Its mode must have been set (EINVAL
    // otherwise: a marked file is never placed). On success the holder is
    // empty and the hold gone; on failure the file stays held. 0 or an
    // errno value.
    int place(const std::string &leaf, bool replace);
    // Removes the file (only while its name is still this file) and lets
    // go of it. Nothing when there is none.
    void discard();

    bool active() const
    {
        return fd_ >= 0;
    }
    int fd() const
    {
        return fd_;
    }
    int dir_fd() const
    {
        return dir_fd_;
    }
    const std::string &name() const
    {
        return name_;
    }

    // Removes from dirfd the files named prefix and five digits that carry
    // the mark and that no holder holds: the leftovers of killed copies.
    static void remove_dead(int dirfd, const char *prefix);
    // Whether name is prefix and five digits.
    static bool is_tmp_name(const char *name, const char *prefix);

  private:
    void release();

    int dir_fd_ = -1;
    int fd_ = -1;
    std::string name_;
    bool marked_ = false;
    bool held_ = false;
    bool kept_attr_ = false;
};

#endif
