// Exports for the module tests: a function to look up and call, and the
// address of something inside the module.
#define KVO_TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int g_inside = 0;
}

KVO_TEST_EXPORT int KvoTestModuleAnswer() { return 42; }

KVO_TEST_EXPORT const void* KvoTestModuleAddress() { return &g_inside; }
