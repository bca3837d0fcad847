/* nt platform library: registry parameters.
 *
 * The store is a directory tree: root from KORVID_REGISTRY_DIR (default
 * /var/lib/korvid/registry when it exists and is writable, else
 * $HOME/.korvid/registry), one directory per hive ("HKLM", "HKCU", "HKCR");
 * a key is a directory and a value a file holding its type (32-bit little
 * endian) and bytes, so a key's value and subkey cannot share a name; names
 * compare case-insensitively; writes are atomic. Results are Windows error
 * codes (0 = success, 2 = not set, 234 = buffer too small, 13 = stored value
 * of the wrong type or size, 53 = a remote machine). A null or empty machine
 * name, or the local host's name, means this machine. */
#ifndef KORVID_NTREGY_H
#define KORVID_NTREGY_H

#include <stddef.h>

#include "korvid_export.h"
#include "nt/nt_types.h"

/* Rows of the product parameter table. */
enum ntregy_param_row {
    NTREGY_KorvidRegy = 0,
    NTREGY_Region = 1,
    NTREGY_InteropRegion = 2,
    NTREGY_Geometry = 3,
    NTREGY_ProductInfoKeys = 6,
    NTREGY_KorvidMsgHome = 7,
    NTREGY_ProductHome = 8,
    NTREGY_DisableAutomounting = 9,
    NTREGY_NoPersistentVOBPopup = 10,
    NTREGY_LookupOnlyFqNames = 11,
    NTREGY_AdminsArePrivileged = 12,
    NTREGY_QuorvelGroupName = 13,
    NTREGY_DezaverCmdLine = 14,
    NTREGY_ServerType = 15,
    NTREGY_HostData = 16,
    NTREGY_IdHelper = 17,
    NTREGY_RegBackup = 18,
    NTREGY_PersistentVOBs = 19,
    NTREGY_RecentlyUsedViews = 20,
    NTREGY_RecentlyUsedViewsMaxLen = 21,
    NTREGY_UseNonAlphaDrives = 22,
    NTREGY_SCC = 23,
    NTREGY_ProjectRoot = 24,
    NTREGY_Connected = 25,
    NTREGY_ViewInterop = 26,
    NTREGY_EnableCredmap = 27,
    NTREGY_DisableDomainPrefix = 28,
    NTREGY_DisableQvfsServer = 29,
    NTREGY_DisableQvfsClient = 30,
    NTREGY_QvfsServerMaxConnections = 31,
    NTREGY_QvfsServerDataTimeout = 32,
    NTREGY_QvfsClientMaxDataRetransmissions = 33,
    NTREGY_QvfsClientDataTimeout = 34,
    NTREGY_QvfsClientAllowedServerType = 35,
    NTREGY_DomainMappingEnabled = 36,
    NTREGY_DomainMappingKeyword = 37,
    NTREGY_InstallConfiguration = 38,
    NTREGY_NetworkReleaseArea = 39,
    NTREGY_DisableBrokdGroupCheck = 40,
    NTREGY_LargeRIDs = 41,
    NTREGY_SmtpServerHost = 42,
    NTREGY_QvfsClientUseUnsharedServer = 43,
    NTREGY_DisallowRemoteAdministration = 44,
    NTREGY_ShmemTotalAreaSize = 45,
    NTREGY_ShmemMaxNumberOfSubAreas = 46,
    NTREGY_VobSchemaRev = 47,
    NTREGY_CredmapAllowedDomainList = 48,
    NTREGY_ServerSetupComplete = 49,
    NTREGY_CredmapNoEntTimeToLive = 50,
    NTREGY_HistoryModeSuffix_Obsolete = 51,
    NTREGY_SavedKorvidRegy = 52,
    NTREGY_EnablePrivateShmem = 54,
    NTREGY_DomainMappingEnabledMachine = 55,
    NTREGY_DomainMappingKeywordMachine = 56,
    NTREGY_WsRootCacheLifetime = 57,
    NTREGY_CheckinPreserveTime = 58,
    NTREGY_CheckoutPreserveTime = 59,
    NTREGY_UseRCL = 60,
    NTREGY_SetPrimaryGroupAtLogon = 61,
    NTREGY_DisableUnicodeLongPath = 62,
    NTREGY_DisableMiniDump = 63,
    NTREGY_MiniDumpType = 64,
    NTREGY_MailDomainName = 65,
    NTREGY_DisableGecos = 66,
    NTREGY_QVGroupIsPrivileged = 67,
    NTREGY_EnforceAcls = 68,
    NTREGY_PARAM_ROWS = 69
};

/* Rows of the lyra driver's parameter table. */
enum ntregy_lyra_row {
    NTREGY_LYRA_acenabled = 0,
    NTREGY_LYRA_xnsuffix = 21,
    NTREGY_LYRA_ciflag = 23,
    NTREGY_LYRA_view_netname = 28,
    NTREGY_LYRA_HistoryModeSuffix = 52,
    NTREGY_LYRA_drive_au = 54,
    NTREGY_LYRA_tarn_netname = 55,
    NTREGY_LYRA_ROWS = 57
};

