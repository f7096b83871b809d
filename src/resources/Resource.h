// Resource ids of the synchronization module (see resources.list beside this file).
#pragma once

// Registration scripts (type "REGISTRY").
#define IDR_KSYNCHRONIZATIONSERVICEAPP 101
#define IDR_KSYNCHRONIZATIONSERVICE 103
#define IDR_K2XSERVICE 104
#define IDR_KSINGLECLICKSYNC 106
#define IDR_KCLIENTSYNCPROXY 107
#define IDR_KMULTIMEDIACLIENTSYNC 108

// The sync-table schema XML: resource 4 of the type named "RT_RCDATA" (a type given by
// name, not the predefined RCDATA type 10).
#define IDR_SYNCTABLESCHEMA 4
#define RESTYPE_SYNCTABLESCHEMA L"RT_RCDATA"

// The project name in the string table.
#define IDS_PROJNAME 100
