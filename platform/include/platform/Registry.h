// The registry: HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER kept persistently in one SQLite
// database, "registry.db" in the platform folder that is current at each call (an open key
// stays with the database it was opened in). Safe for any number of threads and processes
// at once: every call is one transaction, so a key and its values are never seen
// half-written, and a call waits up to a minute for other processes' writes (then
// ERROR_BUSY). Database failures give ERROR_CANTOPEN, ERROR_REGISTRY_CORRUPT,
// ERROR_DISK_FULL or ERROR_REGISTRY_IO_FAILED.
//
// HKEY_CLASSES_ROOT is the view of HKEY_LOCAL_MACHINE\Software\Classes: both names reach the
// same keys and values. HKEY_USERS and HKEY_CURRENT_CONFIG exist and are empty: opening a
// subkey gives ERROR_FILE_NOT_FOUND, creating a key or setting a value ERROR_ACCESS_DENIED.
// Unlike Windows, HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER take any subkey and value at
// their top. A predefined key needs no closing; RegCloseKey of it succeeds.
//
// Names: key and value names compare without case (folded the same in every locale) and
// keep the spelling they were first written with; subkeys and values enumerate sorted by
// their folded names, in code point order. A subkey path separates levels with "\"; a
// leading "\" or an empty level is ERROR_BAD_PATHNAME, a trailing "\" is ignored, a level
// longer than 255 characters is ERROR_INVALID_PARAMETER, as is a value name longer than
// 16383. A null or empty path opens the key itself: a predefined key is handed back as
// is, any other key gets a new handle.
//
// Handles: an HKEY carries the access it was opened with; queries and enumeration of
// values and RegQueryInfoKeyW need KEY_QUERY_VALUE, setting and deleting values KEY_SET_VALUE,
// enumerating subkeys KEY_ENUMERATE_SUB_KEYS, creating a subkey KEY_CREATE_SUB_KEY (else
// ERROR_ACCESS_DENIED). A handle whose key was deleted (by any process) fails with
// ERROR_KEY_DELETED, also when a key of the same name was made again. There is one view
// (the KEY_WOW64_* flags change nothing), volatile keys are kept like the others, and keys
// have no class and no security descriptor.
#pragma once

#include "platform/Automation.h"
#include "platform/Types.h"

typedef LONG LSTATUS;
typedef DWORD REGSAM;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000005u)))

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_EXECUTE 0x20019
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

// Values: any type number is kept with its bytes. Sizes are in bytes; string data
// (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) is wchar_t text, 4 bytes a character here. A string
// value always reads back terminated (a list with its final empty string), also when it
// was written without the terminator, and its size counts the terminator; string data
// that is no whole number of characters is kept and read back as written. A buffer too
// small gives ERROR_MORE_DATA with the size needed in *lpcbData; a null lpData with a
// lpcbData asks for the size. A null or empty value name is the key's default value.
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
// Creates every missing level; *lpdwDisposition tells REG_CREATED_NEW_KEY from
// REG_OPENED_EXISTING_KEY. On failure *phkResult is null (also for RegOpenKeyExW).
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some).
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes a key with everything under it; with a null or empty lpSubKey empties hKey of
// its subkeys and values and keeps it.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
// lpcchName counts characters, with the terminator on input and without it on output;
// a name that does not fit gives ERROR_MORE_DATA and leaves *lpcchName alone. Past the
// last subkey (or value): ERROR_NO_MORE_ITEMS.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      LPFILETIME lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
// The longest subkey and value names are counted in characters without the terminator,
// the longest data in bytes; class and security descriptor sizes are 0.
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, LPFILETIME lpftLastWriteTime);
