// Sequential reading of one local file in bounded chunks, for the structure checks.
// The size is taken once, when the file is opened, and nothing past it is ever read:
// a length field that points beyond it can be told apart before anything is read or
// allocated for it. Only regular files are opened (a FIFO or a device is refused
// before the open, so it cannot block or stream without end). One reader belongs to
// one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Types.h"

namespace kitemplugins {

class FileReader {
public:
    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // False when the path is not a regular file that can be opened for reading.
    bool Open(const std::wstring& path);

    ULONGLONG Size() const { return m_size; }
    ULONGLONG Offset() const { return m_bufferOffset + m_pos; }
    ULONGLONG Remaining() const { return m_size - Offset(); }

    // Each returns false, having consumed what it could, when the file ends first (or
    // shrank under the reader, or failed to read).
    bool ReadByte(uint8_t& value);
    bool Read(void* out, size_t count);
    bool Skip(ULONGLONG count);
    // The next count bytes (at most kChunkSize) without consuming them.
    bool Peek(void* out, size_t count);
    // Consumes bytes up to and including the next one equal to value.
    bool SkipPast(uint8_t value);

    // Hands the next count bytes to sink(const uint8_t*, size_t), chunk by chunk.
    template <class Sink>
    bool Consume(ULONGLONG count, Sink&& sink) {
        while (count > 0) {
            if (m_pos == m_length && !Fill()) return false;
            size_t span = static_cast<size_t>(
                count < static_cast<ULONGLONG>(m_length - m_pos) ? count : m_length - m_pos);
            sink(m_buffer.get() + m_pos, span);
            m_pos += span;
            count -= span;
        }
        return true;
    }

    static constexpr size_t kChunkSize = 64 * 1024;

private:
    // Moves the unread bytes to the front and reads more behind them; false when
    // nothing more can be read.
    bool Fill();

    HANDLE m_file = INVALID_HANDLE_VALUE;
    ULONGLONG m_size = 0;
    std::unique_ptr<uint8_t[]> m_buffer;
    ULONGLONG m_bufferOffset = 0;  // file offset of m_buffer[0]
    size_t m_pos = 0;              // next unread byte in m_buffer
    size_t m_length = 0;           // bytes held in m_buffer
};

}  // namespace kitemplugins
