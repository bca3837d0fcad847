// The status text the resolver's messages use, for the path-resolution
// tests that compile the resolver in: the agent's own adds the view
// database's damage note, which would bring the database with it, and
// these tests damage no database.
#include <string>

#include "odfs/tarn_agent/TNAgent_Metadata.h"
#include "tbs/tbs_status.h"

std::string TNAgent_Metadata::status_text(int status)
{
    const char *known = status > 0 && status < 20000 ? tbs_strerror(status) : nullptr;
    return known != nullptr ? std::string(known) : "status " + std::to_string(status);
}
