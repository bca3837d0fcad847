// The served view's driver request handler.
#include "TNAgent_LYRA_Request_Handler_Win.h"

#include <cstdlib>
#include <new>

#include "odfs/tarn_agent/TNAgent_Config.h"
#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TNAgent_View_Handler.h"
#include "odfs/tarn_agent/TraceScope.h"

namespace {
// Opens the request device of one view and puts the configured number of threads to work on it.
// The view, configuration and thread manager come from the process or from the constructor, as
// own_sources_ says. The handler and its threads share the device through a shared pointer, so
// stopping means cancelling it and then dropping the handler's share, with no wait for the threads
// here. One mutex guards device_ in start_listening, stop_listening and is_open.
const char kClass[] = "TNAgent_LYRA_Request_Handler_Win";
} // namespace

TNAgent_LYRA_Request_Handler *TNAgent_LYRA_Request_Handler_Win::make()
{
    return new (std::nothrow) TNAgent_LYRA_Request_Handler_Win();
}

std::string TNAgent_LYRA_Request_Handler_Win::device_name(const tbs_uuid_t &view)
{
    char text[64];
    tbs_uuid_to_str(&view, text);
    return std::string("\\\\.\\lyra_lpc\\") + text;
}

// The null values are never used: own_sources_ makes start_listening look up all three, so the
// handler can be built before a view is served.
TNAgent_LYRA_Request_Handler_Win::TNAgent_LYRA_Request_Handler_Win()
    : own_sources_(true), view_(TBS_UUID_NULL), config_(nullptr), manager_(nullptr)
{
}

TNAgent_LYRA_Request_Handler_Win::TNAgent_LYRA_Request_Handler_Win(const tbs_uuid_t &view,
                                                                   const TNAgent_Config *config,
                                                                   TNAgent_Thread_Manager_Base *manager)
    : own_sources_(false), view_(view), config_(config), manager_(manager)
{
}

TNAgent_LYRA_Request_Handler_Win::~TNAgent_LYRA_Request_Handler_Win()
{
    stop_listening();
}

int TNAgent_LYRA_Request_Handler_Win::start_listening()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "start_listening");
    // Held through the thread starts, so a concurrent stop cannot cancel the device halfway
    // through the loop.
    std::lock_guard<std::mutex> hold(mutex_);
    tbs_uuid_t view = view_;
    if (own_sources_) {
        TNAgent_View *served = TNAgent_View_Handler::get_view();
        if (served == nullptr) {
            ts.trace(2, "No view served");
            return TNA_E_FAILED;
        }
        view = served->view_uuid();
    }
    std::string path = device_name(view);
    platform_dev_t *dev = nullptr;
    int rc = platform_dev_open(path.c_str(), &dev);
    if (rc != 0) {
        ts.trace(2, "Failure opening %s: error code %d", path.c_str(), rc);
        return TNA_E_FAILED;
    }
    try {
        device_.reset(dev, platform_dev_close);
    } catch (const std::bad_alloc &) {
        // reset has closed the device already.
        ts.trace(2, "Failure opening %s: no memory", path.c_str());
        return TNA_E_FAILED;
    }
    ts.trace(4, "Opened device");
    TNAgent_Thread_Manager_Base *manager =
        own_sources_ ? TNAgent_Thread_Manager_Base::get_instance() : manager_;
    const TNAgent_Config *config = own_sources_ ? TNAgent_Config::getInstance() : config_;
    // atoi turns text without a leading number into 0; then no thread starts and the call still
    // returns 0 with the device open.
    ts.trace(2, "Starting %d LYRA request handler threads.", atoi(config->find("tarnNumLyra").c_str()));
    // The count is read again before each thread, as configured then.
    for (int i = 0; i < atoi(config->find("tarnNumLyra").c_str()); i++) {
        TNAgent_LYRA_Thread_Win *thread = new (std::nothrow) TNAgent_LYRA_Thread_Win(device_, manager);
        if (thread == nullptr) {
            ts.trace(2, "Failure creating LYRA thread %d", i);
            // device_ stays set here, so stop_listening can still end the threads made before
            // number i.
            return TNA_E_NO_OBJECT;
        }
        ts.trace(4, "Created LYRA thread %d", i);
        manager->start_op(thread);
    }
    return 0;
}

void TNAgent_LYRA_Request_Handler_Win::stop_listening()
{
    TraceScope ts(TNA_SUBSYS_AGENT, kClass, "stop_listening");
    std::lock_guard<std::mutex> hold(mutex_);
    if (!device_)
        return;
    // Threads waiting in an exchange, and any between two, end with 995;
    // the last of them closes the device.
    platform_dev_cancel(device_.get());
    // Must follow the cancel: the threads hold their own shares, so dropping this one alone would
    // leave them waiting in their exchanges.
    device_.reset();
}

bool TNAgent_LYRA_Request_Handler_Win::is_open()
{
    std::lock_guard<std::mutex> hold(mutex_);
    return static_cast<bool>(device_);
}
