// Reply-data receiver of a command.
#include "odfs/remote_client/rclient_cb.h"

#include "odfs/remote_client/rclient_abstract_cmd.h"

int RClient_CB::response_cb(const char *data, size_t length)
{
    return m_cmd->process_response(data, length);
}
