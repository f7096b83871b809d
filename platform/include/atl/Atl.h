// The whole ATL-style class library (the type-library dispatch support is in
// atl/DispatchImpl.h).
#pragma once

#include "atl/Base.h"
#include "atl/Com.h"
#include "atl/ConnectionPoint.h"
#include "atl/Module.h"
#include "atl/Registrar.h"
