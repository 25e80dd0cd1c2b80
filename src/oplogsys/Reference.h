// Intrusive reference counts and the two kinds of lock the library uses.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <win/kernel.h>

namespace opLogSys {

struct IReference {
    virtual ~IReference() = default;
    virtual LONG AddRef() = 0;
    virtual LONG Release() = 0;
};

// Owners delete lock objects through their concrete class, never through this.
struct ILockObject {
    virtual LONG Lock() = 0;
    virtual LONG Unlock() = 0;

protected:
    ~ILockObject() = default;
};

namespace Common {

// Where T derives from IReference the three members take its slots; otherwise
// they follow T's own operations.
template <class T>
class CReference : public T {
public:
    CReference() = default;
    CReference(const CReference&) = delete;
    CReference& operator=(const CReference&) = delete;

    virtual ~CReference() = default;
    virtual LONG AddRef() { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    virtual LONG Release() {
        const LONG count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0) {
            delete this;
        }
        return count;
    }

private:
    std::atomic<LONG> m_refCount{1};
};

class CCriticalSection final : public ILockObject {
public:
    CCriticalSection() = default;
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    LONG Lock() override {
        m_section.lock();
        return 1;
    }
    LONG Unlock() override {
        m_section.unlock();
        return 0;
    }

private:
    std::recursive_mutex m_section;
};

// The machine-wide named lock of the platform layer: a holder that dies
// releases it and the next waiter acquires it. One object serves one thread at
// a time; its owner's lock guarantees that.
class CMutex final : public ILockObject {
public:
    explicit CMutex(std::u16string name) : m_name(std::move(name)) {}
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    LONG Lock() override;
    LONG Unlock() override;

    const std::u16string& Name() const { return m_name; }
    bool IsHeld() const { return m_hMutex != nullptr; }
    LONG Depth() const { return m_depth; }

private:
    std::u16string m_name;
    HANDLE m_hMutex = nullptr;
    LONG m_depth = 0;
};

// Scope guard for any lock object: unlocked on every way out.
template <class L>
class CLockGuard {
public:
    explicit CLockGuard(L& lock) : m_lock(lock) { m_lock.Lock(); }
    ~CLockGuard() { m_lock.Unlock(); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    L& m_lock;
};

// Holds one reference of a counted object; adopts the creation reference.
template <class T>
class CRef {
public:
    CRef() = default;
    explicit CRef(T* p) : m_p(p) {}
    CRef(const CRef&) = delete;
    CRef& operator=(const CRef&) = delete;
    ~CRef() { Reset(); }

    void Reset(T* p = nullptr) {
        if (m_p) m_p->Release();
        m_p = p;
    }
    T* Get() const { return m_p; }
    T* Detach() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

}  // namespace Common
}  // namespace opLogSys
