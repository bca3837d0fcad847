// Process-wide set-up of the HTTP library, the TLS options of a transfer and
// the Base64 codec of the login credentials.
#ifndef ODFS_REMOTE_CLIENT_HTTP_CLIENT_UTIL_H
#define ODFS_REMOTE_CLIENT_HTTP_CLIENT_UTIL_H

#include <string>

typedef void CURL;

// curl_global_init once per process, under a mutex.
void http_global_init();

// TLS options of one transfer from the environment: peer and host checks
// (QVEL_NOVERIFY_PEER, QVEL_NOVERIFY_HOST: presence switches them off), the
// operating system's certificate store, the cipher list, HTTP and HTTPS
// only. Returns 0 or the first libcurl error code.
int http_set_tls_options(CURL *handle, bool use_key_database);

// Base64 (RFC 4648 alphabet, no line breaks).
std::string base64_encode(const std::string &bytes);
// False when the text is malformed; characters outside the alphabet are
// skipped, a blank counts as '+', the first '=' ends the text.
bool base64_decode(const std::string &text, std::string *bytes);

#endif
