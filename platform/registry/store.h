// The registry file: its tree, its text form and the reading and writing of
// it. Readers share an immutable parsed tree, re-read only when the file
// changed; writers change a copy under an exclusive lock and replace the file
// atomically.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <win/registry.h>

namespace kvo::registry {

struct Value {
    std::u16string name;  // empty: the key's default value
    std::u16string data;  // REG_SZ units, ending with the terminator
};

struct Key {
    std::u16string name;
    uint64_t id = 0;  // unique for the life of the file: tells a deleted key from a new one of the same name
    std::vector<Value> values;
    std::vector<Key> children;
};

struct Tree {
    Key root;
    uint64_t nextId = 1;
};

// Limits of the Windows registry.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;
constexpr size_t kMaxDepth = 512;
constexpr size_t kMaxValueBytes = 1 << 20;

// ASCII letters compare without regard to case, as Windows compares key names.
bool SameName(std::u16string_view a, std::u16string_view b);

Key* FindChild(Key& key, std::u16string_view name);
const Key* FindChild(const Key& key, std::u16string_view name);
Value* FindValue(Key& key, std::u16string_view name);
const Value* FindValue(const Key& key, std::u16string_view name);

// Text form; Parse fails on anything it would not have written.
std::string Serialize(const Tree& tree);
bool Parse(std::string_view text, Tree& tree);

// KvoRegistryPath: looked up at every call, so that it may change.
std::string RegistryPath();

// The current tree, or the Win32 error that keeps it from being read.
DWORD Read(std::shared_ptr<const Tree>& tree);

// Applies change to the current tree under the writers' lock and writes the
// result. change returns ERROR_SUCCESS to write, kUnchanged to succeed
// without writing, or an error to give up.
constexpr DWORD kUnchanged = 0xFFFFFFFFu;
DWORD Modify(const std::function<DWORD(Tree&)>& change);

}  // namespace kvo::registry
