// "Checkin": a client tool has checked a file or directory in on the
// server. The view stops showing the checkout: a file's view-private copy
// becomes the new version's cached cleartext (or, with no new version
// named, the selected version is fetched in the background) and is removed
// from the view; a copy that changed since the client tool sent it, or
// whose length is not one the new version's size allows, stays. A
// directory's or VOB root's checkout record is cleared and its contents
// read again. Stale driver and cache entries are dropped.
#ifndef ODFS_TARN_AGENT_TNAGENT_CHECKIN_H
#define ODFS_TARN_AGENT_TNAGENT_CHECKIN_H

#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "tbs/tbs_uuid.h"


class TNAgent_Checkin : public TNAgent_AbstractOp
{
  public:
    TNAgent_Checkin(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    const tbs_oid_t &get_new_ver_oid() const
    {
        return new_ver_oid_;
    }

  private:
    void checkin_vob_root();
    void checkin_object();

    tbs_oid_t new_ver_oid_;
};

#endif
