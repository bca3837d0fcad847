// Update-stream replies, as the server would send them, read by the view
// update command from memory into the view-database listener on one served
// view database made at the first input. Input: a control byte (bits 0-1:
// the hijack treatment, 3 counting as keep; bits 2-7: the transfer's block
// size in units of 7 bytes, 0 for one block), then the reply body.
// Whatever the body: nothing crashes; the listener never stores the
// generation number itself, and it is stored (by the owner's commit) only
// when the stream reached its end ("SyncFetchEnd") and the reply's status is
// 0; the VNS tables keep their invariants.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "ns_obj.h"
#include "ks/imsg.h"
#include "ks/pfm.h"
#include "nt/ntregy.h"
#include "odfs/remote_client/view_update.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/TNAgent_View_db_listener.h"
#include "odfs/tnadb/tarn_db_vns.h"
#include "odfs/tnadb/tnagent_orla_db.h"
#include "odfs/tnadb/tnagent_orla_utls.h"
#include "vns_checker.h"

namespace {

// The served view and the VOB of the seeds (their bodies name these).
const char kView[] = "11111111.22223333.4444.55:66:77:88:99:aa";
const char kVob[] = "0a0a0a0a.0b0b0b0b.0c0c.0d:0d:0d:0d:0d:0d";
const char kRule[] = "50000000.00000000.0000.00:00:00:00:00:01";
const char kRuleName[] = "/alpha/src";
// The default scope's fixed oid.
const char kDefaultScope[] = "7435cff0.95a811e3.0000.00:00:00:00:00:00";

unsigned g_inputs;
bool g_ready;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "sync_update_stream: %s\n", what);
    std::abort();
}

tbs_oid_t oid(const char *text)
{
    tbs_oid_t o;
    if (tbs_str_to_oid(text, &o) != 0) std::abort();
    return o;
}

tarn_scope_t scope(const char *oid_text, const char *name)
{
    tarn_scope_t s;
    std::memset(&s, 0, sizeof s);
    s.scope_oid = oid(oid_text);
    std::snprintf(s.name, sizeof s.name, "%s", name);
    return s;
}

// Runs at exit before the scratch directory goes.
void close_db()
{
    tarn_db_close();
    (void)!chdir("/");
}

// The served view's database: the default scope, the VOB (mounted; its root
// directory comes with the first stream that names it), the load rule's
// scope (never loaded).
void setup()
{
    pfm_init();
    imsg_append_proc_t procs[IMSG_NKINDS];
    for (auto &p : procs) p = imsg_append_proc_suppress;
    imsg_set_redirect_procs(procs, IMSG_NKINDS, nullptr);
    std::string dir = fuzz_scratch::dir("sync_update_stream");
    std::atexit(close_db);
    if (chdir(dir.c_str()) != 0 || mkdir(".s", 0777) != 0 || mkdir("view", 0777) != 0) std::abort();
    setenv("KORVID_REGISTRY_DIR", (dir + "/registry").c_str(), 1);
    if (ntregy_set_param(NTREGY_ProductHome, SYNC_FUZZ_BUILD_DIR, nullptr) != 0) std::abort();
    TNAgent_View_Handler::set_view(TNAgent_View::create_new(dir + "/view", dir + "/cache", kView,
                                                            "tag", "lf", "tarn", 0));
    // The name space's caches, which the hijack calls go through, and its
    // reads of the view database.
    if (ns_caches_init() != 0) fail("name-space caches");
    tna_view_db_install_hooks();
    tna_sync_install();
    int created = 0;
    uint32_t gn = 0;
    if (tarn_db_init(&created) != 0) fail("database init");
    if (tarn_db_create_def_scope() != 0 || tarn_db_get_def_scope_gn(&gn) != 0) fail("default scope");
    tbs_uuid_t view_uuid;
    if (tbs_str_to_uuid(kView, &view_uuid) != 0 || tarn_db_create_vns_view(&view_uuid, 0) != 0) fail("view record");
    tbs_uuid_t vob_uuid;
    if (tbs_str_to_uuid(kVob, &vob_uuid) != 0) std::abort();
    uint32_t vob = 0;
    if (tna_db_trans_start(1) != 0 || tna_db_vob_create(&vob_uuid, ":", &vob) != 0) fail("VOB");
    tna_db_trans_end(1);
    // Mounted, so the name space finds it.
    tbs_oid_t replica;
    tbs_uuid_to_oid(&vob_uuid, &replica);
    TNAgent_Config::getInstance()->set_mount_state(VOB_mount_info("/alpha", TBS_OID_NULL, replica, 1, 0, 0, ""));
    tbs_oid_t rule = oid(kRule);
    if (tarn_db_create_lr_scope(&rule, 0, kRuleName) != 0) fail("load-rule scope");
    g_ready = true;
}

uint32_t stored_gn()
{
    uint32_t gn = 0;
    if (tarn_db_get_vns_view_gn(&gn) != 0) fail("generation number unreadable");
    return gn;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_ready) setup();
    if (size < 1) return 0;
    int treatment = data[0] & 3;
    if (treatment == 3) treatment = 0;
    size_t block = static_cast<size_t>(data[0] >> 2) * 7;
    std::string body(reinterpret_cast<const char *>(data + 1), size - 1);

    uint32_t before = stored_gn();
    std::vector<tarn_scope_t> scopes = {scope(kDefaultScope, "Automatic"),
                                        scope(kRule, kRuleName)};
    tbs_uuid_t view;
    if (tbs_str_to_uuid(kView, &view) != 0) std::abort();
    {
        TNAgent_View_db_listener listener(nullptr, treatment);
        if (!listener.prepare_operation()) fail("prepare_operation");
        View_Update cmd(view, before, false, false, false, scopes, &listener);
        int rc = cmd.run_from_memory(body, block);
        std::string message;
        int server = 0;
        if (rc == 0) rc = cmd.check_rpc_status(nullptr, message, server);
        // The stream alone never moves the stored number.
        if (stored_gn() != before) fail("the stream stored the generation number");
        bool whole = rc == 0 && listener.operation_ended();
        if (whole) listener.commit_operation();
        if (listener.gn_stored() && !whole) fail("stored without a whole reply");
        uint32_t after = stored_gn();
        if (listener.gn_stored() ? after != listener.get_new_gn() : after != before) fail("wrong generation number");
    }
    ++g_inputs;
    if (g_inputs < 64 || g_inputs % 64 == 0) {
        std::string broken = vns_check_invariants();
        if (!broken.empty()) {
            std::fprintf(stderr, "%s", broken.c_str());
            fail("VNS invariants");
        }
    }
    return 0;
}
