// Shared memory areas over a mapped backing file.
#include "ks/shmem.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>

#include "nt/nt_acct.h"
#include "nt/nt_core.h"
#include "nt/nt_env.h"
#include "nt/ntregy.h"
#include "shmem_private.h"

using shmem_le::load32;
using shmem_le::store32;

namespace {

// Header layout (little-endian, offsets from the start of the area).
const uint32_t kOffMagic = 0;
const uint32_t kOffVersion = 4;
const uint32_t kOffLastUpdate = 8;
const uint32_t kOffMax = 16;
const uint32_t kOffInUse = 20;
const uint32_t kOffDirectory = 24;
const uint32_t kDirEntrySize = 24;
const uint32_t kOffTotal = 600;
const uint32_t kOffUsed = 604;
const uint32_t kOffMagic2 = 608;
const uint32_t kVersion = 3;
const char kMagic[4] = {'Q', 'V', 's', 'h'};
const char kMagic2[4] = {'m', 'e', 'm', '2'};
const int kLockWaitMs = 30000;
const size_t kSidTextSize = 185;


int64_t load64(const uint8_t *p) { return int64_t(uint64_t(load32(p)) | uint64_t(load32(p + 4)) << 32); }

void store64(uint8_t *p, int64_t v)
{
    store32(p, uint32_t(uint64_t(v)));
    store32(p + 4, uint32_t(uint64_t(v) >> 32));
}

std::atomic<int64_t> g_boot_time_override{0};

int64_t now_seconds() { return int64_t(std::time(nullptr)); }

} // namespace

struct shmem_area {
    shmem_area() { init_mutex(); }
    void init_mutex()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&mu, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    bool global_kind = false;
    bool setup = false;
    bool open = false;
    int max = SHMEM_MAX_SUBAREAS;
    char section[256] = "";
    char mutex_name[256] = "";
    char path[1024] = "";
    int fd = -1;
    bool has_lock = false; // the debug file has none
    uint8_t *base = nullptr;
    uint32_t total = 0;
    bool readonly = false;
    // In-process part of the area lock; the record lock on fd excludes
    // other processes while depth is above 0.
    pthread_mutex_t mu;
    int depth = 0;
    // Counts the openings: a sub-area handle from an earlier opening (the
    // area freed and opened again, perhaps from another file) is stale.
    std::atomic<uint32_t> generation{0};
};

struct shmem_subarea {
    shmem_area *area;
    int index;
    uint32_t generation;
};

// A handle of the area's current opening.
bool shmem_subarea_current(const shmem_subarea_t *handle)
{
    return handle != nullptr && handle->generation == handle->area->generation.load();
}

