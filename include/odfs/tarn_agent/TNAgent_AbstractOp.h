// A client operation as the request channels see it, and the one
// replaceable factory that turns a request text into an operation. Until
// the client operations exist the factory is the test one (TNAgent_Test_Op).
#ifndef ODFS_TARN_AGENT_TNAGENT_ABSTRACTOP_H
#define ODFS_TARN_AGENT_TNAGENT_ABSTRACTOP_H

#include <string>

class TNAgent_AbstractOp {
public:
    virtual ~TNAgent_AbstractOp() = default;
    // Runs the operation; its status.
    virtual int process_request() = 0;
    // The reply document's text.
    virtual void get_response(std::string &out) = 0;
    // The request's root element name.
    virtual void get_request_name(std::string &out) = 0;
    // The status the operation put in its reply.
    virtual int get_status() const = 0;

    // The error reply for a request that could not be turned into an
    // operation.
    static std::string get_error_response(int status, const std::string &request);
};

// The operation factory, its error reply and its end view.
struct TNAgent_Op_Factory {
    TNAgent_AbstractOp *(*create)(const std::string &request, const std::string &storage, int *status);
    std::string (*error_response)(int status, const std::string &request);
    // Ends the view: unregisters it, stops the run loop and answers the
    // queued requests. 0 when the agent is stopping; a failure leaves it
    // running.
    int (*perform_endview)(int signal_triggered);
};

// Installs the factory (null: none; requests then fail with 20031 and get
// an empty error reply). Called once at start-up, before any request.
void tna_set_op_factory(const TNAgent_Op_Factory *factory);

// The operation for a request text, or null with a non-zero *status.
TNAgent_AbstractOp *create_xml_request_handler(const std::string &request, const std::string &storage,
                                               int *status);

// The factory's end view (signal_triggered: started by a shutdown request
// of the system, not by a client); 20031 without one.
int tna_perform_endview(int signal_triggered);

#endif
