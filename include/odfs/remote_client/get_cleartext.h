// The cleartext fetch: a GET of the server URL followed by a path below it,
// whose reply carries a version's contents in one "SyncElemData" part. The
// contents are written to the output file block by block while the reply
// arrives, so a large file never has to fit in memory.
#ifndef ODFS_REMOTE_CLIENT_GET_CLEARTEXT_H
#define ODFS_REMOTE_CLIENT_GET_CLEARTEXT_H

#include <cstdint>
#include <fstream>
#include <string>

#include "odfs/remote_client/rclient_abstract_cmd.h"

class Get_ClearText : public RClient_Abstract_Cmd {
public:
    Get_ClearText(const std::string &url_path, const std::string &output_path);
    ~Get_ClearText() override;

    int marshal_request(RClient_Request_Args *args) override;
    int unmarshal_response() override;

    // Set when the output file does not hold the whole contents: it could not
    // be opened or written, the body ended short, or a successful reply had
    // no contents part. The caller then removes the file.
    bool get_write_error() const { return m_write_error; }

    // What the version's metadata allows: the contents must be exactly
    // exact bytes, and at most at_most bytes (-1: no such bound). Contents
    // announced otherwise are refused before a byte is written, with 30015,
    // and the transfer is aborted.
    void set_expected_size(int64_t exact, int64_t at_most);

private:
    int read_reply(bool complete);
    int start_contents();
    void write_buffered();
    void finish();

    std::string m_output_path;
    std::ofstream m_out;
    bool m_writing = false;
    bool m_write_error = false;
    // Body bytes of the contents part not yet written; 64-bit, so a body
    // over 2 GiB is not cut.
    int64_t m_remaining = 0;
    bool m_wait_for_content = false;
    bool m_got_contents = false;
    bool m_finished = false;
    int m_failure = 0;
    int64_t m_exact = -1;
    int64_t m_at_most = -1;
};

#endif
