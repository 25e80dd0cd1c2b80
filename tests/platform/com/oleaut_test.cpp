/*
 * Tests the automation types from the inside out: BSTR, then VARIANT, which may own a BSTR, an
 * object or an array, then SAFEARRAY, whose elements may be any of these, and last the task
 * allocator. The common thread is ownership: a copy owns its own strings and arrays and its own
 * references, and clearing or destroying the owner gives them up once. Counted objects report
 * their destruction through an int, so a leak or an early release shows up as a wrong number. Many
 * outputs start with junk values to prove that a call wrote them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <win/comutil.h>

#include "counted.h"
#include "hresult.h"

using kvo::test::Counted;
using kvo::test::Hex;

namespace {

// The byte length sits in the four bytes before the first character, where a BSTR points. It is
// copied out with memcpy to avoid reading characters through a DWORD pointer. The argument must
// not be null.
DWORD PrefixOf(BSTR b) {
    DWORD n;
    std::memcpy(&n, reinterpret_cast<const char*>(b) - 4, 4);
    return n;
}

// --- BSTR

TEST(Bstr, LayoutHasBytePrefixAndTerminator) {
    BSTR b = SysAllocString(u"abc");
    ASSERT_NE(b, nullptr);
    // Three characters of two bytes each make 6; the terminator is not counted.
    EXPECT_EQ(PrefixOf(b), 6u);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(SysStringByteLen(b), 6u);
    SysFreeString(b);
}

// A null BSTR stands for the empty string, so the length functions return 0 and the free does
// nothing. Allocating from a null source also gives null, not an empty string.
TEST(Bstr, NullReadsAsEmpty) {
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    SysFreeString(nullptr);
    EXPECT_TRUE(kvo::Bstr().empty());
}

TEST(Bstr, LengthKeepsEmbeddedNulAndNullSourceIsZeroed) {
    // The count decides how much is copied, so the NUL in the middle does not end the string.
    BSTR b = SysAllocStringLen(u"a\0b", 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 3u);
    // Both strings get an explicit length; built from the pointer alone they would stop at the NUL
    // and compare just the first letter.
    EXPECT_EQ(std::u16string(b, 3), std::u16string(u"a\0b", 3));
    SysFreeString(b);

    BSTR z = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(z, nullptr);
    // Runs to index 4 inclusive, so the terminator after the four zeroed characters is checked
    // too.
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(z[i], 0) << i;
    SysFreeString(z);
}

TEST(Bstr, ByteLengthMayBeOdd) {
    BSTR b = SysAllocStringByteLen("xyz", 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringByteLen(b), 3u);
    // Three bytes hold one whole character, so the length is rounded down: 3 / 2 is 1.
    EXPECT_EQ(SysStringLen(b), 1u);
    EXPECT_EQ(std::memcmp(b, "xyz", 3), 0);
    // After an odd length the two-byte terminator starts at an odd offset, so bytes 3 and 4 both
    // have to be zero.
    EXPECT_EQ(reinterpret_cast<const char*>(b)[3], 0);
    EXPECT_EQ(reinterpret_cast<const char*>(b)[4], 0);
    SysFreeString(b);
}

// Lengths whose byte count cannot be held in the prefix must fail, not wrap.
TEST(Bstr, HugeLengthsFailInsteadOfWrapping) {
    // 0x80000000 characters of two bytes are 2^32 bytes, which in 32 bits wraps to 0 and would
    // yield a tiny block with a huge claimed length.
    EXPECT_EQ(SysAllocStringLen(u"a", 0x80000000u), nullptr);
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
    // This byte count fits the prefix by itself, but with four bytes of prefix and two of
    // terminator it comes to exactly 2^32, so the sum has to be checked as well.
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFAu), nullptr);
}

TEST(Bstr, ReAllocFromItsOwnText) {
    BSTR b = SysAllocString(u"hello world");
    // The source lies inside the string being replaced, so the new string must be made before the
    // old one is freed. Offset 6 skips "hello " and leaves "world".
    ASSERT_EQ(SysReAllocString(&b, b + 6), TRUE);
    EXPECT_EQ(std::u16string(b, SysStringLen(b)), u"world");
    // A null source frees the old string and leaves null, and this counts as success.
    ASSERT_EQ(SysReAllocString(&b, nullptr), TRUE);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(SysReAllocString(nullptr, u"x"), FALSE);
}

// --- VARIANT

TEST(Variant, ClearFreesBstrAndLeavesEmpty) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(u"owned");
    EXPECT_HR(S_OK, VariantClear(&v));
    EXPECT_EQ(v.vt, VT_EMPTY);
    // The payload is cleared along with the type, so no pointer to the freed string stays behind.
    EXPECT_EQ(v.bstrVal, nullptr);
}

TEST(Variant, CopyAddsReferenceAndClearReleasesIt) {
    int destroyed = 0;
    auto* obj = new Counted(&destroyed);
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    a.vt = VT_UNKNOWN;
    // The variant takes over the reference from new, so there is no Release on obj in this test.
    a.punkVal = obj;
    ASSERT_HR(S_OK, VariantCopy(&b, &a));
    EXPECT_EQ(b.punkVal, obj);
    EXPECT_EQ(obj->refs(), 2u);
    EXPECT_HR(S_OK, VariantClear(&b));
    EXPECT_EQ(obj->refs(), 1u);
    // This was the last reference, so the object goes now and not at the first clear.
    EXPECT_HR(S_OK, VariantClear(&a));
    EXPECT_EQ(destroyed, 1);
}

TEST(Variant, CopyDuplicatesBstr) {
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    a.vt = VT_BSTR;
    a.bstrVal = SysAllocString(u"text");
    ASSERT_HR(S_OK, VariantCopy(&b, &a));
    EXPECT_NE(b.bstrVal, a.bstrVal);
    EXPECT_EQ(std::u16string(b.bstrVal), u"text");
    // Clearing the source first shows that the copy does not lean on its string.
    VariantClear(&a);
    EXPECT_EQ(std::u16string(b.bstrVal), u"text");
    VariantClear(&b);
}

TEST(Variant, CopyReleasesWhatTheDestinationHeld) {
    int destroyed = 0;
    VARIANT src, dst;
    VariantInit(&src);
    VariantInit(&dst);
    src.vt = VT_I4;
    src.lVal = 42;
    dst.vt = VT_UNKNOWN;
    // The destination holds the only reference, so the object's destruction proves that the copy
    // cleared the old value before storing the integer.
    dst.punkVal = new Counted(&destroyed);
    ASSERT_HR(S_OK, VariantCopy(&dst, &src));
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(dst.vt, VT_I4);
    EXPECT_EQ(dst.lVal, 42);
}

TEST(Variant, CopyOfArrayIsDeep) {
    VARIANT a, b;
    VariantInit(&a);
    VariantInit(&b);
    a.vt = VT_ARRAY | VT_BSTR;
    a.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
    LONG i = 0;
    // The array stores its own copy, so the temporary string may end here.
    ASSERT_HR(S_OK, SafeArrayPutElement(a.parray, &i, kvo::Bstr(u"x").get()));
    ASSERT_HR(S_OK, VariantCopy(&b, &a));
    // Asserted because, if both variants shared one array, the two clears at the end would destroy
    // it twice.
    ASSERT_NE(b.parray, a.parray);
    BSTR* pa = static_cast<BSTR*>(a.parray->pvData);
    BSTR* pb = static_cast<BSTR*>(b.parray->pvData);
    // A new array alone is not enough; if the cells held the same string, it would be freed twice.
    EXPECT_NE(pa[0], pb[0]);
    EXPECT_EQ(std::u16string(pb[0]), u"x");
    VariantClear(&a);
    VariantClear(&b);
}

// A by-reference variant holds only an address. Copying it copies the address, and clearing it
// leaves the target alone, so the object lives until inner, its real owner, is cleared.
TEST(Variant, ByRefOwnsNothing) {
    int destroyed = 0;
    IUnknown* obj = new Counted(&destroyed);
    VARIANT inner;
    VariantInit(&inner);
    inner.vt = VT_UNKNOWN;
    inner.punkVal = obj;
    VARIANT ref, copy;
    VariantInit(&ref);
    VariantInit(&copy);
    ref.vt = VT_VARIANT | VT_BYREF;
    ref.pvarVal = &inner;
    ASSERT_HR(S_OK, VariantCopy(&copy, &ref));
    EXPECT_EQ(copy.pvarVal, &inner);
    EXPECT_HR(S_OK, VariantClear(&copy));
    EXPECT_HR(S_OK, VariantClear(&ref));
    EXPECT_EQ(destroyed, 0);
    VariantClear(&inner);
    EXPECT_EQ(destroyed, 1);
}

// One expected result serves for both calls, since copying and clearing must judge a type alike.
// Plain VT_VARIANT is refused although VT_VARIANT | VT_BYREF is valid: a variant cannot hold
// another one by value, only by address.
struct VtCase {
    VARTYPE vt;
    HRESULT clear;
};

class VariantTypeTest : public ::testing::TestWithParam<VtCase> {};

// A type the layer does not know must be refused, not guessed at.
TEST_P(VariantTypeTest, ClearAndCopyJudgeTheType) {
    VARIANT v;
    VariantInit(&v);
    v.vt = GetParam().vt;
    VARIANT dst;
    VariantInit(&dst);
    EXPECT_HR(GetParam().clear, VariantCopy(&dst, &v));
    EXPECT_HR(GetParam().clear, VariantClear(&v));
    // After a refused copy dst is still empty, and after a good one it may own something, so it is
    // cleared in either case.
    VariantClear(&dst);
}

INSTANTIATE_TEST_SUITE_P(
    Types, VariantTypeTest,
    ::testing::Values(VtCase{VT_EMPTY, S_OK}, VtCase{VT_NULL, S_OK}, VtCase{VT_I2, S_OK}, VtCase{VT_I4, S_OK},
                      VtCase{VT_I8, S_OK}, VtCase{VT_UI1, S_OK}, VtCase{VT_UI4, S_OK}, VtCase{VT_R8, S_OK},
                      VtCase{VT_BOOL, S_OK}, VtCase{VT_ERROR, S_OK}, VtCase{VT_BSTR, S_OK}, VtCase{VT_UNKNOWN, S_OK},
                      VtCase{VT_DISPATCH, S_OK}, VtCase{VT_VARIANT, DISP_E_BADVARTYPE},
                      VtCase{VT_EMPTY | VT_BYREF, DISP_E_BADVARTYPE}, VtCase{VT_NULL | VT_ARRAY, DISP_E_BADVARTYPE},
                      VtCase{15, DISP_E_BADVARTYPE}, VtCase{0x0FFF, DISP_E_BADVARTYPE},
                      VtCase{VT_I4 | 0x1000, DISP_E_BADVARTYPE}, VtCase{VT_I4 | 0x8000, DISP_E_BADVARTYPE}),
    [](const auto& tc) { return "vt" + std::to_string(tc.param.vt); });

TEST(Variant, NullArgumentsAreRefused) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_HR(E_INVALIDARG, VariantClear(nullptr));
    EXPECT_HR(E_INVALIDARG, VariantCopy(nullptr, &v));
    EXPECT_HR(E_INVALIDARG, VariantCopy(&v, nullptr));
}

TEST(Variant, FailedCopyLeavesDestinationWhole) {
    VARIANT src, dst;
    VariantInit(&src);
    VariantInit(&dst);
    // Type 15 is not a known type, so the copy must find this out before it releases what dst
    // holds.
    src.vt = 15;
    dst.vt = VT_BSTR;
    dst.bstrVal = SysAllocString(u"keep");
    EXPECT_HR(DISP_E_BADVARTYPE, VariantCopy(&dst, &src));
    EXPECT_EQ(dst.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(dst.bstrVal), u"keep");
    VariantClear(&dst);
}

TEST(Variant, ClearOfLockedArrayFailsAndKeepsIt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UI1;
    v.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
    ASSERT_HR(S_OK, SafeArrayLock(v.parray));
    // A lock means that someone may be using the data pointer. The variant keeps both its type and
    // its array, so the owner can unlock and clear again, as happens below.
    EXPECT_HR(DISP_E_ARRAYISLOCKED, VariantClear(&v));
    EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
    ASSERT_HR(S_OK, SafeArrayUnlock(v.parray));
    EXPECT_HR(S_OK, VariantClear(&v));
}

// --- SAFEARRAY

struct ArrayOfCounted {
    // The objects keep the address of this counter, so this struct has to outlive them.
    int destroyed = 0;
    // Plain pointers without a reference. Once the array has let an object go, its entry here must
    // not be followed.
    std::vector<Counted*> objects;
    // There is no destructor to free it: each test destroys the array itself, because that step is
    // usually what it checks.
    SAFEARRAY* psa = nullptr;

    explicit ArrayOfCounted(ULONG n) {
        psa = SafeArrayCreateVector(VT_UNKNOWN, 0, n);
        for (LONG i = 0; i < static_cast<LONG>(n); ++i) {
            auto* obj = new Counted(&destroyed);
            // The array adds its own reference, giving 2. The Release below takes back the one
            // from new, so the array ends up as the only owner and each count is 1.
            SafeArrayPutElement(psa, &i, obj);
            objects.push_back(obj);
            obj->Release();
        }
    }
};

TEST(SafeArray, DestroyReleasesEachUnknownOnce) {
    ArrayOfCounted a(3);
    ASSERT_NE(a.psa, nullptr);
    for (Counted* obj : a.objects) EXPECT_EQ(obj->refs(), 1u);
    EXPECT_EQ(a.destroyed, 0);
    EXPECT_HR(S_OK, SafeArrayDestroy(a.psa));
    EXPECT_EQ(a.destroyed, 3);
}

TEST(SafeArray, DestroyOfLockedArrayFailsAndFreesNothing) {
    ArrayOfCounted a(2);
    ASSERT_HR(S_OK, SafeArrayLock(a.psa));
    // The lock is checked before any element is released. A half-done destroy would leave released
    // pointers in an array that is still in use.
    EXPECT_HR(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(a.psa));
    EXPECT_EQ(a.destroyed, 0);
    EXPECT_EQ(static_cast<IUnknown**>(a.psa->pvData)[1], a.objects[1]);
    ASSERT_HR(S_OK, SafeArrayUnlock(a.psa));
    EXPECT_HR(S_OK, SafeArrayDestroy(a.psa));
    EXPECT_EQ(a.destroyed, 2);
}

TEST(SafeArray, AccessDataLocksUntilUnaccess) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, 4);
    void* data = nullptr;
    ASSERT_HR(S_OK, SafeArrayAccessData(psa, &data));
    EXPECT_EQ(data, psa->pvData);
    EXPECT_HR(DISP_E_ARRAYISLOCKED, SafeArrayDestroy(psa));
    ASSERT_HR(S_OK, SafeArrayUnaccessData(psa));
    // The lock count is already 0, and a further unlock is reported instead of taking the count
    // below zero.
    EXPECT_HR(E_UNEXPECTED, SafeArrayUnaccessData(psa));
    EXPECT_HR(S_OK, SafeArrayDestroy(psa));
}

TEST(SafeArray, RedimShrinkReleasesDroppedElementsOnly) {
    ArrayOfCounted a(4);
    // One element from lower bound 0. Elements 1 to 3 are released and element 0 stays untouched,
    // which gives the 3 below.
    SAFEARRAYBOUND b{1, 0};
    ASSERT_HR(S_OK, SafeArrayRedim(a.psa, &b));
    EXPECT_EQ(a.destroyed, 3);
    EXPECT_EQ(a.objects[0]->refs(), 1u);
    LONG ub = 99;
    ASSERT_HR(S_OK, SafeArrayGetUBound(a.psa, 1, &ub));
    // The upper bound is lower bound plus count minus one, here 0 + 1 - 1.
    EXPECT_EQ(ub, 0);
    SafeArrayDestroy(a.psa);
    // The survivor is released by the destroy, and the total of 4 shows that no dropped element
    // was released twice.
    EXPECT_EQ(a.destroyed, 4);
}

TEST(SafeArray, RedimGrowZeroesNewElements) {
    // The arguments are lower bound 5 and one element, so the first valid index is 5, while its
    // value lies in cell 0 of the data.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 5, 1);
    LONG i = 5;
    ASSERT_HR(S_OK, SafeArrayPutElement(psa, &i, kvo::Bstr(u"first").get()));
    SAFEARRAYBOUND b{3, 5};
    ASSERT_HR(S_OK, SafeArrayRedim(psa, &b));
    BSTR* cells = static_cast<BSTR*>(psa->pvData);
    EXPECT_EQ(std::u16string(cells[0]), u"first");
    // New cells have to be null, because destroying the array frees whatever string pointer it
    // finds in them.
    EXPECT_EQ(cells[1], nullptr);
    EXPECT_EQ(cells[2], nullptr);
    SafeArrayDestroy(psa);
}

TEST(SafeArray, RedimOfLockedArrayIsRefused) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 2);
    SafeArrayLock(psa);
    SAFEARRAYBOUND b{8, 0};
    // Resizing may move the data and leave whoever holds the lock with a dangling pointer, so it
    // is refused and the element count stays at 2.
    EXPECT_HR(DISP_E_ARRAYISLOCKED, SafeArrayRedim(psa, &b));
    EXPECT_EQ(psa->rgsabound[0].cElements, 2u);
    SafeArrayUnlock(psa);
    SafeArrayDestroy(psa);
}

TEST(SafeArray, PutBstrCopiesAndReplaces) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 0, 1);
    LONG i = 0;
    kvo::Bstr text(u"abc");
    ASSERT_HR(S_OK, SafeArrayPutElement(psa, &i, text.get()));
    BSTR stored = static_cast<BSTR*>(psa->pvData)[0];
    // The array holds a copy, so the string is still owned and freed by text.
    EXPECT_NE(stored, text.get());
    EXPECT_EQ(std::u16string(stored), u"abc");
    ASSERT_HR(S_OK, SafeArrayPutElement(psa, &i, kvo::Bstr(u"second").get()));
    // For strings a null value is a valid empty element. It replaces the old string, whereas a
    // VT_I4 array refuses a null value with E_INVALIDARG.
    ASSERT_HR(S_OK, SafeArrayPutElement(psa, &i, nullptr));
    EXPECT_EQ(static_cast<BSTR*>(psa->pvData)[0], nullptr);
    SafeArrayDestroy(psa);
}

TEST(SafeArray, GetHandsOutCopiesTheCallerOwns) {
    int destroyed = 0;
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UNKNOWN;
    v.punkVal = new Counted(&destroyed);
    LONG i = 1;
    ASSERT_HR(S_OK, SafeArrayPutElement(psa, &i, &v));
    // The array has its own reference by now, so clearing the local variant must not destroy the
    // object.
    VariantClear(&v);
    EXPECT_EQ(destroyed, 0);

    VARIANT out;
    // Filled with junk to show that the output is treated as raw memory. If the call tried to
    // clear the old contents first, it would act on a made-up type and pointer.
    std::memset(&out, 0xCD, sizeof out);
    ASSERT_HR(S_OK, SafeArrayGetElement(psa, &i, &out));
    EXPECT_EQ(out.vt, VT_UNKNOWN);
    // One reference is the array's and one belongs to out, which the caller has to clear.
    EXPECT_EQ(static_cast<Counted*>(out.punkVal)->refs(), 2u);
    VariantClear(&out);
    SafeArrayDestroy(psa);
    EXPECT_EQ(destroyed, 1);

    SAFEARRAY* strings = SafeArrayCreateVector(VT_BSTR, 0, 1);
    LONG z = 0;
    SafeArrayPutElement(strings, &z, kvo::Bstr(u"s").get());
    BSTR got = nullptr;
    ASSERT_HR(S_OK, SafeArrayGetElement(strings, &z, &got));
    // Strings follow the same rule: the caller gets a separate copy and frees it with
    // SysFreeString.
    EXPECT_NE(got, static_cast<BSTR*>(strings->pvData)[0]);
    EXPECT_EQ(std::u16string(got), u"s");
    SysFreeString(got);
    SafeArrayDestroy(strings);
}

TEST(SafeArray, ScalarElementsRoundTrip) {
    // Three elements from lower bound -2 are the indices -2, -1 and 0. The values lie outside 32
    // bits, so an element cut to four bytes would not read back right.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I8, -2, 3);
    for (LONG i = -2; i <= 0; ++i) {
        LONGLONG value = 1000000000000LL * i;
        ASSERT_HR(S_OK, SafeArrayPutElement(psa, &i, &value));
    }
    LONG i = -1;
    LONGLONG got = 0;
    ASSERT_HR(S_OK, SafeArrayGetElement(psa, &i, &got));
    EXPECT_EQ(got, -1000000000000LL);
    EXPECT_EQ(SafeArrayGetElemsize(psa), 8u);
    SafeArrayDestroy(psa);
}

// The first index varies fastest, and each dimension keeps its own bounds.
TEST(SafeArray, MultiDimensionalIndexing) {
    // Each pair is the element count and then the lower bound, so the first index runs from 1 to 3
    // and the second from 10 to 11.
    SAFEARRAYBOUND bounds[2] = {{3, 1}, {2, 10}};
    SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(psa), 2u);
    LONG lb = 0, ub = 0;
    // Dimensions are numbered from 1 in these calls, so 2 is the one described by bounds[1].
    ASSERT_HR(S_OK, SafeArrayGetLBound(psa, 2, &lb));
    ASSERT_HR(S_OK, SafeArrayGetUBound(psa, 2, &ub));
    EXPECT_EQ(lb, 10);
    EXPECT_EQ(ub, 11);
    LONG idx[2] = {2, 11};
    LONG value = 7;
    ASSERT_HR(S_OK, SafeArrayPutElement(psa, idx, &value));
    // Index 2 is 1 above its lower bound, and 11 is 1 above 10. A step in the second index skips a
    // full run of three, so the cell is 1 + 1 * 3 = 4.
    EXPECT_EQ(static_cast<LONG*>(psa->pvData)[1 + 1 * 3], 7);
    // The first index has to stay within 1 to 3. 4 is refused, although its offset of 3 would
    // still fall inside the six cells.
    LONG outside[2] = {4, 10};
    EXPECT_HR(DISP_E_BADINDEX, SafeArrayPutElement(psa, outside, &value));
    SafeArrayDestroy(psa);
}

TEST(SafeArray, CopyIsDeepAndKeepsShape) {
    ArrayOfCounted a(2);
    SAFEARRAY* copy = nullptr;
    ASSERT_HR(S_OK, SafeArrayCopy(a.psa, &copy));
    ASSERT_NE(copy, nullptr);
    // The copy shares the objects but adds its own reference to them, so they survive the destroy
    // of the original below.
    EXPECT_EQ(a.objects[0]->refs(), 2u);
    VARTYPE vt = VT_EMPTY;
    ASSERT_HR(S_OK, SafeArrayGetVartype(copy, &vt));
    EXPECT_EQ(vt, VT_UNKNOWN);
    SafeArrayDestroy(a.psa);
    EXPECT_EQ(a.destroyed, 0);
    SafeArrayDestroy(copy);
    EXPECT_EQ(a.destroyed, 2);
}

TEST(SafeArray, VartypeOfEachCreatedType) {
    for (VARTYPE vt : {VT_UI1, VT_I2, VT_I4, VT_R8, VT_BOOL, VT_BSTR, VT_UNKNOWN, VT_DISPATCH, VT_VARIANT, VT_I8}) {
        SAFEARRAY* psa = SafeArrayCreateVector(vt, 0, 1);
        ASSERT_NE(psa, nullptr) << vt;
        VARTYPE got = VT_EMPTY;
        EXPECT_HR(S_OK, SafeArrayGetVartype(psa, &got));
        EXPECT_EQ(got, vt);
        SafeArrayDestroy(psa);
    }
}

TEST(SafeArray, CreateRefusesWhatCannotBeHeld) {
    // A valid bound, so the refusals that use it are due to the other arguments.
    SAFEARRAYBOUND one{1, 0};
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &one), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 1, nullptr), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_EMPTY, 1, &one), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_NULL, 1, &one), nullptr);
    EXPECT_EQ(SafeArrayCreate(15, 1, &one), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_VARIANT, 0, 0xFFFFFFFFu), nullptr);
    // 2^16 * 2^16 * 2^16 cells would wrap a 32-bit product to zero.
    SAFEARRAYBOUND wrap[3] = {{0x10000, 0}, {0x10000, 0}, {0x10000, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_UI1, 3, wrap), nullptr);
    // The product is 2^64 - 2^33 + 1, which still fits in 64 bits, so a test for wraparound alone
    // would let this size through.
    SAFEARRAYBOUND wide[2] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_UI1, 2, wide), nullptr);
    // The upper bound must be a LONG.
    EXPECT_EQ(SafeArrayCreateVector(VT_UI1, 0x7FFFFFFF, 2), nullptr);
}

// A descriptor filled by hand behaves as a created array: typed, indexed
// by its bounds, resized, and its task-allocator data freed with it.
TEST(SafeArray, DescriptorWithDataOfTheCallersOwnIsAWholeArray) {
    SAFEARRAY* psa = nullptr;
    // Sets up the type and element size but no data and no bounds. The caller fills in both before
    // any element is used.
    ASSERT_HR(S_OK, SafeArrayAllocDescriptorEx(VT_UI1, 1, &psa));
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(psa->pvData, nullptr);
    EXPECT_EQ(SafeArrayGetElemsize(psa), 1u);
    VARTYPE vt = VT_EMPTY;
    EXPECT_HR(S_OK, SafeArrayGetVartype(psa, &vt));
    EXPECT_EQ(vt, VT_UI1);
    // Count and lower bound have to match the block allocated next: four elements of one byte.
    psa->rgsabound[0] = SAFEARRAYBOUND{4, 0};
    // Taken from the task allocator because resizing and destroying the array will hand this block
    // back to it.
    psa->pvData = CoTaskMemAlloc(4);
    ASSERT_NE(psa->pvData, nullptr);
    std::memcpy(psa->pvData, "\x01\x02\x03\x04", 4);
    LONG i = 3;
    BYTE b = 0;
    EXPECT_HR(S_OK, SafeArrayGetElement(psa, &i, &b));
    EXPECT_EQ(b, 4);
    SAFEARRAYBOUND two{2, 0};
    EXPECT_HR(S_OK, SafeArrayRedim(psa, &two));
    LONG ub = 0;
    EXPECT_HR(S_OK, SafeArrayGetUBound(psa, 1, &ub));
    EXPECT_EQ(ub, 1);
    EXPECT_HR(S_OK, SafeArrayDestroy(psa));
}

TEST(SafeArray, DescriptorRefusesWhatCannotBeHeld) {
    // Starts non-null, so null shows that a failed call clears the output.
    SAFEARRAY* psa = reinterpret_cast<SAFEARRAY*>(1);
    EXPECT_HR(E_INVALIDARG, SafeArrayAllocDescriptorEx(VT_EMPTY, 1, &psa));
    EXPECT_EQ(psa, nullptr);
    EXPECT_HR(E_INVALIDARG, SafeArrayAllocDescriptorEx(VT_UI1, 0, &psa));
    // A missing output pointer gives E_POINTER, while a bad type or dimension count gives
    // E_INVALIDARG.
    EXPECT_HR(E_POINTER, SafeArrayAllocDescriptorEx(VT_UI1, 1, nullptr));
}

TEST(SafeArray, RedimRefusesWhatCannotBeHeld) {
    SAFEARRAYBOUND bounds[2] = {{0x10000, 0}, {1, 0}};
    SAFEARRAY* psa = SafeArrayCreate(VT_UI1, 2, bounds);
    ASSERT_NE(psa, nullptr);
    // Redim changes the last dimension. 0x10000 * 0x10000000 is 2^44 bytes, which a 32-bit product
    // would turn into 0 and accept.
    SAFEARRAYBOUND huge{0x10000000, 0};
    EXPECT_HR(E_OUTOFMEMORY, SafeArrayRedim(psa, &huge));
    LONG ub = 0;
    SafeArrayGetUBound(psa, 2, &ub);
    // The refused call must leave the old bound in place: one element from 0, so the upper bound
    // is 0.
    EXPECT_EQ(ub, 0);
    SafeArrayDestroy(psa);
}

TEST(SafeArray, EmptyVectorIsUsable) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 0);
    // An array without elements is still an array, so null stays reserved for failure.
    ASSERT_NE(psa, nullptr);
    LONG ub = 0;
    ASSERT_HR(S_OK, SafeArrayGetUBound(psa, 1, &ub));
    // The count is 0, so the upper bound is 0 + 0 - 1. It lies below the lower bound, and no index
    // is valid, not even 0.
    EXPECT_EQ(ub, -1);
    LONG i = 0;
    VARIANT v;
    VariantInit(&v);
    EXPECT_HR(DISP_E_BADINDEX, SafeArrayGetElement(psa, &i, &v));
    EXPECT_HR(S_OK, SafeArrayDestroy(psa));
}

TEST(SafeArray, OddArgumentsGiveExactResults) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, 2);
    LONG i = 0, out = 0, value = 1;
    VARTYPE vt;
    void* data = nullptr;
    SAFEARRAY* copy = nullptr;
    SAFEARRAYBOUND b{1, 0};
    struct Row {
        const char* call;
        HRESULT expected;
        HRESULT actual;
    };
    LONG minusOne = -1, two = 2;
    // The calls run while this table is being built, from top to bottom, since braced lists are
    // evaluated in order; the loop below only compares. The unlock row therefore depends on no
    // earlier row having locked psa.
    const Row rows[] = {
        {"Destroy(null)", S_OK, SafeArrayDestroy(nullptr)},
        {"Lock(null)", E_INVALIDARG, SafeArrayLock(nullptr)},
        {"Unlock(null)", E_INVALIDARG, SafeArrayUnlock(nullptr)},
        {"Unlock(unlocked)", E_UNEXPECTED, SafeArrayUnlock(psa)},
        {"AccessData(null)", E_INVALIDARG, SafeArrayAccessData(nullptr, &data)},
        {"AccessData(psa, null)", E_INVALIDARG, SafeArrayAccessData(psa, nullptr)},
        {"GetLBound(null)", E_INVALIDARG, SafeArrayGetLBound(nullptr, 1, &out)},
        {"GetLBound(psa, 1, null)", E_INVALIDARG, SafeArrayGetLBound(psa, 1, nullptr)},
        {"GetLBound(dim 0)", DISP_E_BADINDEX, SafeArrayGetLBound(psa, 0, &out)},
        {"GetUBound(dim 2)", DISP_E_BADINDEX, SafeArrayGetUBound(psa, 2, &out)},
        {"GetVartype(null)", E_INVALIDARG, SafeArrayGetVartype(nullptr, &vt)},
        {"GetVartype(psa, null)", E_INVALIDARG, SafeArrayGetVartype(psa, nullptr)},
        {"PutElement(null)", E_INVALIDARG, SafeArrayPutElement(nullptr, &i, &value)},
        {"PutElement(no indices)", E_INVALIDARG, SafeArrayPutElement(psa, nullptr, &value)},
        {"PutElement(no value)", E_INVALIDARG, SafeArrayPutElement(psa, &i, nullptr)},
        {"PutElement(-1)", DISP_E_BADINDEX, SafeArrayPutElement(psa, &minusOne, &value)},
        {"PutElement(2)", DISP_E_BADINDEX, SafeArrayPutElement(psa, &two, &value)},
        {"GetElement(null)", E_INVALIDARG, SafeArrayGetElement(nullptr, &i, &out)},
        {"GetElement(no out)", E_INVALIDARG, SafeArrayGetElement(psa, &i, nullptr)},
        {"GetElement(2)", DISP_E_BADINDEX, SafeArrayGetElement(psa, &two, &out)},
        {"Redim(null)", E_INVALIDARG, SafeArrayRedim(nullptr, &b)},
        {"Redim(psa, null)", E_INVALIDARG, SafeArrayRedim(psa, nullptr)},
        {"Copy(psa, null)", E_INVALIDARG, SafeArrayCopy(psa, nullptr)},
        {"Copy(null)", S_OK, SafeArrayCopy(nullptr, &copy)},
    };
    for (const Row& r : rows) EXPECT_EQ(Hex(r.expected), Hex(r.actual)) << r.call;
    // Copying a null array succeeds and produces a null array.
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
    EXPECT_EQ(SafeArrayGetElemsize(nullptr), 0u);
    SafeArrayDestroy(psa);
}

TEST(SafeArray, NestedVariantArraysAreFreedWithTheirOwner) {
    int destroyed = 0;
    SAFEARRAY* inner = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
    LONG i = 0;
    auto* obj = new Counted(&destroyed);
    SafeArrayPutElement(inner, &i, obj);
    // From here on the inner array is the object's only owner.
    obj->Release();
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_UNKNOWN;
    v.parray = inner;
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    // Storing the variant copies its array as well, so outer gets an inner array of its own with a
    // second reference to the object.
    ASSERT_HR(S_OK, SafeArrayPutElement(outer, &i, &v));
    // Frees the original inner array and its reference. The object lives on through the copy
    // inside outer.
    VariantClear(&v);
    EXPECT_EQ(destroyed, 0);
    // The release passes down from the outer array to the variant in it, to that variant's array,
    // and to the object.
    SafeArrayDestroy(outer);
    EXPECT_EQ(destroyed, 1);
}

// A descriptor the caller built over its own memory: elements are released,
// the memory itself is left alone.
TEST(SafeArray, CallerOwnedMemoryIsClearedNotFreed) {
    BSTR cells[2] = {SysAllocString(u"a"), SysAllocString(u"b")};
    // Zeroed first, so the fields not set below, the lock count among them, start at 0.
    SAFEARRAY sa{};
    sa.cDims = 1;
    // The static flag says that the memory belongs to the caller. The BSTR flag names the element
    // type, which is how SafeArrayGetVartype can tell it for a descriptor built by hand.
    sa.fFeatures = FADF_STATIC | FADF_BSTR;
    sa.cbElements = sizeof(BSTR);
    sa.pvData = cells;
    sa.rgsabound[0] = SAFEARRAYBOUND{2, 0};
    VARTYPE vt = VT_EMPTY;
    ASSERT_HR(S_OK, SafeArrayGetVartype(&sa, &vt));
    EXPECT_EQ(vt, VT_BSTR);

    SAFEARRAY* copy = nullptr;
    ASSERT_HR(S_OK, SafeArrayCopy(&sa, &copy));
    // The copy lives in memory of its own, so it must not inherit the flag; with it, destroying
    // the copy would leave that memory unfreed.
    EXPECT_EQ(copy->fFeatures & FADF_STATIC, 0);
    EXPECT_EQ(std::u16string(static_cast<BSTR*>(copy->pvData)[1]), u"b");
    EXPECT_HR(S_OK, SafeArrayDestroy(copy));

    EXPECT_HR(S_OK, SafeArrayDestroy(&sa));
    // The strings are freed and the cells set to null, so the caller's array is left without
    // dangling pointers.
    EXPECT_EQ(cells[0], nullptr);
    EXPECT_EQ(cells[1], nullptr);
}

// --- task allocator

TEST(TaskMem, ZeroBytesGiveAFreeablePointer) {
    void* p = CoTaskMemAlloc(0);
    EXPECT_NE(p, nullptr);
    CoTaskMemFree(p);
    CoTaskMemFree(nullptr);
}

TEST(TaskMem, ReallocKeepsContents) {
    auto* p = static_cast<char*>(CoTaskMemAlloc(4));
    // Four bytes take in the terminator, which the string comparison after the resize depends on.
    std::memcpy(p, "abc", 4);
    p = static_cast<char*>(CoTaskMemRealloc(p, 4096));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    // Resizing to 0 frees the block and returns null. The null is not a failure here, and p must
    // not be freed again.
    EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr);
    // With a null block, realloc acts as a plain allocation.
    void* fresh = CoTaskMemRealloc(nullptr, 8);
    EXPECT_NE(fresh, nullptr);
    CoTaskMemFree(fresh);
}

}  // namespace
