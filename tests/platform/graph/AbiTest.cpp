// The interfaces are called by slot number, as a caller compiled elsewhere
// calls them: each declared method must sit in the slot the system's own
// headers give it (IMediaControl four lower, having no IDispatch here).
#include <gtest/gtest.h>

#include "GraphHarness.h"
#include "support/TestFiles.h"
#include "support/ToneEncoder.h"

namespace kvo::test {
namespace {

// Callers spell out the argument types because the function pointer is built from them: a deduced
// nullptr or literal 0 would give the call a different signature from the method's.
template <class R, class... A>
R CallSlot(void* object, int slot, A... args) {
    // Passing through void* drops the static type, so no base adjustment can happen here: object
    // must already be the pointer to the interface whose slots are counted.
    void** vtable = *static_cast<void***>(object);
    return reinterpret_cast<R (*)(void*, A...)>(vtable[slot])(object, args...);
}

TEST(Abi, GraphAndFilterInterfacesAnswerInTheirSlots) {
    TempDir dir;
    ToneSpec tone;
    tone.durationMs = 500;
    const auto file = dir.Write("tone.mp3", EncodeMp3(tone));
    PcmGraph g;
    ASSERT_EQ(g.Build(file, SourceKind::System, 48000), S_OK);

    // IGraphBuilder: 6 FindFilterByName.
    IBaseFilter* splitter = nullptr;
    ASSERT_EQ((CallSlot<HRESULT, LPCWSTR, IBaseFilter**>(g.graph.get(), 6, u"MPEG-I Stream Splitter", &splitter)), S_OK);
    // Takes over the reference that FindFilterByName returned; splitter stays usable as a plain
    // pointer while own lives.
    kvo::ComPtr<IBaseFilter> own = kvo::ComPtr<IBaseFilter>::Attach(splitter);
    // IBaseFilter: 3 GetClassID, 7 GetState, 11 FindPin.
    CLSID clsid{};
    ASSERT_EQ((CallSlot<HRESULT, CLSID*>(splitter, 3, &clsid)), S_OK);
    EXPECT_EQ(clsid, CLSID_MPEG1Splitter);
    // Seeded with a state other than the expected one, so a call that writes nothing is caught.
    FILTER_STATE state = State_Running;
    ASSERT_EQ((CallSlot<HRESULT, DWORD, FILTER_STATE*>(splitter, 7, 0, &state)), S_OK);
    EXPECT_EQ(state, State_Stopped);
    IPin* audio = nullptr;
    ASSERT_EQ((CallSlot<HRESULT, LPCWSTR, IPin**>(splitter, 11, u"Audio", &audio)), S_OK);
    // IPin: 8 QueryPinInfo.
    PIN_INFO info{};
    ASSERT_EQ((CallSlot<HRESULT, PIN_INFO*>(audio, 8, &info)), S_OK);
    EXPECT_EQ(std::u16string(info.achName), u"Audio");
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    // QueryPinInfo returns the filter with a reference that the caller must release, separate from
    // the one held on the pin.
    info.pFilter->Release();
    audio->Release();

    // IMediaSeeking: 10 GetDuration, 14 SetPositions.
    LONGLONG duration = 0;
    ASSERT_EQ((CallSlot<HRESULT, LONGLONG*>(g.seeking.get(), 10, &duration)), S_OK);
    EXPECT_EQ(duration, g.Duration());
    // Half of the 500 ms tone still lies ahead after this seek, so the read below can be expected
    // to fill its whole buffer.
    LONGLONG start = duration / 2;
    ASSERT_EQ((CallSlot<HRESULT, LONGLONG*, DWORD, LONGLONG*, DWORD>(g.seeking.get(), 14, &start, AM_SEEKING_AbsolutePositioning,
                                                                    nullptr, AM_SEEKING_NoPositioning)),
              S_OK);
    // IMediaControl: 3 Run, 6 GetState, 5 Stop.
    ASSERT_EQ((CallSlot<HRESULT>(g.control.get(), 3)), S_OK);
    OAFilterState fs = 0;
    // A timeout of 0 does not wait, so S_OK means the graph has already finished its change to
    // running.
    ASSERT_EQ((CallSlot<HRESULT, LONG, OAFilterState*>(g.control.get(), 6, 0, &fs)), S_OK);
    EXPECT_EQ(fs, State_Running);

    // IDlnaSrcReader: 5 ReadData.
    BYTE buffer[4096];
    ULONG delivered = 0;
    VARIANT_BOOL end = VARIANT_FALSE;
    ASSERT_EQ((CallSlot<HRESULT, BYTE*, ULONG, ULONG*, VARIANT_BOOL*>(g.sink.get(), 5, buffer, ULONG{sizeof buffer}, &delivered, &end)),
              S_OK);
    // A full buffer also shows that the size and the count pointer arrived in their proper places.
    EXPECT_EQ(delivered, sizeof buffer);
    ASSERT_EQ((CallSlot<HRESULT>(g.control.get(), 5)), S_OK);
}

// Both interfaces belong to one filter, yet each has its own vtable, where slot 3 follows
// IUnknown's three methods.
TEST(Abi, WaveFitterConfigurationInSlotThree) {
    kvo::ComPtr<IBaseFilter> fitter;
    ASSERT_EQ(CreateWaveFitter(fitter), S_OK);
    kvo::ComPtr<IWaveFitterFormat> format;
    kvo::ComPtr<IWaveFitterMode> mode;
    ASSERT_EQ(fitter.as(format), S_OK);
    ASSERT_EQ(fitter.as(mode), S_OK);
    EXPECT_EQ((CallSlot<HRESULT, LONG, LONG, LONG>(format.get(), 3, 16, 48000, 2)), S_OK);
    // Differs from the accepted call only in the last argument, 1 instead of 2, so the refusal
    // proves that this argument gets through. The mode calls below do the same with 2 and 7.
    EXPECT_EQ((CallSlot<HRESULT, LONG, LONG, LONG>(format.get(), 3, 16, 48000, 1)), E_INVALIDARG);
    EXPECT_EQ((CallSlot<HRESULT, LONG>(mode.get(), 3, 2)), S_OK);
    EXPECT_EQ((CallSlot<HRESULT, LONG>(mode.get(), 3, 7)), E_INVALIDARG);
}

}  // namespace
}  // namespace kvo::test
