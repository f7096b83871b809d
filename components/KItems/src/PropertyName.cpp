// The module's pool of name texts. A pooled block is never freed by the names that point
// to it. The pool is a static of the module, made when the module is loaded, so that it
// goes only after the exit handlers that end the threads still using items; even then it
// keeps its texts while names are held. Lookups of known texts share the pool's lock;
// only a new text takes it alone.
#include "PropertyName.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

namespace kitems {

struct PropertyName::Block {
    std::size_t length;
    bool pooled;
    const wchar_t* Text() const { return reinterpret_cast<const wchar_t*>(this + 1); }
    wchar_t* Text() { return reinterpret_cast<wchar_t*>(this + 1); }
};

namespace {

using Block = PropertyName::Block;

Block* NewBlock(std::wstring_view text, bool pooled) {
    void* memory = ::operator new(sizeof(Block) + text.size() * sizeof(wchar_t));
    Block* block = new (memory) Block{text.size(), pooled};
    if (!text.empty()) std::memcpy(block->Text(), text.data(), text.size() * sizeof(wchar_t));
    return block;
}

void FreeBlock(const Block* block) {
    ::operator delete(const_cast<Block*>(block));
}

struct Key {
    std::wstring_view text;
    std::size_t hash;
    bool operator==(const Key& other) const { return text == other.text; }
};
struct KeyHash {
    std::size_t operator()(const Key& key) const { return key.hash; }
};

std::atomic<long> g_uses{0};

class Pool {
public:
    ~Pool() {
        std::unique_lock alone(m_lock);
        m_closed = true;
        // Objects still alive at exit keep their texts, and the table that reaches them.
        if (g_uses.load() != 0) return;
        for (auto& [key, block] : *m_blocks) FreeBlock(block);
        delete m_blocks;
        m_blocks = nullptr;
    }

    // The pooled block of the text, or null when the pool is full or gone.
    const Block* Find(std::wstring_view text, std::size_t hash) {
        Key key{text, hash};
        {
            std::shared_lock shared(m_lock);
            if (m_closed) return nullptr;
            auto found = m_blocks->find(key);
            if (found != m_blocks->end()) return found->second;
        }
        std::unique_lock alone(m_lock);
        if (m_closed) return nullptr;
        auto found = m_blocks->find(key);
        if (found != m_blocks->end()) return found->second;
        if (m_blocks->size() >= PropertyName::kPooledNames) return nullptr;
        Block* block = NewBlock(text, true);
        m_blocks->emplace(Key{std::wstring_view(block->Text(), block->length), hash}, block);
        return block;
    }

private:
    using Blocks = std::unordered_map<Key, Block*, KeyHash>;  // the keys view the blocks' texts

    // Guards m_blocks and m_closed; a leaf lock, held only inside Find and at the end.
    std::shared_mutex m_lock;
    Blocks* m_blocks = new Blocks();
    bool m_closed = false;
};

// Made when the module is loaded (not on first use), so that it is destroyed after the
// exit handlers registered before then.
Pool g_pool;

}  // namespace

std::size_t NameHash(std::wstring_view text) {
    return std::hash<std::wstring_view>()(text);
}

PropertyName::PropertyName(std::wstring_view text) {
    if (text.empty()) return;
    if (text.size() <= kLongestPooled) m_block = g_pool.Find(text, NameHash(text));
    if (!m_block) m_block = NewBlock(text, false);
}

PropertyName::PropertyName(const PropertyName& other) : m_block(other.m_block) {
    if (m_block && !m_block->pooled)
        m_block = NewBlock(std::wstring_view(m_block->Text(), m_block->length), false);
}

PropertyName::~PropertyName() {
    if (m_block && !m_block->pooled) FreeBlock(m_block);
}

NameUse::NameUse() {
    ++g_uses;
}

NameUse::~NameUse() {
    --g_uses;
}

std::wstring_view PropertyName::View() const {
    return m_block ? std::wstring_view(m_block->Text(), m_block->length) : std::wstring_view();
}

}  // namespace kitems
