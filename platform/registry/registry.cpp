// The registry calls over the file-backed tree. An HKEY names a key by its
// path and its id, so a handle outlives nothing: a key deleted since the
// handle was opened (even one created again under the same name) gives
// ERROR_KEY_DELETED.
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <win/registry.h>

#include "kernel/internal.h"
#include "registry/store.h"

// Serves registry calls on keys and values, with strings as the one data type stored. Apart from
// closing, a registry call copies the handle's record out of a locked table of live handles, then
// finds the key again in the current tree. Lookups use a shared read-only snapshot; changes run as
// a callback inside Modify, which edits a copy under the writers' lock and saves it, so a key
// found in a snapshot must be located once more there. The access mask recorded at opening is what
// later reads and value writes check.
struct HKEY__ {
    std::vector<std::u16string> path;
    uint64_t id;
    REGSAM access;
};

namespace {

using kvo::registry::Key;
using kvo::registry::Tree;
using kvo::registry::Value;

// The lock guards the set and also the lifetime of the records it points to: a record may be read
// only while the lock is held and its pointer is in live.
struct Handles {
    std::mutex lock;
    std::unordered_set<HKEY> live;
};

Handles& GetHandles() {
    static Handles* handles = new Handles;  // keys may be closed during static destruction
    return *handles;
}

// Resolves a handle to a copy of what it names.
LONG Resolve(HKEY h, HKEY__& ref) {
    // The predefined root is a constant, not an allocated record, so it must be handled before the
    // table lookup and must not be dereferenced. Its empty path makes Walk stay at the root of the
    // tree.
    if (h == HKEY_CLASSES_ROOT) {
        ref = HKEY__{{}, 0, KEY_ALL_ACCESS};
        return ERROR_SUCCESS;
    }
    Handles& hs = GetHandles();
    std::lock_guard guard(hs.lock);
    // Membership is checked before the pointer is followed, so a closed or made-up handle gives an
    // error instead of a read of freed memory.
    if (!h || hs.live.count(h) == 0) return ERROR_INVALID_HANDLE;
    // Copied under the lock: another thread may close the handle right afterwards, and the caller
    // goes on with its own copy.
    ref = *h;
    return ERROR_SUCCESS;
}

LONG NewHandle(std::vector<std::u16string> path, uint64_t id, REGSAM access, HKEY* out) {
    auto* h = new HKEY__{std::move(path), id, access};
    Handles& hs = GetHandles();
    std::lock_guard guard(hs.lock);
    // The insertion may run out of memory. The record is freed here, as no handle to it has been
    // given out, and the exception goes on to Guarded.
    try {
        hs.live.insert(h);
    } catch (...) {
        delete h;
        throw;
    }
    *out = h;
    return ERROR_SUCCESS;
}

// K is const Key for a snapshot and Key inside Modify. A count below names.size() stops at an
// ancestor, which DeleteKey uses to reach a parent; a count of 0 returns key itself. The first
// missing name ends the walk with null.
template <class K>
K* Walk(K* key, const std::vector<std::u16string>& names, size_t count) {
    for (size_t i = 0; i < count && key; ++i) key = kvo::registry::FindChild(*key, names[i]);
    return key;
}

// The key a handle names, or null when it has been deleted since.
template <class K>
K* Locate(K& root, const HKEY__& ref) {
    // The path alone is not proof. If a key with id 5 is deleted and made again, it takes a new id
    // from nextId, say 9; the walk then finds a key, but 9 differs from 5 and the result is null.
    K* key = Walk(&root, ref.path, ref.path.size());
    return key && key->id == ref.id ? key : nullptr;
}

bool WellFormed(std::u16string_view s) { return kvo::kernel::IsWellFormedUtf16(s.data(), s.size()); }

// "A\B\C" → {A, B, C}. One trailing separator is accepted, as Windows does;
// an empty part anywhere else is a bad path.
LONG SplitSubKey(LPCWSTR subKey, std::vector<std::u16string>& parts) {
    parts.clear();
    // Null and "" both succeed with no parts, which the callers take as the handle's own key
    // unless they refuse it themselves.
    if (!subKey || !*subKey) return ERROR_SUCCESS;
    std::u16string_view s(subKey);
    if (!WellFormed(s)) return ERROR_INVALID_PARAMETER;
    // "A\B\" loses its last separator and gives {A, B}. With two at the end, one remains and the
    // part after it is empty, so the path is refused; so is a lone "\".
    if (s.back() == u'\\') s.remove_suffix(1);
    size_t start = 0;
    for (;;) {
        const size_t sep = s.find(u'\\', start);
        const std::u16string_view part = s.substr(start, sep == std::u16string_view::npos ? std::u16string_view::npos : sep - start);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (part.size() > kvo::registry::kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
        parts.emplace_back(part);
        if (sep == std::u16string_view::npos) break;
        start = sep + 1;
    }
    return ERROR_SUCCESS;
}

LONG ValueName(LPCWSTR name, std::u16string& out) {
    // A null name and "" mean the same value, the one with the empty name.
    out = name ? std::u16string(name) : std::u16string();
    if (out.size() > kvo::registry::kMaxValueNameLength || !WellFormed(out)) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *cch characters; on success *cch is
// the length without the terminator, when too small the length it needs.
LONG CopyName(const std::u16string& name, LPWSTR out, DWORD* cch) {
    // The terminator must fit too: "Foo" needs *cch of at least 4. With 3 the call fails and *cch
    // is set to 3, so a caller has to add one for the terminator before it tries again.
    if (name.size() + 1 > *cch) {
        *cch = static_cast<DWORD>(name.size());
        return ERROR_MORE_DATA;
    }
    name.copy(out, name.size());
    out[name.size()] = 0;
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// The size protocol of RegQueryValueEx: no buffer asks for the size; one too
// small gets ERROR_MORE_DATA and the size.
LONG CopyData(const Value& v, DWORD* type, BYTE* data, DWORD* cbData) {
    // In bytes, and with the terminator, which stored data includes: "ab" is kept as three
    // characters and reports 6.
    const DWORD size = static_cast<DWORD>(v.data.size() * sizeof(char16_t));
    if (type) *type = REG_SZ;
    if (!data) {
        if (cbData) *cbData = size;
        return ERROR_SUCCESS;
    }
    // cbData is not null here, because the callers refuse a data buffer that comes without a size.
    if (*cbData < size) {
        *cbData = size;
        return ERROR_MORE_DATA;
    }
    memcpy(data, v.data.data(), size);
    *cbData = size;
    return ERROR_SUCCESS;
}

// Keeps C++ exceptions from leaving the exported functions. Whatever is thrown inside, not just a
// failed allocation, is reported as ERROR_NOT_ENOUGH_MEMORY.
template <class F>
LONG Guarded(F&& f) {
    try {
        return static_cast<LONG>(f());
    } catch (...) {
        return static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY);
    }
}

}  // namespace

KVO_API LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR /*lpClass*/, DWORD dwOptions, REGSAM samDesired,
                             void* /*lpSecurityAttributes*/, HKEY* phkResult, DWORD* lpdwDisposition) {
    // The outputs are cleared before any check, so a failed call leaves no stale handle behind.
    if (phkResult) *phkResult = nullptr;
    if (lpdwDisposition) *lpdwDisposition = 0;
    if (!phkResult || !lpSubKey || Reserved != 0 || dwOptions != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        HKEY__ parent;
        if (const LONG err = Resolve(hKey, parent)) return err;
        std::vector<std::u16string> parts;
        if (const LONG err = SplitSubKey(lpSubKey, parts)) return err;
        // Parse rejects a file with keys deeper than kMaxDepth, so one created past the limit
        // would make the whole registry unreadable.
        if (parent.path.size() + parts.size() > kvo::registry::kMaxDepth) return ERROR_INVALID_PARAMETER;

        std::vector<std::u16string> path = parent.path;
        uint64_t id = 0;
        bool created = false;
        // Registration runs again and again over keys that exist: those need no write.
        std::shared_ptr<const Tree> tree;
        if (const DWORD err = kvo::registry::Read(tree)) return err;
        // base and the keys below it point into the snapshot, so tree has to stay in scope as long
        // as they are used.
        const Key* base = Locate(tree->root, parent);
        if (!base) return ERROR_KEY_DELETED;
        if (const Key* existing = Walk(base, parts, parts.size())) {
            // Walks again to collect the names as they are stored, which may differ in case from
            // the caller's. FindChild cannot return null here, since Walk has just found the same
            // parts in the same snapshot.
            for (const Key* k = base; const auto& part : parts) {
                k = kvo::registry::FindChild(*k, part);
                path.push_back(k->name);
            }
            id = existing->id;
        } else {
            // The right to create is asked for only when something is missing; opening an existing
            // key through this call does not need it.
            if (!(parent.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
            // Another process may have created or deleted keys since the snapshot, so the callback
            // trusts nothing from it and starts again from the parent's path and id.
            const DWORD err = kvo::registry::Modify([&](Tree& t) -> DWORD {
                path = parent.path;
                created = false;
                Key* k = Locate(t.root, parent);
                if (!k) return ERROR_KEY_DELETED;
                for (const auto& part : parts) {
                    Key* child = kvo::registry::FindChild(*k, part);
                    if (!child) {
                        // The new key is fetched with back() after the push, because push_back may
                        // move the siblings. k itself sits in its parent's vector and does not
                        // move. With A present, nextId 7 and the path A\B\C, B gets 7 and C gets
                        // 8.
                        k->children.push_back(Key{part, t.nextId++, {}, {}});
                        child = &k->children.back();
                        created = true;
                    }
                    k = child;
                    path.push_back(k->name);
                }
                id = k->id;
                // If another writer made the keys first, nothing is left to save; Modify turns
                // kUnchanged into success without writing the file.
                return created ? ERROR_SUCCESS : kvo::registry::kUnchanged;
            });
            if (err) return err;
        }
        if (const LONG err = NewHandle(std::move(path), id, samDesired, phkResult)) return err;
        if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        return ERROR_SUCCESS;
    });
}

KVO_API LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, HKEY* phkResult) {
    if (phkResult) *phkResult = nullptr;
    if (!phkResult || ulOptions != 0) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        HKEY__ parent;
        if (const LONG err = Resolve(hKey, parent)) return err;
        std::vector<std::u16string> parts;
        // With a null or empty sub-key the loop below does nothing, and the result is a second
        // handle to the same key with its own access mask.
        if (const LONG err = SplitSubKey(lpSubKey, parts)) return err;
        std::shared_ptr<const Tree> tree;
        if (const DWORD err = kvo::registry::Read(tree)) return err;
        const Key* k = Locate(tree->root, parent);
        if (!k) return ERROR_KEY_DELETED;
        std::vector<std::u16string> path = parent.path;
        for (const auto& part : parts) {
            k = kvo::registry::FindChild(*k, part);
            if (!k) return ERROR_FILE_NOT_FOUND;
            path.push_back(k->name);
        }
        return NewHandle(std::move(path), k->id, samDesired, phkResult);
    });
}

