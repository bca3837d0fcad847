// Capture of the message layer's output for the ks base tests.
#ifndef KS_BASE_CAPTURE_H
#define KS_BASE_CAPTURE_H

#include <mutex>
#include <string>

#include "ks/imsg.h"

namespace ks_base_test {

// Installs a procedure in every redirect slot that appends each text to a
// string; restores the previous procedures when destroyed.
class Capture {
public:
    Capture()
    {
        imsg_get_redirect_procs(IMSG_NKINDS, saved_, &saved_arg_);
        imsg_append_proc_t procs[IMSG_NKINDS];
        for (auto &p : procs)
            p = &Capture::append;
        imsg_set_redirect_procs(procs, IMSG_NKINDS, this);
    }
    ~Capture() { imsg_set_redirect_procs(saved_, IMSG_NKINDS, saved_arg_); }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    std::string text()
    {
        std::lock_guard<std::mutex> g(mu_);
        return text_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu_);
        text_.clear();
    }

private:
    static void append(void *arg, const char *t)
    {
        Capture *c = static_cast<Capture *>(arg);
        std::lock_guard<std::mutex> g(c->mu_);
        c->text_ += t;
    }
    imsg_append_proc_t saved_[IMSG_NKINDS];
    void *saved_arg_ = nullptr;
    std::mutex mu_;
    std::string text_;
};

// Runs body in a fresh process; body returns "" on success, else the reason.
#define KS_IN_FRESH_PROCESS(...)                                                     \
    EXPECT_EXIT(                                                                      \
        {                                                                             \
            std::string why_ = (__VA_ARGS__)();                                              \
            if (!why_.empty()) {                                                      \
                fprintf(stderr, "%s\n", why_.c_str());                                \
                fflush(stderr);                                                       \
                _exit(1);                                                             \
            }                                                                         \
            _exit(0);                                                                 \
        },                                                                            \
        ::testing::ExitedWithCode(0), "")

} // namespace ks_base_test

#endif