namespace {

bool handle_current(const shmem_subarea_t *handle) { return shmem_subarea_current(handle); }

shmem_area g_global_area;
shmem_area g_private_area;

// A forked child holds none of its parent's record locks, and of its
// threads only the forking one lives on: it starts with the areas
// unlocked, or a lock held across the fork would never be released there.
void unlock_in_child()
{
    for (shmem_area *a : {&g_global_area, &g_private_area}) {
        std::memset(&a->mu, 0, sizeof a->mu);
        a->init_mutex();
        a->depth = 0;
    }
}

struct ForkHandler {
    ForkHandler() { pthread_atfork(nullptr, nullptr, unlock_in_child); }
} g_fork_handler;

// A header that the rest of the code can trust: magics, version, and
// counts and sizes inside the area. The directory entries are checked
// where they are used.
bool header_valid(const uint8_t *h, uint32_t total, int max)
{
    if (std::memcmp(h + kOffMagic, kMagic, 4) != 0 || std::memcmp(h + kOffMagic2, kMagic2, 4) != 0)
        return false;
    if (load32(h + kOffVersion) != kVersion)
        return false;
    if (load32(h + kOffMax) != uint32_t(max) || load32(h + kOffTotal) != total)
        return false;
    uint32_t used = load32(h + kOffUsed);
    return load32(h + kOffInUse) <= uint32_t(max) && used >= SHMEM_HEADER_SIZE && used <= total;
}

bool area_valid(const shmem_area *a)
{
    return a != nullptr && a->open && a->base != nullptr && header_valid(a->base, a->total, a->max);
}

// The directory entry i when it lies inside the used part of the area.
bool entry_at(const shmem_area *a, int i, uint32_t *offset, uint32_t *size)
{
    if (i < 0 || uint32_t(i) >= load32(a->base + kOffInUse))
        return false;
    const uint8_t *e = a->base + kOffDirectory + uint32_t(i) * kDirEntrySize;
    uint32_t off = load32(e + 16), sz = load32(e + 20);
    uint32_t used = load32(a->base + kOffUsed);
    if (off < SHMEM_HEADER_SIZE || off > used || sz > used - off)
        return false;
    *offset = off;
    *size = sz;
    return true;
}

uint32_t configured_size()
{
    DWORD value = 0;
    if (ntregy_get_param(NTREGY_ShmemTotalAreaSize, sizeof value, &value, nullptr) == 0 &&
        value > SHMEM_DEFAULT_SIZE && value <= SHMEM_MAX_SIZE)
        return uint32_t(value) + SHMEM_HEADER_SIZE;
    return SHMEM_DEFAULT_SIZE + SHMEM_HEADER_SIZE;
}

// HostData, else ProductHome. Without either the area stays closed (the
// caches are off, their users answer afresh) rather than writing into a
// directory that no configuration named.
bool host_data_dir(char *buf, size_t size)
{
    if (ntregy_get_param(NTREGY_HostData, DWORD(size), buf, nullptr) == 0 && buf[0] != '\0')
        return true;
    return ntregy_get_param(NTREGY_ProductHome, DWORD(size), buf, nullptr) == 0 && buf[0] != '\0';
}

// Text that tells users' private areas apart: the user's SID text.
bool user_sid_text(char *buf, size_t size) { return nt_get_my_user_sid_str(buf, size) == 0 && buf[0] != '\0'; }

// mkdir -p of the directories above path.
bool make_parent_dirs(const char *path)
{
    char dir[1024];
    if (std::snprintf(dir, sizeof dir, "%s", path) >= int(sizeof dir))
        return false;
    char *slash = std::strrchr(dir, '/');
    if (slash == nullptr || slash == dir)
        return true;
    *slash = '\0';
    for (char *p = dir + 1; *p != '\0'; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir(dir, 0755) != 0 && errno != EEXIST)
            return false;
        *p = '/';
    }
    return mkdir(dir, 0755) == 0 || errno == EEXIST;
}

// Gives a global backing file to the product group, so that the group's
// members (and the owner) may update the machine's caches.
void share_with_product_group(int fd)
{
    struct group gr, *found = nullptr;
    char buf[4096];
    if (getgrnam_r("quorvel", &gr, buf, sizeof buf, &found) == 0 && found != nullptr)
        (void)!fchown(fd, uid_t(-1), found->gr_gid);
}

bool set_names(shmem_area *a, bool debug, const char *debug_file)
{
    a->max = SHMEM_MAX_SUBAREAS;
    a->total = configured_size();
    if (debug) {
        a->section[0] = a->mutex_name[0] = '\0';
        std::fprintf(stderr, shmem_msgs::kDebugFile, debug_file);
        return std::snprintf(a->path, sizeof a->path, "%s", debug_file) < int(sizeof a->path);
    }
    char dir[1024];
    if (!host_data_dir(dir, sizeof dir))
        return false;
    // A user who may create objects for every session names the private
    // area in the global namespace too.
    bool global_names = a->global_kind || nt_has_create_global_privilege();
    const char *section = global_names ? shmem_msgs::kGlobalSection : shmem_msgs::kPrivateSection;
    const char *mutex = global_names ? shmem_msgs::kGlobalMutex : shmem_msgs::kPrivateMutex;
    // Kernel object names drop the "Global\" prefix where the platform has
    // no global namespace.
    if (global_names && !nt_ob_has_global_prefix()) {
        section += 7;
        mutex += 7;
    }
    int n;
    if (a->global_kind) {
        std::snprintf(a->section, sizeof a->section, "%s", section);
        std::snprintf(a->mutex_name, sizeof a->mutex_name, "%s", mutex);
        n = std::snprintf(a->path, sizeof a->path, "%s/%s", dir, shmem_msgs::kBackingFile);
    } else {
        char sid[kSidTextSize];
        if (!user_sid_text(sid, sizeof sid))
            return false;
        std::snprintf(a->section, sizeof a->section, "%s.%s", section, sid);
        std::snprintf(a->mutex_name, sizeof a->mutex_name, "%s.%s", mutex, sid);
        n = std::snprintf(a->path, sizeof a->path, "%s/%s.%s", dir, shmem_msgs::kBackingFile, sid);
    }
    if (n >= int(sizeof a->path))
        return false;
    struct stat st;
    return !(stat(a->path, &st) == 0 && S_ISDIR(st.st_mode));
}