KVO_API LONG RegCloseKey(HKEY hKey) {
    // The root was never entered in the table, so there is nothing to release.
    if (hKey == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
    Handles& hs = GetHandles();
    {
        std::lock_guard guard(hs.lock);
        // The erase decides the matter: if two threads close the same handle, one succeeds and the
        // other gets ERROR_INVALID_HANDLE.
        if (!hKey || hs.live.erase(hKey) == 0) return ERROR_INVALID_HANDLE;
    }
    // Needs no lock. Once the pointer is out of the set Resolve no longer follows it, and earlier
    // calls hold copies.
    delete hKey;
    return ERROR_SUCCESS;
}

KVO_API LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData) {
    // Only strings are kept; an odd byte count would end inside a character.
    if (Reserved != 0 || dwType != REG_SZ || (!lpData && cbData) || cbData % 2 != 0 || cbData > kvo::registry::kMaxValueBytes)
        return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        HKEY__ ref;
        if (const LONG err = Resolve(hKey, ref)) return err;
        if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
        std::u16string name;
        if (const LONG err = ValueName(lpValueName, name)) return err;
        std::u16string data(cbData / 2, u'\0');
        // Copied as bytes, since the caller's BYTE buffer need not be aligned for 16-bit
        // characters.
        if (cbData) memcpy(data.data(), lpData, cbData);
        if (!WellFormed(data)) return ERROR_INVALID_PARAMETER;
        // Stored data is never empty and ends in a NUL. SerializeKey depends on this when it drops
        // the last character, and Parse puts it back. Four bytes holding "ab" are stored as three
        // characters; zero bytes become a single NUL.
        if (data.empty() || data.back() != u'\0') data.push_back(u'\0');

        std::shared_ptr<const Tree> tree;
        if (const DWORD err = kvo::registry::Read(tree)) return err;
        const Key* k = Locate(tree->root, ref);
        if (!k) return ERROR_KEY_DELETED;
        // Setting the value it already has returns without taking the writers' lock. The
        // comparison comes after the terminator is added, so data passed with or without it counts
        // as equal.
        if (const Value* v = kvo::registry::FindValue(*k, name); v && v->data == data) return ERROR_SUCCESS;
        return kvo::registry::Modify([&](Tree& t) -> DWORD {
            Key* key = Locate(t.root, ref);
            if (!key) return ERROR_KEY_DELETED;
            if (Value* v = kvo::registry::FindValue(*key, name)) {
                // The same test again, now under the lock, in case another writer stored this data
                // in the meantime.
                if (v->data == data) return kvo::registry::kUnchanged;
                v->data = data;
            } else {
                key->values.push_back(Value{name, data});
            }
            return ERROR_SUCCESS;
        });
    });
}

