/*
 * Sets up an in-process client test: a simulated driver and remote server, a fixed two-VOB model,
 * and a view served by the agent's own code. SetUp starts the simulators and installs the hooks;
 * make_view() then sends MkView through run_op() and starts the pool and driver threads; TearDown
 * stops those threads before it closes the view and the simulators. Requests reach the agent as
 * XML through run_op(), which keeps the last status and reply text, or as driver calls through
 * LyraSim. The model, the mounts and the view database take their oids from fixture_vobs(), so
 * they agree on a VOB's identity.
 */
#include "clientops_fixture.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "TNAgent_LYRA_Request_Handler_Win.h"
#include "ns/ns_wire_native.h"
#include "ns_mutex.h"
#include "ns_obj.h"
#include "nt/ntregy.h"
#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Cleartext.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_LYRA_Request_Handler.h"
#include "odfs/tarn_agent/TNAgent_Log.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Mountvob.h"
#include "odfs/tarn_agent/TNAgent_NS_Cache.h"
#include "odfs/tarn_agent/TNAgent_Ops.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_db_object.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tarn_agent/VOB_mount_info.h"
#include "odfs/tarn_agent/tarn_agent_frame.h"
#include "tbs/tbs_uuid.h"

namespace clientops_test {

using korvid_sim::SimEntry;
using korvid_sim::SimObject;
using korvid_sim::SimViewModel;
using korvid_sim::SimVob;

// Goes into the MkView request and also picks the view in the simulator's wait and call, so the
// three uses must stay the same text.
const char *const kViewUuid = "4d6b7669.65770001.0001.02:03:04:05:06:07";
const char *const kServerTag = "fixture_vw";
const char *const kUser = "alice";
const char *const kPassword = "secret";
const char *const kElemRules = "element * CHECKEDOUT\nelement * /main/LATEST\n";
const char *const kZpmRules = "element /alpha/zpm/... /main/LATEST\n";

namespace {

const int kWaitMs = 20000;
// A set-up step (the driver threads waiting) gets a wait no load reaches.
const int kSetUpWaitMs = 100000;
// Driver threads the fixture's configuration asks for.
const int kDriverThreads = 3;

// Oid texts of the model: one family per kind and VOB, numbered.
std::string oid_text(unsigned kind, unsigned vob, unsigned n)
{
    // Kinds in use are 1 family, 2 replica, 3 version and 4 element. For example oid_text(3, 1, 5)
    // gives c11e0003.00000001.0005.0b:0c:0d:0e:0f:05, 40 characters, which fits with its
    // terminator. Just the low 16 bits of n count, so numbers 65536 apart would give the same oid.
    char text[64];
    std::snprintf(text, sizeof text, "%08x.%08x.%04x.0b:0c:0d:0e:0f:%02x", 0xc11e0000u + kind, vob, n & 0xffff,
                  n & 0xff);
    return text;
}

std::string scope_text()
{
    // The returned std::string takes its own copy of the text before this buffer goes out of
    // scope.
    char text[TBS_UUID_STR_SIZE];
    return tbs_oid_to_str(&TNAgent_View_db::default_scope_oid(), text);
}

SimObject root_object(const std::string &oid, const std::string &elem, uint32_t mtype)
{
    // Type 2 is a directory. The caller passes the same oid twice to describe the element itself,
    // and a version oid with its element oid to describe the version; mtype tells the two apart.
    SimObject o;
    o.type = 2;
    o.mode = 0755;
    o.nlink = 2;
    o.mtype = mtype;
    o.oid = oid;
    o.elem_oid = elem;
    return o;
}

} // namespace

Reply parse_reply(const std::string &xml)
{
    return korvid_sim::client_parse_reply(xml);
}

const std::vector<FixtureVob> &fixture_vobs()
{
    // Built once, on first use, so references and indices into it stay valid for the whole
    // process. Number 0 serves the family and replica oids and number 1 the root directory;
    // fixture_model() numbers the entries below from 2.
    static const std::vector<FixtureVob> vobs = {
        {"/alpha", oid_text(1, 1, 0), oid_text(2, 1, 0), "/srv/vobstore/alpha.vbs", oid_text(3, 1, 1),
         oid_text(4, 1, 1)},
        {"/beta", oid_text(1, 2, 0), oid_text(2, 2, 0), "/srv/vobstore/beta.vbs", oid_text(3, 2, 1),
         oid_text(4, 2, 1)},
    };
    return vobs;
}

const std::vector<std::string> &fixture_load_rules()
{
    // The rules carry no line end here; fixture_model() adds one to each. No rule covers README or
    // link in /alpha.
    static const std::vector<std::string> rules = {"load /alpha/src", "load /beta"};
    return rules;
}

SimViewModel fixture_model()
{
    const std::vector<FixtureVob> &v = fixture_vobs();
    SimViewModel m;
    m.view_uuid = kViewUuid;
    m.elem_rules = kElemRules;
    m.zpm_elem_rules = kZpmRules;
    for (const std::string &r : fixture_load_rules())
        m.load_rules += r + "\n";
    for (size_t i = 0; i < v.size(); ++i) {
        SimVob vob;
        // The server knows a VOB by its replica oid, the same text that mount_vobs() and
        // add_db_vobs() parse. A different oid here would leave the mounted VOB without a match in
        // the model.
        vob.uuid = v[i].replica;
        vob.tag = v[i].tag;
        vob.family = v[i].family;
        vob.storage = v[i].storage;
        vob.scope = scope_text();
        // A starting value: make_view() replaces it with the generation of the view database's
        // default scope once there is a database to ask.
        vob.gn = 1;
        // The root appears twice, as version and as element, and both carry the same element oid,
        // which links them.
        vob.root = root_object(v[i].root, v[i].root_elem, 3);
        vob.root_elem = root_object(v[i].root_elem, v[i].root_elem, 2);
        m.vobs.push_back(vob);
    }
    // /alpha: src/{main.c, util.h}, README, link -> README.
    const std::string src = oid_text(3, 1, 2);
    // Listings are keyed by the directory's version oid. The src string is both the oid of the
    // entry here and the key of its own listing below, so a lookup can go from one to the other;
    // docs works the same way.
    m.dirs[v[0].root] = {SimViewModel::dir("src", src, oid_text(4, 1, 2)),
                         SimViewModel::file("README", oid_text(3, 1, 3), oid_text(4, 1, 3), 120),
                         SimViewModel::link("link", oid_text(3, 1, 4), "README")};
    m.dirs[src] = {SimViewModel::file("main.c", oid_text(3, 1, 5), oid_text(4, 1, 5), 345),
                   SimViewModel::file("util.h", oid_text(3, 1, 6), oid_text(4, 1, 6), 67)};
    // /beta: docs/guide.txt, notes.txt.
    const std::string docs = oid_text(3, 2, 2);
    m.dirs[v[1].root] = {SimViewModel::dir("docs", docs, oid_text(4, 2, 2)),
                         SimViewModel::file("notes.txt", oid_text(3, 2, 3), oid_text(4, 2, 3), 10)};
    m.dirs[docs] = {SimViewModel::file("guide.txt", oid_text(3, 2, 4), oid_text(4, 2, 4), 2048)};
    return m;
}

korvid_sim::view_wire::Uuid vob_replica_wire(size_t i)
{
    tbs_oid_t o;
    // The range test must come first, as it keeps the index from being used when there is no such
    // VOB. A bad index or an oid that does not parse gives a default Uuid, with no failure
    // reported.
    if (i >= fixture_vobs().size() || tbs_str_to_oid(fixture_vobs()[i].replica.c_str(), &o) != 0)
        return korvid_sim::view_wire::Uuid{};
    return nswire::wire_oid(o);
}

korvid_sim::view_wire::ReqHeader driver_header(uint32_t xid)
{
    // The xid is the part that varies between calls; driver_root() compares it with the one in the
    // reply.
    korvid_sim::view_wire::ReqHeader h;
    h.value = 1;
    h.xid = xid;
    h.build_session = 3;
    return h;
}

std::string server_xml(const std::string &url, bool online, const std::string &user, const std::string &password)
{
    korvid_sim::ClientServerFields f;
    f.online = online ? "true" : "false";
    f.url = url;
    f.username = user;
    f.password = password;
    f.primary_group = "grp";
    f.groups = "g1,g2";
    return korvid_sim::client_server_xml(f);
}

void ClientOpsTest::SetUp()
{
    // A fatal failure in the base SetUp returns from that function alone, so the check after it is
    // what stops this one from going on without a sandbox.
    SandboxTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    // The view database reads its dictionary under the product home.
    ASSERT_EQ(ntregy_set_param(NTREGY_ProductHome, korvid_test::build_dir().c_str(), nullptr), 0);
    // The process-wide configuration is read from $HOME on first use.
    korvid_test::write_file(path("home/tarn.conf"), "tarnNumLyra=" + std::to_string(kDriverThreads) + "\n");
    // The simulator gets this directory for both of its indices below, so it has to exist before
    // start().
    ASSERT_EQ(mkdir(viewtag_dir().c_str(), 0700), 0);
    lyra_.set_viewtag_dir(0, viewtag_dir());
    lyra_.set_viewtag_dir(1, viewtag_dir());
    ASSERT_EQ(lyra_.start(), 0);
    // The account and the model go in before start(), so that the first request already finds
    // them.
    server_.add_account(std::string(kUser) + ":" + kPassword);
    server_.set_model(fixture_model());
    ASSERT_EQ(server_.start(), 0);

    // What the program installs before its first request.
    ASSERT_NE(TNAgent_View_Handler::get_instance(storage()), nullptr);
    tna_set_op_factory(TNAgent_Ops::factory());
    TNAgent_Mountvob::install_mount_hook();
    TNAgent_LYRA_Request_Handler::set_maker(TNAgent_LYRA_Request_Handler_Win::make);
    // Static because the hooks are installed by address: the table has to outlive SetUp.
    static const TNAgent_NS_Cache_Hooks ns_cache_hooks = {ns_caches_init, ns_caches_set_size};
    tna_set_ns_cache_hooks(&ns_cache_hooks);
    tna_view_db_install_hooks();
    tna_sync_install();
    tna_frame_set_storage(storage());
}

void ClientOpsTest::TearDown()
{
    // Goes first, so that no driver thread is still taking requests while the pool, the caches and
    // the view are taken down.
    stop_driver();
    // The pool goes with the test, whether or not it was started: the next
    // test of the program gets a manager that is not exiting.
    TNAgent_Thread_Manager_Base::discard_instance();
    pool_started_ = false;
    // The name-space caches hold this view's database ids and VOB records:
    // a view the next test makes must not find them.
    ns_mutex_lock();
    cache_flush();
    ns_mutex_unlock();
    // Deleting the handler closes the served view (its database and lock).
    delete TNAgent_View_Handler::get_instance(storage());
    TNAgent_Config::getInstance()->set_view_storage("");
    TNAgent_Log::discard_instance();
    view_made_ = false;
    // The simulators stop once the agent code that talks to them is gone, and the sandbox goes
    // after them, since storage, cache and view tags lie inside it.
    server_.stop();
    lyra_.stop();
    SandboxTest::TearDown();
}

void ClientOpsTest::stop_driver()
{
    // The pointer is null when make_view() was not called or failed early, and is cleared here so
    // that a second call does nothing. The handler itself is not deleted.
    if (handler_ != nullptr) {
        handler_->stop_listening();
        handler_ = nullptr;
    }
}

std::string ClientOpsTest::server_xml(bool online, const std::string &user, const std::string &password) const
{
    // The qualified name is needed: inside the class, the member of the same name hides the free
    // function.
    return clientops_test::server_xml(server_.url(), online, user, password);
}

std::string ClientOpsTest::mkview_xml(bool online) const
{
    korvid_sim::ClientMkviewFields f;
    f.view_uuid = kViewUuid;
    f.view_type = "tarn";
    f.cache_dir = cache_dir();
    f.server_tag = kServerTag;
    f.text_mode = "unix";
    // The server element is nested as finished XML text, so online decides just that part of the
    // request.
    f.server = server_xml(online);
    return korvid_sim::client_mkview_xml(f);
}

std::string ClientOpsTest::startview_xml(bool online) const
{
    return korvid_sim::client_startview_xml(server_xml(online));
}

std::string ClientOpsTest::view_root() const
{
    return viewtag_dir() + "/" + kServerTag;
}

Reply ClientOpsTest::run_op(const std::string &xml)
{
    int status = 0;
    TNAgent_AbstractOp *op = create_xml_request_handler(xml, storage(), &status);
    // With no operation made there is nothing to run or delete: the factory's status becomes the
    // last status, and the reply is built from it and the request text, so callers can parse a
    // reply on both paths.
    if (op == nullptr) {
        last_status_ = status;
        last_response_ = tna_error_response(status, xml);
        return parse_reply(last_response_);
    }
    op->process_request();
    last_response_.clear();
    op->get_response(last_response_);
    // Read before the delete, since the status belongs to the operation.
    last_status_ = op->get_status();
    delete op;
    return parse_reply(last_response_);
}

Reply ClientOpsTest::make_view(bool online)
{
    Reply reply = run_op(mkview_xml(online));
    // A refused MkView is a result a test may want, so it is returned as it is: no pool and no
    // driver threads are started, and view_made() stays false.
    if (last_status_ != 0)
        return reply;
    view_made_ = TNAgent_View_Handler::has_view();
    EXPECT_TRUE(view_made_) << "MkView answered 0 without serving the view";
    if (!view_made_)
        return reply;
    // The model answers under the new view's default scope generation.
    uint32_t gn = 0;
    // When the generation cannot be read or is 0, the model keeps the 1 that fixture_model() gave
    // it.
    if (tarn_db_get_def_scope_gn(&gn) == 0 && gn != 0)
        server_.edit_model([gn](SimViewModel &m) {
            for (SimVob &v : m.vobs)
                v.gn = gn;
        });
    // The pool is ready before the listeners start, so that a driver request has workers from the
    // beginning.
    EXPECT_EQ(TNAgent_Thread_Manager_Base::get_instance()->initialize(3), 0);
    pool_started_ = true;
    // Stored before start_listening(), so that TearDown stops the handler even if the start
    // reports an error.
    handler_ = TNAgent_LYRA_Request_Handler::get_instance();
    EXPECT_EQ(handler_->start_listening(), 0);
    // The count must match the tarnNumLyra value written in SetUp, or the wait is for the wrong
    // number of threads. A timeout marks the test failed but the MkView reply is still returned.
    EXPECT_TRUE(lyra_.wait_waiting(kDriverThreads, kSetUpWaitMs, kViewUuid))
        << "the driver threads are not waiting at the request device";
    return reply;
}

void ClientOpsTest::write_mounted_vobs(const std::vector<size_t> &which)
{
    const std::vector<FixtureVob> &v = fixture_vobs();
    std::string text;
    for (size_t i = 0; i < v.size(); ++i) {
        // An empty list selects all VOBs. Output follows the order of fixture_vobs(), so {1, 0}
        // writes /alpha before /beta, a repeated index writes one record, and an index past the
        // end is ignored.
        if (!which.empty() && std::find(which.begin(), which.end(), i) == which.end())
            continue;
        VOB_mount_info r;
        r.tag = v[i].tag;
        EXPECT_EQ(tbs_str_to_oid(v[i].family.c_str(), &r.family), 0);
        EXPECT_EQ(tbs_str_to_oid(v[i].replica.c_str(), &r.replica), 0);
        r.mounted = 1;
        r.storage = v[i].storage;
        text += TNAgent_Config::encode_mount_info(r);
    }
    // The file is replaced as a whole, so a second call leaves just its own selection.
    korvid_test::write_file(storage() + "/.mounted_vobs", text);
}

int ClientOpsTest::mount_vobs(const std::vector<size_t> &which)
{
    const std::vector<FixtureVob> &v = fixture_vobs();
    for (size_t i = 0; i < v.size(); ++i) {
        if (!which.empty() && std::find(which.begin(), which.end(), i) == which.end())
            continue;
        VOB_mount_info r;
        r.tag = v[i].tag;
        // Returns -1 when an oid does not parse, otherwise the first nonzero status of do_mount().
        // VOBs mounted before the failure stay mounted.
        if (tbs_str_to_oid(v[i].family.c_str(), &r.family) != 0 ||
            tbs_str_to_oid(v[i].replica.c_str(), &r.replica) != 0)
            return -1;
        r.mounted = 1;
        r.storage = v[i].storage;
        int st = TNAgent_Mountvob::do_mount(r);
        if (st != 0)
            return st;
    }
    return 0;
}

int ClientOpsTest::add_db_vobs(const std::vector<size_t> &which)
{
    const std::vector<FixtureVob> &v = fixture_vobs();
    for (size_t i = 0; i < v.size(); ++i) {
        if (!which.empty() && std::find(which.begin(), which.end(), i) == which.end())
            continue;
        tbs_oid_t replica;
        if (tbs_str_to_oid(v[i].replica.c_str(), &replica) != 0)
            return -1;
        tbs_uuid_t uuid;
        tbs_oid_to_uuid(&replica, &uuid);
        TNAgent_View_db_vob vob(uuid);
        uint32_t dbid = 0;
        // Status 0 means that the VOB is already in the database; skipping it lets a test call
        // this again, or after a root lookup, without creating it twice.
        if (vob.lookup_vob(&dbid) == 0)
            continue;
        int st = vob.create_vob("", v[i].storage.c_str(), &dbid);
        if (st != 0)
            return st;
    }
    return 0;
}

int ClientOpsTest::driver_call(uint32_t rpc, const std::string &body, korvid_sim::LyraSimReply *reply,
                               int timeout_ms)
{
    korvid_sim::LyraSimRequest req;
    req.rpc = rpc;
    req.body = body;
    return lyra_.call(req, timeout_ms, reply, kViewUuid);
}

int ClientOpsTest::driver_root(size_t vob, korvid_sim::view_wire::GetattrReply *reply)
{
    namespace vw = korvid_sim::view_wire;
    // Incremented before use, so the first request carries 1 and successive calls can be told
    // apart.
    const uint32_t xid = ++xid_;
    korvid_sim::LyraSimReply r;
    int err = driver_call(105, vw::replica_root_req(driver_header(xid), vw::Uuid{}, vob_replica_wire(vob), "", "", 0,
                                                    std::string("")),
                          &r);
    if (err != 0)
        return err;
    // The order matters: the body is decoded after the problem word is known to be 0, and the xid
    // is compared after decoding has filled *reply. If the third call, sent with xid 3, gets an
    // answer with xid 2, the result is EPROTO although *reply has been written.
    if (r.problem != 0 || !vw::decode_getattr_reply(r.body, reply) || reply->xid != xid)
        return EPROTO;
    return 0;
}

// ---- helpers of the file and name operations' tests -------------------------

std::string text_element(const std::string &name, const std::string &text)
{
    // Just the text is escaped; the name goes in as it stands and must already be a valid element
    // name.
    return "<" + name + ">" + korvid_sim::client_xml_escape(text) + "</" + name + ">";
}

std::string null_oid_text()
{
    char text[TBS_UUID_STR_SIZE];
    tbs_oid_to_str(&TBS_OID_NULL, text);
    return text;
}

tbs_oid_t oid_from_text(const std::string &text)
{
    tbs_oid_t oid;
    EXPECT_EQ(tbs_str_to_oid(text.c_str(), &oid), 0) << text;
    return oid;
}

std::string lowercase(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::map<std::string, std::string> dir_state(const std::string &dir)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    // With the error code form, a directory that cannot be opened gives an empty map instead of an
    // exception.
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        struct stat st;
        const std::string p = e.path().string();
        // An entry removed between the listing and this call is left out.
        if (::lstat(p.c_str(), &st) != 0)
            continue;
        char attrs[96];
        // The mode includes the file type bits, so a plain 0644 file shows as 100644. Nanoseconds
        // are padded to nine digits: 5 s and 7 ns give 5.000000007, which keeps two writes within
        // one second apart.
        std::snprintf(attrs, sizeof attrs, "mode %o mtime %lld.%09ld ", static_cast<unsigned>(st.st_mode),
                      static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
        out[e.path().filename().string()] = attrs + korvid_test::read_file(p);
    }
    return out;
}

void copy_with_hard_links(const std::string &from, const std::string &to)
{
    namespace fs = std::filesystem;
    // The target's parent must exist, and both trees must lie on one file system, because hard
    // links cannot cross to another.
    fs::create_directory(to);
    for (const auto &e : fs::recursive_directory_iterator(from)) {
        // Swaps the leading path: with from /t/a and to /t/z, the entry /t/a/b/c becomes /t/z/b/c.
        // from must have no trailing slash, or the separator would be cut off too. A directory is
        // visited before its contents, so the parent of the new path is already there.
        const std::string at = to + e.path().string().substr(from.size());
        // Links are tested first because is_directory() follows them: a link to a directory would
        // otherwise become a real, empty directory.
        if (e.is_symlink())
            fs::copy_symlink(e.path(), at);
        else if (e.is_directory())
            fs::create_directory(at);
        else
            ASSERT_EQ(::link(e.path().c_str(), at.c_str()), 0) << e.path();
    }
}

std::map<std::string, std::string> tree_state(const std::string &dir)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    // Stepping with increment(ec) makes an error end the walk instead of throwing; the map then
    // holds the entries seen so far.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string p = it->path().string();
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0)
            continue;
        char attrs[96];
        std::snprintf(attrs, sizeof attrs, "mode %o mtime %lld.%09ld ", static_cast<unsigned>(st.st_mode),
                      static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
        // Bytes are read for regular files alone; a directory or link is described by its mode and
        // time.
        out[p] = attrs + (S_ISREG(st.st_mode) ? korvid_test::read_file(p) : std::string());
    }
    return out;
}

