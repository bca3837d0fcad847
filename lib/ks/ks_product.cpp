// Product set-up: process start-up, the product's directories, the
// environment switches and the connected flag.
#include "ks/ks_product.h"

#include <errno.h>
#include <locale.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "ks/fileutl_name.h"
#include "ks/imsg.h"
#include "ks/imsg_prompt.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "ks/sysutl.h"
#include "nt/nt_acct.h"
#include "nt/nt_cache.h"
#include "nt/nt_sid.h"
#include "nt/nt_env.h"
#include "nt/nt_unix.h"
#include "nt/ntregy.h"

#undef PFM_ASSERT
// Starts the process, builds paths below the product's directories and reads on/off switches from
// the environment. The path functions take a base directory from a cached getter and let join
// append the remaining parts to the caller's buffer. Bases and switches are looked up on first use
// under product_mutex, then published with a release store, so later calls need only an acquire
// load. The setters write to the environment, and the connected flag goes straight to the registry
// without a cache.
#define PFM_ASSERT(expr) ((expr) ? (void)0 : pfm_assert_fail(#expr, "lib/ks/ks_product", __LINE__))

#ifndef KORVID_PRODUCT_HOME
#define KORVID_PRODUCT_HOME "/usr/local"
#endif

namespace {

// Guards the cached directories; the switches are read under it too.
qvthread_mutex_t product_mutex = QVTHREAD_MUTEX_INITIALIZER;

// Holds product_mutex for one scope, so that each early return releases it. Copying is deleted
// because a copy would unlock the mutex a second time.
struct Lock {
    Lock() { qvthread_mutex_lock(&product_mutex); }
    ~Lock() { qvthread_mutex_unlock(&product_mutex); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// Has static storage, so product_home can point at it when no copy can be allocated.
const char *const kBuiltinHome = KORVID_PRODUCT_HOME;

int init_done;              // atomic
// Null until resolved. Once set, the string is neither freed nor replaced here, so callers may
// keep using the pointer after the lock is released.
const char *product_home;   // atomic once set
const char *hostdata_home;  // atomic once set
const char *monitor_home;   // atomic once set

// The registry key that names the companion monitoring product's directory.
const char kMonitorKey[] = "Software\\Korvid\\Monitor";
const char kMonitorValue[] = "Directory";

// Characters of a pathname that do not make it need quoting.
const char kPathChars[] = "/\\:._-";

// stat follows symbolic links, so a link to a directory counts. A failing stat, for whatever
// reason, gives false.
bool is_dir(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Joins base and the given parts with the separator, skipping null or empty
// parts; null with ENAMETOOLONG (and an empty buffer) when it does not fit.
char *join(char *buffer, const char *base, int count, ...)
{
    size_t used = strlen(base);
    // The buffer must hold KS_PRODUCT_PATH_MAX bytes; the length is tested before anything is
    // written to it.
    if (used >= KS_PRODUCT_PATH_MAX)
        goto too_long;
    memmove(buffer, base, used + 1);
    {
        va_list ap;
        va_start(ap, count);
        for (int i = 0; i < count; i++) {
            const char *part = va_arg(ap, const char *);
            if (part == nullptr || *part == '\0')
                continue;
            size_t n = strlen(part);
            // Counts the separator and leaves one byte for the terminator. Base "/usr/local" (10)
            // plus "bin" (3) gives 14 characters, so the limit has to be at least 15.
            if (used + 1 + n >= KS_PRODUCT_PATH_MAX) {
                // Each va_start needs its va_end, also on the way out through the error label.
                va_end(ap);
                goto too_long;
            }
            buffer[used++] = FILEUTL_PNAME_SEP;
            // Copying n + 1 bytes takes the terminator along, so the buffer is a complete string
            // after each part.
            memcpy(buffer + used, part, n + 1);
            used += n;
        }
        va_end(ap);
    }
    return buffer;
too_long:
    buffer[0] = '\0';
    errno = ENAMETOOLONG;
    return nullptr;
}

// ProductHome, or the built-in home.
const char *product_home_dir()
{
    // Pairs with the release stores below: a thread that sees the pointer also sees the characters
    // behind it.
    const char *home = __atomic_load_n(&product_home, __ATOMIC_ACQUIRE);
    if (home != nullptr)
        return home;
    Lock lock;
    // Another thread may have filled the cache while this one waited for the lock.
    if (product_home != nullptr)
        return product_home;
    char buf[KS_PRODUCT_PATH_MAX];
    const char *value = kBuiltinHome;
    // A failed read and an empty value both leave the built-in home in place.
    if (ntregy_get_param(NTREGY_ProductHome, sizeof buf, buf, nullptr) == 0 && buf[0] != '\0')
        value = buf;
    char *copy = stg_strdup(value);
    if (copy == nullptr) {
        imsg_print(6, _ks_ks_msg_table_adr(), 15);
        // Caching the built-in home keeps the result non-null, which join relies on when it takes
        // the length of its base.
        __atomic_store_n(&product_home, kBuiltinHome, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&product_home, copy, __ATOMIC_RELEASE);
    }
    return product_home;
}

// HostData (else ProductHome) followed by "var"; ends the process when the
// directory is missing.
const char *hostdata_home_dir()
{
    const char *home = __atomic_load_n(&hostdata_home, __ATOMIC_ACQUIRE);
    if (home != nullptr)
        return home;
    Lock lock;
    if (hostdata_home != nullptr)
        return hostdata_home;
    char buf[KS_PRODUCT_PATH_MAX];
    char path[KS_PRODUCT_PATH_MAX];
    // The second message below prints path even when join was not reached, so it must be a valid
    // string from the start.
    path[0] = '\0';
    LONG rc = ntregy_get_param(NTREGY_HostData, sizeof buf, buf, nullptr);
    // Only a missing HostData value falls back to ProductHome. Other read errors keep their code
    // and end in the failure branch.
    if (rc == ERROR_FILE_NOT_FOUND)
        rc = ntregy_get_param(NTREGY_ProductHome, sizeof buf, buf, nullptr);
    // The tests run in this order because buf is meaningful only after a successful read, and path
    // only after a successful join.
    bool ok = rc == 0 && join(path, buf, 1, "var") != nullptr && is_dir(path);
    if (!ok) {
        imsg_print(6, _ks_ks_msg_table_adr(), 8);
        imsg_print(6, _ks_ks_msg_table_adr(), 9, path);
        if (imsg_in_gui())
            imsg_prompt_proceed(6, imsg_catalog_text(_ks_ks_msg_table_adr(), 27), IMSG_ANSWER_PROCEED,
                                IMSG_ANSWER_PROCEED);
        pfm_exit(2);
    }
    char *copy = stg_strdup(path);
    if (copy == nullptr) {
        // Read again next time.
        imsg_print(4, _ks_ks_msg_table_adr(), 2, "stg_strdup", imsg_strerror(errno));
        // One buffer per thread, so that another thread in the same situation cannot overwrite a
        // path still in use. The cache stays null, which makes the next call repeat the lookup.
        static __thread char fallback[KS_PRODUCT_PATH_MAX];
        memcpy(fallback, path, sizeof fallback);
        return fallback;
    }
    __atomic_store_n(&hostdata_home, copy, __ATOMIC_RELEASE);
    return copy;
}

// ---- switches ----------------------------------------------------------------------------

struct env_switch {
    const char *name;
    char *on_text;  // "NAME=1", kept for putenv
    char *off_text; // "NAME="
    int value;      // -1 not read yet
};

// Writable arrays rather than literals, since the switch table holds plain char pointers.
char force_gui_on[] = "KORVID_FORCE_GUI=1", force_gui_off[] = "KORVID_FORCE_GUI=";
char web_gui_on[] = "KORVID_WEB_GUI=1", web_gui_off[] = "KORVID_WEB_GUI=";
char cte_on[] = "KORVID_CTE_DYNAMIC=1", cte_off[] = "KORVID_CTE_DYNAMIC=";
char pell_on[] = "KORVID_WEB_PELLPROMPT=1", pell_off[] = "KORVID_WEB_PELLPROMPT=";

// The rows must stay in the order of the enum below, which indexes them. KORVID_NO_BOLD has no
// texts because it has no setter; it must not be passed to set_switch.
env_switch switches[] = {
    {"KORVID_FORCE_GUI", force_gui_on, force_gui_off, -1},
    {"KORVID_WEB_GUI", web_gui_on, web_gui_off, -1},
    {"KORVID_CTE_DYNAMIC", cte_on, cte_off, -1},
    {"KORVID_WEB_PELLPROMPT", pell_on, pell_off, -1},
    {"KORVID_NO_BOLD", nullptr, nullptr, -1},
};
enum { kForceGui, kWebGui, kCteDynamic, kWebPellprompt, kNoBold };

// Returns 0 or 1. The environment is consulted once; after that the cached value answers without
// the lock.
int read_switch(env_switch &s)
{
    int v = __atomic_load_n(&s.value, __ATOMIC_ACQUIRE);
    if (v >= 0)
        return v;
    Lock lock;
    if (s.value >= 0)
        return s.value;
    char buf[256];
    int on = 0;
    // Text that starts with a digit is read as a decimal number, other non-empty text means on. So
    // "0" and "00" are off, "2" and "yes" are on, and "0x1" is off because strtol stops at the x.
    if (nt_getenv(s.name, buf, sizeof buf, nullptr) != nullptr && buf[0] != '\0')
        on = (buf[0] >= '0' && buf[0] <= '9') ? strtol(buf, nullptr, 10) != 0 : 1;
    __atomic_store_n(&s.value, on, __ATOMIC_RELEASE);
    return on;
}

// A nonzero flag selects "NAME=1". Zero selects the empty value, which read_switch takes as off.
// The result is 0 on success and 1 on failure.
int set_switch(env_switch &s, int flag) { return nt_putenv(flag ? s.on_text : s.off_text) == 0 ? 0 : 1; }

} // namespace

extern "C" {

// Returns 1 to the call that did the one-time set-up and 0 to later ones. The umask is recorded
// and the thread attached on every call.
int ks_system_init(void)
{
    // No library search path to clean on this platform.
    qvthread_init();
    // Makes the test of init_done and the set-up one step, so that two threads starting together
    // cannot both run it.
    qvthread_enter_critical_section();
    sysutl_record_umask();
    int did = 0;
    if (!__atomic_load_n(&init_done, __ATOMIC_ACQUIRE)) {
        nt_init_caches();
        // No socket layer to start on this platform.
        pfm_init();
        // A null second argument only queries. A locale other than "C" was chosen by the host
        // program and is kept; otherwise the one from the environment is adopted.
        const char *current = setlocale(LC_ALL, nullptr);
        if (current == nullptr || strcmp(current, "C") == 0)
            setlocale(LC_ALL, "");
        // A missing product group is reported, but start-up goes on.
        if (nt_get_well_known_sid(NT_WKSID_PRODUCT_GROUP) == nullptr)
            imsg_print(4, _ks_ks_msg_table_adr(), 31, nt_get_qvgroup_name());
        // The descriptor limit needs no fixing here: poll has no ceiling.
        __atomic_store_n(&init_done, 1, __ATOMIC_RELEASE);
        did = 1;
    }
    qvthread_leave_critical_section();
    // PFM_ASSERT as defined above always evaluates its argument, so the attach call takes place
    // and is not merely checked.
    PFM_ASSERT(qvthread_try_attach_lib() == 0);
    return did;
}

// A null or empty leaf yields the product home itself. As in the other path functions, null with
// ENAMETOOLONG means that the path did not fit.
char *ks_product_dir(char *buffer, const char *leaf)
{
    return join(buffer, product_home_dir(), 1, leaf);
}

char *ks_product_tool_dir(char *buffer, const char *name)
{
    return join(buffer, product_home_dir(), 2, "bin", name);
}

// Quotes the path in place when it holds characters that strutl_is_ok_name does not accept with
// kPathChars; otherwise returns it unchanged.
char *ks_product_tool_dir_quoted(char *buffer, const char *name)
{
    if (ks_product_tool_dir(buffer, name) == nullptr)
        return nullptr;
    if (strutl_is_ok_name(buffer, nullptr, kPathChars))
        return buffer;
    size_t n = strlen(buffer);
    // Two quotes and the terminator are added: a path of 10 characters needs 13 bytes.
    if (n + 3 > KS_PRODUCT_PATH_MAX) {
        buffer[0] = '\0';
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // The regions overlap, hence memmove. The terminator is not moved along and is written again
    // at the end.
    memmove(buffer + 1, buffer, n);
    buffer[0] = '"';
    buffer[n + 1] = '"';
    buffer[n + 2] = '\0';
    return buffer;
}

// Does not return when the host data directory is missing, because hostdata_home_dir ends the
// process then.
char *ks_hostdata_dir(char *buffer, const char *sub, const char *leaf)
{
    return join(buffer, hostdata_home_dir(), 2, sub, leaf);
}

char *ks_host_config_dir(char *buffer, const char *leaf)
{
    return ks_hostdata_dir(buffer, "config", leaf);
}

// An absent monitoring product is a normal outcome here: the result is null, no message is printed
// and the buffer is left untouched.
char *ks_tolv_product_dir(char *buffer, const char *leaf)
{
    const char *home = __atomic_load_n(&monitor_home, __ATOMIC_ACQUIRE);
    if (home == nullptr) {
        Lock lock;
        if (monitor_home == nullptr) {
            char buf[KS_PRODUCT_PATH_MAX];
            HKEY key = nullptr;
            LONG rc = ntregy_get_value(HKEY_LOCAL_MACHINE, kMonitorKey, kMonitorValue, buf,
                                       sizeof buf, &key);
            // The key may have been handed out even if reading the value failed, so it is closed
            // before rc is examined.
            if (key != nullptr)
                ntregy_close_key(key);
            if (rc != 0 || buf[0] == '\0' || !is_dir(buf))
                return nullptr; // asked again next time
            char *copy = stg_strdup(buf);
            if (copy == nullptr) {
                imsg_print(4, _ks_ks_msg_table_adr(), 15);
                return nullptr;
            }
            __atomic_store_n(&monitor_home, copy, __ATOMIC_RELEASE);
        }
        // Non-null at this point, since the failure paths above have returned, and it does not
        // change once set.
        home = monitor_home;
    }
    return join(buffer, home, 1, leaf);
}

int ks_force_gui(void) { return read_switch(switches[kForceGui]); }
int ks_web_gui(void) { return read_switch(switches[kWebGui]); }
int ks_cte_dynamic(void) { return read_switch(switches[kCteDynamic]); }
int ks_web_pellprompt(void) { return read_switch(switches[kWebPellprompt]); }
int ks_no_bold(void) { return read_switch(switches[kNoBold]); }

int ks_set_force_gui(int flag) { return set_switch(switches[kForceGui], flag); }
int ks_set_web_gui(int flag) { return set_switch(switches[kWebGui], flag); }
int ks_set_cte_dynamic(int flag) { return set_switch(switches[kCteDynamic], flag); }
int ks_set_web_pellprompt(int flag) { return set_switch(switches[kWebPellprompt], flag); }

int ks_connected(void)
{
    DWORD value = 0;
    // An unreadable flag counts as connected, so only a stored value can switch the state off. Of
    // the stored values just 1 means connected; 2 gives 0.
    if (ntregy_get_param(NTREGY_Connected, sizeof value, &value, nullptr) != 0)
        return 1;
    return value == 1 ? 1 : 0;
}

int ks_set_connected(int flag)
{
    // Reduced to 0 or 1 because ks_connected accepts only 1: a flag of 5 is stored as 1.
    DWORD value = flag ? 1 : 0;
    return (int)ntregy_set_param(NTREGY_Connected, &value, nullptr);
}

void ks_disable_long_path(void) { nt_disable_long_path(); }

// A constant answer; the two functions below accordingly keep no state.
int NivelIsRunning(void) { return 0; }
void NivelMarkAsInitialized(void) {}
void NivelMarkAsUninitialized(void) {}

} // extern "C"
