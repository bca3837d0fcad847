// What the cleartext tests share: a view made and served by the client-
// operation harness (cache root cache_dir(), text mode "unix"), a "/cltxt/"
// GET handler of the simulated server that serves bytes generated from the
// requested version oid, and looks at the cache tree.
#ifndef SYNC_CLEARTEXT_FIXTURE_H
#define SYNC_CLEARTEXT_FIXTURE_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clientops_fixture.h"
#include "odfs/remote_client/rclient_session.h"
#include "odfs/tarn_agent/TNAgent_BG_Cleartext_listener.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"
#include "tbs/tbs_uuid.h"

namespace cleartext_test
{

inline tbs_uuid_t uuid_of(const char *text)
{
    tbs_uuid_t u;
    EXPECT_EQ(tbs_str_to_uuid(text, &u), 0) << text;
    return u;
}

inline tbs_oid_t oid_of(const char *text)
{
    tbs_oid_t o;
    EXPECT_EQ(tbs_str_to_oid(text, &o), 0) << text;
    return o;
}

inline std::string dstr(const tbs_oid_t &o)
{
    char text[TBS_UUID_DSTR_SIZE];
    return tbs_oid_to_dstr(&o, text);
}

// The contents the handler serves for a version (its oid in compact form).
inline std::string version_bytes(const std::string &oid_dstr, size_t size)
{
    uint32_t h = 2166136261u;
    for (char c : oid_dstr)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i++) {
        h = h * 1103515245u + 12345u;
        out[i] = static_cast<char>(h >> 24);
    }
    return out;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string &path, const std::string &bytes, mode_t mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Every file (not directory) below root, as paths relative to it.
inline void files_below(const std::string &root, const std::string &rel,
                        std::vector<std::string> *out)
{
    DIR *d = opendir((root + rel).c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string sub = rel + "/" + name;
        struct stat st;
        if (lstat((root + sub).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            files_below(root, sub, out);
        else
            out->push_back(sub.substr(1));
    }
    closedir(d);
}

// A listener that records what it was told (owned by the fetch; the record
// outlives it).
struct ListenerRecord {
    std::mutex mutex;
    int successes = 0;
    int failures = 0;
    int last_status = 0;
    std::string last_text;
    bool destroyed = false;
};

// Waits (bounded) until the listener is gone: a worker deletes a finished
// item just after the pool counts it idle.
inline bool wait_destroyed(ListenerRecord *record)
{
    for (int i = 0; i < 2000; i++) {
        {
            std::lock_guard<std::mutex> hold(record->mutex);
            if (record->destroyed)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class RecordingListener : public TNAgent_BG_Cleartext_listener
{
  public:
    explicit RecordingListener(ListenerRecord *record) : record_(record) {}
    ~RecordingListener() override
    {
        std::lock_guard<std::mutex> hold(record_->mutex);
        record_->destroyed = true;
    }
    void on_success() override
    {
        std::lock_guard<std::mutex> hold(record_->mutex);
        record_->successes++;
    }
    void on_failure(int status, const std::string &text) override
    {
        std::lock_guard<std::mutex> hold(record_->mutex);
        record_->failures++;
        record_->last_status = status;
        record_->last_text = text;
    }

  private:
    ListenerRecord *record_;
};

class CleartextTest : public clientops_test::ClientOpsTest
{
  protected:
    // Fixture VOB 0's replica: the VOB every fetch here names.
    void SetUp() override
    {
        clientops_test::ClientOpsTest::SetUp();
        if (HasFatalFailure())
            return;
        clientops_test::Reply r = make_view();
        ASSERT_EQ(last_status(), 0) << last_response();
        korvid_sim::RemoteSim::Handler h = [this](const korvid_sim::RemoteRequest &req) {
            return serve(req);
        };
        server().set_get_handler("/cltxt/", h);
        server().set_get_handler("/tarn/cltxt/", h);
        vob_ = uuid_of(clientops_test::fixture_vobs()[0].replica.c_str());
    }

    // The handler: the oid is the path's last but one segment; size_ bytes
    // (or the reply that reply_edit_ makes of them). Waits while the gate
    // is closed.
    korvid_sim::RemoteReply serve(const korvid_sim::RemoteRequest &req)
    {
        std::string path = req.path;
        size_t last = path.rfind('/');
        size_t before =
            last == std::string::npos || last == 0 ? std::string::npos : path.rfind('/', last - 1);
        std::string oid = before == std::string::npos ? std::string()
                                                      : path.substr(before + 1, last - before - 1);
        std::function<void(korvid_sim::RemoteReply &)> edit;
        size_t size;
        {
            std::unique_lock<std::mutex> hold(mutex_);
            served_paths_.push_back(req.path);
            gate_cv_.notify_all();
            gate_cv_.wait_for(hold, std::chrono::seconds(20), [this] { return gate_open_; });
            edit = reply_edit_;
            size = size_;
        }
        korvid_sim::RemoteReply reply;
        korvid_sim::RemotePart part;
        part.headers.emplace_back("Content-ID", "SyncElemData");
        part.body = version_bytes(oid, size);
        reply.parts.push_back(part);
        if (edit)
            edit(reply);
        return reply;
    }

    // GETs of cleartexts the server received.
    int gets() const
    {
        int n = 0;
        for (const korvid_sim::RemoteRequest &r :
             const_cast<CleartextTest *>(this)->server().requests())
            if (r.method == "GET" && r.path.find("/cltxt/") != std::string::npos)
                n++;
        return n;
    }

    void set_gate(bool open)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        gate_open_ = open;
        gate_cv_.notify_all();
    }
    void set_size(size_t size)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        size_ = size;
    }
    void set_reply_edit(std::function<void(korvid_sim::RemoteReply &)> edit)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        reply_edit_ = std::move(edit);
    }

    // Files below the cache root's ".c" (cache and temporary files alike).
    std::vector<std::string> cache_files()
    {
        std::vector<std::string> out;
        files_below(cache_dir() + "/.c", "", &out);
        return out;
    }

    // The version's cache path as a fetch object computes it (no fetch).
    std::string cache_path_of(const tbs_oid_t &oid)
    {
        TNAgent_Cleartext c(vob_, oid, cache_dir(), nullptr);
        bool in = false;
        EXPECT_EQ(c.check_cache(&in), 0) << c.get_error_message();
        return c.get_cache_path();
    }

    tbs_uuid_t vob_;
    std::mutex mutex_;
    std::condition_variable gate_cv_;
    bool gate_open_ = true;
    size_t size_ = 5000;
    std::function<void(korvid_sim::RemoteReply &)> reply_edit_;
    std::vector<std::string> served_paths_;
};

} // namespace cleartext_test

#endif
