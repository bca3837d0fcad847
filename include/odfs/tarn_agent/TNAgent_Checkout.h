// "Checkout": a client tool has checked an element out on the server. A
// directory or VOB root records the checked-out version; a file gets a
// writable view-private copy of the checked-out version's cleartext at its
// place in the view, unless the request keeps a hijacked file or leaves a
// white-out, in which case only the name is invalidated.
#ifndef ODFS_TARN_AGENT_TNAGENT_CHECKOUT_H
#define ODFS_TARN_AGENT_TNAGENT_CHECKOUT_H

#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "tbs/tbs_uuid.h"

class TNAgent_Checkout : public TNAgent_AbstractOp
{
  public:
    TNAgent_Checkout(const std::string &request, QvXmlDoc *doc);
    void parse_request();
    void process_request() override;
    std::string &get_response(std::string &out) override;

    // Fetches the checked-out version's cleartext and copies it, writable,
    // to the object's place in the view (dir_fh: its directory), over the
    // file there when that file is hijacked, whose mark then goes. All or
    // nothing; the result in the status.
    void copy_viewpvt_file(const view_fhandle_t &dir_fh, bool hijacked);

    const tbs_oid_t &get_co_ver_oid() const
    {
        return co_ver_oid_;
    }

  private:
    void checkout_object();
    // Clears the hijack mark of the object's name; 0 or the mapped status
    // with row 85 appended.
    int unhijack(const view_fhandle_t &dir_fh);

    tbs_oid_t co_ver_oid_;
    bool preserve_time_ = false;
    bool preserve_hijack_ = false;
    bool whiteout_ = false;
};

#endif
