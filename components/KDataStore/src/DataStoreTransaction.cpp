// The store's one transaction, passed through to the engine, which keeps it per store
// object and per thread. A Commit of the outermost level lets go of the store at once,
// and a Begin right after a Commit, with no End between, starts a new transaction: a
// writer that commits batch after batch and never ends them would otherwise keep the
// store from every other thread, even once it has gone.
#include "DataStoreTransaction.h"

#include <algorithm>
#include <vector>

namespace {

enum class LevelState { Open, Committed, LetGo };

// The calling thread's levels of one store, innermost last.
struct ThreadLevels {
    std::weak_ptr<kdatastore::Store> store;
    std::vector<LevelState> levels;
};
thread_local std::vector<ThreadLevels> t_threadLevels;

std::vector<LevelState>& LevelsOf(const std::shared_ptr<kdatastore::Store>& store) {
    auto same = [&](const ThreadLevels& t) {
        return !t.store.owner_before(store) && !store.owner_before(t.store);
    };
    std::erase_if(t_threadLevels, [&](const ThreadLevels& t) {
        return !same(t) && (t.levels.empty() || t.store.expired());
    });
    auto found = std::find_if(t_threadLevels.begin(), t_threadLevels.end(), same);
    if (found != t_threadLevels.end()) return found->levels;
    t_threadLevels.push_back({store, {}});
    return t_threadLevels.back().levels;
}

}  // namespace

CComPtr<IKDataStoreTransaction> CKDataStoreTransaction::Create(
    std::shared_ptr<kdatastore::Store> store) {
    CComObject<CKDataStoreTransaction>* object = nullptr;
    kdsmodule::ThrowIfFailed(CComObject<CKDataStoreTransaction>::CreateInstance(&object),
                             L"making the store's transaction object");
    object->m_store = std::move(store);
    return CComPtr<IKDataStoreTransaction>(object);
}

STDMETHODIMP CKDataStoreTransaction::Begin() {
    KDS_BEGIN
    std::vector<LevelState>& levels = LevelsOf(m_store);
    if (!levels.empty() && levels.back() != LevelState::Open) {
        if (levels.back() == LevelState::Committed) m_store->End();
        levels.pop_back();
    }
    m_store->Begin();
    levels.push_back(LevelState::Open);
    KDS_END(CLSID_KDataStore, IID_IKDataStoreTransaction)
}

STDMETHODIMP CKDataStoreTransaction::Commit() {
    KDS_BEGIN
    std::vector<LevelState>& levels = LevelsOf(m_store);
    if (!levels.empty() && levels.back() == LevelState::LetGo) return S_OK;
    m_store->Commit();
    if (levels.size() == 1 && levels.back() == LevelState::Open) {
        m_store->End();  // after a Commit, only lets go of the store
        levels.back() = LevelState::LetGo;
    } else if (!levels.empty()) {
        levels.back() = LevelState::Committed;
    }
    KDS_END(CLSID_KDataStore, IID_IKDataStoreTransaction)
}

STDMETHODIMP CKDataStoreTransaction::End() {
    KDS_BEGIN
    std::vector<LevelState>& levels = LevelsOf(m_store);
    if (!levels.empty() && levels.back() == LevelState::LetGo) {
        levels.pop_back();  // another thread may hold the store by now
        return S_OK;
    }
    m_store->End();
    if (!levels.empty()) levels.pop_back();
    KDS_END(CLSID_KDataStore, IID_IKDataStoreTransaction)
}
