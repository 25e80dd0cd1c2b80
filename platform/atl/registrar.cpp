// The registrar: tokenise, parse into a key tree (so that a bad script is
// refused before anything is written), substitute, then one recursive walk
// per direction. Registration keeps a journal of what it changed and plays it
// backwards when a later step fails.
#include <atl/registrar.h>

#include <memory>
#include <new>
#include <optional>

namespace ATL {
namespace {

// A script nested deeper than this is refused rather than walked recursively.
constexpr int kMaxDepth = 64;

// Thrown by the tokeniser and the parser for any malformed script. It carries no position or
// reason; Run turns it into DISP_E_EXCEPTION.
struct ScriptError {};

// Folds A to Z only, independent of locale; other letters must match exactly.
char16_t AsciiLower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

// --- tokens

enum class TokenKind { Word, Quoted, Equals, Open, Close, End };

// The text is filled for Word and Quoted only. The two kinds stay apart so that a quoted 'val' can
// name a key while a bare val is the keyword.
struct Token {
    TokenKind kind;
    std::u16string text;
};

// Splits a script into tokens: "HKCR { NoRemove CLSID }" gives Word, Open, Word, Word, Close and
// End. The closing End is what lets the parser look ahead without checking bounds.
std::vector<Token> Tokenise(std::u16string_view s) {
    std::vector<Token> tokens;
    size_t i = 0;
    // The end of the text counts as a delimiter, so the scanning loops below need no bounds check
    // of their own.
    auto atDelimiter = [&](size_t at) {
        return at >= s.size() || IsSpace(s[at]) || s[at] == u'=' || s[at] == u'{' || s[at] == u'}' || s[at] == u'\'';
    };
    while (true) {
        while (i < s.size() && IsSpace(s[i])) ++i;
        if (i >= s.size()) break;
        const char16_t c = s[i];
        if (c == u'=') {
            tokens.push_back({TokenKind::Equals, {}});
            ++i;
        } else if (c == u'}') {
            tokens.push_back({TokenKind::Close, {}});
            ++i;
        } else if (c == u'{') {
            // A braced name such as a CLSID runs to its closing brace; any
            // other opening brace opens a block.
            size_t end = i + 1;
            while (!atDelimiter(end)) ++end;
            // "{1234}" becomes one Word, while "{ val" and "{}" start with Open. The blank after a
            // block's opening brace therefore matters: "{Name}" would be read as a name, not as a
            // block holding one key.
            if (end > i + 1 && end < s.size() && s[end] == u'}') {
                tokens.push_back({TokenKind::Word, std::u16string(s.substr(i, end + 1 - i))});
                i = end + 1;
            } else {
                tokens.push_back({TokenKind::Open, {}});
                ++i;
            }
        } else if (c == u'\'') {
            std::u16string text;
            ++i;
            while (true) {
                // The text ended inside a quoted string.
                if (i >= s.size()) throw ScriptError{};
                if (s[i] == u'\'') {
                    // A doubled quote stands for one: 'it''s' gives it's.
                    if (i + 1 < s.size() && s[i + 1] == u'\'') {
                        text.push_back(u'\'');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                text.push_back(s[i++]);
            }
            tokens.push_back({TokenKind::Quoted, std::move(text)});
        } else {
            size_t end = i;
            while (!atDelimiter(end)) ++end;
            // The character at i is no delimiter, so the word has at least one character and the
            // outer loop moves on.
            tokens.push_back({TokenKind::Word, std::u16string(s.substr(i, end - i))});
            i = end;
        }
    }
    tokens.push_back({TokenKind::End, {}});
    return tokens;
}

// --- the parsed script

enum class KeyFlag { None, NoRemove, ForceRemove };

struct NamedValue {
    std::u16string name;
    std::u16string text;
};

// An absent defaultValue leaves the key's default value alone, whereas an empty string sets it to
// empty.
struct Key {
    std::u16string name;
    KeyFlag flag = KeyFlag::None;
    std::optional<std::u16string> defaultValue;
    std::vector<NamedValue> values;
    std::vector<Key> subkeys;
};

using Replacements = std::vector<std::pair<std::u16string, std::u16string>>;

// A recursive-descent parser that fills in the replacements as it goes. Since the script is
// already split into tokens, a replacement text with blanks, quotes or braces stays one name or
// value and cannot alter the structure. The replacements are held by reference and must outlive
// the parser.
class Parser {
public:
    Parser(std::vector<Token> tokens, const Replacements& replacements)
        : m_tokens(std::move(tokens)), m_replacements(replacements) {}

    // The keys of every HKCR block, in script order.
    std::vector<Key> ParseScript() {
        std::vector<Key> roots;
        while (Peek().kind != TokenKind::End) {
            const Token& root = Next();
            if (root.kind != TokenKind::Word ||
                !(EqualsNoCase(root.text, u"HKCR") || EqualsNoCase(root.text, u"HKEY_CLASSES_ROOT")))
                throw ScriptError{};
            Expect(TokenKind::Open);
            // A nameless key that stands for HKCR itself. Its subkeys become the roots; a value
            // placed directly in it makes the script invalid.
            Key block;
            ParseBody(block, 1);
            for (Key& k : block.subkeys) roots.push_back(std::move(k));
            if (!block.values.empty()) throw ScriptError{};
        }
        return roots;
    }

private:
    const Token& Peek() const { return m_tokens[m_pos]; }
    // Stays on End instead of moving past it, so a script that is cut short gives End again and
    // again and fails an expectation rather than running off the vector.
    const Token& Next() {
        const Token& t = m_tokens[m_pos];
        if (t.kind != TokenKind::End) ++m_pos;
        return t;
    }
    void Expect(TokenKind kind) {
        if (Next().kind != kind) throw ScriptError{};
    }
    static bool IsKeyword(const Token& t, std::u16string_view word) {
        return t.kind == TokenKind::Word && EqualsNoCase(t.text, word);
    }

    // Everything up to the closing brace of the block just opened.
    void ParseBody(Key& parent, int depth) {
        // The HKCR block is depth 1, so 64 nested blocks are accepted and a 65th is refused.
        if (depth > kMaxDepth) throw ScriptError{};
        while (true) {
            const Token& t = Next();
            if (t.kind == TokenKind::Close) return;
            // Reads a line such as: val ThreadingModel = s 'Both'.
            if (IsKeyword(t, u"val")) {
                NamedValue v;
                v.name = Name(Next());
                Expect(TokenKind::Equals);
                v.text = Value();
                parent.values.push_back(std::move(v));
                continue;
            }
            Key k;
            // A key is an optional flag, a name, an optional default value and an optional block,
            // as in: ForceRemove Thing = s 'Text' { ... }. The flag belongs to this key alone and
            // is not passed down to its subkeys.
            const Token* nameToken = &t;
            if (IsKeyword(t, u"NoRemove")) {
                k.flag = KeyFlag::NoRemove;
                nameToken = &Next();
            } else if (IsKeyword(t, u"ForceRemove")) {
                k.flag = KeyFlag::ForceRemove;
                nameToken = &Next();
            }
            // A script that ends before its closing brace gets here with the End token, which Name
            // refuses.
            k.name = Name(*nameToken);
            if (Peek().kind == TokenKind::Equals) {
                Next();
                k.defaultValue = Value();
            }
            if (Peek().kind == TokenKind::Open) {
                Next();
                ParseBody(k, depth + 1);
            }
            parent.subkeys.push_back(std::move(k));
        }
    }

    std::u16string Name(const Token& t) {
        if (t.kind != TokenKind::Word && t.kind != TokenKind::Quoted) throw ScriptError{};
        // Substitution comes first, so the checks below also catch a replacement that leaves the
        // name empty or brings in a backslash.
        std::u16string name = Substitute(t.text);
        // Nesting is written with braces; a separator inside a name would make
        // unregistration and roll-back miss the keys it implies.
        if (name.empty() || name.find(u'\\') != std::u16string::npos) throw ScriptError{};
        return name;
    }

    // Only string values exist in this registry: "s" and a text.
    std::u16string Value() {
        if (!IsKeyword(Next(), u"s")) throw ScriptError{};
        const Token& t = Next();
        if (t.kind != TokenKind::Word && t.kind != TokenKind::Quoted) throw ScriptError{};
        return Substitute(t.text);
    }

    // Replaces %NAME% with its text and %% with a single percent sign: with MODULE set to a.dll,
    // "%MODULE%,1" becomes "a.dll,1". Inserted text is not scanned again, so percent signs in it
    // are kept. An unknown name or an unpaired percent sign rejects the whole script.
    std::u16string Substitute(const std::u16string& s) const {
        std::u16string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] != u'%') {
                out.push_back(s[i]);
                continue;
            }
            const size_t end = s.find(u'%', i + 1);
            if (end == std::u16string::npos) throw ScriptError{};
            const std::u16string_view name(s.data() + i + 1, end - i - 1);
            if (name.empty()) {
                out.push_back(u'%');
            } else {
                const std::u16string* text = Find(name);
                if (!text) throw ScriptError{};
                out += *text;
            }
            // Moves to the closing percent sign; the loop's own increment then steps past it.
            i = end;
        }
        return out;
    }

