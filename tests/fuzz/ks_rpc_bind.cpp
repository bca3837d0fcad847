// Fuzz target: universal-address texts and the binder's records (the first
// input byte picks the decoder).
#include <stdint.h>
#include <stdlib.h>
#include <string>

#include "ks/ks_rpcb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    ++data;
    --size;
    // Value 0 of the low two bits tests address texts, 1 and 2 the two list decoders, and 3 the
    // remote-call result and the netbuf.
    if ((sel & 3) == 0) {
        // The copy supplies the terminator that the raw input lacks; an embedded NUL still ends
        // the text early.
        std::string text(reinterpret_cast<const char *>(data), size);
        ks_netbuf *nb = ks_uaddr2taddr(nullptr, text.c_str());
        if (nb != nullptr) {
            // An address that was accepted must convert back to text, though the text itself is
            // not compared.
            char *back = ks_taddr2uaddr(nullptr, nb);
            if (back == nullptr)
                abort();
            free(back);
            ks_free_netbuf(nb);
        }
        return 0;
    }
    XDR x;
    xdrmem_create(&x, const_cast<char *>(reinterpret_cast<const char *>(data)), static_cast<u_int>(size), XDR_DECODE);
    switch (sel & 3) {
    case 1: {
        ks_rpcblist *list = nullptr;
        xdr_ks_rpcblist_ptr(&x, &list);
        // The decoder works on a pointer to the list head, so xdr_free is given &list too and also
        // releases a list left half built.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_ks_rpcblist_ptr), reinterpret_cast<char *>(&list));
        break;
    }
    case 2: {
        ks_rpcb_entry_list *list = nullptr;
        xdr_ks_rpcb_entry_list_ptr(&x, &list);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_ks_rpcb_entry_list_ptr), reinterpret_cast<char *>(&list));
        break;
    }
    default: {
        // Zeroed because results_raw and addr are freed even after a failed decode, and free
        // accepts null.
        ks_rpcb_rmtcallres r{};
        if (xdr_ks_rpcb_rmtcallres(&x, &r)) {
            free(r.results_raw);
        } else {
            free(r.results_raw);
        }
        free(r.addr);
        ks_netbuf nb{};
        XDR y;
        // A second stream starts again at the first byte, as x has already been advanced.
        xdrmem_create(&y, const_cast<char *>(reinterpret_cast<const char *>(data)), static_cast<u_int>(size),
                      XDR_DECODE);
        xdr_ks_netbuf(&y, &nb);
        free(nb.buf);
        break;
    }
    }
    return 0;
}
