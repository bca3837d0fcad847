// Product directories, names, the component test and the two log writers.
#include "tbs/tbs_product.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <initializer_list>

#include "ks/fileutl.h"
#include "ks/fileutl_name.h"
#include "ks/imsg.h"
#include "ks/imsg_log.h"
#include "ks/ks_product.h"
#include "ks/pfm.h"
#include "ks/qvthread.h"
#include "ks/stg.h"
#include "ks/strutl.h"
#include "nt/nt_env.h"
#include "nt/nt_unix.h"
#include "nt/ntregy.h"
#include "tbs/tbs_mfs.h"
#include "tbs_msgs.h"
#include "tbs_product_msgs.h"

namespace {

// Builds the product's directory and file names in caller buffers, reports its name, version and
// notices, tests which components are installed, and writes two kinds of log entry. Most path
// functions start from the product or host-data directory and add parts through append, which
// hands a null on, so a chain needs just one check at its end. The component test joins these
// paths with the install configuration and the lyra flags. The notices are built once under a
// mutex; the log writers hold off raises while the log is open.
const char kProductName[] = "Quorvel";
const char kProductVersion[] = "9.0.1.5";
// Characters of a pathname that do not make it need quoting.
const char kPathChars[] = "/\\:._-";

qvthread_mutex_t product_mutex = QVTHREAD_MUTEX_INITIALIZER;
// Set last, after both texts are complete, so a thread that sees it nonzero may read them without
// the mutex.
int texts_built; // atomic
char copyright_text[256];
char supplemental_text[512];

// The shared failure exit of the path builders: empty buffer, errno set, and a null that callers
// can return directly.
char *too_long(char *buffer)
{
    buffer[0] = '\0';
    errno = ENAMETOOLONG;
    return nullptr;
}

// Appends "/" and part (when given) to the buffer; null when it does not fit.
char *append(char *buffer, const char *part)
{
    // Passing a null through lets calls be nested without a test at each level.
    if (buffer == nullptr)
        return nullptr;
    if (part == nullptr || *part == '\0')
        return buffer;
    size_t used = strlen(buffer);
    size_t n = strlen(part);
    // An empty buffer also gets a separator, so adding "bin" to it yields a rooted name. Callers
    // that want a relative result must put something in first.
    bool sep = used == 0 || buffer[used - 1] != FILEUTL_PNAME_SEP;
    // Assumes each buffer has TBS_PRODUCT_PATH_MAX bytes, as no size is passed. The comparison
    // with >= keeps one byte for the terminator.
    if (used + (sep ? 1 : 0) + n >= TBS_PRODUCT_PATH_MAX)
        return too_long(buffer);
    if (sep)
        buffer[used++] = FILEUTL_PNAME_SEP;
    memcpy(buffer + used, part, n + 1);
    return buffer;
}

char *product_sub(char *buffer, const char *sub, const char *sub2, const char *leaf)
{
    // Null parts are skipped, so sub "etc", sub2 null and leaf "x" give etc/x under the product
    // directory.
    return append(append(append(ks_product_dir(buffer, nullptr), sub), sub2), leaf);
}

char *hostdata_sub(char *buffer, const char *sub, const char *leaf)
{
    return ks_hostdata_dir(buffer, sub, leaf);
}

char *quote_unless_plain(char *buffer)
{
    if (buffer == nullptr || strutl_is_ok_name(buffer, nullptr, kPathChars))
        return buffer;
    char quoted[TBS_PRODUCT_PATH_MAX];
    // The result is accepted only if it is exactly two characters longer than the input, which
    // rules out a shortened copy. It goes through a second array because source and destination
    // would overlap.
    if (strutl_concat(quoted, sizeof quoted, 3, "\"", buffer, "\"") != 0 ||
        strlen(quoted) != strlen(buffer) + 2)
        return too_long(buffer);
    memcpy(buffer, quoted, strlen(quoted) + 1);
    return buffer;
}

// Mode 0 asks for existence, not for any permission. A null path, as from a builder that
// overflowed, counts as a missing file.
bool file_exists(const char *path) { return path != nullptr && unix_nt_access(path, 0) == 0; }

bool in_dir_exists(int tool_dir, const char *name)
{
    char path[TBS_PRODUCT_PATH_MAX];
    return file_exists(tool_dir ? tbs_product_tool_dir(path, name) : tbs_product_server_dir(path, name));
}

// The install-configuration test of one component bit.
bool install_config_allows(unsigned bit, bool have, DWORD value)
{
    // With no install configuration recorded, no component is held back by it.
    if (!have)
        return true;
    // Compares by size, so bit must be a single bit. A configuration value of 0x02 allows 0x40 and
    // 0x80 and nothing else; 0x01 or 0x20 allows every bit up to 0x20.
    if (bit <= 0x20)
        return (value & 0x01) || (value & 0x20);
    if (bit <= 0x80)
        return value & 0x02;
    if (bit <= 0x200)
        return value & 0x10;
    if (bit == 0x400)
        return value & 0x08;
    if (bit == 0x800)
        return value & 0x80;
    return value & 0x100;
}

void build_texts()
{
    // The quick test spares later calls the mutex. The second test below, under the mutex, stops
    // two first callers from both writing the texts.
    if (__atomic_load_n(&texts_built, __ATOMIC_ACQUIRE))
        return;
    qvthread_mutex_lock(&product_mutex);
    if (!texts_built) {
        const char *date = __DATE__;
        // __DATE__ has the form "Mmm dd yyyy", so the text after the last blank is the year of the
        // build.
        const char *year = strrchr(date, ' ');
        snprintf(copyright_text, sizeof copyright_text, tbs_copyright_format, year ? year + 1 : date);
        snprintf(supplemental_text, sizeof supplemental_text, "%s", tbs_supplemental_text);
        __atomic_store_n(&texts_built, 1, __ATOMIC_RELEASE);
    }
    qvthread_mutex_unlock(&product_mutex);
}

} // namespace

