// tarn_agent: serves one view. The frame lives in the agent library; this
// file adds what lies above it: the banners of every library and the
// release of the transport library.
#include <curl/curl.h>

#include "i18n/i18n.h"
#include "ks/ks_version.h"
#include "TNAgent_LYRA_Request_Handler_Win.h"
#include "lyra/lyra_ioctl.h"
#include "odfs/remote_client/rclient_msgs.h"
#include "odfs/remote_client/rclient_session.h"
#include "ns_msgs.h"
#include "ns_obj.h"
#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "odfs/tarn_agent/TNAgent_Mountvob.h"
#include "odfs/tarn_agent/TNAgent_NS_Cache.h"
#include "odfs/tarn_agent/TNAgent_Ops.h"
#include "odfs/tarn_agent/TNAgent_Version.h"
#include "odfs/tarn_agent/TNAgent_View_db.h"
#include "odfs/tarn_agent/tarn_agent_frame.h"
#include "odfs/tnadb/tarn_db.h"
#include "odfs/xdr/view_xdr.h"
#include "odfs/xml/qv_xml_msg.h"
#include "tbs/tbs_version.h"

namespace {

void (*const kBanners[])() = {libkorvidks_print_verid,      libkorvidtbs_print_verid, libkorvidlyra_print_verid,
                              libkorvidi18n_print_verid,    tarn_xdr_print_version,   rclient_print_version,
                              libtarn_agent_db_print_verid, libtarn_agent_ns_print_verid, qv_xml_print_version,
                              libkorvidtnagent_print_verid, nullptr};

// The name-space caches, as the view sizes and starts them.
const TNAgent_NS_Cache_Hooks kNsCacheHooks = {ns_caches_init, ns_caches_set_size};

void release_transport()
{
    RClient_Session::get_session()->flush_curl_handles();
    curl_global_cleanup();
}

} // namespace

int main(int argc, char **argv)
{
    // The client operations, and the mount that StartView's remount uses.
    tna_set_op_factory(TNAgent_Ops::factory());
    TNAgent_Mountvob::install_mount_hook();
    // The view's request device is served before anything asks for the
    // handler.
    TNAgent_LYRA_Request_Handler::set_maker(TNAgent_LYRA_Request_Handler_Win::make);
    tna_set_ns_cache_hooks(&kNsCacheHooks);
    // The view's database, and view synchronisation behind the name space.
    tna_view_db_install_hooks();
    tna_sync_install();
    const tna_frame_services services = {kBanners, release_transport};
    return tarn_agent_main(argc, argv, &services);
}
