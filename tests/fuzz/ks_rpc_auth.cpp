// Fuzz target: the AUTH_SYS and SID-flavour credential decoders of incoming
// calls (the first input byte picks the flavour), with the client-record and
// account codecs.
#include <stdint.h>
#include <string.h>

#include "ks/credutl_client.h"
#include "ks/ks_rpc_auth.h"
#include "ks/ks_xdr_acct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    ++data;
    --size;
    // The low two bits choose the path: 0 and 1 authenticate a credential, 2 decodes a client
    // record and 3 an account record. A first byte of 5 gives 1, the SID flavour.
    if ((sel & 3) < 2) {
        // body holds KS_MAX_AUTH_BYTES, so a longer input is cut before the copy.
        if (size > KS_MAX_AUTH_BYTES)
            size = KS_MAX_AUTH_BYTES;
        char body[KS_MAX_AUTH_BYTES];
        memcpy(body, data, size);
        ks_svcxprt xprt{};
        ks_svc_req req{};
        ks_rpc_msg msg{};
        alignas(8) static char area[KS_RPC_CRED_AREA_SIZE];
        msg.rm_call.cb_cred.oa_flavor = (sel & 3) == 0 ? KS_AUTH_SYS : KS_AUTH_SID;
        msg.rm_call.cb_cred.oa_base = body;
        msg.rm_call.cb_cred.oa_length = static_cast<u_int>(size);
        req.rq_xprt = &xprt;
        req.rq_clntcred = area;
        // The status is ignored, since a refused credential is as valid an outcome as an accepted
        // one.
        _ks_authenticate(&req, &msg);
        return 0;
    }
    XDR x;
    xdrmem_create(&x, const_cast<char *>(reinterpret_cast<const char *>(data)), static_cast<u_int>(size), XDR_DECODE);
    if ((sel & 3) == 2) {
        credutl_client_t c{};
        xdr_credutl_client_t(&x, &c);
        // Freed whether or not the decode succeeded, to release what a partial decode allocated; c
        // starts zeroed so that pointers never reached are null.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_credutl_client_t), reinterpret_cast<char *>(&c));
    } else {
        credutl_passwd_sid_t pw{};
        xdr_credutl_passwd_sid_t(&x, &pw);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_credutl_passwd_sid_t), reinterpret_cast<char *>(&pw));
    }
    return 0;
}
