// tarn_agent as a process while the user of the view has planted symbolic
// links among its files, pointing out of the view: the client operations
// that act on the view's files (Checkin, Move, Hijack, Mkelem) refuse with a
// status naming the path, and the files outside keep their place, mode,
// times and bytes. No cleartext cache entry is ever a link.
#include "agent_model_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <string>

#include "clientops_fixture.h"
#include "tbs/tbs_uuid.h"

namespace {

namespace fs = std::filesystem;
using agent_proc::Agent;
using korvid_sim::ClientReply;
using korvid_sim::ClientSim;

const char kTxId[] = "52";
// Times the outside files carry, so that a touch through a link shows.
const time_t kOldTime = 1000000000;

class ViewLinks;

// One operation driven at a view with a link planted: prepare does the
// tool's server work and plants the link, and returns the request and the
// path (as the request names it) that the refusal must name.
struct LinkCase {
    const char *name;
    void (ViewLinks::*prepare)(std::string *xml, std::string *refused);
};

class ViewLinks : public clientops_test::AgentWithClient, public ::testing::WithParamInterface<LinkCase> {
public:
    std::string tag() const { return alpha().tag; }
    std::string outside() const { return path("outside"); }

    // A file of the user's outside the view, with old times.
    void write_outside(const std::string &name, const std::string &bytes)
    {
        fs::create_directories(outside());
        const std::string p = outside() + "/" + name;
        korvid_test::write_file(p, bytes);
        ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
        const struct timeval times[2] = {{kOldTime, 0}, {kOldTime, 0}};
        ASSERT_EQ(::utimes(p.c_str(), times), 0);
    }

    // The view's directory vob_dir made a link to the outside directory
    // (what the view had there is put aside).
    void link_view_dir(const std::string &vob_dir)
    {
        fs::create_directories(outside());
        const std::string at = in_view(vob_dir);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(at)))
            fs::rename(at, path("aside"), ec);
        ASSERT_FALSE(ec) << at;
        fs::create_directories(fs::path(at).parent_path());
        ASSERT_EQ(::symlink(outside().c_str(), at.c_str()), 0) << at;
    }

    // The view's file vob_file made a link to the outside file name.
    void link_view_file(const std::string &vob_file, const std::string &name)
    {
        const std::string at = in_view(vob_file);
        ::unlink(at.c_str());
        fs::create_directories(fs::path(at).parent_path());
        ASSERT_EQ(::symlink((outside() + "/" + name).c_str(), at.c_str()), 0) << at;
    }

    // Links found in the cleartext cache (there must be none).
    std::string cache_links() const
    {
        std::string out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(path("cache"), ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->is_symlink())
                out += it->path().string() + " ";
        return out;
    }

    // ---- the cases --------------------------------------------------------
    // Checked out, then the copy replaced by a link to a file outside.
    void checkin_of_a_link(std::string *xml, std::string *refused)
    {
        const std::string p = tag() + "/README";
        checkout(p);
        write_outside("target", "outside bytes\n");
        link_view_file(p, "target");
        *xml = checkin(p);
        *refused = p;
    }
    // Checked out, then the copy's directory replaced by a link to an
    // outside directory holding a file of the same name.
    void checkin_through_a_directory_link(std::string *xml, std::string *refused)
    {
        const std::string p = tag() + "/src/main.c";
        checkout(p);
        write_outside("main.c", "outside main.c\n");
        link_view_dir(tag() + "/src");
        *xml = checkin(p);
        *refused = p;
    }
    // The moved name's source directory is a link to an outside directory.
    void move_out_of_a_directory_link(std::string *xml, std::string *refused)
    {
        write_outside("main.c", "outside main.c\n");
        link_view_dir(tag() + "/src");
        ASSERT_NE(remote_.move_name(tag() + "/src/main.c", tag() + "/main.c"), 0u);
        *xml = move(tag() + "/src", tag(), "main.c", "main.c");
        *refused = tag() + "/src/main.c";
    }
    // The user's working copy would be moved into a directory that is a
    // link to an outside directory.
    void move_into_a_directory_link(std::string *xml, std::string *refused)
    {
        fs::create_directories(in_view(tag()));
        korvid_test::write_file(in_view(tag() + "/README"), "working copy\n");
        write_outside("other", "outside\n");
        link_view_dir(tag() + "/src");
        ASSERT_NE(remote_.move_name(tag() + "/README", tag() + "/src/README.txt"), 0u);
        *xml = move(tag(), tag() + "/src", "README", "README.txt");
        *refused = tag() + "/README";
    }
    // Hijacked, then the copy replaced by a link: a second Hijack touches
    // the times of the view's own file only.
    void hijack_again_of_a_link(std::string *xml, std::string *refused)
    {
        const std::string p = tag() + "/src/main.c";
        hijack(p);
        write_outside("target", "outside bytes\n");
        link_view_file(p, "target");
        *xml = korvid_sim::client_hijack_xml(kTxId, p);
        *refused = p;
    }
    // Hijacked, then the copy's directory replaced by a link.
    void hijack_again_through_a_directory_link(std::string *xml, std::string *refused)
    {
        const std::string p = tag() + "/src/main.c";
        hijack(p);
        write_outside("main.c", "outside main.c\n");
        link_view_dir(tag() + "/src");
        *xml = korvid_sim::client_hijack_xml(kTxId, p);
        *refused = p;
    }
    // The hijacked copy would be written through a directory link.
    void hijack_through_a_directory_link(std::string *xml, std::string *refused)
    {
        const std::string p = tag() + "/src/main.c";
        write_outside("main.c", "outside main.c\n");
        link_view_dir(tag() + "/src");
        *xml = korvid_sim::client_hijack_xml(kTxId, p);
        *refused = p;
    }
    // A new element whose private file lies behind a directory link.
    void mkelem_through_a_directory_link(std::string *xml, std::string *refused)
    {
        const std::string p = tag() + "/src/new.c";
        write_outside("new.c", "int outside;\n");
        link_view_dir(tag() + "/src");
        sim_.set_xstat_path(p, private_file_xstat(13));
        const std::string v = remote_.make_element(p);
        ASSERT_FALSE(v.empty());
        *xml = korvid_sim::client_mkelem_xml(kTxId, p, alpha().replica, v);
        *refused = p;
    }

    // ---- the tool's steps before ------------------------------------------
    void checkout(const std::string &p)
    {
        const std::string co = remote_.checkout(p);
        ASSERT_FALSE(co.empty());
        ClientReply r = request(korvid_sim::client_checkout_xml(kTxId, p, alpha().replica, co));
        ASSERT_EQ(r.status(), 0) << r.message << agent_->err();
    }
    std::string checkin(const std::string &p)
    {
        const std::string v = remote_.checkin(p, "checked in\n");
        EXPECT_FALSE(v.empty());
        return korvid_sim::client_checkin_xml(kTxId, p, alpha().replica, v);
    }
    void hijack(const std::string &p)
    {
        ClientReply r = request(korvid_sim::client_hijack_xml(kTxId, p));
        ASSERT_EQ(r.status(), 0) << r.message << agent_->err();
    }
    static std::string move(const std::string &src, const std::string &dst, const std::string &old_name,
                            const std::string &new_name)
    {
        korvid_sim::ClientMoveFields f;
        f.src_path = src;
        f.dst_path = dst;
        f.old_name = old_name;
        f.new_name = new_name;
        return korvid_sim::client_move_xml(kTxId, f);
    }
};

