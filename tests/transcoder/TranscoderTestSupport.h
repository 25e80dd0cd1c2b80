// What the transcoder tests share: a profile object whose every getter can
// be made to fail or to return odd values, and calls on a transcoder as a
// host makes them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>
#include <host/HostObjects.h>
#include <kvo/MediaTranscoder.h>
#include <win/comutil.h>

#include "media/ProfileVocabulary.h"

namespace kvo::test {

using MediaTranscoderLib::IKvoMediaTranscoder;

// A profile as a host would pass it. A getter set to fail returns its
// HRESULT and leaves an error object describing itself.
class TestProfile final : public ITranscodeProfile, public ISupportErrorInfo {
public:
    std::optional<std::u16string> mimeType;  // nullopt: the getter returns a null BSTR
    std::optional<std::u16string> name;
    VARIANT_BOOL converted = VARIANT_FALSE;
    VARIANT_BOOL timeSeekable = VARIANT_TRUE;
    VARIANT_BOOL byteSeekable = VARIANT_TRUE;
    HRESULT failMimeType = S_OK;
    HRESULT failName = S_OK;
    HRESULT failConverted = S_OK;
    HRESULT failTimeSeekable = S_OK;
    HRESULT failByteSeekable = S_OK;
    std::vector<std::string> calls;

    TestProfile() = default;
    explicit TestProfile(const ProfileDefinition& d);

    ULONG References() const { return m_refs.load(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    // Lives on the test's stack: the count is only watched, never acted on.
    ULONG STDMETHODCALLTYPE Release() override { return --m_refs; }

    HRESULT STDMETHODCALLTYPE get_MimeType(BSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_MimeType(BSTR value) override;
    HRESULT STDMETHODCALLTYPE get_Name(BSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_Name(BSTR value) override;
    HRESULT STDMETHODCALLTYPE get_Converted(VARIANT_BOOL* value) override;
    HRESULT STDMETHODCALLTYPE put_Converted(VARIANT_BOOL value) override;
    HRESULT STDMETHODCALLTYPE get_TimeSeekable(VARIANT_BOOL* value) override;
    HRESULT STDMETHODCALLTYPE put_TimeSeekable(VARIANT_BOOL value) override;
    HRESULT STDMETHODCALLTYPE get_ByteSeekable(VARIANT_BOOL* value) override;
    HRESULT STDMETHODCALLTYPE put_ByteSeekable(VARIANT_BOOL value) override;
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

private:
    HRESULT Text(const char* what, HRESULT fail, const std::optional<std::u16string>& text, BSTR* value);
    HRESULT Flag(const char* what, HRESULT fail, VARIANT_BOOL flag, VARIANT_BOOL* value);

    std::atomic<ULONG> m_refs{1};
};

// A transcoder made the way the info object makes one.
ComPtr<IKvoMediaTranscoder> NewTranscoder();

// A path VARIANT that owns its string.
class PathArg {
public:
    explicit PathArg(const std::u16string& path) : m_bstr(std::u16string_view(path)) {
        m_var.vt = VT_BSTR;
        m_var.bstrVal = m_bstr.get();
    }
    const VARIANT& get() const { return m_var; }

private:
    Bstr m_bstr;
    VARIANT m_var{};
};

HRESULT OpenFile(IKvoMediaTranscoder* t, const std::u16string& path, ITranscodeProfile* profile);

// One Read: its result, the bytes delivered and the end flag. The array is
// checked for the shape a host relies on (VT_UI1, one dimension, lower bound 0).
struct ReadResult {
    HRESULT hr = E_UNEXPECTED;
    std::vector<uint8_t> bytes;
    VARIANT_BOOL end = 7;
    bool arrayWritten = false;
};
ReadResult ReadChunk(IKvoMediaTranscoder* t, ULONG bytes);
// Reads in chunks until the end flag; the bytes of the whole stream.
std::vector<uint8_t> ReadAll(IKvoMediaTranscoder* t, ULONG chunk);

// The description of the thread's error object, cleared as it is taken.
std::u16string TakeErrorDescription();

}  // namespace kvo::test