    const std::u16string* Find(std::u16string_view name) const {
        for (const auto& [key, text] : m_replacements)
            if (EqualsNoCase(key, name)) return &text;
        return nullptr;
    }

    std::vector<Token> m_tokens;
    size_t m_pos = 0;
    const Replacements& m_replacements;
};

// --- registry access

class KeyHandle {
public:
    KeyHandle() = default;
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    ~KeyHandle() { Close(); }
    // Closes any key still held before handing out the slot, since the registry call that fills it
    // would overwrite the handle and leak it.
    HKEY* put() {
        Close();
        return &m_key;
    }
    HKEY get() const { return m_key; }
    void Close() {
        // Clears the member as it closes, so an early Close followed by the destructor closes the
        // key once.
        if (m_key) RegCloseKey(std::exchange(m_key, nullptr));
    }

private:
    HKEY m_key = nullptr;
};

// A null name means the key's default value. The size is in bytes and includes the terminator:
// "abc" is stored as 8 bytes.
LONG SetString(HKEY key, const std::u16string* name, const std::u16string& text) {
    return RegSetValueExW(key, name ? name->c_str() : nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

// The string value, or nullopt when there is none (or it cannot be read).
std::optional<std::u16string> QueryString(HKEY key, const std::u16string* name) {
    const LPCWSTR valueName = name ? name->c_str() : nullptr;
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    // Leaves one character more than the size reported. "abc" with its terminator reports 8 bytes,
    // so the buffer has 5 characters; the second query returns 8 bytes again, the text shrinks to
    // 4 and the loop below strips the terminator.
    std::u16string text(bytes / sizeof(char16_t) + 1, u'\0');
    bytes = static_cast<DWORD>(text.size() * sizeof(char16_t));
    if (RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    text.resize(bytes / sizeof(char16_t));
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

// Any answer other than "no more items" counts as yes, errors included, so Unregister keeps a key
// it cannot inspect.
bool HasSubkeys(HKEY key) {
    char16_t name[256];
    DWORD size = 256;
    return RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS;
}

// A copy of a key tree, kept so that a ForceRemove deletion can be undone.
// A subkey is its own struct, not a pair: a pair may not hold the still
// incomplete TreeCopy, while a vector of an incomplete struct is allowed.
struct TreeCopy {
    struct Subkey;
    std::vector<std::pair<std::u16string, std::u16string>> values;  // an empty name is the default value
    std::vector<Subkey> subkeys;
};

struct TreeCopy::Subkey {
    std::u16string name;
    TreeCopy tree;
};

// Names of keys and values are at most this long, as on Windows.
constexpr DWORD kMaxNameChars = 16384;
// A tree the registry holds is never deeper than this.
constexpr int kMaxRegistryDepth = 512;

// Copies the values of a key, then its subkeys recursively. An error at any level is passed up,
// and Register then returns before it deletes anything of that tree.
LONG CopyTree(HKEY key, TreeCopy& out, int depth) {
    if (depth > kMaxRegistryDepth) return ERROR_INVALID_DATA;
    std::vector<char16_t> name(kMaxNameChars);
    for (DWORD i = 0;; ++i) {
        // The enumeration call overwrites the size with the length of the name it found, so the
        // full capacity has to be set again each round.
        DWORD nameSize = kMaxNameChars;
        DWORD type = 0;
        DWORD bytes = 0;
        LONG rc = RegEnumValueW(key, i, name.data(), &nameSize, nullptr, &type, nullptr, &bytes);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) return rc;
        std::u16string valueName(name.data(), nameSize);
        std::optional<std::u16string> text = QueryString(key, valueName.empty() ? nullptr : &valueName);
        if (text) out.values.emplace_back(std::move(valueName), std::move(*text));
    }
    for (DWORD i = 0;; ++i) {
        DWORD nameSize = kMaxNameChars;
        LONG rc = RegEnumKeyExW(key, i, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) return rc;
        std::u16string subName(name.data(), nameSize);
        KeyHandle sub;
        rc = RegOpenKeyExW(key, subName.c_str(), 0, KEY_READ, sub.put());
        if (rc != ERROR_SUCCESS) return rc;
        TreeCopy child;
        rc = CopyTree(sub.get(), child, depth + 1);
        if (rc != ERROR_SUCCESS) return rc;
        out.subkeys.push_back({std::move(subName), std::move(child)});
    }
    return ERROR_SUCCESS;
}

// Recreates the key with its values and then its subkeys. A key that cannot be created is skipped
// along with everything below it, and no failure is reported.
void RestoreTree(HKEY parent, const std::u16string& name, const TreeCopy& copy) {
    KeyHandle key;
    if (RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.put(), nullptr) !=
        ERROR_SUCCESS)
        return;
    for (const auto& [valueName, text] : copy.values) SetString(key.get(), valueName.empty() ? nullptr : &valueName, text);
    for (const auto& [subName, child] : copy.subkeys) RestoreTree(key.get(), subName, child);
}

// One change registration made, with what undoes it. Paths are below HKCR.
struct Undo {
    // The kind decides which fields count: DeleteCreatedKey needs only the path, RestoreValue also
    // the value's name and old text, RestoreDeletedTree the path and the tree.
    enum Kind { DeleteCreatedKey, RestoreValue, RestoreDeletedTree } kind;
    std::u16string path;
    std::optional<std::u16string> valueName;  // nullopt: the default value
    std::optional<std::u16string> oldText;    // nullopt: there was no value
    std::shared_ptr<TreeCopy> tree;
};

// An empty parent adds no separator, so a root's path is just "CLSID" and a key below it is
// "CLSID\Name", with no leading backslash.
std::u16string Join(const std::u16string& parent, const std::u16string& name) {
    return parent.empty() ? name : parent + u'\\' + name;
}

class Registration {
public:
    // Writes one key and everything below it, stopping at the first error; what was done until
    // then stays in the journal for RollBack. insideNewKey says that this run created an ancestor.
    // Undoing that ancestor deletes its whole tree, so changes inside it need no entries of their
    // own.
    LONG Register(HKEY parent, const std::u16string& parentPath, const Key& k, bool insideNewKey) {
        const std::u16string path = Join(parentPath, k.name);
        if (k.flag == KeyFlag::ForceRemove) {
            if (!insideNewKey) {
                KeyHandle existing;
                if (RegOpenKeyExW(parent, k.name.c_str(), 0, KEY_READ, existing.put()) == ERROR_SUCCESS) {
                    auto copy = std::make_shared<TreeCopy>();
                    LONG rc = CopyTree(existing.get(), *copy, 0);
                    if (rc != ERROR_SUCCESS) return rc;
                    // Recorded before the deletion, so that a deletion which fails halfway can
                    // still be repaired from the copy.
                    m_journal.push_back({Undo::RestoreDeletedTree, path, std::nullopt, std::nullopt, std::move(copy)});
                }
            }
            LONG rc = RegDeleteTreeW(parent, k.name.c_str());
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
        }
        KeyHandle key;
        DWORD disposition = 0;
        LONG rc = RegCreateKeyExW(parent, k.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.put(),
                                  &disposition);
        if (rc != ERROR_SUCCESS) return rc;
        const bool created = disposition == REG_CREATED_NEW_KEY;
        // For a ForceRemove key that existed, this entry follows RestoreDeletedTree. Played
        // backwards, the new key is deleted first and the old tree is then put back in its place.
        if (created && !insideNewKey) m_journal.push_back({Undo::DeleteCreatedKey, path, std::nullopt, std::nullopt, nullptr});
        // Old values need saving only in a key that was there before; a new key disappears as a
        // whole.
        const bool journalValues = !created && !insideNewKey;

        if (k.defaultValue) {
            rc = WriteValue(key.get(), path, nullptr, *k.defaultValue, journalValues);
            if (rc != ERROR_SUCCESS) return rc;
        }
        for (const NamedValue& v : k.values) {
            rc = WriteValue(key.get(), path, &v.name, v.text, journalValues);
            if (rc != ERROR_SUCCESS) return rc;
        }
        for (const Key& sub : k.subkeys) {
            rc = Register(key.get(), path, sub, insideNewKey || created);
            if (rc != ERROR_SUCCESS) return rc;
        }
        return ERROR_SUCCESS;
    }

    // Best effort: each step that cannot be undone is passed over.
    void RollBack() noexcept {
        for (auto it = m_journal.rbegin(); it != m_journal.rend(); ++it) {
            switch (it->kind) {
            case Undo::DeleteCreatedKey:
                RegDeleteTreeW(HKEY_CLASSES_ROOT, it->path.c_str());
                break;
            case Undo::RestoreDeletedTree:
                RestoreTree(HKEY_CLASSES_ROOT, it->path, *it->tree);
                break;
            case Undo::RestoreValue: {
                KeyHandle key;
                if (RegOpenKeyExW(HKEY_CLASSES_ROOT, it->path.c_str(), 0, KEY_ALL_ACCESS, key.put()) != ERROR_SUCCESS) break;
                const std::u16string* name = it->valueName ? &*it->valueName : nullptr;
                // Without an old text the value did not exist before, so undoing the write means
                // deleting it.
                if (it->oldText)
                    SetString(key.get(), name, *it->oldText);
                else
                    RegDeleteValueW(key.get(), name ? name->c_str() : nullptr);
                break;
            }
            }
        }
        m_journal.clear();
    }

private:
    LONG WriteValue(HKEY key, const std::u16string& path, const std::u16string* name, const std::u16string& text, bool journal) {
        if (journal) {
            // The old text is read and recorded before the write. If memory runs out here, the
            // value has not been touched yet.
            m_journal.push_back({Undo::RestoreValue, path, name ? std::optional<std::u16string>(*name) : std::nullopt,
                                 QueryString(key, name), nullptr});
        }
        return SetString(key, name, text);
    }

    std::vector<Undo> m_journal;
};

// Removes what the script describes, from the leaves up: subkeys, then named values, then the key
// itself. Keys and values that are already gone count as removed, so running it twice succeeds. A
// default value is not deleted separately; it goes when its key goes.
LONG Unregister(HKEY parent, const Key& k) {
    if (k.flag == KeyFlag::ForceRemove) {
        LONG rc = RegDeleteTreeW(parent, k.name.c_str());
        return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
    }
    KeyHandle key;
    LONG rc = RegOpenKeyExW(parent, k.name.c_str(), 0, KEY_ALL_ACCESS, key.put());
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    for (const Key& sub : k.subkeys) {
        rc = Unregister(key.get(), sub);
        if (rc != ERROR_SUCCESS) return rc;
    }
    for (const NamedValue& v : k.values) {
        rc = RegDeleteValueW(key.get(), v.name.c_str());
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
    }
    // An unflagged key is also kept when subkeys remain, since those were not put there by this
    // script's tree or are marked NoRemove.
    if (k.flag == KeyFlag::NoRemove || HasSubkeys(key.get())) return ERROR_SUCCESS;
    // On Windows a deleted key lingers until its last handle is closed, so this one is released
    // first.
    key.Close();
    rc = RegDeleteKeyW(parent, k.name.c_str());
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

}  // namespace

// Names are compared without regard to ASCII case, and adding one again replaces its text. An
// empty name is refused, an empty text is allowed.
HRESULT CRegObject::AddReplacement(LPCOLESTR key, LPCOLESTR item) noexcept {
    if (!key || !*key || !item) return E_INVALIDARG;
    try {
        for (auto& [name, text] : m_replacements) {
            if (EqualsNoCase(name, key)) {
                text = item;
                return S_OK;
            }
        }
        m_replacements.emplace_back(key, item);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CRegObject::ClearReplacements() noexcept {
    m_replacements.clear();
    return S_OK;
}

HRESULT CRegObject::StringRegister(LPCOLESTR script) noexcept { return Run(script, true); }

HRESULT CRegObject::StringUnregister(LPCOLESTR script) noexcept { return Run(script, false); }

// Parses the whole script before touching the registry, so a malformed one changes nothing.
// Registry errors come back as HRESULTs, and running out of memory is caught because no exception
// may leave a noexcept function.
HRESULT CRegObject::Run(LPCOLESTR script, bool doRegister) noexcept {
    if (!script) return E_INVALIDARG;
    try {
        std::vector<Key> keys;
        try {
            keys = Parser(Tokenise(script), m_replacements).ParseScript();
        } catch (const ScriptError&) {
            return DISP_E_EXCEPTION;
        }
        if (doRegister) {
            Registration registration;
            LONG rc = ERROR_SUCCESS;
            // Caught here rather than by the outer handler, because the journal lives in this
            // scope and must still be there for RollBack.
            try {
                for (const Key& k : keys) {
                    rc = registration.Register(HKEY_CLASSES_ROOT, u"", k, false);
                    if (rc != ERROR_SUCCESS) break;
                }
            } catch (const std::bad_alloc&) {
                rc = ERROR_OUTOFMEMORY;
            }
            if (rc != ERROR_SUCCESS) {
                registration.RollBack();
                return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
            }
        } else {
            for (const Key& k : keys) {
                // Unregistration keeps no journal: it stops at the first error, and what was
                // removed before that stays removed.
                LONG rc = Unregister(HKEY_CLASSES_ROOT, k);
                if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
            }
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace ATL
