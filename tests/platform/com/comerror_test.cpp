/*
 * Exercises the COM error exception and the helpers that raise it, mostly by counting references.
 * The error objects come from a small factory, and a stack-allocated callee decides whether rich
 * error information may be picked up. That information travels through a slot belonging to the
 * calling thread: a test stores an object there, raises an error, then looks at both the caught
 * exception and what remains in the slot.
 */
#include <gtest/gtest.h>

#include <win/comutil.h>

#include "hresult.h"

namespace {

// The query adds a reference for the result and the creating pointer drops its own on return, so
// the caller ends up with the only one. The counts expected in the tests below start from that 1.
kvo::ComPtr<IErrorInfo> MakeErrorInfo(const char16_t* source, const char16_t* description) {
    kvo::ComPtr<ICreateErrorInfo> create;
    EXPECT_HR(S_OK, CreateErrorInfo(create.put()));
    create->SetSource(const_cast<LPOLESTR>(source));
    create->SetDescription(const_cast<LPOLESTR>(description));
    return create.as<IErrorInfo>();
}

// The references an object holds, read without changing them.
ULONG Refs(IUnknown* p) {
    // Release returns the count after the temporary reference is gone, which is the count before
    // the call.
    p->AddRef();
    return p->Release();
}

// A callee that may answer ISupportErrorInfo, and then for IClassFactory only.
class Callee final : public ISupportErrorInfo {
public:
    explicit Callee(bool supports) : supports_(supports) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        // IUnknown is answered in either mode; supports_ only decides whether the query for
        // ISupportErrorInfo succeeds.
        if (riid == IID_IUnknown || (riid == IID_ISupportErrorInfo && supports_)) {
            *ppv = static_cast<ISupportErrorInfo*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // Never deletes, because the tests create this object on the stack. A balanced caller brings
    // the count back to its initial 1.
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
        // S_FALSE is itself a success code, so a caller has to compare with S_OK; a SUCCEEDED test
        // would accept every interface.
        return riid == IID_IClassFactory ? S_OK : S_FALSE;
    }
    ULONG refs_ = 1;

private:
    bool supports_;
};

void ClearThreadErrorInfo() { SetErrorInfo(0, nullptr); }

TEST(ComError, WithoutErrorInfo) {
    _com_error e(E_INVALIDARG);
    EXPECT_HR(E_INVALIDARG, e.Error());
    EXPECT_EQ(e.ErrorInfo(), nullptr);
    EXPECT_TRUE(e.Source().empty());
    EXPECT_TRUE(e.Description().empty());
}

TEST(ComError, CopiesShareTheErrorInfo) {
    kvo::ComPtr<IErrorInfo> info = MakeErrorInfo(u"src", u"desc");
    {
        _com_error e(E_FAIL, info.get(), true);
        // One reference belongs to info and one to e, since the true argument asked for an added
        // reference.
        EXPECT_EQ(Refs(info.get()), 2u);
        _com_error copy = e;
        _com_error assigned(S_OK);
        assigned = copy;
        // Self-assignment must leave the count alone; releasing the old object before taking the
        // new one could destroy it.
        assigned = assigned;
        // The four holders are info, e, copy and assigned.
        EXPECT_EQ(Refs(info.get()), 4u);
        IErrorInfo* got = e.ErrorInfo();
        EXPECT_EQ(got, info.get());
        // ErrorInfo() hands out a reference of its own. Without this release the count after the
        // block would be 2 instead of 1.
        got->Release();
        EXPECT_EQ(copy.Source().view(), u"src");
        EXPECT_EQ(assigned.Description().view(), u"desc");
        EXPECT_HR(E_FAIL, assigned.Error());
    }
    EXPECT_EQ(Refs(info.get()), 1u);
}

// Without fAddRef the error adopts the caller's reference.
TEST(ComError, AdoptsAReferenceUnlessAskedToAddOne) {
    kvo::ComPtr<IErrorInfo> info = MakeErrorInfo(u"s", u"d");
    // Makes the reference that the error will adopt: the count goes to 2, and the error's
    // destructor brings it back to 1.
    info->AddRef();
    { _com_error adopted(E_FAIL, info.get()); }
    EXPECT_EQ(Refs(info.get()), 1u);

    _com_error withInfo(E_FAIL, info.get(), true);
    _com_error without(E_ABORT);
    // Assigning an error that carries no object must still release the one held before, taking the
    // count from 2 to 1.
    withInfo = without;
    EXPECT_EQ(Refs(info.get()), 1u);
    EXPECT_EQ(withInfo.ErrorInfo(), nullptr);
}

// The message follows the code after an assignment instead of keeping the old one.
TEST(ComError, MessageFollowsAssignedCode) {
    // For these codes the number in the message is the distance from 0x80040200, so 0x80040201
    // reads as #1 and 0x80040202 as #2.
    _com_error a(static_cast<HRESULT>(0x80040201u));
    _com_error b(static_cast<HRESULT>(0x80040202u));
    EXPECT_EQ(std::u16string(a.ErrorMessage()), u"IDispatch error #1");
    // Asking twice must give the same pointer, so a message stays usable across repeated calls.
    // That kept text is what the assignment below has to discard.
    const OLECHAR* first = a.ErrorMessage();
    EXPECT_EQ(a.ErrorMessage(), first);
    a = b;
    EXPECT_EQ(std::u16string(a.ErrorMessage()), u"IDispatch error #2");
    _com_error c = a;
    EXPECT_EQ(std::u16string(c.ErrorMessage()), u"IDispatch error #2");
}

TEST(ComError, IssueErrorExTakesTheThreadsErrorInfoWhenSupported) {
    Callee callee(true);
    kvo::ComPtr<IErrorInfo> info = MakeErrorInfo(u"callee", u"failed");
    ASSERT_HR(S_OK, SetErrorInfo(0, info.get()));
    try {
        // The callee answers the query and returns S_OK for this interface, so the thread's object
        // moves into the exception.
        _com_issue_errorex(E_ABORT, &callee, IID_IClassFactory);
        ADD_FAILURE() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_HR(E_ABORT, e.Error());
        EXPECT_EQ(e.Source().view(), u"callee");
        EXPECT_EQ(e.Description().view(), u"failed");
    }
    IErrorInfo* left = nullptr;
    // Taking the object emptied the slot, so nothing comes back here and there is nothing to
    // release.
    EXPECT_HR(S_FALSE, GetErrorInfo(0, &left));
    EXPECT_EQ(Refs(info.get()), 1u);
    // The references taken on the callee while querying it have been given back.
    EXPECT_EQ(callee.refs_, 1u);
}

TEST(ComError, IssueErrorExLeavesTheThreadsErrorInfoOtherwise) {
    Callee supportsOther(true);
    Callee supportsNothing(false);
    struct Case {
        const char* name;
        IUnknown* callee;
        IID iid;
    };
    // Each case stops the pickup at a different step: the callee says S_FALSE for the interface,
    // it refuses the ISupportErrorInfo query, or there is no callee to ask.
    const Case cases[] = {
        {"other interface", &supportsOther, IID_IUnknown},
        {"no ISupportErrorInfo", &supportsNothing, IID_IClassFactory},
        {"no callee", nullptr, IID_IClassFactory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvo::ComPtr<IErrorInfo> info = MakeErrorInfo(u"s", u"d");
        ASSERT_HR(S_OK, SetErrorInfo(0, info.get()));
        try {
            _com_issue_errorex(E_ABORT, c.callee, c.iid);
            ADD_FAILURE() << "no exception";
        } catch (const _com_error& e) {
            EXPECT_HR(E_ABORT, e.Error());
            EXPECT_EQ(e.ErrorInfo(), nullptr);
        }
        IErrorInfo* left = nullptr;
        // Besides proving the object was left in place, this fetch empties the slot for the next
        // case.
        EXPECT_HR(S_OK, GetErrorInfo(0, &left));
        EXPECT_EQ(left, info.get());
        if (left) left->Release();
    }
    EXPECT_EQ(supportsOther.refs_, 1u);
    EXPECT_EQ(supportsNothing.refs_, 1u);
}

// Supported, but the callee left no error object: the error carries none.
TEST(ComError, IssueErrorExWithoutThreadErrorInfo) {
    // The slot outlives a single test on the same thread, so it is emptied first to keep the
    // result independent of test order.
    ClearThreadErrorInfo();
    Callee callee(true);
    try {
        _com_issue_errorex(E_POINTER, &callee, IID_IClassFactory);
        ADD_FAILURE() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_HR(E_POINTER, e.Error());
        EXPECT_EQ(e.ErrorInfo(), nullptr);
    }
}

TEST(ComError, CheckPassesSuccessAndRaisesFailure) {
    Callee callee(true);
    // S_FALSE must come back unchanged, not folded into S_OK, because callers may tell the two
    // apart.
    EXPECT_HR(S_FALSE, ComCheck<ISupportErrorInfo>(S_FALSE, &callee));
    EXPECT_HR(S_OK, ComCheck<ISupportErrorInfo>(S_OK, &callee));
    EXPECT_THROW(ComCheck<ISupportErrorInfo>(E_FAIL, &callee), _com_error);
    try {
        _com_issue_error(E_POINTER);
        ADD_FAILURE() << "no exception";
    } catch (const _com_error& e) {
        EXPECT_HR(E_POINTER, e.Error());
        EXPECT_EQ(e.ErrorInfo(), nullptr);
    }
}

}  // namespace
