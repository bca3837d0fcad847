/* Basic types, error codes and registry constants of the nt platform library.
 * The numbers are the ones stored values, callers and peers rely on; each name
 * is defined only when no other header has defined it first. */
#ifndef KORVID_NT_TYPES_H
#define KORVID_NT_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifndef KORVID_NT_DWORD_DEFINED
#define KORVID_NT_DWORD_DEFINED
typedef uint32_t DWORD;
typedef int32_t LONG;
#endif

/* An open registry key. The predefined roots are fixed handle values; keys
 * opened by the library are heap objects closed with ntregy_close_key. */
typedef struct ntregy_key_s *HKEY;
typedef HKEY *PHKEY;
typedef DWORD REGSAM;

#ifndef HKEY_CLASSES_ROOT
#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#endif

/* Value types. */
#ifndef REG_NONE
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_MULTI_SZ 7u
#endif

/* Access masks (the store checks nothing; they are kept for the callers). */
#ifndef KEY_READ
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#endif

/* Windows error codes returned by the registry layer and kept in
 * mapped to errno by nt_win32error2errno. */
#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_DATA 13
#define ERROR_OUTOFMEMORY 14
#define ERROR_SHARING_VIOLATION 32
#define ERROR_BAD_NETPATH 53
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BUFFER_OVERFLOW 111
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_BAD_ARGUMENTS 160
#define ERROR_ALREADY_EXISTS 183
#define ERROR_MORE_DATA 234
#define ERROR_NO_MORE_ITEMS 259
#define ERROR_NO_MORE_FILES 18
#define ERROR_CANTWRITE 1013
#define ERROR_REGISTRY_IO_FAILED 1016
#endif

/* A 64-bit time in 100-ns units since 1601-01-01 UTC, as two 32-bit words. */
#ifndef KORVID_NT_FILETIME_DEFINED
#define KORVID_NT_FILETIME_DEFINED
typedef struct nt_filetime_s {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME;
#endif

#endif