TEST_P(ViewLinks, RefusedAndNothingOutsideTouched)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    std::string xml;
    std::string refused;
    (this->*GetParam().prepare)(&xml, &refused);
    ASSERT_FALSE(HasFatalFailure());
    const auto before = clientops_test::dir_state(outside());
    ASSERT_FALSE(before.empty());

    ClientReply r = request(xml);
    EXPECT_EQ(r.status(), 20001) << r.message << agent_->err();
    EXPECT_NE(r.message.find(refused), std::string::npos) << r.message;
    EXPECT_EQ(clientops_test::dir_state(outside()), before);
    EXPECT_EQ(cache_links(), "");
}

void PrintTo(const LinkCase &c, std::ostream *os)
{
    *os << c.name;
}

const LinkCase kCases[] = {
    {"CheckinOfALink", &ViewLinks::checkin_of_a_link},
    {"CheckinThroughADirectoryLink", &ViewLinks::checkin_through_a_directory_link},
    {"MoveOutOfADirectoryLink", &ViewLinks::move_out_of_a_directory_link},
    {"MoveIntoADirectoryLink", &ViewLinks::move_into_a_directory_link},
    {"HijackAgainOfALink", &ViewLinks::hijack_again_of_a_link},
    {"HijackAgainThroughADirectoryLink", &ViewLinks::hijack_again_through_a_directory_link},
    {"HijackThroughADirectoryLink", &ViewLinks::hijack_through_a_directory_link},
    {"MkelemThroughADirectoryLink", &ViewLinks::mkelem_through_a_directory_link},
};

INSTANTIATE_TEST_SUITE_P(E2eLinks, ViewLinks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LinkCase> &i) { return std::string(i.param.name); });

} // namespace