extern "C" {

char *tbs_product_dir(char *buffer, const char *leaf) { return ks_product_dir(buffer, leaf); }

char *tbs_tolv_product_dir(char *buffer, const char *leaf) { return ks_tolv_product_dir(buffer, leaf); }

char *tbs_product_host_priv_dir(char *buffer, const char *leaf)
{
    return hostdata_sub(buffer, nullptr, leaf);
}

char *tbs_product_script_dir(char *buffer, const char *leaf)
{
    return product_sub(buffer, "bin", nullptr, leaf);
}

char *tbs_product_tool_dir(char *buffer, const char *leaf)
{
    return product_sub(buffer, "bin", nullptr, leaf);
}

// Gives the same bin directory as the script and tool variants; callers choose by kind of program,
// so one of them can be moved without touching the others.
char *tbs_product_server_dir(char *buffer, const char *leaf)
{
    return product_sub(buffer, "bin", nullptr, leaf);
}

char *tbs_product_etc_dir(char *buffer, const char *leaf)
{
    return product_sub(buffer, "etc", nullptr, leaf);
}

char *tbs_product_utils_dir(char *buffer, const char *leaf)
{
    return product_sub(buffer, "etc", "utils", leaf);
}

char *tbs_product_library_dir(char *buffer, const char *leaf)
{
    return product_sub(buffer, "lib", nullptr, leaf);
}

char *tbs_product_config_dir(char *buffer, const char *leaf)
{
    return product_sub(buffer, "config", nullptr, leaf);
}

char *tbs_product_ui_config_dir(char *buffer, const char *leaf)
{
    return product_sub(buffer, "config", "ui", leaf);
}

char *tbs_product_ui_uid_dir(char *buffer, const char *leaf)
{
    // This directory is three levels deep and product_sub takes two, so "uid" is added separately.
    // The test matters: a failed product_sub leaves the buffer empty, and appending to it would
    // produce a wrong but valid-looking path.
    return append(product_sub(buffer, "lib", "X11", nullptr) ? append(buffer, "uid") : nullptr, leaf);
}

char *tbs_product_mgrs_dir(char *buffer, const char *leaf)
{
    return product_sub(buffer, "lib", "mgrs", leaf);
}

char *tbs_product_rgy_dir(char *buffer, const char *leaf) { return hostdata_sub(buffer, "rgy", leaf); }
char *tbs_product_log_dir(char *buffer, const char *leaf) { return hostdata_sub(buffer, "log", leaf); }
char *tbs_product_cache_dir(char *buffer, const char *leaf)
{
    return hostdata_sub(buffer, "cache", leaf);
}
char *tbs_product_host_config_dir(char *buffer, const char *leaf)
{
    return hostdata_sub(buffer, "config", leaf);
}

char *tbs_product_common_dir(char *buffer, const char *leaf)
{
    char product[TBS_PRODUCT_PATH_MAX], abs[TBS_PRODUCT_PATH_MAX];
    char parent[TBS_PRODUCT_PATH_MAX], last[TBS_PRODUCT_PATH_MAX];
    // The common directory is a sibling of the product directory: /opt/prod leads to /opt/common.
    // The name is made absolute first so that there is a parent to strip to. Any failure here is
    // reported as ENAMETOOLONG, whatever its cause.
    if (ks_product_dir(product, nullptr) == nullptr || fileutl_abspn(product, abs, sizeof abs) != 0 ||
        fileutl_strip_leaf(abs, sizeof parent, parent, sizeof last, last) != 0)
        return too_long(buffer);
    // Without this an empty parent would make append start at the root; with it the result is
    // relative to the current directory.
    if (parent[0] == '\0')
        strcpy(parent, ".");
    memcpy(buffer, parent, strlen(parent) + 1);
    return append(append(buffer, "common"), leaf);
}

char *tbs_product_logfile_pn(char *buffer) { return tbs_product_log_dir(buffer, "error_log"); }

char *tbs_product_tool_dir_quoted(char *buffer, const char *leaf)
{
    // Quoting comes after the leaf is added, so the quotes enclose the whole path.
    return quote_unless_plain(tbs_product_tool_dir(buffer, leaf));
}

char *tbs_product_server_dir_quoted(char *buffer, const char *leaf)
{
    return quote_unless_plain(tbs_product_server_dir(buffer, leaf));
}

const char *tbs_product_name(void) { return kProductName; }

const char *tbs_product_version(void) { return kProductVersion; }

int tbs_product_view_interop(void)
{
    DWORD value = 0;
    // A parameter that cannot be read counts as switched off.
    if (ntregy_get_param(NTREGY_ViewInterop, sizeof value, &value, nullptr) != 0)
        return 0;
    return value != 0 ? 1 : 0;
}

long tbs_product_set_view_interop(int value)
{
    // Any nonzero argument is stored as 1.
    DWORD v = value ? 1 : 0;
    return ntregy_set_param(NTREGY_ViewInterop, &v, nullptr);
}

int tbs_product_tool_exists(const char *name) { return in_dir_exists(1, name) ? 1 : 0; }

int tbs_product_server_exists(const char *name) { return in_dir_exists(0, name) ? 1 : 0; }

// Returns the subset of mask that passed; bits that nothing here tests are never returned.
unsigned tbs_product_comp_test(unsigned mask)
{
    DWORD config = 0;
    bool have_config =
        ntregy_get_param(NTREGY_InstallConfiguration, sizeof config, &config, nullptr) == 0;
    unsigned passed = 0;
    // Three states, so that the broker file is looked up at most once per call, and only if a
    // requested component needs it.
    int broker = -1; // not tested yet
    auto broker_ok = [&] {
        if (broker < 0)
            broker = in_dir_exists(0, tbs_comp_broker_exe) ? 1 : 0;
        return broker == 1;
    };
    // Must run before the table loop, which looks at the broker bit in passed.
    if ((mask & TBS_COMP_LOCATION_BROKER) && broker_ok() &&
        install_config_allows(TBS_COMP_LOCATION_BROKER, have_config, config))
        passed |= TBS_COMP_LOCATION_BROKER;
    for (int i = 0; i < tbs_comp_table_count; i++) {
        const tbs_comp_files &c = tbs_comp_table[i];
        if (!(mask & c.bit))
            continue;
        // A component that needs the broker depends on its file being present, not on the broker
        // having been requested or allowed by the configuration.
        bool ok = !c.needs_broker || (passed & TBS_COMP_LOCATION_BROKER) || broker_ok();
        // Unused slots in the file list are null and are skipped; one missing file fails the
        // component, and the rest are then not looked up.
        for (const char *f : c.files)
            if (ok && f != nullptr && !in_dir_exists(c.in_tool_dir, f))
                ok = false;
        if (ok && install_config_allows(c.bit, have_config, config))
            passed |= c.bit;
    }
    // No files are checked for this one: the lowest flag bit must be clear and the configuration
    // must allow it.
    if ((mask & TBS_COMP_LYRA) && !(tbs_lyra_ws_flags() & 1) &&
        install_config_allows(TBS_COMP_LYRA, have_config, config))
        passed |= TBS_COMP_LYRA;
    // These two bits depend on the install configuration alone, so they pass whenever none is
    // recorded.
    for (unsigned bit : {0x800u, 0x1000u})
        if ((mask & bit) && install_config_allows(bit, have_config, config))
            passed |= bit;
    return passed;
}

int tbs_product_list_hotfixes(void)
{
    char dir[TBS_PRODUCT_PATH_MAX];
    if (ks_product_dir(dir, "doc") == nullptr || append(dir, "testfix") == nullptr)
        return 0;
    fileutl_dir_t *d = fileutl_opendir(dir);
    if (d == nullptr)
        return 0;
    bool first = true;
    while (fileutl_dirent_t *e = fileutl_readdir(d, 0)) {
        // Compares just two characters, so every name beginning with two dots is skipped, not only
        // the parent entry.
        if (strcmp(e->d_name, ".") == 0 || strncmp(e->d_name, "..", 2) == 0)
            continue;
        // The heading is printed before the first real entry, so an empty directory prints nothing
        // at all.
        if (first)
            tbs_msg_print_set3(0, 35);
        first = false;
        imsg_print(0, "\t%s\n", -1, e->d_name);
    }
    // The result is that of closing the directory; a directory that cannot be opened gives 0 as
    // well.
    return fileutl_closedir(d);
}

void tbs_product_list_monitor(void)
{
    char path[TBS_PRODUCT_PATH_MAX];
    // Prints nothing when the path does not fit or the file is missing, as the monitor is
    // optional.
    if (tbs_tolv_product_dir(path, tbs_monitor_agent_dir) == nullptr ||
        append(path, tbs_monitor_info_file) == nullptr || !file_exists(path))
        return;
    char *text = strutl_read(STG_AREA_HEAP, path, 0, 1, 1);
    if (text == nullptr)
        return;
    imsg_print(0, "%s\n", -1, text);
    stg_free(text);
}

const char *tbs_product_copyright_info(void)
{
    // The text must be built before its address is given out. It lives in static storage, so
    // callers must not free it.
    build_texts();
    return copyright_text;
}

const char *tbs_product_supplemental_info(void)
{
    build_texts();
    return supplemental_text;
}

int tbs_product_use_native(void)
{
    char buf[256];
    // Unset and empty both mean native; only the value CTE selects the other interface.
    if (nt_getenv("QVEL_USE_GUI", buf, sizeof buf, nullptr) == nullptr || buf[0] == '\0')
        return 1;
    return nt_strcasecmp(buf, "CTE") == 0 ? 0 : 1;
}

void tbs_log_int_error(const char *subsystem, const struct imsg_msg_table *catalogue, int row,
                       const char *source_file, int line, FILE **log, ...)
{
    // The path is built as the interface asks; the log itself is the
    // platform event log.
    char path[TBS_PRODUCT_PATH_MAX];
    tbs_product_logfile_pn(path);
    imsg_print_shared(6, subsystem, _tbs_tbs_msg_table_adr(), 17);
    // A raise delivered between opening and closing the log would leave it open, so raises wait
    // until pfm_enable.
    pfm_inhibit();
    FILE *stream = imsg_start_log();
    if (log != nullptr)
        *log = stream;
    tbs_msg_print_set1(0, 34, source_file ? source_file : "", line);
    va_list ap;
    va_start(ap, log);
    imsg_print_sharedv(6, subsystem, catalogue, row, ap);
    va_end(ap);
    // With a log pointer the stream stays open and the caller has to end it after adding its own
    // lines; without one the log is closed here.
    if (log == nullptr)
        imsg_end_log();
    pfm_enable();
}

void tbs_log_access_failure(const char *subsystem, const struct imsg_msg_table *catalogue, int row,
                            ...)
{
    char path[TBS_PRODUCT_PATH_MAX];
    tbs_product_log_dir(path, "access_log");
    pfm_inhibit();
    imsg_start_log();
    char app[256];
    // The name is copied before the category changes, because it is used below to set the category
    // back. Names beyond 255 characters are cut.
    snprintf(app, sizeof app, "%s", imsg_get_app_name());
    imsg_nt_set_category("access");
    va_list ap;
    va_start(ap, row);
    imsg_print_sharedv(6, subsystem, catalogue, row, ap);
    va_end(ap);
    // Restored before the log is closed, so that later entries do not go out under "access".
    imsg_nt_set_category(app);
    imsg_end_log();
    pfm_enable();
}

} // extern "C"
