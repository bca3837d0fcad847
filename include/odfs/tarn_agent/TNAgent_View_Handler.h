// The process-wide owner of the served view. The main thread creates it for
// the storage location of the command line; it answers the first request
// (standard input, replied on standard output), whose operation creates or
// starts the view and installs it here, then starts the agent's services
// and runs the main loop until shutdown.
#ifndef ODFS_TARN_AGENT_TNAGENT_VIEW_HANDLER_H
#define ODFS_TARN_AGENT_TNAGENT_VIEW_HANDLER_H

#include <iosfwd>
#include <memory>
#include <string>

class TNAgent_Conn_Handler_Win;
class TNAgent_Subsys_Lock;
class TNAgent_View;

class TNAgent_View_Handler {
public:
    // The handler: made by the first call for that storage; a later call
    // for another storage gives null and leaves the first one alone. Main
    // thread only, before other agent threads exist.
    static TNAgent_View_Handler *get_instance(const std::string &storage);

    // Installs the served view (main thread, once; takes ownership).
    static void set_view(TNAgent_View *view);
    // The served view; asserts that one is installed.
    static TNAgent_View *get_view();
    // Whether a view is installed (no assertion).
    static bool has_view();

    // Reads the first request from standard input, runs it and writes the
    // reply on standard output; the request's status. A view the request
    // installed is answered as ready only once its pipe listener exists and
    // its metadata reads back: otherwise the reply carries that failure and
    // the view is undone (unregistered, what a creation made removed, the
    // lock and the database released).
    int prepare_view();
    int prepare_view(std::istream &in, std::ostream &out);
    // Starts the driver request handler, the thread manager and the
    // connection handler and runs the main loop until the end view stops
    // it; 0, 20003 when a service cannot be made, or a start-up status.
    int run();

    // The process-wide request lock.
    static void lock_request(TNAgent_Subsys_Lock &holder);

    // Releases the transport library (what the exit hook calls); the
    // program installs the release, which lives above this library.
    static void set_transport_release(void (*release)());
    static void release_transport();

    // Deletes the served view (closing its database and releasing its lock).
    virtual ~TNAgent_View_Handler();
    TNAgent_View_Handler(const TNAgent_View_Handler &) = delete;
    TNAgent_View_Handler &operator=(const TNAgent_View_Handler &) = delete;

    const std::string &storage_location() const { return storage_; }

private:
    explicit TNAgent_View_Handler(const std::string &storage);
    // The listener and the metadata of a view just installed: 0, or a status
    // with message set.
    int open_view(TNAgent_View *view, std::string &message);

    std::string storage_;
    // Made by prepare_view for the installed view, run by run.
    std::unique_ptr<TNAgent_Conn_Handler_Win> conn_;
};

#endif
