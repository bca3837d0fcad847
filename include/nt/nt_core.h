/* nt platform library: library lock, per-thread block and system services. */
#ifndef KORVID_NT_CORE_H
#define KORVID_NT_CORE_H

#include <stddef.h>
#include <wchar.h>

#include "korvid_export.h"
#include "nt/nt_types.h"

KORVID_EXTERN_C_BEGIN

/* The library's process-wide recursive lock; usable before any
 * initialisation (the first caller initialises it exactly once). Hold it
 * only for short, non-blocking work; it is the innermost lock. */
KORVID_EXPORT void nt_enter_lock(void);
KORVID_EXPORT void nt_leave_lock(void);

/* Per-thread block. Created on a thread's first use; everything allocated
 * from it is zero-filled and released when the thread exits. */
typedef struct nt_thread_block nt_thread_block_t;
KORVID_EXPORT nt_thread_block_t *nt_thread_block(void);
KORVID_EXPORT void *nt_thread_alloc(nt_thread_block_t *block, size_t bytes);
KORVID_EXPORT void nt_thread_free(nt_thread_block_t *block, void *memory);
/* Frees the block and everything allocated from it; the calling thread's
 * slot is emptied when the block is its own. Run automatically at thread
 * exit. */
KORVID_EXPORT void nt_thread_detach(nt_thread_block_t *block);

/* Drops the calling thread's cached account records and the process-wide
 * cached account answers. */
KORVID_EXPORT void nt_flush_caches(void);

/* Security attributes open to everyone (a null access list); built once.
 * On this platform the record carries no descriptor of its own. */
typedef struct nt_security_attributes {
    DWORD nLength;
    void *lpSecurityDescriptor;
    int bInheritHandle;
} nt_security_attributes_t;
KORVID_EXPORT nt_security_attributes_t *nt_get_shared_sd(void);

/* Directory of a share from the store's share table: 0, -1 (no such share
 * or no "Path=" entry), 38 (ENAMETOOLONG) when it does not fit, or the errno
 * of the store's error. */
KORVID_EXPORT int nt_get_share_path(const char *share, char *buffer, size_t size);

/* Device and object-namespace paths have no meaning here:
 * nt_device_path_to_dos_path answers ERROR_PATH_NOT_FOUND (3);
 * nt_dos_path_to_object_path and nt_expand_symlinks_in_pname give the full
 * path (symbolic links resolved when expand is set and the path exists);
 * ntx_expand_symlinks_in_ob_pname leaves the path unchanged and answers 0. */
KORVID_EXPORT DWORD nt_device_path_to_dos_path(const char *path, char **result);
KORVID_EXPORT int nt_dos_path_to_object_path(const wchar_t *path, int expand, size_t bytes,
                                             wchar_t *buffer);
KORVID_EXPORT int ntx_expand_symlinks_in_ob_pname(wchar_t *object_path);
KORVID_EXPORT int nt_expand_symlinks_in_pname(const char *path, int expand, size_t bytes,
                                              char *buffer);

/* Terminal Server: never on this platform (0). Object names take the global
 * prefix on the platform family this system reports (1). */
KORVID_EXPORT int nt_is_terminal_server(void);
KORVID_EXPORT int nt_ob_has_global_prefix(void);
KORVID_EXPORT int nt_terminal_services_active(int *admin);
KORVID_EXPORT int nt_has_client_network(void);

/* Whether the file system holding path keeps owner and permissions
 * persistently (from its type); 0 with *result set, -1 on failure. */
KORVID_EXPORT int nt_volume_has_persistent_acls(const char *path, int *result);

/* ICMP echo over a datagram socket: 1 when a reply arrives within a second;
 * 0 otherwise, also when the system refuses such sockets. */
KORVID_EXPORT int nt_ping(const char *host);

/* Hardware addresses of the Ethernet and token-ring interfaces (six bytes
 * each, the last three not all zero). Returns the count (the array, freed
 * with free(), in *list), 0 when there is none, -1 on failure. */
KORVID_EXPORT int nt_get_mac_addresses(unsigned char **list);

/* Parent of a process (from /proc); 0 when it cannot be read. */
KORVID_EXPORT DWORD nt_get_parent_pid(DWORD pid);

/* Heap wide copy of a multibyte text (free()); null for null or failure. */
KORVID_EXPORT wchar_t *nt_mbs_to_wcs_alloc(const char *text);

/* Domain controllers do not exist here: an empty name and 1; 0 on a bad
 * buffer. */
KORVID_EXPORT int nt_get_dc_name_mb(char *buffer, size_t size);

/* The lyra driver's control code. */
KORVID_EXPORT DWORD nt_get_lyra_control_code(void);

KORVID_EXTERN_C_END

#endif
