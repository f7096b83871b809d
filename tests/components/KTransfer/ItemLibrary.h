// The item library for the transfer tests: the KItems module of this build when there
// is one, registered into the test's platform folder; until then a small in-process
// stand-in with the same class ids (property bags and lists, thread-safe), registered
// with CoRegisterClassObject for the life of the object.
#pragma once

#include <string>

#include "platform/Types.h"

namespace ktransfertest {

class ItemLibrary {
public:
    ItemLibrary();
    ~ItemLibrary();
    ItemLibrary(const ItemLibrary&) = delete;
    ItemLibrary& operator=(const ItemLibrary&) = delete;

    bool UsesModule() const { return m_bModule; }

private:
    bool m_bModule = false;
    DWORD m_itemCookie = 0;
    DWORD m_enumCookie = 0;
};

}  // namespace ktransfertest
