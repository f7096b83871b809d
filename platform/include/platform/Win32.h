// Everything the system's code sees of the platform: include this one header.
#pragma once

#include "platform/Automation.h"
#include "platform/Com.h"
#include "platform/ComBase.h"
#include "platform/CrtFile.h"
#include "platform/Environment.h"
#include "platform/Error.h"
#include "platform/EventLog.h"
#include "platform/Files.h"
#include "platform/Handle.h"
#include "platform/Kernel.h"
#include "platform/Module.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/Types.h"
