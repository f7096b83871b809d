// The COM object side of the ATL-style class library: object roots, the COM map, object
// wrappers and creators, the class factory and CComCoClass with error reporting.
#pragma once

#include "atl/ClassFactory.h"
#include "atl/CoClass.h"
#include "atl/ComObject.h"
