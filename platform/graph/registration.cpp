// The media-graph classes join the platform's class table when the library
// loads, so that CoCreateInstance finds them like any other class.
#include <win/objbase.h>
#include "graphclasses.h"

namespace kvo::graph {

void RegisterGraphClasses() {
    KvoRegisterPlatformClass(CLSID_FilterGraph, CreateFilterGraph);
    KvoRegisterPlatformClass(CLSID_AsyncReader, CreateAsyncFileSource);
    KvoRegisterPlatformClass(CLSID_MPEG1Splitter, CreateMpegSplitter);
    KvoRegisterPlatformClass(CLSID_ACMWrapper, CreateAcmWrapper);
    KvoRegisterPlatformClass(CLSID_DSoundRender, CreateAudioRenderer);
}

namespace {
[[maybe_unused]] const bool g_registered = (RegisterGraphClasses(), true);
}

}  // namespace kvo::graph
