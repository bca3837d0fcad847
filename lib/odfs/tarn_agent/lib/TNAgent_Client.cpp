/*
 * Tears down a client's request and response pipes, on demand or at destruction; closing skips any
 * end whose descriptor is already negative.
 */
#include "odfs/tarn_agent/TNAgent_Client.h"

void TNAgent_Client::Pipe::close()
{
    if (chan.fd >= 0)
        platform_chan_close(&chan);
    if (listener.fd >= 0)
        platform_listener_close(&listener);
    connected = false;
}

void TNAgent_Client::Pipe::shut_down()
{
    platform_chan_shutdown(&chan);
}

TNAgent_Client::~TNAgent_Client()
{
    close_pipes();
}

void TNAgent_Client::close_pipes()
{
    request.close();
    response.close();
}