KVO_API LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
    // A null lpData is allowed, with or without a size pointer, and serves to ask for type and
    // size.
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        HKEY__ ref;
        if (const LONG err = Resolve(hKey, ref)) return err;
        if (!(ref.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
        std::u16string name;
        if (const LONG err = ValueName(lpValueName, name)) return err;
        std::shared_ptr<const Tree> tree;
        if (const DWORD err = kvo::registry::Read(tree)) return err;
        const Key* k = Locate(tree->root, ref);
        if (!k) return ERROR_KEY_DELETED;
        const Value* v = kvo::registry::FindValue(*k, name);
        if (!v) return ERROR_FILE_NOT_FOUND;
        return CopyData(*v, lpType, lpData, lpcbData);
    });
}

KVO_API LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    return Guarded([&]() -> DWORD {
        HKEY__ ref;
        if (const LONG err = Resolve(hKey, ref)) return err;
        if (!(ref.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
        std::u16string name;
        if (const LONG err = ValueName(lpValueName, name)) return err;
        // No snapshot is read first: a missing value makes the callback return an error, and
        // Modify then leaves the file as it was.
        return kvo::registry::Modify([&](Tree& t) -> DWORD {
            Key* key = Locate(t.root, ref);
            if (!key) return ERROR_KEY_DELETED;
            for (auto it = key->values.begin(); it != key->values.end(); ++it) {
                if (kvo::registry::SameName(it->name, name)) {
                    // erase invalidates the iterator, so the loop must be left at once. Names are
                    // unique within a key, so there is no second match to look for.
                    key->values.erase(it);
                    return ERROR_SUCCESS;
                }
            }
            return ERROR_FILE_NOT_FOUND;
        });
    });
}

namespace {

// Deletes the key named by the handle and the sub-key path (the handle's own
// key when the path is empty); withSubkeys false refuses a key that has any.
DWORD DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool withSubkeys) {
    HKEY__ ref;
    if (const LONG err = Resolve(hKey, ref)) return err;
    std::vector<std::u16string> parts;
    if (const LONG err = SplitSubKey(lpSubKey, parts)) return err;
    if (ref.path.empty() && parts.empty()) return ERROR_ACCESS_DENIED;  // the root itself
    return kvo::registry::Modify([&](Tree& t) -> DWORD {
        // Needed even when the handle's own key is the target: it proves by id that the key about
        // to be removed by name is still the one the handle was opened on.
        Key* base = Locate(t.root, ref);
        if (!base) return ERROR_KEY_DELETED;
        Key* parent;
        std::u16string name;
        if (parts.empty()) {
            // size() - 1 cannot wrap, because a root handle with no parts was turned away above.
            // For the path {A, B} this walks to A and then removes B from it.
            parent = Walk(&t.root, ref.path, ref.path.size() - 1);
            name = ref.path.back();
        } else {
            parent = Walk(base, parts, parts.size() - 1);
            name = parts.back();
        }
        if (!parent) return ERROR_FILE_NOT_FOUND;
        for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
            if (!kvo::registry::SameName(it->name, name)) continue;
            if (!withSubkeys && !it->children.empty()) return ERROR_ACCESS_DENIED;
            // Keys hold their children by value, so this removes the whole subtree. Handles still
            // open below it stay in the table and get ERROR_KEY_DELETED when next used.
            parent->children.erase(it);
            return ERROR_SUCCESS;
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

}  // namespace

KVO_API LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    // Null is refused, but "" goes on to DeleteKey and removes the handle's own key.
    if (!lpSubKey) return ERROR_INVALID_PARAMETER;
    return Guarded([&] { return DeleteKey(hKey, lpSubKey, false); });
}

KVO_API LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
    return Guarded([&]() -> DWORD {
        // With a sub-key, that key goes along with its contents, unlike the case below.
        if (lpSubKey && *lpSubKey) return DeleteKey(hKey, lpSubKey, true);
        // No sub-key: the key stays and loses everything below it.
        HKEY__ ref;
        if (const LONG err = Resolve(hKey, ref)) return err;
        return kvo::registry::Modify([&](Tree& t) -> DWORD {
            Key* key = Locate(t.root, ref);
            if (!key) return ERROR_KEY_DELETED;
            if (key->children.empty() && key->values.empty()) return kvo::registry::kUnchanged;
            key->children.clear();
            key->values.clear();
            return ERROR_SUCCESS;
        });
    });
}

KVO_API LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName, DWORD* lpReserved, LPWSTR lpClass,
                           DWORD* lpcchClass, FILETIME* lpftLastWriteTime) {
    if (!lpName || !lpcchName || lpReserved) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        HKEY__ ref;
        if (const LONG err = Resolve(hKey, ref)) return err;
        if (!(ref.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
        std::shared_ptr<const Tree> tree;
        if (const DWORD err = kvo::registry::Read(tree)) return err;
        const Key* k = Locate(tree->root, ref);
        if (!k) return ERROR_KEY_DELETED;
        // The index counts within the tree as it is at this call. After a deletion the later keys
        // move down: with A, B, C, removing A after index 0 makes index 1 return C and skip B.
        if (dwIndex >= k->children.size()) return ERROR_NO_MORE_ITEMS;
        if (const LONG err = CopyName(k->children[dwIndex].name, lpName, lpcchName)) return err;
        if (lpClass && lpcchClass && *lpcchClass > 0) lpClass[0] = 0;
        if (lpcchClass) *lpcchClass = 0;
        // The tree keeps no write times, so zero is reported.
        if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{0, 0};
        return ERROR_SUCCESS;
    });
}

