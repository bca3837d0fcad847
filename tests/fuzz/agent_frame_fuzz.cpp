// Feeds arbitrary bytes to the agent's configuration readers: as a
// "tarn.conf" file, and as a ".mounted_vobs" list that is remounted (each
// record is entered through a recording mount hook and the list written
// back). A remount must mount exactly the lines that decode, and a list
// written back must decode to the same records.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string dir = fuzz_scratch::dir("agent");
    std::string text(reinterpret_cast<const char *>(data), size);

    std::string conf = dir + "/tarn.conf";
    fuzz_scratch::write_whole(conf, data, size);
    std::unique_ptr<TNAgent_Config> settings = TNAgent_Config::from_file(conf);
    (void)settings->get_num_opapi();
    (void)TNAgent_Util::sanitize_path(text);
    (void)TNAgent_Util::server_from_url(text);
    uint32_t ip;
    (void)TNAgent_Util::parse_dotted_ip(text.c_str(), &ip);

    // Lines as the remount reads them.
    size_t decodable = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!TNAgent_Util::trim(line).empty() && TNAgent_Config::decode_mount_info(line))
            decodable++;
        start = nl == std::string::npos ? text.size() : nl + 1;
    }

    TNAgent_Config config;
    config.set_view_storage(dir);
    size_t mounted = 0;
    config.set_mount_hook([&](const VOB_mount_info &r) {
        mounted++;
        return config.set_mount_state(r);
    });
    fuzz_scratch::write_whole(dir + "/.mounted_vobs", data, size);
    int st = config.remount_vobs();
    if (mounted != decodable)
        abort();
    if (st != 0 && st != 20045 && st != 20043)
        abort();

    // What was written back reads back as the same table (the list is
    // rewritten only when something mounted).
    if (mounted == 0)
        return 0;
    TNAgent_Config again;
    again.set_view_storage(dir);
    again.set_mount_hook([&](const VOB_mount_info &r) { return again.set_mount_state(r); });
    if (again.remount_vobs() != 0)
        abort();
    TNAgent_Config::tag_table a = config.get_all_mount_info(), b = again.get_all_mount_info();
    if (a.size() != b.size())
        abort();
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
        if (ia->first != ib->first || ia->second.storage != ib->second.storage ||
            !tbs_oid_eq(&ia->second.replica, &ib->second.replica))
            abort();

    return 0;
}