struct timespec deadline_after(int ms)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += long(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool past(const struct timespec &deadline)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec > deadline.tv_sec || (t.tv_sec == deadline.tv_sec && t.tv_nsec >= deadline.tv_nsec);
}

// A process-owned record lock on the first byte: a forked child contends
// with its parent, and the kernel releases it when the holder dies.
bool file_lock(int fd, const struct timespec &deadline)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    long nap_us = 50;
    for (;;) {
        if (fcntl(fd, F_SETLK, &fl) == 0)
            return true;
        if (errno != EACCES && errno != EAGAIN && errno != EINTR)
            return false;
        if (past(deadline))
            return false;
        usleep(useconds_t(nap_us));
        if (nap_us < 5000)
            nap_us *= 2;
    }
}

void file_unlock(int fd)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    (void)fcntl(fd, F_SETLK, &fl);
}

int lock_area(shmem_area *a)
{
    if (a == nullptr || !a->open)
        return 0;
    if (!a->has_lock)
        return 1;
    struct timespec deadline = deadline_after(kLockWaitMs);
    if (pthread_mutex_timedlock(&a->mu, &deadline) != 0) {
        std::fprintf(stderr, shmem_msgs::kLockTimeout, a->mutex_name);
        return 0;
    }
    if (a->depth == 0 && !file_lock(a->fd, deadline)) {
        pthread_mutex_unlock(&a->mu);
        std::fprintf(stderr, shmem_msgs::kLockTimeout, a->mutex_name);
        return 0;
    }
    a->depth++;
    return 1;
}

int unlock_area(shmem_area *a)
{
    if (a == nullptr || !a->open)
        return 0;
    if (!a->has_lock)
        return 1;
    if (a->depth <= 0)
        return 0;
    if (--a->depth == 0)
        file_unlock(a->fd);
    pthread_mutex_unlock(&a->mu);
    return 1;
}

void close_area(shmem_area *a)
{
    if (a->base != nullptr)
        munmap(a->base, a->total);
    a->base = nullptr;
    if (a->fd >= 0)
        close(a->fd);
    a->fd = -1;
    a->open = false;
}

void initialise(shmem_area *a)
{
    std::memset(a->base, 0, a->total);
    std::memcpy(a->base + kOffMagic, kMagic, 4);
    store32(a->base + kOffVersion, kVersion);
    store64(a->base + kOffLastUpdate, now_seconds());
    store32(a->base + kOffMax, uint32_t(a->max));
    store32(a->base + kOffInUse, 0);
    store32(a->base + kOffTotal, a->total);
    store32(a->base + kOffUsed, SHMEM_HEADER_SIZE);
    std::memcpy(a->base + kOffMagic2, kMagic2, 4);
    msync(a->base, a->total, MS_SYNC);
}

