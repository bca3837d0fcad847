// Feeds arbitrary bytes to a driver thread as one received exchange buffer:
// the header checks, the operation factory, the request decode, the entry
// points (the recording fake, answering with full outputs), the reply
// encode and the release of what the decode allocated. The reply must stay
// inside its buffer, keep the request's header words other than the problem
// code and the reply length, and carry a known problem code.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TNAgent_LYRA_Thread_Win.h"
#include "ns/TNAgent_LYRA_AbstractOp.h"
#include "ns/ns_rpc_fake.h"

namespace {

uint32_t word(const char *buf, int i)
{
    uint32_t w;
    std::memcpy(&w, buf + 4 * i, 4);
    return w;
}

// Packed directory records the readdir outputs carry.
std::string entries(bool ext)
{
    std::string out;
    const char *names[] = {"a", "bb", "ccc.c"};
    for (const char *name : names) {
        const uint16_t namlen = uint16_t(std::strlen(name));
        const uint32_t reclen = ext ? VIEW_DIRENT_EXT_RECLEN(namlen) : VIEW_DIRENT_RECLEN(namlen);
        std::string rec(reclen, '\0');
        if (ext) {
            std::memcpy(&rec[offsetof(view_dirent_ext_t, namlen)], &namlen, 2);
            std::memcpy(&rec[VIEW_DIRENT_EXT_NAME_OFFSET], name, namlen);
        } else {
            const uint16_t rl = uint16_t(reclen);
            std::memcpy(&rec[offsetof(view_dirent_t, reclen)], &rl, 2);
            std::memcpy(&rec[offsetof(view_dirent_t, namlen)], &namlen, 2);
            std::memcpy(&rec[VIEW_DIRENT_NAME_OFFSET], name, namlen);
        }
        out += rec;
    }
    return out;
}

void script_all(int status)
{
    ns_fake::reset();
    ns_fake::Script s;
    s.status = status;
    s.text = std::string(1500, 'p');
    s.text2 = "ext/path";
    s.name_state = 0x1234;
    static const char *const plain[] = {"ns_lookup", "ns_root", "ns_getattr", "ns_revalidate", "ns_readlink",
                                        "ns_gpath", "ns_mkdir", "ns_create", "ns_symlink", "ns_link",
                                        "ns_remove", "ns_rmdir", "ns_rename", "ns_setattr", "ns_change_mtype",
                                        "ns_change_oid", "ns_get_cltxt", "locate_invalidate"};
    for (const char *entry : plain)
        ns_fake::script(entry, s);
    s.entries = entries(false);
    ns_fake::script("ns_readdir", s);
    s.entries = entries(true);
    ns_fake::script("ns_readdir_ext", s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16))
        return 0;
    // The received bytes alone (so that a read past them is caught), and a
    // reply buffer of a driver thread's size.
    const size_t room = std::max<size_t>(size, TNA_LYRA_INITIAL_SIZE);
    std::unique_ptr<char[]> call(new char[size != 0 ? size : 1]);
    if (size != 0)
        std::memcpy(call.get(), data, size);
    std::vector<char> reply(room, '\0');
    const bool fail = size >= 4 && (word(call.get(), 0) & 1) != 0;
    script_all(fail ? 1063 : 0);

    TNAgent_LYRA_Thread_Win thread(nullptr);
    const size_t len = thread.serve(call.get(), size, reply.data(), room);
    if (len > room || len < TNA_LYRA_HEADER_BYTES)
        std::abort();
    const uint32_t problem = word(reply.data(), 2);
    if (problem != LYRA_PROBLEM_NONE && problem != LYRA_PROBLEM_UNKNOWN_RPC && problem != LYRA_PROBLEM_DECODE &&
        problem != LYRA_PROBLEM_ENCODE)
        std::abort();
    if (size >= TNA_LYRA_HEADER_BYTES) {
        for (int i : {0, 1, 4})
            if (word(reply.data(), i) != word(call.get(), i))
                std::abort();
        if (word(reply.data(), 3) > len)
            std::abort();
    }
    ns_fake::reset();
    return 0;
}
