// Resource ids of the KEvent module (resources/resources.txt).
#pragma once

#define IDR_KEVENTDISPATCHER 101
#define IDR_KINNEREVENTLISTENER 102
