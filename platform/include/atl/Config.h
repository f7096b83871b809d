// Shared settings of the ATL-style class library. Its templates and inline data (the
// module pointer, the object map, the module's base data) must exist once per module,
// as they would with a statically linked class library: every header therefore wraps
// its templates in CORVANE_ATL_BEGIN_MODULE_LOCAL / CORVANE_ATL_END_MODULE_LOCAL, which
// gives them hidden visibility, so two modules never share an instantiation or a
// module pointer through the dynamic linker. Functions compiled into the platform
// library are declared outside those regions.
#pragma once

#define CORVANE_ATL_BEGIN_MODULE_LOCAL _Pragma("GCC visibility push(hidden)")
#define CORVANE_ATL_END_MODULE_LOCAL _Pragma("GCC visibility pop")

#define CORVANE_ATL_CAT_(a, b) a##b
#define CORVANE_ATL_CAT(a, b) CORVANE_ATL_CAT_(a, b)

#ifndef OLESTR
#define OLESTR(text) L##text
#endif

// ATL's calling-convention and exception-specification decorations have no meaning here.
#ifndef ATL_NO_VTABLE
#define ATL_NO_VTABLE
#endif
