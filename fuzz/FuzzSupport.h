// What every fuzz target shares: a check that stops the run with a message (the
// fuzzer then keeps the input), UTF-8 text of the input, a reader that takes the
// input's leading bytes as choices, and a private platform folder per process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/Host.h"

#define FUZZ_CHECK(condition, ...)                                                        \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            std::fprintf(stderr, "%s:%d: check failed: %s\n  ", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, __VA_ARGS__);                                            \
            std::fprintf(stderr, "\n");                                                   \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fuzz {

// The input's bytes read as UTF-8 (invalid sequences become U+FFFD, as every text that
// reaches the parsers from outside does).
inline std::wstring WideOf(const std::uint8_t* data, std::size_t size) {
    return platform::FromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
}

inline std::string Utf8(std::wstring_view text) {
    return platform::ToUtf8(text);
}

// Takes choices from the front of the input; once it is used up every choice is zero.
class Choices {
public:
    Choices(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    std::uint8_t Byte() {
        if (m_size == 0) return 0;
        --m_size;
        return *m_data++;
    }
    bool Bool() { return Byte() & 1; }
    std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
    std::uint32_t U32() { return U16() | (std::uint32_t{U16()} << 16); }
    std::uint64_t U64() { return U32() | (std::uint64_t{U32()} << 32); }
    // The next count bytes (fewer at the end).
    std::string_view Take(std::size_t count) {
        if (count > m_size) count = m_size;
        std::string_view out(reinterpret_cast<const char*>(m_data), count);
        m_data += count;
        m_size -= count;
        return out;
    }
    std::string_view Rest() { return Take(m_size); }
    const std::uint8_t* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
};

// A fresh platform folder for this process (registry, event log, stores) in the
// temporary folder, made at the first call and removed at a normal exit (a run that
// ends by a finding leaves it behind).
std::string UsePrivatePlatformFolder();

}  // namespace fuzz