// Gives every byte of the file's first `total` storage, so that no store into
// or load from its mapping finds a page without room on the disk (a bus
// error, not a status). Where the file system cannot reserve, a file about to
// be initialised is written with zeros; false with errno on failure.
bool reserve_storage(int fd, off_t total, bool init)
{
    int rc;
    do {
        rc = fallocate(fd, 0, 0, total);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)
        return false;
    if (!init)
        return true; // written whole by its initialisation
    static const char zeros[65536] = {};
    for (off_t at = 0; at < total;) {
        size_t n = size_t(std::min<off_t>(total - at, off_t(sizeof zeros)));
        ssize_t w = pwrite(fd, zeros, n, at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        at += w;
    }
    return true;
}

// Whether the file has no hole in its first `total` bytes (an initialised
// area was written whole): only such a file is mapped for reading.
bool whole_before(int fd, off_t total)
{
    off_t hole = lseek(fd, 0, SEEK_HOLE);
    return hole < 0 || hole >= total;
}

// Opens the backing file and maps it; the descriptor's names are set.
bool open_area(shmem_area *a)
{
    int flags = (a->readonly ? O_RDONLY : O_RDWR | O_CREAT) | O_CLOEXEC;
    mode_t mode = a->global_kind ? 0660 : 0600;
    if (!a->readonly && !make_parent_dirs(a->path))
        return false;
    a->fd = open(a->path, flags, mode);
    if (a->fd < 0)
        return false;
    a->open = true; // for the lock; reset on failure
    if (!lock_area(a)) {
        close_area(a);
        return false;
    }
    bool ok = false;
    bool damaged = false;
    struct stat st;
    uint8_t header[SHMEM_HEADER_SIZE];
    if (fstat(a->fd, &st) == 0) {
        bool created = st.st_size == 0;
        bool init = created;
        if (!created) {
            bool have_header = st.st_size >= off_t(SHMEM_HEADER_SIZE) &&
                               pread(a->fd, header, sizeof header, 0) == ssize_t(sizeof header);
            bool same_kind = have_header && std::memcmp(header, kMagic, 4) == 0 &&
                             std::memcmp(header + kOffMagic2, kMagic2, 4) == 0 &&
                             load32(header + kOffVersion) == kVersion;
            bool fresh = same_kind && load64(header + kOffLastUpdate) > shmem_boot_time();
            if (same_kind && fresh && !a->readonly && !header_valid(header, a->total, a->max)) {
                // An area of this boot made for another size or maximum is
                // in use by other processes: refuse it rather than wipe it.
                damaged = true;
            } else if (!have_header || !header_valid(header, a->total, a->max) ||
                       st.st_size < off_t(a->total)) {
                // Checked before mapping, so a short file never faults.
                init = true;
            } else if (!a->readonly && !fresh) {
                init = true;
            }
        }
        if (init && a->readonly)
            damaged = true;
        if (!damaged) {
            bool sized;
            if (a->readonly) {
                // Only read through the mapping: a hole faults as well.
                sized = whole_before(a->fd, off_t(a->total));
                damaged = !sized;
            } else
                sized = (!init || st.st_size == off_t(a->total) || ftruncate(a->fd, off_t(a->total)) == 0) &&
                        reserve_storage(a->fd, off_t(a->total), init);
            if (sized) {
                int prot = a->readonly ? PROT_READ : PROT_READ | PROT_WRITE;
                void *p = mmap(nullptr, a->total, prot, MAP_SHARED, a->fd, 0);
                if (p != MAP_FAILED) {
                    a->base = static_cast<uint8_t *>(p);
                    if (init) {
                        initialise(a);
                        if (created && a->global_kind)
                            share_with_product_group(a->fd);
                    }
                    ok = area_valid(a);
                    damaged = !ok;
                }
            }
        }
    }
    unlock_area(a);
    if (!ok) {
        if (damaged)
            std::fprintf(stderr, shmem_msgs::kIntegrity, a->path);
        close_area(a);
    }
    return ok;
}

shmem_area *area_of(bool global)
{
    return global ? &g_global_area : &g_private_area;
}

void uuid_text(const tbs_uuid_t *u, char *buf, size_t size)
{
    std::snprintf(buf, size, "%08X.%04X%04X.%02X%02X.%02X:%02X:%02X:%02X:%02X:%02X", unsigned(u->time_low),
                  unsigned(u->time_mid), unsigned(u->time_hi_and_version), unsigned(u->clock_seq_hi_and_reserved),
                  unsigned(u->clock_seq_low), unsigned(u->node[0]), unsigned(u->node[1]), unsigned(u->node[2]),
                  unsigned(u->node[3]), unsigned(u->node[4]), unsigned(u->node[5]));
}

void stamp(shmem_area *a)
{
    if (area_valid(a) && !a->readonly)
        store64(a->base + kOffLastUpdate, now_seconds());
}

} // namespace

