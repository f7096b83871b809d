// The text of a property name or namespace as an item's state holds it. A program's items
// use few distinct names and namespaces, so each short text is kept once for the whole
// module, shared by every item, copy and enumeration that names it: copying such a name
// copies a pointer, and a million queued copies of an item cost no text at all. The
// module keeps at most kPooledNames texts, for as long as it is loaded; other names own
// their text. Safe from any thread; a name is a plain value.
//
// Whatever holds names holds a NameUse for as long as it lives: the module's texts are
// freed at its unload or at the process's exit only when no names are held any more
// (at exit, an object still alive keeps them, and names made then own their texts).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace kitems {

// The hash every name lookup uses.
std::size_t NameHash(std::wstring_view text);

class PropertyName {
public:
    PropertyName() = default;
    explicit PropertyName(std::wstring_view text);
    PropertyName(const PropertyName& other);
    PropertyName(PropertyName&& other) noexcept : m_block(other.m_block) {
        other.m_block = nullptr;
    }
    PropertyName& operator=(PropertyName other) noexcept {
        std::swap(m_block, other.m_block);
        return *this;
    }
    ~PropertyName();

    std::wstring_view View() const;
    bool Is(std::wstring_view text) const { return View() == text; }

    static constexpr std::size_t kPooledNames = 4096;
    static constexpr std::size_t kLongestPooled = 128;  // characters

    struct Block;

private:
    const Block* m_block = nullptr;  // null for the empty text
};

class NameUse {
public:
    NameUse();
    ~NameUse();
    NameUse(const NameUse&) : NameUse() {}
    NameUse& operator=(const NameUse&) { return *this; }
};

}  // namespace kitems
