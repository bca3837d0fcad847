// "EndView": unmounts the view's VOBs (remounting them all when one fails),
// unregisters the view, stops the thread manager and logs out. The forced
// form (no request) is the immediate shutdown's end view.
#ifndef ODFS_TARN_AGENT_TNAGENT_ENDVIEW_H
#define ODFS_TARN_AGENT_TNAGENT_ENDVIEW_H

#include <vector>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"
#include "odfs/tarn_agent/VOB_mount_info.h"

class TNAgent_Endview : public TNAgent_AbstractOp {
public:
    TNAgent_Endview(const std::string &request, QvXmlDoc *doc);
    // Forced.
    TNAgent_Endview();
    void parse_request();
    void process_request() override;
    // Whether the request, parsed and validated here, would end the view
    // now: it is well-formed, in a version served, and a view is served.
    // Only a failing unmount can then refuse it.
    bool will_end_view();
    std::string &get_response(std::string &out) override;

    void perform_endview();
    void unmount_vobs();
    void remount_vobs();

    // The wait before the one retry of a busy VOB (2000 ms); tests shorten
    // it. Process-wide.
    static void set_busy_sleep(void (*sleep_ms)(int ms));
    // The factory's end view: a forced EndView; 0 once the agent is
    // stopping.
    static int forced_endview(int signal_triggered);

    const std::vector<VOB_mount_info> &get_unmounted() const { return unmounted_; }

private:
    std::vector<VOB_mount_info> unmounted_;
    bool forced_;
};

#endif
