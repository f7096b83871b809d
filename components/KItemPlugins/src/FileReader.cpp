// The bounded, buffered reader behind the file checks: every read goes through one
// chunk-sized buffer, and the file is never read past the size it had when it was
// opened.
#include "FileReader.h"

#include <cstring>

#include "FileLocation.h"
#include "platform/Files.h"
#include "platform/Handle.h"

namespace kitemplugins {

FileReader::~FileReader() {
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
}

bool FileReader::Open(const std::wstring& path) {
    // The file could be swapped for a FIFO between this test and the open; whoever can
    // do that can as well write a huge file, which the bounded reading copes with.
    if (!IsRegularFile(path)) return false;

    m_file = CreateFileW(path.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (m_file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_file, &size) || size.QuadPart < 0) return false;
    m_size = static_cast<ULONGLONG>(size.QuadPart);
    m_buffer = std::make_unique<uint8_t[]>(kChunkSize);
    return true;
}

bool FileReader::Fill() {
    if (m_file == INVALID_HANDLE_VALUE) return false;
    size_t unread = m_length - m_pos;
    if (unread > 0 && m_pos > 0) std::memmove(m_buffer.get(), m_buffer.get() + m_pos, unread);
    m_bufferOffset += m_pos;
    m_pos = 0;
    m_length = unread;

    ULONGLONG fileLeft = m_size - (m_bufferOffset + m_length);
    size_t room = kChunkSize - m_length;
    DWORD want = static_cast<DWORD>(fileLeft < room ? fileLeft : room);
    if (want == 0) return false;
    DWORD got = 0;
    if (!ReadFile(m_file, m_buffer.get() + m_length, want, &got, nullptr) || got == 0) return false;
    m_length += got;
    return true;
}

bool FileReader::ReadByte(uint8_t& value) {
    if (m_pos == m_length && !Fill()) return false;
    value = m_buffer[m_pos++];
    return true;
}

bool FileReader::Read(void* out, size_t count) {
    auto* target = static_cast<uint8_t*>(out);
    return Consume(count, [&](const uint8_t* data, size_t span) {
        std::memcpy(target, data, span);
        target += span;
    });
}

bool FileReader::Skip(ULONGLONG count) {
    if (count <= m_length - m_pos) {
        m_pos += static_cast<size_t>(count);
        return true;
    }
    if (count > Remaining()) return false;
    ULONGLONG target = Offset() + count;
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(target);
    if (!SetFilePointerEx(m_file, distance, nullptr, FILE_BEGIN)) return false;
    m_bufferOffset = target;
    m_pos = m_length = 0;
    return true;
}

bool FileReader::Peek(void* out, size_t count) {
    if (count > kChunkSize) return false;
    while (m_length - m_pos < count)
        if (!Fill()) return false;
    std::memcpy(out, m_buffer.get() + m_pos, count);
    return true;
}

bool FileReader::SkipPast(uint8_t value) {
    for (;;) {
        if (m_pos == m_length && !Fill()) return false;
        const void* found = std::memchr(m_buffer.get() + m_pos, value, m_length - m_pos);
        if (found != nullptr) {
            m_pos = static_cast<size_t>(static_cast<const uint8_t*>(found) - m_buffer.get()) + 1;
            return true;
        }
        m_pos = m_length;
    }
}

}  // namespace kitemplugins
