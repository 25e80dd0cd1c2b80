// A module that loads but serves no class.
#include <win/types.h>

KVO_API LONG TestModuleMarker() { return 7; }
