// How the library's own objects recognise each other: an item or enumeration of this
// module answers these module-private interfaces, so that an enumeration can watch its
// items' GUIDs and copy another enumeration without going through the public
// interfaces. Objects of other implementations do not answer them and are treated
// through IKItem and IKEnum only.
#pragma once

#include <memory>

#include "platform/ComBase.h"

namespace kitems {
class ItemState;
class EnumCore;
}  // namespace kitems

struct IKItemInternal : IUnknown {
    virtual std::shared_ptr<kitems::ItemState> State() = 0;
};
CORVANE_DEFINE_IID(IKItemInternal, "9A51C1E2-6B7D-4F0E-A3C8-2D4E5F607181");

struct IKEnumInternal : IUnknown {
    virtual std::shared_ptr<kitems::EnumCore> Core() = 0;
};
CORVANE_DEFINE_IID(IKEnumInternal, "9A51C1E2-6B7D-4F0E-A3C8-2D4E5F607182");
