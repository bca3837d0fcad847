// The stand-in operation factory of the frame's in-process tests (the
// program installs the client operations' table), and the operations it
// builds, chosen by the request's root element:
//   <Echo .../>         replies with the request text itself, status 0
//   <Sleep ms="N"/>     waits N milliseconds (at most 60000), status 0
//   <Fail status="N"/>  replies with status N
//   <Shutdown/>         runs the shutdown hook, by default the end view
//   <StartView server-url="L"/>
//                       starts the view of the agent's storage and installs it
//   <MkView view-uuid="U" server-tag="T" text-mode="M" view-type="Y"
//           cltxt-cache-dir="D" preserve-vob-modified-time="true|false"
//           server-url="L"/>
//                       creates the view there and installs it
//                       (server-url, when given, becomes the server URL)
//   <HoldEndView count="N"/>  the next N end views started by a signal
//                       fail and leave the agent running (as an end view
//                       whose VOBs stay busy does)
// Any other root, or a text that is no document, is refused with 20021;
// so are StartView and MkView once a view is installed.
// Replies other than Echo's are <Root status-code="N" status-message="..."/>.
//
// The end view of this factory unregisters the served view, stops the run
// loop and answers every queued request with 20026.
#ifndef ODFS_TARN_AGENT_TNAGENT_TEST_OP_H
#define ODFS_TARN_AGENT_TNAGENT_TEST_OP_H

#include <map>
#include <string>

#include "odfs/tarn_agent/TNAgent_AbstractOp.h"

class TNAgent_Test_Op : public TNAgent_AbstractOp {
public:
    TNAgent_Test_Op(const std::string &root, const std::string &request, int argument);

    void process_request() override;
    std::string &get_response(std::string &out) override;

    // The factory of these operations.
    static const TNAgent_Op_Factory *factory();
    // What <Shutdown/> runs in place of the end view; its result is the
    // operation's status (null: the end view).
    static void set_shutdown_hook(int (*hook)());
    // The factory's end view.
    static int perform_endview(int signal_triggered);

    static std::string reply(const std::string &root, int status, const std::string &message);

private:
    friend TNAgent_AbstractOp *tna_test_op_create(const std::string &, const std::string &, int *);
    void take_server_url();
    int start_view();
    int make_view();

    int argument_;
    std::string storage_;
    std::map<std::string, std::string> attributes_;
    std::string message_;
};

#endif
