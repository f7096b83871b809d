// The low-level file.
#include "common/JFile.h"

#include "common/JException.h"
#include "common/JFileUtilities.h"
#include "platform/CrtFile.h"

namespace {
// Opens, writes and closes one CRT file descriptor in m_nFile, negative when no file is open.
// WriteBytes needs a successful OpenEx first and checks for it. Failed CRT calls end in
// ThrowErrno, which reports errno with its text, or ERR_UNDEFINED when there is none.
[[noreturn]] void ThrowErrno(int err, const wchar_t* function, LONG line) {
    wchar_t text[1024] = {};
    if (err == 0 || _wcserror_s(text, 1024, err) != 0 || !text[0])
        throw CJException::FromCode(ERR_UNDEFINED, JSOURCEFILE, line, function);
    throw CJException(text, err, JSOURCEFILE, line, function);
}
}  // namespace

CJFile::~CJFile() {
    JTRY { Close(); }
    JCATCH_LOG(L"CJFile::~CJFile")
}

// Writing modes create the folder first, while a missing file in read-only mode is reported with
// its path. The descriptor is stored last, so a failed open leaves the object closed.
void CJFile::OpenEx(std::wstring_view path, int flags) {
    JTRY {
        Close();
        if (flags & (_O_WRONLY | _O_RDWR | _O_CREAT)) {
            std::wstring folder = CJFileUtilities::GetPathFromFilename(path);
            if (!folder.empty()) CJFileUtilities::BuildDirectory(folder);
        } else if (!CJFileUtilities::FileExists(path)) {
            CJException e = CJException::FromWin32(ERROR_FILE_NOT_FOUND, JSOURCEFILE, __LINE__, L"CJFile::OpenEx");
            e.AddInfo(L"File", path);
            throw e;
        }
        int fd = _wopen(CJFileUtilities::GetUnicodePath(path).c_str(), flags, _S_IREAD | _S_IWRITE);
        if (fd < 0) ThrowErrno(errno, L"CJFile::OpenEx", __LINE__);
        m_nFile = fd;
    }
    JCATCH(L"CJFile::OpenEx")
}

// Writing keeps the existing content, as no truncation flag is passed.
void CJFile::Open(std::wstring_view path, bool bWrite) {
    JTRY { OpenEx(path, bWrite ? (_O_BINARY | _O_RDWR | _O_CREAT) : (_O_BINARY | _O_RDONLY)); }
    JCATCH(L"CJFile::Open")
}

void CJFile::CheckFileOpen() const {
    JTRY {
        if (m_nFile < 0) JTHROW_CODE(ERR_FILE_NOT_OPEN, L"CJFile::CheckFileOpen");
    }
    JCATCH(L"CJFile::CheckFileOpen")
}

LONGLONG CJFile::WriteBytes(const void* data, LONGLONG count) {
    JTRY {
        CheckFileOpen();
        if (count < 0) JTHROW_CODE(ERR_INVALID_PARAMETER, L"CJFile::WriteBytes");
        const char* p = static_cast<const char*>(data);
        LONGLONG done = 0;
        // A short write is not the end: the rest is written until all of it is out.
        while (done < count) {
            LONGLONG left = count - done;
            // _write returns an int, so a call is limited to 0x40000000 bytes; 3 GiB takes at
            // least three calls.
            unsigned int chunk = left > 0x40000000 ? 0x40000000u : static_cast<unsigned int>(left);
            int written = _write(m_nFile, p + done, chunk);
            if (written < 0) ThrowErrno(errno, L"CJFile::WriteBytes", __LINE__);
            // Without this, a call that writes nothing would repeat forever.
            if (written == 0) ThrowErrno(EIO, L"CJFile::WriteBytes", __LINE__);
            done += written;
        }
        return done;
    }
    JCATCH(L"CJFile::WriteBytes")
}

void CJFile::Close() {
    if (m_nFile >= 0) _close(m_nFile);
    // The -1 makes a second Close do nothing.
    m_nFile = -1;
}
