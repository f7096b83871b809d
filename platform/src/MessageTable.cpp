// The platform's system message table: the English texts of the Win32 error codes and
// HRESULTs that the system can meet, in the wording Windows uses. Codes Windows has no
// text for (the connection-point and self-registration codes among them) have none here. Lookups are binary searches over the two sorted tables.
#include "MessageTable.h"

#include <algorithm>
#include <iterator>

namespace platform::detail {
namespace {

// One row of a message table. Both tables use this layout, so a single sort check and a single
// search serve them. Rows are constant data, ordered by code, and reach the message formatter only
// as a text pointer.
struct Entry {
    // The search key. In kHResult it is the full 32-bit value, severity and facility bits
    // included; in kWin32 it is the bare error number. DWORD is unsigned, so 0x8000000A sorts as a
    // large positive number, ahead of 0x80004001.
    DWORD code;
    // Points to a string literal, which lives as long as the program, so the pointer can be handed
    // out without a copy and nobody frees it.
    const wchar_t* text;
};

// Keyed by bare Win32 error number in ascending order; a new row goes in at its numeric place, not
// at the end. Keys must fit in 16 bits, because SystemMessageText looks up nothing larger here.
// Each text ends in "\r\n", which Compose passes on as a line break, or turns into one blank when
// a width is given. The texts also run through Expand, so a literal percent sign would have to be
// written "%%". Long texts are adjacent literals that the compiler joins, so the blank between two
// pieces has to stand inside one of them.
constexpr Entry kWin32[] = {
    {0, L"The operation completed successfully.\r\n"},
    {1, L"Incorrect function.\r\n"},
    {2, L"The system cannot find the file specified.\r\n"},
    {3, L"The system cannot find the path specified.\r\n"},
    {4, L"The system cannot open the file.\r\n"},
    {5, L"Access is denied.\r\n"},
    {6, L"The handle is invalid.\r\n"},
    {8, L"Not enough memory resources are available to process this command.\r\n"},
    {10, L"The environment is incorrect.\r\n"},
    {11, L"An attempt was made to load a program with an incorrect format.\r\n"},
    {12, L"The access code is invalid.\r\n"},
    {13, L"The data is invalid.\r\n"},
    {14, L"Not enough memory resources are available to complete this operation.\r\n"},
    {15, L"The system cannot find the drive specified.\r\n"},
    {16, L"The directory cannot be removed.\r\n"},
    {17, L"The system cannot move the file to a different disk drive.\r\n"},
    {18, L"There are no more files.\r\n"},
    {19, L"The media is write protected.\r\n"},
    {21, L"The device is not ready.\r\n"},
    {25, L"The drive cannot locate a specific area or track on the disk.\r\n"},
    {29, L"The system cannot write to the specified device.\r\n"},
    {30, L"The system cannot read from the specified device.\r\n"},
    {31, L"A device attached to the system is not functioning.\r\n"},
    {32, L"The process cannot access the file because it is being used by another process.\r\n"},
    {33,
     L"The process cannot access the file because another process has locked a portion of "
     L"the file.\r\n"},
    {38, L"Reached the end of the file.\r\n"},
    {39, L"The disk is full.\r\n"},
    {50, L"The request is not supported.\r\n"},
    {53, L"The network path was not found.\r\n"},
    {80, L"The file exists.\r\n"},
    {82, L"The directory or file cannot be created.\r\n"},
    {87, L"The parameter is incorrect.\r\n"},
    {109, L"The pipe has been ended.\r\n"},
    {110, L"The system cannot open the device or file specified.\r\n"},
    {111, L"The file name is too long.\r\n"},
    {112, L"There is not enough space on the disk.\r\n"},
    {120, L"This function is not supported on this system.\r\n"},
    {121, L"The semaphore timeout period has expired.\r\n"},
    {122, L"The data area passed to a system call is too small.\r\n"},
    {123, L"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, L"The specified module could not be found.\r\n"},
    {127, L"The specified procedure could not be found.\r\n"},
    {128, L"There are no child processes to wait for.\r\n"},
    {131, L"An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {145, L"The directory is not empty.\r\n"},
    {158, L"The segment is already unlocked.\r\n"},
    {160, L"One or more arguments are not correct.\r\n"},
    {161, L"The specified path is invalid.\r\n"},
    {167, L"Unable to lock a region of a file.\r\n"},
    {170, L"The requested resource is in use.\r\n"},
    {183, L"Cannot create a file when that file already exists.\r\n"},
    {203, L"The system could not find the environment option that was entered.\r\n"},
    {206, L"The filename or extension is too long.\r\n"},
    {234, L"More data is available.\r\n"},
    {258, L"The wait operation timed out.\r\n"},
    {259, L"No more data is available.\r\n"},
    {267, L"The directory name is invalid.\r\n"},
    {288, L"Attempt to release mutex not owned by caller.\r\n"},
    {298, L"Too many posts were made to a semaphore.\r\n"},
    {487, L"Attempt to access invalid address.\r\n"},
    {534, L"Arithmetic result exceeded 32 bits.\r\n"},
    {995,
     L"The I/O operation has been aborted because of either a thread exit or an application "
     L"request.\r\n"},
    {998, L"Invalid access to memory location.\r\n"},
    {1004, L"Invalid flags.\r\n"},
    {1009, L"The configuration registry database is corrupt.\r\n"},
    {1010, L"The configuration registry key is invalid.\r\n"},
    {1011, L"The configuration registry key could not be opened.\r\n"},
    {1012, L"The configuration registry key could not be read.\r\n"},
    {1013, L"The configuration registry key could not be written.\r\n"},
    {1015,
     L"The registry is corrupted. The structure of one of the files containing registry "
     L"data is corrupted, or the system's memory image of the file is corrupted, or the "
     L"file could not be recovered because the alternate copy or log was absent or "
     L"corrupted.\r\n"},
    {1016,
     L"An I/O operation initiated by the registry failed unrecoverably. The registry could "
     L"not read in, or write out, or flush, one of the files that contain the system's "
     L"image of the registry.\r\n"},
    {1018, L"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1113, L"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {1114, L"A dynamic link library (DLL) initialization routine failed.\r\n"},
    {1168, L"Element not found.\r\n"},
    {1223, L"The operation was canceled by the user.\r\n"},
    {1410, L"Class already exists.\r\n"},
    {1460, L"This operation returned because the timeout period expired.\r\n"},
    {1804, L"The specified datatype is invalid.\r\n"},
    {1812, L"The specified image file did not contain a resource section.\r\n"},
    {1813, L"The specified resource type cannot be found in the image file.\r\n"},
    {1814, L"The specified resource name cannot be found in the image file.\r\n"},
    {1815, L"The specified resource language ID cannot be found in the image file.\r\n"},
};

// Keyed by the complete HRESULT, again ascending. No row lies in the 0x8007xxxx range: those codes
// wrap a Win32 error and take their text from kWin32. A row added here for one of them would win
// over the kWin32 text, since this table is searched first, but only for the wrapped form and not
// for the bare number.
constexpr Entry kHResult[] = {
    {0x8000000Au, L"The data necessary to complete this operation is not yet available.\r\n"},
    {0x80004001u, L"Not implemented\r\n"},
    {0x80004002u, L"No such interface supported\r\n"},
    {0x80004003u, L"Invalid pointer\r\n"},
    {0x80004004u, L"Operation aborted\r\n"},
    {0x80004005u, L"Unspecified error\r\n"},
    {0x8000FFFFu, L"Catastrophic failure\r\n"},
    {0x80010106u, L"Cannot change thread mode after it is set.\r\n"},
    {0x80020001u, L"Unknown interface.\r\n"},
    {0x80020003u, L"Member not found.\r\n"},
    {0x80020004u, L"Parameter not found.\r\n"},
    {0x80020005u, L"Type mismatch.\r\n"},
    {0x80020006u, L"Unknown name.\r\n"},
    {0x80020007u, L"No named arguments.\r\n"},
    {0x80020008u, L"Bad variable type.\r\n"},
    {0x80020009u, L"Exception occurred.\r\n"},
    {0x8002000Au, L"Out of present range.\r\n"},
    {0x8002000Bu, L"Invalid index.\r\n"},
    {0x8002000Cu, L"Unknown language.\r\n"},
    {0x8002000Du, L"Memory is locked.\r\n"},
    {0x8002000Eu, L"Invalid number of parameters.\r\n"},
    {0x8002000Fu, L"Parameter not optional.\r\n"},
    {0x80020010u, L"Invalid callee.\r\n"},
    {0x80020011u, L"Does not support a collection.\r\n"},
    {0x80020012u, L"Division by zero.\r\n"},
    {0x8002801Cu, L"Error accessing the OLE registry.\r\n"},
    {0x8002801Du, L"Library not registered.\r\n"},
    {0x80028027u, L"Bound to unknown type.\r\n"},
    {0x80028029u, L"Invalid forward reference, or reference to uncompiled type.\r\n"},
    {0x8002802Bu, L"Element not found.\r\n"},
    {0x8002802Cu, L"Ambiguous name.\r\n"},
    {0x800288BDu, L"Wrong module kind for the operation.\r\n"},
    {0x80028CA0u, L"Type mismatch.\r\n"},
    {0x80028CA1u, L"Invalid number of arguments.\r\n"},
    {0x80028CA2u, L"I/O error.\r\n"},
    {0x80029C4Au, L"Error loading type library/DLL.\r\n"},
    {0x80040110u, L"Class does not support aggregation (or class object is remote)\r\n"},
    {0x80040111u, L"ClassFactory cannot supply requested class\r\n"},
    {0x80040150u, L"Could not read key from registry\r\n"},
    {0x80040151u, L"Could not write key to registry\r\n"},
    {0x80040152u, L"Could not find the key in the registry\r\n"},
    {0x80040153u, L"Invalid value for registry\r\n"},
    {0x80040154u, L"Class not registered\r\n"},
    {0x80040155u, L"Interface not registered\r\n"},
    {0x800401F0u, L"CoInitialize has not been called.\r\n"},
    {0x800401F1u, L"CoInitialize has already been called.\r\n"},
    {0x800401F3u, L"Invalid class string\r\n"},
    {0x800401F4u, L"Invalid interface string\r\n"},
    {0x800401F5u, L"Application not found\r\n"},
    {0x800401F8u, L"DLL for class not found\r\n"},
    {0x800401F9u, L"Error in the DLL\r\n"},
    {0x800401FBu, L"Object is not registered\r\n"},
};

// Evaluated at compile time, which is why it takes plain pointers and is constexpr. The comparison
// is strict, so two neighbours with the same code still pass; Find would then return the first of
// them and the second could never be reached.
constexpr bool Sorted(const Entry* first, const Entry* last) {
    return std::is_sorted(first, last,
                          [](const Entry& a, const Entry& b) { return a.code < b.code; });
}
// A row inserted out of order stops the build here; without this check the binary search could
// silently miss codes that are in the table.
static_assert(Sorted(std::begin(kWin32), std::end(kWin32)), "binary search needs sorted codes");
static_assert(Sorted(std::begin(kHResult), std::end(kHResult)), "binary search needs sorted codes");

// Takes the array by reference so that its length N is deduced and std::end works; the same code
// then serves both tables whatever their sizes. Returns null when the code has no row.
template <std::size_t N>
const wchar_t* Find(const Entry (&table)[N], DWORD code) {
    // Finds the first row whose code is not less than the one sought, which need not be a match: 7
    // has no row in kWin32, so the search stops at the row for 8.
    auto it = std::lower_bound(std::begin(table), std::end(table), code,
                               [](const Entry& e, DWORD c) { return e.code < c; });
    // The end test has to come before the dereference: 2000 lies past the last Win32 row, 1815,
    // and leaves the iterator at the end. The equality test then turns a near miss, such as 7
    // stopping at 8, into null.
    return it != std::end(table) && it->code == code ? it->text : nullptr;
}

}  // namespace

// Accepts either an HRESULT or a bare Win32 error and returns its text, or null when there is
// none. Compose relies on that null to fail with ERROR_MR_MID_NOT_FOUND.
const wchar_t* SystemMessageText(DWORD code) {
    if (const wchar_t* text = Find(kHResult, code)) return text;
    // The upper half 0x8007 marks a failure HRESULT that carries a Win32 error in its low 16 bits.
    // For example, 0x80070005 misses in kHResult, matches the mask here and is looked up as 5,
    // giving "Access is denied."
    if ((code & 0xFFFF0000u) == 0x80070000u) return Find(kWin32, code & 0xFFFFu);  // FACILITY_WIN32
    // A bare error number, such as 5 straight from GetLastError, gives the same text as its
    // wrapped form.
    if (code <= 0xFFFFu) return Find(kWin32, code);
    // Reached by values such as 0x10005, too large for a bare number and without the 0x8007
    // prefix. Their low half is deliberately not tried, as it would yield the text of an unrelated
    // error.
    return nullptr;
}

}  // namespace platform::detail
