// Feeds arbitrary bytes to the served view's metadata reader as a ".tarn"
// file. A view it accepts as valid must survive a write and a second read
// unchanged.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "ks/imsg.h"
#include "odfs/tarn_agent/TNAgent_Server.h"
#include "odfs/tarn_agent/TNAgent_View.h"

namespace {

// The scratch directory, with messages silenced and a server URL set.
std::string work_dir()
{
    static bool ready = false;
    if (!ready) {
        // Parse errors are printed; keep the run quiet.
        imsg_append_proc_t procs[IMSG_NKINDS];
        for (auto &p : procs)
            p = imsg_append_proc_suppress;
        imsg_set_redirect_procs(procs, IMSG_NKINDS, nullptr);
        TNAgent_Server::Settings s;
        s.server_url = "http://fuzz.example/tarn";
        TNAgent_Server::set_settings(s);
        ready = true;
    }
    return fuzz_scratch::dir("view");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string dir = work_dir();
    fuzz_scratch::write_whole(dir + "/.tarn", data, size);
    std::unique_ptr<TNAgent_View> loose(TNAgent_View::open_storage(dir));
    loose->read_metadata_file(0);
    loose->get_view_textmode();
    // A view that passes validation is what gets written back.
    std::unique_ptr<TNAgent_View> v(TNAgent_View::open_storage(dir));
    if (v->read_metadata_file(1) != 0)
        return 0;
    std::string why;
    if (v->create_metadata_file(why) != 0)
        abort();
    std::unique_ptr<TNAgent_View> w(TNAgent_View::open_storage(dir));
    if (w->read_metadata_file(0) != 0)
        abort();
    if (w->get_view_uuid() != v->get_view_uuid() || w->get_server_tag() != v->get_server_tag() ||
        w->get_text_mode() != v->get_text_mode() || w->get_view_type() != v->get_view_type() ||
        w->get_cache_dir() != v->get_cache_dir() || w->get_cache_size() != v->get_cache_size() ||
        w->get_preserve_vob_mtime() != v->get_preserve_vob_mtime())
        abort();
    return 0;
}
