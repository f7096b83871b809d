// The C runtime's low-level file calls (descriptors, the read-only attribute) and its
// error numbers and texts, with the Windows flag values.
//
// Paths are Windows-form and mapped as Files.h says; a drive-letter or UNC path fails
// with ENOENT. errno values are this C library's own: ENOENT 2, EACCES 13, EEXIST 17 and
// the others up to ERANGE 34 agree with the Windows runtime, higher ones do not.
//
// _O_TEXT, _O_BINARY, _O_WTEXT, _O_U16TEXT and _O_U8TEXT change nothing: bytes are read
// and written as given, there is no newline or encoding translation. A descriptor from
// _wopen shares the file for reading and writing (not for deletion) in the process-wide
// share table of Files.h. The read-only attribute is "no write bit set", as in Files.h.
// All calls may be made from any thread; failures set errno.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "platform/Types.h"


#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_APPEND 0x0008
#define _O_RANDOM 0x0010
#define _O_SEQUENTIAL 0x0020
#define _O_TEMPORARY 0x0040
#define _O_NOINHERIT 0x0080
#define _O_CREAT 0x0100
#define _O_TRUNC 0x0200
#define _O_EXCL 0x0400
#define _O_SHORT_LIVED 0x1000
#define _O_OBTAIN_DIR 0x2000
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000
#define _O_RAW _O_BINARY
#define _O_WTEXT 0x10000
#define _O_U16TEXT 0x20000
#define _O_U8TEXT 0x40000

#define _S_IEXEC 0x0040
#define _S_IWRITE 0x0080
#define _S_IREAD 0x0100

#define _A_NORMAL 0x00
#define _A_RDONLY 0x01

// oflag as above; pmode (_S_IREAD, _S_IWRITE) decides only whether a file created here
// is read-only. _O_TEMPORARY removes the file when the descriptor is closed. Opening a
// directory fails with EACCES; writing to a read-only file too.
int _wopen(const wchar_t* filename, int oflag, int pmode = 0);
// A short count is not an error; -1 with errno on failure.
int _write(int fd, const void* buffer, unsigned int count);
int _read(int fd, void* buffer, unsigned int count);
int _close(int fd);
// _lseek keeps the Windows width: a position beyond LONG fails with EINVAL.
LONG _lseek(int fd, LONG offset, int origin);
INT64 _lseeki64(int fd, INT64 offset, int origin);
int _commit(int fd);
LONG _filelength(int fd);
INT64 _filelengthi64(int fd);

// With _S_IWRITE the read-only attribute is cleared, without it set.
int _wchmod(const wchar_t* filename, int pmode);
// mode 0 existence, 2 write, 4 read, 6 both; write fails with EACCES on a read-only file
// (never on a directory).
int _waccess(const wchar_t* path, int mode);

errno_t _get_errno(int* pValue);
errno_t _set_errno(int value);

// The C library's message text (strerror_r) for an error number, cut to the buffer.
// EINVAL for a null buffer or a size of 0.
errno_t strerror_s(char* buffer, std::size_t sizeInBytes, int errnum);
errno_t _wcserror_s(wchar_t* buffer, std::size_t sizeInWords, int errnum);
// The same text in a buffer of the calling thread, valid until its next call.
wchar_t* _wcserror(int errnum);
