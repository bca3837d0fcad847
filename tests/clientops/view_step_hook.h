// The view file steps' test seam for the client-operation tests: one action
// run once at a named step (TNAgent_View_Path::at_step) when the step acts
// in a given view directory (not the cache's), so that a test changes the
// file system between an operation's check and that step.
#ifndef TESTS_CLIENTOPS_VIEW_STEP_HOOK_H
#define TESTS_CLIENTOPS_VIEW_STEP_HOOK_H

#include <sys/stat.h>

#include <functional>
#include <string>

#include "checkin_checkout_fixture.h"
#include "odfs/tarn_agent/TNAgent_View_Path.h"

namespace clientops_test
{

struct AtStep {
    std::string step;
    std::string dir;
    std::function<void()> act;
    bool done = false;
};

// The hook is a plain function pointer: its state is the test's own.
inline AtStep g_at_step;

inline void run_at_step(const char *step, int dirfd)
{
    struct stat at, want;
    if (!g_at_step.done && g_at_step.step == step && fstat(dirfd, &at) == 0 &&
        ::stat(g_at_step.dir.c_str(), &want) == 0 && at.st_dev == want.st_dev &&
        at.st_ino == want.st_ino) {
        g_at_step.done = true;
        g_at_step.act();
    }
}

inline void install_step_hook()
{
    TNAgent_View_Path::set_step_hook(run_at_step);
}

// The hook gone, and the action with it.
inline void remove_step_hook()
{
    TNAgent_View_Path::set_step_hook(nullptr);
    g_at_step = AtStep();
}

// A served view of the fixture model with the hook installed; the files
// the tests work on lie in the first VOB's src.
class ViewFileSteps : public CheckinCheckout
{
  protected:
    void SetUp() override
    {
        CheckinCheckout::SetUp();
        install_step_hook();
    }
    void TearDown() override
    {
        remove_step_hook();
        CheckinCheckout::TearDown();
    }

    std::string src() const
    {
        return alpha().tag + "/src";
    }
};

} // namespace clientops_test

#endif
