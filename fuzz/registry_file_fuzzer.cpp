// The registry file reader on arbitrary file contents. The first byte
// chooses: bit 0 set, the rest is the body and the harness appends a correct
// trailer (record count and CRC), so that the records themselves are judged;
// clear, the rest is the whole file. Bit 1 adds a write and its undoing.
// A damaged file must read as ERROR_REGISTRY_CORRUPT everywhere and stay as
// it was; a sound one reads the same before and after a write that is undone.
#include <array>
#include <cstdlib>

#include "FuzzSupport.h"
#include "RegistryDump.h"

namespace {

uint32_t Crc32(std::string_view s) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (const unsigned char b : s) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string WithTrailer(std::string body) {
    if (body.empty() || body.back() != '\n') body.push_back('\n');
    size_t lines = 0;
    for (const char c : body) lines += c == '\n';
    char trailer[64];
    std::snprintf(trailer, sizeof trailer, "END\t%zu\t%08X\n", lines - 1, Crc32(body));
    return body + trailer;
}

// Two files used in turn: the registry's cache is keyed by path, so no read
// can be answered from the previous input's tree.
const std::filesystem::path& NextRegistry() {
    static const std::filesystem::path files[2] = {kvo::fuzz::ScratchFile("a.reg"), kvo::fuzz::ScratchFile("b.reg")};
    static unsigned turn = 0;
    const std::filesystem::path& path = files[turn++ & 1];
    setenv("KVO_REGISTRY", path.c_str(), 1);
    return path;
}

constexpr const char16_t* kProbe = u"kvo-fuzz-probe";

void CheckDamaged(const std::filesystem::path& path, const std::string& text) {
    HKEY key = nullptr;
    FUZZ_CHECK(RegCreateKeyExW(HKEY_CLASSES_ROOT, kProbe, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                               nullptr) == ERROR_REGISTRY_CORRUPT);
    FUZZ_CHECK(key == nullptr);
    FUZZ_CHECK(RegOpenKeyExW(HKEY_CLASSES_ROOT, kProbe, 0, KEY_READ, &key) == ERROR_REGISTRY_CORRUPT);
    const char16_t text16[] = u"x";
    FUZZ_CHECK(RegSetValueExW(HKEY_CLASSES_ROOT, kProbe, 0, REG_SZ, reinterpret_cast<const BYTE*>(text16), sizeof text16) ==
               ERROR_REGISTRY_CORRUPT);
    FUZZ_CHECK(RegDeleteTreeW(HKEY_CLASSES_ROOT, kProbe) == ERROR_REGISTRY_CORRUPT);
    FUZZ_CHECK(RegDeleteTreeW(HKEY_CLASSES_ROOT, nullptr) == ERROR_REGISTRY_CORRUPT);
    FUZZ_CHECK(kvo::fuzz::ReadBytes(path) == text);
}

void WriteAndUndo(const std::filesystem::path& path, const kvo::fuzz::RegistryDump& before) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kProbe, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegCloseKey(key);
        return;
    }
    DWORD disposition = 0;
    FUZZ_CHECK(RegCreateKeyExW(HKEY_CLASSES_ROOT, kProbe, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                               &disposition) == ERROR_SUCCESS);
    FUZZ_CHECK(disposition == REG_CREATED_NEW_KEY);
    const char16_t text16[] = u"probe";
    FUZZ_CHECK(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text16), sizeof text16) == ERROR_SUCCESS);
    FUZZ_CHECK(RegCloseKey(key) == ERROR_SUCCESS);
    FUZZ_CHECK(RegDeleteTreeW(HKEY_CLASSES_ROOT, kProbe) == ERROR_SUCCESS);
    // The file was written twice from the tree it held: it reads as before.
    const kvo::fuzz::RegistryDump after = kvo::fuzz::DumpRegistry();
    FUZZ_CHECK(after.error == ERROR_SUCCESS);
    FUZZ_CHECK(after.lines == before.lines);
    (void)path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string text = (mode & 1) ? WithTrailer(raw) : raw;

    const std::filesystem::path& path = NextRegistry();
    kvo::fuzz::WriteBytes(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());

    const kvo::fuzz::RegistryDump dump = kvo::fuzz::DumpRegistry();
    FUZZ_CHECK(dump.error == ERROR_SUCCESS || dump.error == ERROR_REGISTRY_CORRUPT);
    // Reading never writes.
    FUZZ_CHECK(kvo::fuzz::ReadBytes(path) == text);
    if (dump.error == ERROR_REGISTRY_CORRUPT) {
        // The root is read first, so damage shows before any key is listed.
        FUZZ_CHECK(dump.lines.empty());
        CheckDamaged(path, text);
        return 0;
    }
    if (mode & 2) WriteAndUndo(path, dump);
    return 0;
}
