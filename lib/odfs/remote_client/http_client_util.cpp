// Global set-up of libcurl, TLS options and Base64.
#include "odfs/remote_client/http_client_util.h"

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "odfs/tarn_agent/TraceScope.h"

static const char subsys[] = "RCLIENT";

void http_global_init()
{
    static std::mutex init_mutex;
    static bool initialised = false;
    std::lock_guard<std::mutex> lock(init_mutex);
    if (!initialised) {
        curl_global_init(CURL_GLOBAL_ALL);
        initialised = true;
    }
}

int http_set_tls_options(CURL *handle, bool use_key_database)
{
    TraceScope ts(subsys, "Http_Client_Base", "http_set_tls_options");
    http_global_init();
    CURLcode rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER,
                                   std::getenv("QVEL_NOVERIFY_PEER") ? 0L : 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST,
                              std::getenv("QVEL_NOVERIFY_HOST") ? 0L : 2L);
    if (rc != CURLE_OK)
        return rc;
    // The default trust store of the TLS library is the operating system's
    // certificate store; nothing needs to be set for it. A separate key
    // database has no caller and no counterpart here.
    if (use_key_database)
        return CURLE_NOT_BUILT_IN;
    // SSLv3 is not offered by any current TLS library, so its switch
    // (QVEL_ENABLE_SSLV3) only decides whether the cipher list is narrowed.
    if (!std::getenv("QVEL_ENABLE_SSLV3")) {
        rc = curl_easy_setopt(handle, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:!LOW:!RC4");
        if (rc != CURLE_OK)
            return rc;
    }
#if LIBCURL_VERSION_NUM >= 0x075500
    rc = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    rc = curl_easy_setopt(handle, CURLOPT_PROTOCOLS, long(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    return rc;
}

static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {
// Reverse table, built at compile time so no thread ever sees it half made.
struct Reverse {
    signed char value[256];
    constexpr Reverse() : value()
    {
        for (int i = 0; i < 256; i++)
            value[i] = -1;
        for (int i = 0; i < 64; i++)
            value[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr Reverse reverse;
} // namespace

std::string base64_encode(const std::string &bytes)
{
    std::string out;
    out.reserve((bytes.size() / 3 * 12 + 12) / 3 + 1);
    size_t i = 0;
    const size_t n = bytes.size();
    auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= n; i += 3) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    if (n - i == 1) {
        unsigned v = byte(i) << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += "==";
    } else if (n - i == 2) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

bool base64_decode(const std::string &text, std::string *bytes)
{
    std::string out;
    unsigned group[4];
    int count = 0;
    bool padded = false;
    for (char c : text) {
        if (c == '=') {
            padded = true;
            break;
        }
        if (c == ' ')
            c = '+';
        int v = reverse.value[static_cast<unsigned char>(c)];
        if (v < 0)
            continue;
        group[count++] = static_cast<unsigned>(v);
        if (count == 4) {
            unsigned w = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
            out += static_cast<char>(w >> 16 & 0xff);
            out += static_cast<char>(w >> 8 & 0xff);
            out += static_cast<char>(w & 0xff);
            count = 0;
        }
    }
    // A group of one character cannot hold a byte; at an '=' a full group
    // (nothing left to pad) is as wrong.
    if (count == 1 || (padded && count == 0))
        return false;
    if (count >= 2) {
        unsigned w = group[0] << 18 | group[1] << 12 | (count == 3 ? group[2] << 6 : 0);
        out += static_cast<char>(w >> 16 & 0xff);
        if (count == 3)
            out += static_cast<char>(w >> 8 & 0xff);
    }
    *bytes = out;
    return true;
}
