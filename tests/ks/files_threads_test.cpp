// File utilities raced by threads: directory paths created twice at once,
// unique renames against files that appear at the same moment, temporary
// names taken by several threads.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "ks/fileutl.h"
#include "support/test_support.h"

namespace
{

using korvid_test::read_file;
using korvid_test::write_file;

// The threads of each test store their results in plain variables of the test body. These are read
// only after join(), which orders the writes before the reads.
class FilesThreads : public korvid_test::SandboxTest
{
};

TEST_F(FilesThreads, TwoThreadsCreateTheSameTree)
{
    for (int round = 0; round < 50; round++) {
        // A new top directory in each round, so every level has to be created again and can be
        // raced for.
        std::string leaf = path("r" + std::to_string(round) + "/a/b/c/d/e");
        std::atomic<int> go{0};
        int rc[2] = {-1, -1};
        auto worker = [&](int k) {
            go.fetch_add(1);
            // Spins until both threads have arrived, so that the two calls start as close together
            // as possible.
            while (go.load() < 2) {
            }
            // The last argument 0 leaves the final component uncreated, which is why the check
            // below stops at "d".
            rc[k] = fileutl_mkpath(leaf.c_str(), 0777, 0);
        };
        std::thread t0(worker, 0), t1(worker, 1);
        t0.join();
        t1.join();
        // Both calls must succeed: a directory that the other thread made first is no error.
        EXPECT_EQ(rc[0], 0) << round;
        EXPECT_EQ(rc[1], 0) << round;
        struct stat st;
        EXPECT_EQ(stat(path("r" + std::to_string(round) + "/a/b/c/d").c_str(), &st), 0);
    }
}

TEST_F(FilesThreads, RenameUniqueLosesNothingToAFileAppearingMeanwhile)
{
    // One thread moves "f" aside while another creates "f.old.1" exclusively
    // at the same moment: whichever wins, both contents survive.
    for (int round = 0; round < 200; round++) {
        std::string d = path("d" + std::to_string(round));
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        write_file(d + "/f", "moved");
        // With "f.old" taken, the rename has to move on to "f.old.1", the very name the other
        // thread is after.
        write_file(d + "/f.old", "older");
        std::atomic<int> go{0};
        int rc = -1;
        char out[FILEUTL_MAX_PNAME] = "";
        bool created = false;
        std::thread mover([&] {
            go.fetch_add(1);
            while (go.load() < 2) {
            }
            rc = fileutl_rename_unique((d + "/f").c_str(), ".old", sizeof out, out);
        });
        std::thread creator([&] {
            go.fetch_add(1);
            while (go.load() < 2) {
            }
            // O_EXCL makes the open fail if the mover already holds the name, so this thread
            // cannot overwrite the moved file.
            int fd = open((d + "/f.old.1").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) {
                created = write(fd, "appeared", 8) == 8;
                close(fd);
            }
        });
        mover.join();
        creator.join();
        ASSERT_EQ(rc, 0) << round;
        EXPECT_EQ(read_file(out), "moved") << round;
        EXPECT_EQ(read_file(d + "/f.old"), "older") << round;
        if (created)
            EXPECT_EQ(read_file(d + "/f.old.1"), "appeared") << round;
        else
            EXPECT_EQ(std::string(out), d + "/f.old.1") << round;
    }
}

TEST_F(FilesThreads, TemporaryNamesAreNeverShared)
{
    std::vector<std::string> names[4];
    std::vector<std::thread> threads;
    // Each thread fills its own vector, so no lock is needed. k is captured by value because the
    // loop goes on changing it.
    for (int k = 0; k < 4; k++)
        threads.emplace_back([&, k] {
            for (int i = 0; i < 50; i++) {
                char name[FILEUTL_MAX_PNAME];
                FILE *fp = fileutl_tmpfile_ext(dir_.c_str(), "t", nullptr, name, sizeof name);
                if (fp == nullptr)
                    continue;
                // The file is closed but not removed, so its name stays taken for the other
                // threads.
                fclose(fp);
                names[k].push_back(name);
            }
        });
    for (auto &t : threads)
        t.join();
    std::set<std::string> all;
    size_t total = 0;
    for (const auto &v : names) {
        total += v.size();
        all.insert(v.begin(), v.end());
    }
    // Four threads with 50 names each; a failed creation, skipped above, shows up here as a
    // smaller total.
    EXPECT_EQ(total, 200u);
    EXPECT_EQ(all.size(), total);
}

} // namespace
