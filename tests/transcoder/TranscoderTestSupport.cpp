/*
 * Gives the transcoder tests a scripted profile object and wrappers that call a transcoder the way
 * a COM host does. The profile's getters run through two shared helpers that log the call and then
 * either fail, leaving an error object on the thread, or return the stored value; its setters
 * record a test failure. A test makes a transcoder, opens a path with a profile, then reads chunks
 * until the end flag. The read wrapper checks the array's shape, copies its bytes and destroys it.
 */
#include "TranscoderTestSupport.h"

#include <atl/atlcom.h>

#include "transcoder/Mp3Converter.h"

// The test program is the module the objects live in: it needs the module
// object every object wrapper locks. It serves no class by CLSID.
ATL::CAtlComModule _AtlComModule(std::span<ATL::_ATL_OBJMAP_ENTRY>{});
class CTranscoderTestModule : public ATL::CAtlDllModuleT<CTranscoderTestModule> {
public:
    // The base takes _AtlComModule by name, so that global has to stay defined above _AtlModule:
    // globals of one source file are constructed in order of definition.
    CTranscoderTestModule() : CAtlDllModuleT(_AtlComModule) {}
} _AtlModule;

namespace kvo::test {

TestProfile::TestProfile(const ProfileDefinition& d)
    : mimeType(std::u16string(d.mediaType)),
      name(std::u16string(d.name)),
      converted(d.converted ? VARIANT_TRUE : VARIANT_FALSE),
      timeSeekable(d.timeSeekable ? VARIANT_TRUE : VARIANT_FALSE),
      byteSeekable(d.byteSeekable ? VARIANT_TRUE : VARIANT_FALSE) {}

HRESULT TestProfile::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Both bases derive from IUnknown, so one must be picked for it. Answering IUnknown with the
    // ITranscodeProfile pointer each time keeps COM identity comparisons valid.
    if (riid == IID_IUnknown || riid == ITranscodeProfile::iid)
        *ppv = static_cast<ITranscodeProfile*>(this);
    else if (riid == IID_ISupportErrorInfo)
        *ppv = static_cast<ISupportErrorInfo*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

HRESULT TestProfile::InterfaceSupportsErrorInfo(REFIID riid) { return riid == ITranscodeProfile::iid ? S_OK : S_FALSE; }

namespace {

// For "MimeType" the thread's error text becomes "profile MimeType failed". If no error object can
// be created, the thread's current one is left as it was.
void SetDescription(const std::string& what) {
    ComPtr<ICreateErrorInfo> create;
    if (FAILED(CreateErrorInfo(create.put()))) return;
    std::u16string text = FromUtf8("profile " + what + " failed");
    create->SetDescription(text.data());
    ComPtr<IErrorInfo> info = create.as<IErrorInfo>();
    SetErrorInfo(0, info.get());
}

}  // namespace

HRESULT TestProfile::Text(const char* what, HRESULT fail, const std::optional<std::u16string>& text, BSTR* value) {
    // Logged ahead of both checks, so calls also records getters that were given a null pointer or
    // set to fail.
    calls.emplace_back(what);
    if (!value) return E_POINTER;
    if (FAILED(fail)) {
        SetDescription(what);
        return fail;
    }
    *value = text ? SysAllocStringLen(text->data(), static_cast<UINT>(text->size())) : nullptr;
    return S_OK;
}

HRESULT TestProfile::Flag(const char* what, HRESULT fail, VARIANT_BOOL flag, VARIANT_BOOL* value) {
    calls.emplace_back(what);
    if (!value) return E_POINTER;
    if (FAILED(fail)) {
        SetDescription(what);
        return fail;
    }
    *value = flag;
    return S_OK;
}

HRESULT TestProfile::get_MimeType(BSTR* value) { return Text("MimeType", failMimeType, mimeType, value); }
HRESULT TestProfile::get_Name(BSTR* value) { return Text("Name", failName, name, value); }
HRESULT TestProfile::get_Converted(VARIANT_BOOL* value) { return Flag("Converted", failConverted, converted, value); }
HRESULT TestProfile::get_TimeSeekable(VARIANT_BOOL* value) { return Flag("TimeSeekable", failTimeSeekable, timeSeekable, value); }
HRESULT TestProfile::get_ByteSeekable(VARIANT_BOOL* value) { return Flag("ByteSeekable", failByteSeekable, byteSeekable, value); }

// The transcoder only reads its profile.
HRESULT TestProfile::put_MimeType(BSTR) {
    ADD_FAILURE() << "put_MimeType called";
    return E_NOTIMPL;
}
HRESULT TestProfile::put_Name(BSTR) {
    ADD_FAILURE() << "put_Name called";
    return E_NOTIMPL;
}
HRESULT TestProfile::put_Converted(VARIANT_BOOL) {
    ADD_FAILURE() << "put_Converted called";
    return E_NOTIMPL;
}
HRESULT TestProfile::put_TimeSeekable(VARIANT_BOOL) {
    ADD_FAILURE() << "put_TimeSeekable called";
    return E_NOTIMPL;
}
HRESULT TestProfile::put_ByteSeekable(VARIANT_BOOL) {
    ADD_FAILURE() << "put_ByteSeekable called";
    return E_NOTIMPL;
}

ComPtr<IKvoMediaTranscoder> NewTranscoder() {
    ComPtr<IKvoMediaTranscoder> t;
    const HRESULT hr = CreateMp3Converter(t.put());
    EXPECT_EQ(hr, S_OK);
    return t;
}

HRESULT OpenFile(IKvoMediaTranscoder* t, const std::u16string& path, ITranscodeProfile* profile) {
    PathArg arg(path);
    return t->Open(arg.get(), profile);
}

ReadResult ReadChunk(IKvoMediaTranscoder* t, ULONG bytes) {
    ReadResult r;
    // A marker that is compared but never dereferenced. It tells a Read that left the out pointer
    // alone from one that stored null; the second is reported as a test failure.
    SAFEARRAY* sentinel = reinterpret_cast<SAFEARRAY*>(static_cast<uintptr_t>(0x5A5A));
    SAFEARRAY* array = sentinel;
    r.hr = t->Read(bytes, &array, &r.end);
    r.arrayWritten = array != sentinel;
    if (!r.arrayWritten) return r;
    EXPECT_NE(array, nullptr);
    if (!array) return r;
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(array, &vt), S_OK);
    EXPECT_EQ(vt, VT_UI1);
    EXPECT_EQ(SafeArrayGetDim(array), 1u);
    EXPECT_EQ(array->rgsabound[0].lLbound, 0);
    EXPECT_EQ(array->cLocks, 0u) << "the array is handed over unlocked";
    const ULONG n = array->rgsabound[0].cElements;
    void* data = nullptr;
    if (SafeArrayAccessData(array, &data) == S_OK) {
        r.bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
        SafeArrayUnaccessData(array);
    }
    // The caller owns the array. SafeArrayDestroy refuses a locked one, so the unaccess above has
    // to come first.
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);
    return r;
}

std::vector<uint8_t> ReadAll(IKvoMediaTranscoder* t, ULONG chunk) {
    std::vector<uint8_t> all;
    for (;;) {
        ReadResult r = ReadChunk(t, chunk);
        EXPECT_EQ(r.hr, S_OK);
        // EXPECT does not leave the function, so this break is what stops a failing Read from
        // looping forever.
        if (r.hr != S_OK) break;
        all.insert(all.end(), r.bytes.begin(), r.bytes.end());
        // Tested after the append, because the last bytes may arrive together with the end flag.
        // An empty chunk without the flag does not end the loop.
        if (r.end == VARIANT_TRUE) break;
    }
    return all;
}

std::u16string TakeErrorDescription() {
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
    Bstr text;
    info->GetDescription(text.put());
    return std::u16string(text.view());
}

}  // namespace kvo::test