extern "C" {

int64_t shmem_boot_time(void)
{
    int64_t o = g_boot_time_override.load();
    if (o != 0)
        return o;
    struct timespec real, boot;
    if (clock_gettime(CLOCK_REALTIME, &real) != 0 || clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return 0;
    return int64_t(real.tv_sec) - int64_t(boot.tv_sec);
}

void shmem_set_boot_time(int64_t seconds) { g_boot_time_override.store(seconds); }

int shmem_create_area(int ignored, int global, shmem_area_t **area)
{
    (void)ignored;
    char debug_file[1024];
    bool debug = nt_getenv("KORVID_DEBUG_SHMEM_FILE", debug_file, sizeof debug_file, nullptr) != nullptr &&
                 debug_file[0] != '\0';
    shmem_area *a = area_of(global != 0 || debug);
    nt_enter_lock();
    if (!a->setup) {
        a->setup = true;
        a->global_kind = global != 0 || debug;
        a->readonly = debug;
        a->has_lock = !debug;
        a->depth = 0;
        if (set_names(a, debug, debug_file))
            open_area(a);
    }
    int result = a->open ? 1 : 0;
    nt_leave_lock();
    // The descriptor is handed out even when closed, so that its owner can
    // free it and try again later.
    if (area != nullptr)
        *area = a;
    return result;
}

int shmem_create_subarea(shmem_area_t *area, uint32_t size, const tbs_uuid_t *id, shmem_subarea_t **handle)
{
    if (handle != nullptr)
        *handle = nullptr;
    if (id == nullptr || handle == nullptr)
        return 0;
    if (area == nullptr && !shmem_create_area(0, 0, &area))
        return 0;
    if (!area_valid(area) || !lock_area(area))
        return 0;
    int result = 0;
    // Recheck under the lock: another process may have renewed the area.
    if (!area_valid(area) || size > UINT32_MAX - 7) {
        unlock_area(area);
        return 0;
    }
    uint32_t rounded = (size + 7u) & ~7u;
    uint8_t *b = area->base;
    uint32_t n = load32(b + kOffInUse);
    int found = -1;
    for (uint32_t i = 0; i < n; i++) {
        if (std::memcmp(b + kOffDirectory + i * kDirEntrySize, id, 16) == 0) {
            found = int(i);
            break;
        }
    }
    if (found < 0 && !area->readonly && n < uint32_t(area->max)) {
        uint32_t used = load32(b + kOffUsed);
        uint32_t offset = (used + 7u) & ~7u;
        if (offset <= area->total && rounded <= area->total - offset) {
            uint8_t *e = b + kOffDirectory + n * kDirEntrySize;
            std::memcpy(e, id, 16);
            store32(e + 16, offset);
            store32(e + 20, rounded);
            store32(b + kOffUsed, offset + rounded);
            store32(b + kOffInUse, n + 1);
            found = int(n);
        } else {
            char text[64];
            uuid_text(id, text, sizeof text);
            nt_report_event(NT_EVENTLOG_WARNING_TYPE, shmem_msgs::kSubareaFailed, text);
        }
    }
    uint32_t off, sz;
    if (found >= 0 && entry_at(area, found, &off, &sz) && sz == rounded) {
        shmem_subarea *h = static_cast<shmem_subarea *>(std::malloc(sizeof(shmem_subarea)));
        if (h != nullptr) {
            h->area = area;
            h->index = found;
            h->generation = area->generation.load();
            *handle = h;
            result = 1;
        }
    }
    unlock_area(area);
    return result;
}


void *shmem_get_subarea_addr(const shmem_subarea_t *handle)
{
    uint32_t off, sz;
    if (!handle_current(handle) || !area_valid(handle->area) || !entry_at(handle->area, handle->index, &off, &sz))
        return nullptr;
    return handle->area->base + off;
}

uint32_t shmem_get_subarea_size(const shmem_subarea_t *handle)
{
    uint32_t off, sz;
    if (!handle_current(handle) || !area_valid(handle->area) || !entry_at(handle->area, handle->index, &off, &sz))
        return 0;
    return sz;
}

int shmem_walk_subarea_info(shmem_area_t *area, int *index, void **address, uint32_t *size)
{
    uint32_t off, sz;
    if (index == nullptr)
        return 0;
    while (*index >= 0 && area_valid(area) && uint32_t(*index) < load32(area->base + kOffInUse)) {
        int i = (*index)++;
        if (entry_at(area, i, &off, &sz)) {
            if (address != nullptr)
                *address = area->base + off;
            if (size != nullptr)
                *size = sz;
            return 1;
        }
    }
    *index = -1;
    return 0;
}

void shmem_commit_subarea(shmem_subarea_t *handle)
{
    if (handle_current(handle))
        stamp(handle->area);
}

void shmem_commit_area(shmem_area_t *area)
{
    if (!area_valid(area) || area->readonly)
        return;
    stamp(area);
    msync(area->base, area->total, MS_SYNC);
}

int shmem_lock_area_mutex(shmem_area_t *area) { return lock_area(area); }
int shmem_unlock_area_mutex(shmem_area_t *area) { return unlock_area(area); }
int shmem_lock_mutex(shmem_subarea_t *handle) { return handle_current(handle) ? lock_area(handle->area) : 0; }
int shmem_unlock_mutex(shmem_subarea_t *handle) { return handle_current(handle) ? unlock_area(handle->area) : 0; }

int shmem_is_area_readonly(const shmem_area_t *area)
{
    return area == nullptr || !area->open || area->readonly ? 1 : 0;
}

shmem_area_t *shmem_subarea_area(const shmem_subarea_t *handle) { return handle == nullptr ? nullptr : handle->area; }

void shmem_free_subarea(shmem_subarea_t *handle) { std::free(handle); }

int shmem_free_area(shmem_area_t *area)
{
    if (area == nullptr)
        return 0;
    nt_enter_lock();
    int was_open = area->open ? 1 : 0;
    close_area(area);
    area->generation++;
    area->setup = false;
    area->depth = 0;
    nt_leave_lock();
    return was_open;
}

void shmem_display_area_stats(shmem_area_t *area)
{
    std::fputs(shmem_msgs::kStatsBanner, stdout);
    if (area == nullptr || !area->open) {
        std::fputs(shmem_msgs::kStatsNotOpen, stderr);
        return;
    }
    std::printf(shmem_msgs::kStatsNames, area->section, area->mutex_name, area->path);
    if (!area_valid(area)) {
        std::fprintf(stderr, shmem_msgs::kStatsDamaged, area->path);
        return;
    }
    if (!lock_area(area)) {
        std::fputs(shmem_msgs::kStatsNoLock, stderr);
        return;
    }
    const uint8_t *b = area->base;
    int64_t last = load64(b + kOffLastUpdate);
    time_t t = time_t(last);
    char when[64];
    if (ctime_r(&t, when) == nullptr)
        std::snprintf(when, sizeof when, "\n");
    std::printf(shmem_msgs::kStatsHeader, int(load32(b + kOffVersion)), uint64_t(last), when,
                int(load32(b + kOffInUse)), area->max, unsigned(load32(b + kOffUsed)), unsigned(area->total));
    std::fputs(shmem_msgs::kStatsColumns, stdout);
    uint32_t n = load32(b + kOffInUse);
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *e = b + kOffDirectory + i * kDirEntrySize;
        tbs_uuid_t u;
        std::memcpy(&u, e, sizeof u);
        std::printf(shmem_msgs::kStatsLine, int(i), unsigned(u.time_low), unsigned(u.time_mid),
                    unsigned(u.time_hi_and_version), unsigned(u.clock_seq_hi_and_reserved), unsigned(u.clock_seq_low),
                    unsigned(u.node[0]), unsigned(u.node[1]), unsigned(u.node[2]), unsigned(u.node[3]),
                    unsigned(u.node[4]), unsigned(u.node[5]), unsigned(load32(e + 16)), unsigned(load32(e + 20)));
    }
    unlock_area(area);
}

} // extern "C"
