// The registrar's script parser and both walks: an arbitrary script is
// registered into an empty scratch registry, registered again, then
// unregistered. The first byte chooses how the rest becomes text: even,
// UTF-16 little-endian; odd, one byte a character.
#include <algorithm>
#include <cstdlib>

#include <atl/registrar.h>

#include "FuzzSupport.h"
#include "RegistryDump.h"

namespace {

const std::filesystem::path& FreshRegistry() {
    static const std::filesystem::path files[2] = {kvo::fuzz::ScratchFile("a.reg"), kvo::fuzz::ScratchFile("b.reg")};
    static unsigned turn = 0;
    const std::filesystem::path& path = files[turn++ & 1];
    std::filesystem::remove(path);
    setenv("KVO_REGISTRY", path.c_str(), 1);
    return path;
}

bool Mentions(const std::u16string& script, std::u16string_view word) {
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
    return std::search(script.begin(), script.end(), word.begin(), word.end(),
                       [&](char16_t a, char16_t b) { return lower(a) == lower(b); }) != script.end();
}

std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::u16string script = (data[0] & 1) ? kvo::fuzz::Widened(data + 1, size - 1) : kvo::fuzz::Utf16Le(data + 1, size - 1);
    // The registrar takes a NUL-terminated string.
    script.resize(std::char_traits<char16_t>::length(script.c_str()));

    const std::filesystem::path& path = FreshRegistry();
    ATL::CRegObject registrar;
    FUZZ_CHECK(registrar.AddReplacement(u"MODULE", u"/opt/kvo/KvoMp3Transcoder.so") == S_OK);
    FUZZ_CHECK(registrar.AddReplacement(u"APPID", u"{F4EE66BC-C0BD-4720-8AE0-7689272B1E94}") == S_OK);
    FUZZ_CHECK(registrar.AddReplacement(u"CLSID", u"{E82A3A7D-1D16-4699-A5EA-658B6A90305F}") == S_OK);

    const HRESULT hr = registrar.StringRegister(script.c_str());
    if (hr == DISP_E_EXCEPTION) {
        // Refused before the registry was touched.
        FUZZ_CHECK(!std::filesystem::exists(path));
        FUZZ_CHECK(registrar.StringUnregister(script.c_str()) == DISP_E_EXCEPTION);
        return 0;
    }
    const kvo::fuzz::RegistryDump registered = kvo::fuzz::DumpRegistry();
    FUZZ_CHECK(registered.error == ERROR_SUCCESS);
    if (FAILED(hr)) {
        // A registration that fails part-way undoes what it wrote.
        FUZZ_CHECK(registered.lines.empty());
        return 0;
    }
    FUZZ_CHECK(hr == S_OK);

    // Registering again changes nothing.
    FUZZ_CHECK(registrar.StringRegister(script.c_str()) == S_OK);
    const kvo::fuzz::RegistryDump again = kvo::fuzz::DumpRegistry();
    FUZZ_CHECK(again.error == ERROR_SUCCESS);
    FUZZ_CHECK(Sorted(again.lines) == Sorted(registered.lines));

    FUZZ_CHECK(registrar.StringUnregister(script.c_str()) == S_OK);
    const kvo::fuzz::RegistryDump removed = kvo::fuzz::DumpRegistry();
    FUZZ_CHECK(removed.error == ERROR_SUCCESS);
    // Only a NoRemove key (and what leads to it) may outlive unregistration.
    if (!Mentions(script, u"NoRemove")) FUZZ_CHECK(removed.lines.empty());
    // A second unregistration may remove a key the first kept for the
    // subkeys it had then, but it adds nothing.
    FUZZ_CHECK(registrar.StringUnregister(script.c_str()) == S_OK);
    const std::vector<std::string> second = Sorted(kvo::fuzz::DumpRegistry().lines);
    const std::vector<std::string> first = Sorted(removed.lines);
    FUZZ_CHECK(std::includes(first.begin(), first.end(), second.begin(), second.end()));
    return 0;
}
