// Exceptions of the multipart reply reader. They never leave a command: the
// command's reply loop catches them and turns them into statuses.
#ifndef ODFS_REMOTE_CLIENT_RCLIENT_PARSE_EXCEPTION_H
#define ODFS_REMOTE_CLIENT_RCLIENT_PARSE_EXCEPTION_H

#include "odfs/remote_client/rclient_codes.h"

class RClient_Parse_Exception {
public:
    explicit RClient_Parse_Exception(int code) : m_code(code) {}
    virtual ~RClient_Parse_Exception() = default;
    int get_code() const { return m_code; }

private:
    int m_code;
};

// The buffered reply data ends inside a line (or inside a part's headers).
class RClient_Premature_EOF_Exception : public RClient_Parse_Exception {
public:
    explicit RClient_Premature_EOF_Exception(int code = RCLIENT_PREMATURE_EOF)
        : RClient_Parse_Exception(code)
    {
    }
};

// A CR without LF, an unexpected line where a boundary belongs, or a part
// without a usable Content-Length.
class RClient_Format_Error_Exception : public RClient_Parse_Exception {
public:
    RClient_Format_Error_Exception() : RClient_Parse_Exception(RCLIENT_FORMAT_ERROR) {}
};

// A command-specific header is missing or invalid.
class RClient_Malformed_Response_Exception : public RClient_Parse_Exception {
public:
    RClient_Malformed_Response_Exception() : RClient_Parse_Exception(RCLIENT_MALFORMED) {}
};

// An update listener stops the stream; the thrower gives the code.
class RClient_Listener_Exception : public RClient_Parse_Exception {
public:
    explicit RClient_Listener_Exception(int code) : RClient_Parse_Exception(code) {}
};

#endif
