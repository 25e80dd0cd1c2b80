// OLE Automation: BSTR, VARIANT, SAFEARRAY and the per-thread error object.
#pragma once

#include <win/unknwn.h>

// --- BSTR: UTF-16 text with a 4-byte byte-length prefix and a terminator.
// A null BSTR reads as the empty string everywhere.
KVO_API BSTR SysAllocString(const OLECHAR* psz);
KVO_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
KVO_API BSTR SysAllocStringByteLen(const char* psz, UINT len);
KVO_API INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
KVO_API void SysFreeString(BSTR bstrString);
KVO_API UINT SysStringLen(BSTR pbstr);
KVO_API UINT SysStringByteLen(BSTR bstr);

// --- VARIANT
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

struct SAFEARRAY;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        ULONGLONG ullVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        BYTE bVal;
        SHORT iVal;
        USHORT uiVal;
        CHAR cVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        DATE date;
        VARIANT_BOOL boolVal;
        HRESULT scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IUnknown* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        LONG* plVal;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        void* byref;
        struct {
            void* pvRecord;
            void* pRecInfo;
        } brecVal;
    };
};
typedef VARIANT VARIANTARG;
static_assert(sizeof(VARIANT) == 24, "VARIANT layout");

KVO_API void VariantInit(VARIANT* pvarg);
// Frees what the type owns (BSTR, interface reference, array) and leaves VT_EMPTY.
KVO_API HRESULT VariantClear(VARIANT* pvarg);
// Deep copy: BSTRs and arrays are duplicated, interfaces gain a reference.
KVO_API HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc);

// --- SAFEARRAY
struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    SAFEARRAYBOUND rgsabound[1];
};

constexpr USHORT FADF_AUTO = 0x0001;
constexpr USHORT FADF_STATIC = 0x0002;
constexpr USHORT FADF_EMBEDDED = 0x0004;
constexpr USHORT FADF_FIXEDSIZE = 0x0010;
constexpr USHORT FADF_RECORD = 0x0020;
constexpr USHORT FADF_HAVEIID = 0x0040;
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;

KVO_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
KVO_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// A descriptor for vt with zeroed bounds and no data: the caller sets the
// bounds and puts CoTaskMemAlloc memory in pvData, which SafeArrayDestroy
// frees. Data filled at once then needs no zeroing first.
KVO_API HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut);
// Fails with DISP_E_ARRAYISLOCKED while locked; clears VARIANT, BSTR and
// IUnknown elements before freeing.
KVO_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
KVO_API HRESULT SafeArrayLock(SAFEARRAY* psa);
KVO_API HRESULT SafeArrayUnlock(SAFEARRAY* psa);
KVO_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
KVO_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
KVO_API UINT SafeArrayGetDim(SAFEARRAY* psa);
KVO_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);
KVO_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
KVO_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
KVO_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
// Put copies the element (VariantCopy, SysAllocString, AddRef by type);
// Get hands out a copy the caller owns.
KVO_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
KVO_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
// Changes the last dimension's bound; shrinking clears the dropped elements.
KVO_API HRESULT SafeArrayRedim(SAFEARRAY* psa, SAFEARRAYBOUND* psaboundNew);
KVO_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);

// --- error information, one object per thread
struct IErrorInfo : IUnknown {
    KVO_IID("{1CF2B120-547D-101B-8E65-08002B2BD119}");
    virtual HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSource(BSTR* pBstrSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* pBstrDescription) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* pBstrHelpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* pdwHelpContext) = 0;
};

struct ICreateErrorInfo : IUnknown {
    KVO_IID("{22F03340-547D-101B-8E65-08002B2BD119}");
    virtual HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR szSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR szDescription) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR szHelpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD dwHelpContext) = 0;
};

struct ISupportErrorInfo : IUnknown {
    KVO_IID("{DF0B3D60-548F-101B-8E65-08002B2BD119}");
    virtual HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) = 0;
};

inline constexpr IID IID_IErrorInfo = IErrorInfo::iid;
inline constexpr IID IID_ICreateErrorInfo = ICreateErrorInfo::iid;
inline constexpr IID IID_ISupportErrorInfo = ISupportErrorInfo::iid;

// SetErrorInfo(0, p) replaces the calling thread's error object (p may be null);
// GetErrorInfo(0, &p) hands it over and clears it, S_FALSE when there is none.
KVO_API HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
KVO_API HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);
KVO_API HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
