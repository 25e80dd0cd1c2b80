// The order in which the module's globals are built when it loads; they are
// destroyed in the reverse order when it unloads. Each global names its place
// with KVO_LOAD_ORDER, so the whole order reads here.
//
//   1  the class table and its lock             (module/Module.cpp, _AtlComModule)
//   2  the module object, CKvoMp3TranscoderModule (module/Module.cpp, _AtlModule)
//   3  the table of filter modules loaded by path (transcoder/FilterModules.cpp, g_filterModules)
//   4  the application logger                   (module/Module.cpp, g_pAppLogger)
//   5  the entry notification: refuses the load when a lock of 1 or 2 failed
//
// Destroyed while something still holds the module (a host ending with objects,
// factories or server locks of it, which it releases from its own static
// destructors afterwards, or never), 1 to 4 leave in place what those need.
//
// The library data that the original frame builds before the class table
// (resource-instance list, window-class list, string heap and manager) has no
// counterpart here: nothing in this module uses resources, windows or
// library strings.
#pragma once

// GCC runs init_priority constructors in ascending order, before unprioritised ones.
#define KVO_LOAD_ORDER(n) __attribute__((init_priority(1000 + (n))))
