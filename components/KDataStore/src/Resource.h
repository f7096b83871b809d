// Resource ids of the data store's module (resources.txt).
#pragma once

#define IDR_KDATASTORE 101
