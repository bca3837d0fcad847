// What the Checkin and Checkout tests share: request builders, version
// oids the server makes, and a fixture on a served view of the fixture
// model. The client tool's server work is stood in for by editing the
// server's model; the user's files are plain files under the view root.
#ifndef CHECKIN_CHECKOUT_FIXTURE_H
#define CHECKIN_CHECKOUT_FIXTURE_H

#include "clientops_fixture.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Tmp_Record.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "tbs/tbs_uuid.h"

namespace clientops_test
{

// What StartView's clean-up does with the records a killed agent left:
// below the view's held root and its held cache directory.
inline void clean_as_a_start()
{
    TNAgent_View *view = TNAgent_View_Handler::get_view();
    const TNAgent_View_Path::Fd root(view->open_view_root());
    const std::shared_ptr<const TNAgent_View_Path::Fd> cache = view->held_cache_root();
    TNAgent_Tmp_Record::clean_all(view->record_pool(), root.get(), view->get_view_root(),
                                  cache ? cache->get() : -1, view->get_cltxt_cache_dir());
}

inline constexpr char kContentsRpc[] = "Tarn_QVel::get_directory_contents_rpc";
inline constexpr char kLookupRpc[] = "Tarn_QVel::lookup_rpc";
inline constexpr char kSyncRpc[] = "Tarn_QVel::syncfetch_rpc";

// A version oid the server makes for a checkout or a check-in (n tells
// them apart); same form as the fixture's.
inline std::string new_oid(unsigned n)
{
    char text[64];
    std::snprintf(text, sizeof text, "c11e0009.00000001.%04x.0b:0c:0d:0e:0f:%02x", n, n);
    return text;
}

inline std::string checkin_xml(const std::string &path, const std::string &replica, const std::string &ver)
{
    return korvid_sim::client_request_xml("Checkin", "31",
                                          text_element("path", path) + text_element("replica-uuid", replica) +
                                              text_element("new-ver-oid", ver));
}

struct CoFlags {
    bool ptime = false;
    bool preserve_hijack = false;
    bool whiteout = false;
};

inline std::string checkout_xml(const std::string &path, const std::string &replica,
                         const std::string &ver, const CoFlags &f = CoFlags())
{
    auto b = [](bool v) { return v ? "\"true\"" : "\"false\""; };
    return korvid_sim::client_request_xml(
        "Checkout", "32",
        text_element("path", path) + text_element("replica-uuid", replica) + text_element("co-ver-oid", ver) +
            "<co-flags ptime=" + b(f.ptime) + " preserve-hijack=" + b(f.preserve_hijack) +
            " whiteout=" + b(f.whiteout) + "/>");
}

// A bare operation, for the shared step that follows a name-space change.
class DirUpdateProbe : public TNAgent_AbstractOp
{
  public:
    DirUpdateProbe()
    {
        supported_version_ = "1";
    }
    void process_request() override {}
    std::string &get_response(std::string &out) override
    {
        return common_response(out);
    }
};

class CheckinCheckout : public ClientOpsViewTest
{
  protected:
    // Resolves a view path (the view database then holds it).
    view_vstat_t resolve(const std::string &p, view_fhandle_t *fh = nullptr)
    {
        TNAgent_Metadata md(p, p, true);
        view_vstat_t vs;
        std::memset(&vs, 0, sizeof vs);
        EXPECT_EQ(md.run(), 0) << p << ": " << md.get_error_text();
        md.get_vstat(&vs);
        if (fh)
            *fh = md.get_obj_handle();
        return vs;
    }

    // Looks a file up and lists its directory in full, so that no
    // background read of the directory started by the lookup is still
    // running when the test changes the server's model.
    using ClientOpsViewTest::settle;
    view_vstat_t settle(const std::string &dir, const std::string &name)
    {
        const view_vstat_t vs = resolve(dir + "/" + name);
        settle(dir);
        return vs;
    }

    // The checked-out version the view database records for the element
    // of a directory version (and whether it is marked checked out).
    tbs_oid_t recorded_checkout(size_t i, const tbs_oid_t &dir_ver_oid, int *flag)
    {
        tbs_uuid_t vob;
        EXPECT_EQ(tbs_str_to_uuid(fixture_vobs()[i].replica.c_str(), &vob), 0);
        uint32_t dbid = 0;
        EXPECT_TRUE(TNAgent_View_db::obj_oid_to_dbid(&dir_ver_oid, vob, &dbid));
        TNAgent_View_db_version dir(vob, dbid);
        tbs_oid_t co = TBS_OID_NULL;
        EXPECT_EQ(tarn_db_elem_get_checkedout(dir.vob_dbid(), dbid, &co, flag), 0);
        return co;
    }

    // The user's edit of README, checked in at the server as version n
    // (the fixture's own step first): the new version's oid.
    std::string readme_edited_and_checked_in(const std::string &bytes, unsigned n)
    {
        settle(alpha().tag, "README");
        write_view_file(alpha().tag + "/README", bytes);
        const std::string v = new_oid(n);
        server_checks_in(alpha().root, "README", v, bytes);
        return v;
    }

    // The server's side of a check-in: name in directory dir now selects
    // version oid, no longer checked out, whose size is that of the bytes
    // checked in.
    void server_checks_in(const std::string &dir, const std::string &name, const std::string &oid,
                          const std::string &bytes)
    {
        // The server holds the bytes the client tool sent it.
        server().edit_model([&](korvid_sim::SimViewModel &m) {
            m.change_object(dir, name, [&](korvid_sim::SimEntry &e) {
                e.obj.oid = oid;
                e.obj.checked_out = false;
                e.obj.size = bytes.size();
            });
            m.cltxt_data[oid] = bytes;
        });
    }
};

} // namespace clientops_test

#endif
