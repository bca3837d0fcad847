// The registry parameter tables: product rows and the lyra driver's rows.
#include "nt_internal.h"

// Holds two constant tables that describe registry values: the first gives a value's name, root
// key and type, the second a driver setting's name, type and value. A row's position is its
// number, so a row inserted in the middle would shift all later ones. The reserved rows keep their
// places with a null name, null root and REG_NONE, so a scan must test the name before comparing
// it. A name alone does not identify a row: DomainMappingEnabled is row 36 under HKEY_CURRENT_USER
// and row 55 under HKEY_LOCAL_MACHINE. With too few rows for the bound, the compiler fills the
// tail with null names.
const ntregy_param_def ntregy_param_table[NTREGY_PARAM_ROWS] = {
    {"KorvidRegy", HKEY_LOCAL_MACHINE, REG_SZ},                          // 0
    {"Region", HKEY_LOCAL_MACHINE, REG_SZ},                              // 1
    {"InteropRegion", HKEY_LOCAL_MACHINE, REG_SZ},                       // 2
    {"Geometry", HKEY_LOCAL_MACHINE, REG_SZ},                            // 3
    {nullptr, nullptr, REG_NONE},                                        // 4 reserved
    {nullptr, nullptr, REG_NONE},                                        // 5 reserved
    {"ProductInfoKeys", HKEY_LOCAL_MACHINE, REG_MULTI_SZ},               // 6
    {"KorvidMsgHome", HKEY_LOCAL_MACHINE, REG_SZ},                       // 7
    {"ProductHome", HKEY_LOCAL_MACHINE, REG_SZ},                         // 8
    {"DisableAutomounting", HKEY_LOCAL_MACHINE, REG_DWORD},              // 9
    {"NoPersistentVOBPopup", HKEY_CURRENT_USER, REG_DWORD},              // 10
    {"LookupOnlyFqNames", HKEY_LOCAL_MACHINE, REG_DWORD},                // 11
    {"AdminsArePrivileged", HKEY_LOCAL_MACHINE, REG_DWORD},              // 12
    {"QuorvelGroupName", HKEY_LOCAL_MACHINE, REG_SZ},                    // 13
    {"DezaverCmdLine", HKEY_LOCAL_MACHINE, REG_SZ},                      // 14
    {"ServerType", HKEY_LOCAL_MACHINE, REG_SZ},                          // 15
    {"HostData", HKEY_LOCAL_MACHINE, REG_SZ},                            // 16
    {"IdHelper", HKEY_LOCAL_MACHINE, REG_SZ},                            // 17
    {"RegBackup", HKEY_LOCAL_MACHINE, REG_SZ},                           // 18
    {"PersistentVOBs", HKEY_CURRENT_USER, REG_SZ},                       // 19
    {"RecentlyUsedViews", HKEY_CURRENT_USER, REG_SZ},                    // 20
    {"RecentlyUsedViewsMaxLen", HKEY_CURRENT_USER, REG_DWORD},           // 21
    {"UseNonAlphaDrives", HKEY_CURRENT_USER, REG_DWORD},                 // 22
    {"SCC", HKEY_CURRENT_USER, REG_SZ},                                  // 23
    {"ProjectRoot", HKEY_LOCAL_MACHINE, REG_SZ},                         // 24
    {"Connected", HKEY_CURRENT_USER, REG_DWORD},                         // 25
    {"ViewInterop", HKEY_CURRENT_USER, REG_DWORD},                       // 26
    {"EnableCredmap", HKEY_LOCAL_MACHINE, REG_DWORD},                    // 27
    {"DisableDomainPrefix", HKEY_LOCAL_MACHINE, REG_DWORD},              // 28
    {"DisableQvfsServer", HKEY_LOCAL_MACHINE, REG_DWORD},                // 29
    {"DisableQvfsClient", HKEY_LOCAL_MACHINE, REG_DWORD},                // 30
    {"QvfsServerMaxConnections", HKEY_LOCAL_MACHINE, REG_DWORD},         // 31
    {"QvfsServerDataTimeout", HKEY_LOCAL_MACHINE, REG_DWORD},            // 32
    {"QvfsClientMaxDataRetransmissions", HKEY_LOCAL_MACHINE, REG_DWORD}, // 33
    {"QvfsClientDataTimeout", HKEY_LOCAL_MACHINE, REG_DWORD},            // 34
    {"QvfsClientAllowedServerType", HKEY_LOCAL_MACHINE, REG_DWORD},      // 35
    {"DomainMappingEnabled", HKEY_CURRENT_USER, REG_DWORD},              // 36
    {"DomainMappingKeyword", HKEY_CURRENT_USER, REG_SZ},                 // 37
    {"InstallConfiguration", HKEY_LOCAL_MACHINE, REG_DWORD},             // 38
    {"NetworkReleaseArea", HKEY_LOCAL_MACHINE, REG_SZ},                  // 39
    {"DisableBrokdGroupCheck", HKEY_LOCAL_MACHINE, REG_DWORD},           // 40
    {"LargeRIDs", HKEY_LOCAL_MACHINE, REG_DWORD},                        // 41
    {"SmtpServerHost", HKEY_LOCAL_MACHINE, REG_SZ},                      // 42
    {"QvfsClientUseUnsharedServer", HKEY_LOCAL_MACHINE, REG_DWORD},      // 43
    {"DisallowRemoteAdministration", HKEY_LOCAL_MACHINE, REG_DWORD},     // 44
    {"ShmemTotalAreaSize", HKEY_LOCAL_MACHINE, REG_DWORD},               // 45
    {"ShmemMaxNumberOfSubAreas", HKEY_LOCAL_MACHINE, REG_DWORD},         // 46
    {"VobSchemaRev", HKEY_LOCAL_MACHINE, REG_DWORD},                     // 47
    {"CredmapAllowedDomainList", HKEY_LOCAL_MACHINE, REG_MULTI_SZ},      // 48
    {"ServerSetupComplete", HKEY_LOCAL_MACHINE, REG_DWORD},              // 49
    {"CredmapNoEntTimeToLive", HKEY_LOCAL_MACHINE, REG_DWORD},           // 50
    {"HistoryModeSuffix_Obsolete", HKEY_LOCAL_MACHINE, REG_SZ},          // 51
    {"SavedKorvidRegy", HKEY_LOCAL_MACHINE, REG_SZ},                     // 52
    {nullptr, nullptr, REG_NONE},                                        // 53 reserved
    {"EnablePrivateShmem", HKEY_LOCAL_MACHINE, REG_DWORD},               // 54
    {"DomainMappingEnabled", HKEY_LOCAL_MACHINE, REG_DWORD},             // 55
    {"DomainMappingKeyword", HKEY_LOCAL_MACHINE, REG_SZ},                // 56
    {"WsRootCacheLifetime", HKEY_LOCAL_MACHINE, REG_DWORD},              // 57
    {"CheckinPreserveTime", HKEY_CURRENT_USER, REG_DWORD},               // 58
    {"CheckoutPreserveTime", HKEY_CURRENT_USER, REG_DWORD},              // 59
    {"UseRCL", HKEY_LOCAL_MACHINE, REG_DWORD},                           // 60
    {"SetPrimaryGroupAtLogon", HKEY_LOCAL_MACHINE, REG_DWORD},           // 61
    {"DisableUnicodeLongPath", HKEY_LOCAL_MACHINE, REG_DWORD},           // 62
    {"DisableMiniDump", HKEY_LOCAL_MACHINE, REG_DWORD},                  // 63
    {"MiniDumpType", HKEY_LOCAL_MACHINE, REG_DWORD},                     // 64
    {"MailDomainName", HKEY_LOCAL_MACHINE, REG_SZ},                      // 65
    {"DisableGecos", HKEY_LOCAL_MACHINE, REG_DWORD},                     // 66
    {"QVGroupIsPrivileged", HKEY_LOCAL_MACHINE, REG_DWORD},              // 67
    {"EnforceAcls", HKEY_CURRENT_USER, REG_DWORD},                       // 68
};