KORVID_EXTERN_C_BEGIN

/* Primitives. */
KORVID_EXPORT LONG ntregy_close_key(HKEY key);
KORVID_EXPORT LONG ntregy_connect_remote(const char *machine, HKEY root, HKEY *key);
KORVID_EXPORT LONG ntregy_get_handle(HKEY root, const char *subkey, REGSAM access, HKEY *key);
/* Reads value_name of subkey into buffer (when given). A string or
 * multi-string is always NUL-terminated inside size: at most size - 1 bytes
 * of a multi-string are read, 234 when more are stored. On success the open
 * key is returned through key (when given), else null. */
KORVID_EXPORT LONG ntregy_get_value(HKEY root, const char *subkey, const char *value_name,
                                    void *buffer, DWORD size, HKEY *key);
KORVID_EXPORT LONG ntregy_create_value(HKEY root, const char *subkey_path, const char *value_name,
                                       const void *data, DWORD size, DWORD type, HKEY *key);
KORVID_EXPORT LONG ntregy_del_value(HKEY root, const char *subkey, const char *value_name);
KORVID_EXPORT LONG ntregy_del_key(HKEY root, const char *path);
KORVID_EXPORT LONG ntregy_enum_subkeys(HKEY key, DWORD index, char *name, DWORD *name_length);
KORVID_EXPORT LONG ntregy_enum_value(HKEY key, DWORD index, char *name, DWORD *name_length,
                                     DWORD *type, void *data, DWORD *data_length);

/* Product parameters by row. ntregy_get_param checks the stored type and,
 * for a 32-bit number, its size (13 when they do not match the row). */
KORVID_EXPORT LONG ntregy_get_param(int row, DWORD size, void *buffer, const char *machine);
KORVID_EXPORT LONG ntregy_set_param(int row, const void *data, const char *machine);
KORVID_EXPORT LONG ntregy_del_param(int row, const char *machine);
KORVID_EXPORT DWORD ntregy_get_datatype(int row);

/* Driver parameters by row. ntregy_set_lyra_param takes a string for text
 * rows and the number itself (cast) for number rows. */
KORVID_EXPORT LONG ntregy_get_lyra_param(int row, void *buffer, DWORD size, const char *machine);
KORVID_EXPORT LONG ntregy_get_installed_lyra_param(int row, void *buffer, DWORD size,
                                                   const char *machine);
KORVID_EXPORT LONG ntregy_set_lyra_param(int row, const void *value, const char *machine);
KORVID_EXPORT LONG ntregy_del_lyra_param(int row);
KORVID_EXPORT int ntregy_get_default_param(int row, void *buffer, DWORD size);
KORVID_EXPORT LONG ntregy_default_lyra_param(int row, const char *machine);
KORVID_EXPORT int ntregy_should_install_default_lyra_param(int row);
KORVID_EXPORT DWORD ntregy_get_lyra_datatype(int row);

/* Other keys. */
KORVID_EXPORT const char *ntregy_get_common_key(void);
KORVID_EXPORT const char *ntregy_get_common_key_mfc_style(void);
KORVID_EXPORT LONG ntregy_get_common_key_modtime(FILETIME *time, const char *machine);
KORVID_EXPORT LONG ntregy_modtime_product_info_keys(FILETIME *time, const char *machine);
KORVID_EXPORT LONG ntregy_modtime_qvrgy_keys(FILETIME *time, const char *machine);
KORVID_EXPORT LONG ntregy_get_app_param(const char *application, const char *value_name, DWORD size,
                                        void *buffer, const char *machine);
KORVID_EXPORT LONG ntregy_set_app_param(const char *application, const char *value_name, DWORD type,
                                        const void *data, const char *machine);
KORVID_EXPORT LONG ntregy_set_app_geometry(const char *application, long left, long top, long right,
                                           long bottom, const char *machine);
KORVID_EXPORT LONG ntregy_get_app_geometry(const char *application, long *left, long *top,
                                           long *right, long *bottom, const char *machine);
KORVID_EXPORT LONG ntregy_get_rgy_passwd(char *buffer, DWORD size, const char *machine);
KORVID_EXPORT LONG ntregy_set_rgy_passwd(const char *text, const char *machine);
KORVID_EXPORT LONG ntregy_del_rgy_svrtype(const char *machine);
KORVID_EXPORT LONG ntregy_del_quorvel_tree(const char *machine);
KORVID_EXPORT LONG ntregy_update_product_info_keys(const char *text, const char *machine);

/* Comma-separated lists, updated under the library lock and an flock of the
 * store so that no update of another thread or process is lost. */
KORVID_EXPORT void ntregy_add_persistent_vob(const char *tag);
KORVID_EXPORT void ntregy_remove_persistent_vob(const char *tag);
KORVID_EXPORT void ntregy_add_to_recent_views(const char *tag);
KORVID_EXPORT void ntregy_del_from_recent_views(const char *tag);

KORVID_EXPORT int ntregy_admins_are_privileged(void);
KORVID_EXPORT int ntregy_qvgroup_is_privileged(void);

KORVID_EXTERN_C_END

#endif
