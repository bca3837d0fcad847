// The fixture of the tests that change a view's file while Checkin or
// Mkelem runs: elements to check in, the requests, and what the replies
// and the cache must then show.
#ifndef KORVID_TESTS_CLIENTOPS_CHECKIN_KEEP_FIXTURE_H
#define KORVID_TESTS_CLIENTOPS_CHECKIN_KEEP_FIXTURE_H

#include "checkin_checkout_fixture.h"

#include <filesystem>
#include <string>

#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "tbs/tbs_uuid.h"
#include "view_step_hook.h"

namespace clientops_test
{
namespace
{

namespace fs = std::filesystem;

// The bytes the user checks in, and what an editor writes meanwhile: of
// the same length, so that only the file's times can tell the change.
const char kRead[] = "the text as checked in\n";
const char kInPlace[] = "THE TEXT WRITTEN AGAIN\n";
const char kSaved[] = "a later save, kept whole\n";
static_assert(sizeof kRead == sizeof kInPlace, "a write in place of the same size");
// What a program writes through a shared mapping of the file.
const char kMapped[] = "the text mapped, later\n";
static_assert(sizeof kRead == sizeof kMapped, "a mapping writes within the file");

// Every oid a case uses is new_oid(n + k * kCases) for a k of its own, all
// below 256 (the last two hex digits of an oid the fixture makes).
const unsigned kFirst = 100;
const unsigned kCases = 15;

class CheckinKeep : public ViewFileSteps
{
  protected:
    // Elements f<n>.c in src, one a case, loaded at the server before the
    // view lists src.
    void add_elements()
    {
        server().edit_model([&](korvid_sim::SimViewModel &m) {
            for (unsigned n = kFirst; n < kFirst + kCases; ++n)
                m.add_object(m.dir_of_path(src()),
                             korvid_sim::SimViewModel::file("f" + std::to_string(n) + ".c",
                                                            new_oid(n), new_oid(n + kCases), 40));
        });
        settle(src());
    }

    enum Op { kCheckin, kCheckinNull, kMkelem };

    // The request of op on case n's file, its version ver (for the cache)
    // and the file's client path p.
    std::string request(Op op, unsigned n, std::string *p, std::string *ver)
    {
        *p = src() + "/f" + std::to_string(n) + ".c";
        *ver = new_oid(n + 2 * kCases);
        if (op == kMkelem) {
            *p = src() + "/new" + std::to_string(n) + ".c";
            const std::string elem = new_oid(n + 3 * kCases);
            server().edit_model([&](korvid_sim::SimViewModel &m) {
                m.add_object(m.dir_of_path(src()),
                             korvid_sim::SimViewModel::file("new" + std::to_string(n) + ".c", *ver, elem,
                                                            sizeof kRead - 1));
                // The server holds the bytes the client tool sent it.
                m.cltxt_data[*ver] = kRead;
            });
            driver_knows(1, *ver, elem);
            return korvid_sim::client_request_xml(
                "Mkelem", "44",
                text_element("path", *p) + text_element("replica-uuid", alpha().replica) +
                    "<mkelem-flags make-path=\"false\" is-checked-out=\"false\" "
                    "is-link=\"false\"/>" +
                    text_element("new-ver-oid", *ver));
        }
        settle(src(), "f" + std::to_string(n) + ".c");
        server_checks_in(server().model().dir_of_path(src()), "f" + std::to_string(n) + ".c", *ver, kRead);
        return checkin_xml(*p, alpha().replica, op == kCheckin ? *ver : null_oid_text());
    }

    // The reply says the view's file was kept, as op words it.
    void says_kept(Op op, const Reply &reply, const std::string &full)
    {
        EXPECT_EQ(reply.status(), 20001) << last_response();
        const std::string says = op == kMkelem ? "Unable to remove \"" : "Unable to unlink file \"";
        EXPECT_EQ(reply.message.find(says + full + "\""), 0u) << last_response();
        EXPECT_NE(reply.message.find("changed"), std::string::npos) << last_response();
    }

    // Nothing of the agent's is left in src.
    void nothing_left()
    {
        for (const auto &e : fs::directory_iterator(in_view(src())))
            EXPECT_NE(e.path().filename().string().rfind(".tna", 0), 0u) << e.path();
    }

    // The server's version ver holds bytes: those the client tool sent it.
    void server_holds(const std::string &ver, const std::string &bytes)
    {
        server().edit_model([&](korvid_sim::SimViewModel &m) { m.cltxt_data[ver] = bytes; });
    }

    // What a read of version ver gets, from the cache or the server.
    std::string read_version(const std::string &ver)
    {
        tbs_uuid_t vob;
        EXPECT_EQ(tbs_str_to_uuid(alpha().replica.c_str(), &vob), 0);
        TNAgent_Cleartext fetch(vob, oid_from_text(ver), cache_dir(), nullptr);
        EXPECT_EQ(fetch.getcleartext(nullptr), 0) << fetch.get_error_message();
        return read(fetch.get_cache_path());
    }
};

} // namespace
} // namespace clientops_test

#endif
