/*
 * Runs the agent's accept loop: each pass waits for a client through setup_listener, then hands it
 * to handle_connection. A failed setup ends the loop, while a failed connection costs only that
 * client unless its status is the shutdown one. After the loop the manager is terminated, and run
 * returns 0 whatever the last status was.
 */
#include "odfs/tarn_agent/TNAgent_Conn_Handler_Base.h"

#include "odfs/tarn_agent/TNAgent_Status.h"
#include "odfs/tarn_agent/TNAgent_Thread_Manager_Base.h"
#include "odfs/tarn_agent/TNAgent_View.h"
#include "odfs/tarn_agent/TraceScope.h"

TNAgent_Conn_Handler_Base::TNAgent_Conn_Handler_Base(const TNAgent_View *view,
                                                     TNAgent_Thread_Manager_Base *manager)
    : listener_name_("\\\\.\\pipe\\" + view->get_view_uuid() + "\\rlistener"), view_(view), manager_(manager)
{
}

TNAgent_Conn_Handler_Base::~TNAgent_Conn_Handler_Base() = default;

TNAgent_Thread_Manager_Base *TNAgent_Conn_Handler_Base::manager()
{
    return manager_ ? manager_ : TNAgent_Thread_Manager_Base::get_instance();
}

int TNAgent_Conn_Handler_Base::run()
{
    TraceScope ts(TNA_SUBSYS_AGENT, "TNAgent_Conn_Handler", "run");
    TNAgent_Thread_Manager_Base *m = manager();
    int status = 0;
    do {
        status = setup_listener();
        if (status != 0) {
            if (status != TNA_E_WAIT_SHUTDOWN)
                m->set_should_exit();
            // In a do-while, continue still evaluates the condition, so the exit flag just set
            // ends the loop here.
            continue;
        }
        status = handle_connection();
        ts.trace(2, "Status from handle_connection = %d", status);
    } while (status != TNA_E_WAIT_SHUTDOWN && !m->should_exit());
    m->terminate();
    return 0;
}
