// The value classes of the ATL-style class library: critical sections and threading
// models, interface smart pointers, CComBSTR and CComVariant.
#pragma once

#include "atl/ComBSTR.h"
#include "atl/ComPtr.h"
#include "atl/ComVariant.h"
#include "atl/CriticalSection.h"