std::string files_holding(const std::string &dir, const std::string &bytes)
{
    std::string out;
    std::error_code ec;
    // The whole content must be equal, so a file with one more byte does not count. The result is
    // empty when nothing matches, which lets a test compare it with an empty string and see the
    // offending paths on failure.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && korvid_test::read_file(it->path().string()) == bytes)
            out += it->path().string() + " ";
    return out;
}

int driver_invalidations(korvid_sim::LyraSim &lyra, uint32_t kind, const tbs_oid_t &oid)
{
    int n = 0;
    for (const korvid_sim::LyraSimCommand &c : lyra.commands()) {
        if (c.word(0) != 5)
            continue;
        // Word 36 holds the byte offset of the record; in it the kind is at 20 and the oid at 24.
        // For an offset of 64 the kind is read at 84 and the oid from 88, and the command must
        // have at least 104 bytes. The length test comes before both reads, so a short command is
        // skipped.
        const uint32_t rec = c.word(36);
        if (rec + 40 > c.bytes.size() || c.word(rec + 20) != kind)
            continue;
        if (std::memcmp(c.bytes.data() + rec + 24, &oid, sizeof oid) == 0)
            n++;
    }
    return n;
}

void ClientOpsViewTest::SetUp()
{
    ClientOpsTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    // The order is fixed: mounting and entering VOBs both work on the view that MkView has just
    // made and served.
    ASSERT_EQ(make_view(true).status(), 0) << last_response();
    ASSERT_EQ(mount_vobs(), 0);
    ASSERT_EQ(add_db_vobs(), 0);
    std::error_code ec;
    // Succeeds as well when the directory is already there, so it does not matter whether an
    // earlier step made it.
    std::filesystem::create_directories(view_root(), ec);
    ASSERT_FALSE(ec) << view_root();
}

