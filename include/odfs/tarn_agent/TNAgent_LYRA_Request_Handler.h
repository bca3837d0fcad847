// The driver request handler: it opens the view's driver request device and
// runs the driver threads that answer the driver's requests. Until the name
// space serves those requests the process-wide handler is a stand-in that
// opens nothing and answers 0; the name space installs its own maker.
#ifndef ODFS_TARN_AGENT_TNAGENT_LYRA_REQUEST_HANDLER_H
#define ODFS_TARN_AGENT_TNAGENT_LYRA_REQUEST_HANDLER_H

class TNAgent_LYRA_Request_Handler {
public:
    using maker_fn = TNAgent_LYRA_Request_Handler *(*)();

    // The process-wide handler, made on the first call; the process ends
    // with a non-zero status when it cannot be made.
    static TNAgent_LYRA_Request_Handler *get_instance();
    // Chooses what get_instance makes (null: the stand-in). Only before the
    // first get_instance.
    static void set_maker(maker_fn maker);

    virtual ~TNAgent_LYRA_Request_Handler() = default;
    // Opens the driver request device and starts the driver threads; 0 or
    // a status.
    virtual int start_listening() { return 0; }
    // Closes the device so that the driver threads end.
    virtual void stop_listening() {}
};

#endif
