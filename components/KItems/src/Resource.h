// Resource ids of the item library module (see resources.txt).
#pragma once

#define IDR_KITEM 101
#define IDR_KENUM 102