// The type decides which value column counts: a REG_DWORD row uses the number and has a null
// string, while a REG_SZ row uses the string and has 0 as its number. Row 33 thus carries 7200,
// and row 25 carries "M", its 0 being only a filler. Names are in alphabetical order only through
// row 21; "logdir" in row 22 breaks it, so a binary search by name would miss rows. Rows 22 and 29
// name the same directory, once as an NT object path through \DosDevices and once as a Win32 path,
// so a change of location has to touch both.
const ntregy_lyra_def ntregy_lyra_table[NTREGY_LYRA_ROWS] = {
    {"acenabled", REG_DWORD, 1u, nullptr, 0},                    // 0
    {"auditbufsiz", REG_DWORD, 16384u, nullptr, 1},              // 1
    {"cowbufsiz", REG_DWORD, 4096u, nullptr, 1},                 // 2
    {"ctoenabled", REG_DWORD, 1u, nullptr, 0},                   // 3
    {"cvpfreemax", REG_DWORD, 0u, nullptr, 0},                   // 4
    {"dncdirmax", REG_DWORD, 0u, nullptr, 0},                    // 5
    {"dncenabled", REG_DWORD, 1u, nullptr, 0},                   // 6
    {"dncnoentenabled", REG_DWORD, 1u, nullptr, 0},              // 7
    {"dncnoentmax", REG_DWORD, 0u, nullptr, 0},                  // 8
    {"dncregmax", REG_DWORD, 0u, nullptr, 0},                    // 9
    {"duplsearchmax", REG_DWORD, 40u, nullptr, 1},               // 10
    {"idleview_timeout", REG_DWORD, 300u, nullptr, 1},           // 11
    {"largeinit", REG_DWORD, 1u, nullptr, 1},                    // 12
    {"major", REG_DWORD, 200u, nullptr, 1},                      // 13
    {"max_rpcdelay", REG_DWORD, 30u, nullptr, 1},                // 14
    {"mnmax", REG_DWORD, 0u, nullptr, 0},                        // 15
    {"rebind_dir_enable", REG_DWORD, 1u, nullptr, 1},            // 16
    {"rebind_view_enable", REG_DWORD, 1u, nullptr, 0},           // 17
    {"rlenabled", REG_DWORD, 1u, nullptr, 0},                    // 18
    {"rvcenabled", REG_DWORD, 1u, nullptr, 0},                   // 19
    {"vobfreemax", REG_DWORD, 0u, nullptr, 0},                   // 20
    {"xnsuffix", REG_SZ, 0u, "@@", 0},                           // 21
    {"logdir", REG_SZ, 0u, "\\DosDevices\\C:\\lyralogs", 1},     // 22
    {"ciflag", REG_DWORD, 1u, nullptr, 1},                       // 23
    {"brokdwkp", REG_DWORD, 371u, nullptr, 1},                   // 24
    {"drive", REG_SZ, 0u, "M", 1},                               // 25
    {"logonaction", REG_DWORD, 0u, nullptr, 1},                  // 26
    {"rpccache", REG_DWORD, 0u, nullptr, 0},                     // 27
    {"view_netname", REG_SZ, 0u, "view", 1},                     // 28
    {"ulogdir", REG_SZ, 0u, "C:\\lyralogs", 1},                  // 29
    {"viewtagdiropt", REG_DWORD, 1u, nullptr, 1},                // 30
    {"qvcredscantime", REG_DWORD, 60u, nullptr, 1},              // 31
    {"rddirblocks", REG_DWORD, 0u, nullptr, 0},                  // 32
    {"view_rebind_timeout", REG_DWORD, 7200u, nullptr, 1},       // 33
    {"vobfreemin", REG_DWORD, 0u, nullptr, 0},                   // 34
    {"age_cvp_time_sec", REG_DWORD, 172800u, nullptr, 0},        // 35
    {"cvpfreemin", REG_DWORD, 0u, nullptr, 0},                   // 36
    {"vobhashtab_sz", REG_DWORD, 0u, nullptr, 0},                // 37
    {"cvphashtab_sz", REG_DWORD, 0u, nullptr, 0},                // 38
    {"dnchashtab_sz", REG_DWORD, 0u, nullptr, 0},                // 39
    {"threadhashtab_sz", REG_DWORD, 0u, nullptr, 0},             // 40
    {"prochashtab_sz", REG_DWORD, 0u, nullptr, 0},               // 41
    {"otherhashtab_sz", REG_DWORD, 0u, nullptr, 1},              // 42
    {"vobfreehashtab_sz", REG_DWORD, 0u, nullptr, 1},            // 43
    {"logbuffer_sz", REG_DWORD, 100u, nullptr, 1},               // 44
    {"logbuffer_write_sz", REG_DWORD, 40u, nullptr, 1},          // 45
    {"Tot_Allocation_kunits", REG_DWORD, 160000u, nullptr, 1},   // 46
    {"Avail_Allocation_kunits", REG_DWORD, 100000u, nullptr, 1}, // 47
    {"ctxt_atime_refresh", REG_DWORD, 3600u, nullptr, 0},        // 48
    {"MiniFilterMask", REG_DWORD, 0u, nullptr, 1},               // 49
    {"LyraViewAttachMup", REG_DWORD, 0u, nullptr, 1},            // 50
    {"rdcenabled", REG_DWORD, 1u, nullptr, 0},                   // 51
    {"HistoryModeSuffix", REG_SZ, 0u, "@@", 1},                  // 52
    {"LeakFinder", REG_DWORD, 0u, nullptr, 1},                   // 53
    {"drive_au", REG_SZ, 0u, "R", 1},                            // 54
    {"tarn_netname", REG_SZ, 0u, "tarn", 1},                     // 55
    {"max_lpcdelay", REG_DWORD, 10u, nullptr, 1},                // 56
};