void ClientOpsViewTest::settle(const std::string &dir)
{
    // Runs in the calling thread and returns after the reply is complete. It goes through
    // run_op(), so it replaces last_response() and last_status(); check an earlier reply before
    // calling it.
    Reply listing = run_op(korvid_sim::client_request_xml("GetChildren", "8", text_element("path", dir)));
    EXPECT_EQ(listing.status(), 0) << last_response();
}

void ClientOpsViewTest::write_view_file(const std::string &p, const std::string &bytes)
{
    // p must begin with a slash, since in_view() simply joins the two texts. Missing parent
    // directories are made, and an existing file is replaced; a failure to make them shows up when
    // the stream is checked.
    std::string full = in_view(p);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << full;
}

bool ClientOpsViewTest::exists(const std::string &full)
{
    struct stat st;
    // lstat looks at the name itself, so a link whose target is missing still exists here.
    return ::lstat(full.c_str(), &st) == 0;
}

std::string ClientOpsViewTest::read(const std::string &full)
{
    // A missing file and an empty one both read as an empty string; use exists() to tell them
    // apart.
    std::ifstream in(full, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string ClientOpsViewTest::cache_file(const std::string &oid, bool *there)
{
    tbs_uuid_t vob;
    EXPECT_EQ(tbs_str_to_uuid(alpha().replica.c_str(), &vob), 0);
    TNAgent_Cleartext c(vob, oid_from_text(oid), cache_dir(), nullptr);
    bool in = false;
    EXPECT_EQ(c.check_cache(&in), 0) << c.get_error_message();
    *there = in;
    // The path is returned whether or not the file is there, so a test can also check that a
    // version is absent. there must not be null.
    return c.get_cache_path();
}

int ClientOpsViewTest::rpc_naming(const std::string &rpc, const std::string &oid)
{
    int n = 0;
    // The RPC name must match exactly, while the oid is searched without regard to case anywhere
    // in the arguments. A request that names it twice counts once.
    for (const korvid_sim::RemoteRequest &r : server().requests())
        if (r.form_field("rpc") == rpc &&
            lowercase(r.form_field("rpcargs")).find(lowercase(oid)) != std::string::npos)
            n++;
    return n;
}

void ClientOpsViewTest::driver_knows(uint32_t type, const std::string &ver, const std::string &elem)
{
    view_vstat_t vs;
    // The struct is handed over as raw bytes below, so fields not set here and any padding must be
    // zero and not leftover stack contents.
    std::memset(&vs, 0, sizeof vs);
    vs.fstat.type = type;
    vs.mtype = 6;
    vs.obj_oid = oid_from_text(ver);
    vs.elem_oid = oid_from_text(elem);
    tbs_uuid_t vob;
    ASSERT_EQ(tbs_str_to_uuid(alpha().replica.c_str(), &vob), 0);
    korvid_sim::LyraSimXstat x;
    // Assigned with an explicit length because the bytes may contain zeros, which would end a
    // plain C string early.
    x.attrs.assign(reinterpret_cast<const char *>(&vs), sizeof vs);
    x.uuid.assign(reinterpret_cast<const char *>(&vob), sizeof vob);
    lyra().set_xstat(x);
}

} // namespace clientops_test