KVO_API LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName, DWORD* lpReserved, DWORD* lpType,
                           BYTE* lpData, DWORD* lpcbData) {
    if (!lpValueName || !lpcchValueName || lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    return Guarded([&]() -> DWORD {
        HKEY__ ref;
        if (const LONG err = Resolve(hKey, ref)) return err;
        if (!(ref.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
        std::shared_ptr<const Tree> tree;
        if (const DWORD err = kvo::registry::Read(tree)) return err;
        const Key* k = Locate(tree->root, ref);
        if (!k) return ERROR_KEY_DELETED;
        if (dwIndex >= k->values.size()) return ERROR_NO_MORE_ITEMS;
        const Value& v = k->values[dwIndex];
        // Both copies run even if the first fails, so one call reports both needed sizes. When
        // both fail, the name's result is returned.
        const LONG nameResult = CopyName(v.name, lpValueName, lpcchValueName);
        const LONG dataResult = CopyData(v, lpType, lpData, lpcbData);
        return nameResult ? nameResult : dataResult;
    });
}

// Worked out anew from the environment and the existing files, as Read and Modify do on each call,
// so the answer can change while the process runs. It is empty when no location is found.
KVO_CXX_API std::string KvoRegistryPath() { return kvo::registry::RegistryPath(); }
