// The logging configuration reader CLogSysInfoFromXML on arbitrary file
// contents, then queries of the filter it built.
#include <win/winerror.h>

#include "FuzzSupport.h"
#include "oplogsys/LogSysInfo.h"
#include "oplogsys/Outputs.h"

namespace {

using opLogSys::CLogSysInfo;
using opLogSys::CLogSysInfoFromXML;

void CheckFilter(CLogSysInfoFromXML& config) {
    const std::vector<CLogSysInfo::COutputLogState::FilterEntry> entries = config.Info()->Filter()->Entries();
    opLogSys::ILogFilter* filter = config.GetFilter();
    FUZZ_CHECK(filter == config.Info()->Filter());
    FUZZ_CHECK((filter->HasEntries() == S_OK) == !entries.empty());
    bool stranger = false;
    for (const auto& e : entries) {
        if (e.minLevel > e.maxLevel) continue;
        FUZZ_CHECK(filter->IsAllowed(e.subject.c_str(), e.minLevel) == S_OK);
        FUZZ_CHECK(filter->IsAllowed(e.subject.c_str(), e.maxLevel) == S_OK);
        if (e.subject == u"\x7F-nobody") stranger = true;
    }
    // The subject the system logs under and one no file names.
    for (int32_t level = -1; level <= 5; ++level) filter->IsAllowed(u"Default", level);
    if (!stranger) FUZZ_CHECK(filter->IsAllowed(u"\x7F-nobody", 1) == E_FAIL);
    FUZZ_CHECK(filter->IsAllowed(nullptr, 1) == filter->IsAllowed(u"", 1));
    filter->Release();

    opLogSys::IOutputLogSystemFactory* factory = config.GetFactory();
    FUZZ_CHECK(factory != nullptr);
    factory->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path file = kvo::fuzz::ScratchFile("kivo.middle.KvoMp3Transcoder.applog.xml");
    static const std::u16string path = kvo::fuzz::Wide(file);

    // Made before the file exists, so that Load's own answer can be seen.
    std::filesystem::remove(file);
    auto* direct = new CLogSysInfoFromXML(path.c_str());
    FUZZ_CHECK(direct->Info()->Filter()->Entries().empty());
    kvo::fuzz::WriteBytes(file, data, size);
    const HRESULT hr = direct->Load();
    FUZZ_CHECK(hr == S_OK || hr == E_FAIL);
    if (hr != S_OK) {
        // A refused file leaves the defaults: no filter entry, the null output.
        FUZZ_CHECK(direct->Info()->Filter()->Entries().empty());
        opLogSys::IOutputLogSystemFactory* factory = direct->GetFactory();
        FUZZ_CHECK(dynamic_cast<opLogSys::Null::COutputLogSystemFactory*>(factory) != nullptr);
        factory->Release();
    }
    CheckFilter(*direct);

    // The way the system reads it: at construction.
    auto* config = new CLogSysInfoFromXML(path.c_str());
    const auto a = direct->Info()->Filter()->Entries();
    const auto b = config->Info()->Filter()->Entries();
    FUZZ_CHECK(a.size() == b.size());
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        FUZZ_CHECK(a[i].subject == b[i].subject && a[i].minLevel == b[i].minLevel && a[i].maxLevel == b[i].maxLevel);
    CheckFilter(*config);
    config->Release();
    direct->Release();
    return 0;
}
