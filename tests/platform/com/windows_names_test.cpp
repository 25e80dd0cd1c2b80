// The Windows names that code written for COM uses for interface methods,
// GUIDs and wide literals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <win/comutil.h>
#include <win/platform.h>

#include "hresult.h"
#include "windows_names_guid.h"

namespace {

// An interface declared the Windows way, and one implementation defined the way.
struct ISampleCounter : IUnknown {
    // STDMETHOD fixes the return type to HRESULT, while STDMETHOD_ takes it as its first argument.
    // Declaration order matters here, because it sets each method's place in the vtable that the
    // test below indexes by number.
    STDMETHOD(Add)(LONG amount) PURE;
    STDMETHOD_(LONG, Total)() PURE;
};

// AddRef and Release count nothing and always return 1, so the object lives exactly as long as its
// variable and must never be deleted through Release.
class CSampleCounter : public ISampleCounter {
public:
    STDMETHOD(QueryInterface)(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 1; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(Add)(LONG amount) override;
    STDMETHOD_(LONG, Total)() override;

private:
    LONG m_total = 0;
};

STDMETHODIMP CSampleCounter::Add(LONG amount) {
    // A negative amount is refused before the total is touched, so after 5 and 7 a call with -1
    // still leaves 12.
    if (amount < 0) return E_INVALIDARG;
    m_total += amount;
    return S_OK;
}

STDMETHODIMP_(LONG) CSampleCounter::Total() { return m_total; }

// The macros must yield plain member function types. A changed return type or parameter stops the
// build here.
static_assert(std::is_same_v<decltype(&ISampleCounter::Add), HRESULT (ISampleCounter::*)(LONG)>);
static_assert(std::is_same_v<decltype(&ISampleCounter::Total), LONG (ISampleCounter::*)()>);
static_assert(std::is_abstract_v<ISampleCounter> && std::is_polymorphic_v<ISampleCounter>);
static_assert(sizeof(ISampleCounter) == sizeof(void*), "an interface holds its vtable pointer and nothing else");

TEST(WindowsMethodNames, DeclareSlotsAfterIUnknownsAndDefineThem) {
    CSampleCounter counter;
    ISampleCounter* through = &counter;
    EXPECT_HR(S_OK, through->Add(5));
    EXPECT_HR(S_OK, through->Add(7));
    EXPECT_HR(E_INVALIDARG, through->Add(-1));
    EXPECT_EQ(12, through->Total());
    // Slot 3 is the first method after IUnknown's three.
    using AddSlot = HRESULT (*)(ISampleCounter*, LONG);
    // The object's first word points to its vtable. Slots 0 to 2 hold QueryInterface, AddRef and
    // Release, so Add is slot 3 and takes the object as its explicit first argument. Adding 30 to
    // the earlier 12 gives 42, which shows that the slot reached the same object.
    auto vtable = *reinterpret_cast<AddSlot* const*>(through);
    EXPECT_HR(S_OK, vtable[3](through, 30));
    EXPECT_EQ(42, through->Total());
}

constexpr GUID kBase = MakeGuid("{8A41C5E0-3B7D-4F12-9C0E-5D21A67BF348}");

TEST(IsEqualGuid, TellsEveryFieldApart) {
    EXPECT_EQ(TRUE, IsEqualGUID(kBase, kBase));
    EXPECT_EQ(TRUE, IsEqualIID(IID_IUnknown, IUnknown::iid));
    // The temporary copy has another address, so equality has to come from the value.
    EXPECT_EQ(TRUE, IsEqualCLSID(kBase, GUID(kBase)));
    // One bit changed in each field and byte in turn.
    for (int field = 0; field < 11; ++field) {
        // Each pass starts from a fresh copy, so exactly one bit differs.
        GUID other = kBase;
        if (field == 0) other.Data1 ^= 0x80000000u;
        if (field == 1) other.Data2 ^= 1;
        if (field == 2) other.Data3 ^= 0x100;
        // Fields 3 to 10 map to Data4[0] to Data4[7]; field 3, for example, turns 0x9C into 0xDC.
        if (field >= 3) other.Data4[field - 3] ^= 0x40;
        SCOPED_TRACE(GuidToString(other));
        EXPECT_EQ(FALSE, IsEqualGUID(kBase, other));
        EXPECT_EQ(FALSE, IsEqualIID(other, kBase));
        EXPECT_EQ(FALSE, IsEqualCLSID(kBase, other));
    }
    static_assert(IsEqualGUID(IID_IUnknown, IUnknown::iid) == TRUE);
}

TEST(DefineGuid, GivesTheGuidOfItsFieldsWithOneDefinitionInTheProgram) {
    EXPECT_EQ(kBase, IID_ISampleDefined);
    EXPECT_EQ("{8A41C5E0-3B7D-4F12-9C0E-5D21A67BF348}", GuidToString(IID_ISampleDefined));
    // Equal addresses prove a single shared object; a copy per translation unit would pass the
    // value checks above and fail here.
    EXPECT_EQ(&IID_ISampleDefined, SampleDefinedFromOtherUnit());
    static_assert(IID_ISampleDefined == kBase);
}

// Every field at its width with its leading zeros, upper case, in both
// widths of text, and read back as the same GUID.
TEST(GuidText, EveryFieldAtItsWidthInUpperCaseAndReadBack) {
    const struct {
        GUID guid;
        const char* text;
    } cases[] = {
        {{0x0000000A, 0x00BC, 0x0DEF, {0xF0, 0xE1, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}}, "{0000000A-00BC-0DEF-F0E1-0123456789AB}"},
        {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, "{00000000-0000-0000-0000-000000000000}"},
        {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GuidToString(c.guid), c.text);
        const std::u16string wide = GuidToWString(c.guid);
        // GUID text is pure ASCII, so widening it char by char gives the right UTF-16.
        EXPECT_EQ(wide, std::u16string(c.text, c.text + std::strlen(c.text)));
        GUID back{};
        ASSERT_TRUE(GuidFromWString(wide.c_str(), back)) << c.text;
        EXPECT_EQ(back, c.guid) << c.text;
    }
}

TEST(WideLiterals, OlestrIsSixteenBitTextThatBstrsTake) {
    static_assert(std::is_same_v<decltype(OLESTR("ab")), const OLECHAR(&)[3]>);
    static_assert(sizeof(OLESTR("\U0001D11E")) == 3 * sizeof(OLECHAR), "outside the BMP: a surrogate pair and the zero");
    const LPCOLESTR text = OLESTR("Gr\u00FC\u00DFe \U0001D11E");
    kvo::Bstr owned(text);
    ASSERT_NE(nullptr, owned.get());
    // Six BMP characters, counting the space, plus a surrogate pair make 8 units, without the
    // terminator.
    EXPECT_EQ(8u, SysStringLen(owned.get()));
    // The literal is split after \x9F because the hex escape would otherwise take in the following
    // "e". The surrogate pair must come out as one four-byte sequence.
    EXPECT_EQ("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9D\x84\x9E", kvo::ToUtf8(owned.get()));
}

}  // namespace
