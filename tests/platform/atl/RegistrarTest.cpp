// The registrar against the registry stand-in: scripts in, registry states out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atl/registrar.h>

#include "RegistryFixture.h"
#include "support/Hresult.h"

namespace {

using kvo::test::DumpRegistry;
using kvo::test::HrHex;
using kvo::test::ScopedRegistry;
using kvo::test::WriteString;
using Lines = std::vector<std::string>;

// Text that %MODULE% expands to. Nothing here opens the file, but the expected states below spell
// out the same path, so the two must change together. The same holds for kAppId.
constexpr const char16_t* kModule = u"/opt/host/KvoMp3Transcoder.so";
constexpr const char16_t* kAppId = u"{F4EE66BC-C0BD-4720-8AE0-7689272B1E94}";

struct Write {
    const char16_t* path;
    const char16_t* name;  // null: the default value
    const char16_t* text;
};

// Writes in order and stops at the first failure. ASSERT_EQ returns from this helper only, so the
// calling test is marked as failed but runs on.
void Apply(const std::vector<Write>& writes) {
    for (const Write& w : writes) ASSERT_EQ(WriteString(w.path, w.name, w.text), ERROR_SUCCESS);
}

// States are compared as whole vectors, and DumpRegistry returns sorted lines, so an expected list
// must be in byte order too. Lists written without this helper are already in that order: "Shared:
// @ = ours" stands before "Shared\Mine" because a colon sorts below a backslash.
Lines Sorted(Lines lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

class RegistrarTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A script naming a replacement that was not added does not parse, so both names must be
        // in place before the scripts that use them run.
        ASSERT_EQ(m_registrar.AddReplacement(u"MODULE", kModule), S_OK);
        ASSERT_EQ(m_registrar.AddReplacement(u"APPID", kAppId), S_OK);
    }
    // Declared before the registrar, so KVO_REGISTRY already points at the private file when the
    // registrar is constructed and still does when it is destroyed.
    ScopedRegistry m_registry;
    ATL::CRegObject m_registrar;
};

// One script and the registry around it. Both expected lists hold the complete dump, not a
// selection, so a stray key or value fails the case just as a missing one does.
struct ScriptCase {
    const char* name;
    std::vector<Write> before;
    const char16_t* script;
    Lines afterRegister;
    Lines afterUnregister;
};

// The cases fix what unregistering leaves. A NoRemove key stays even if the script created it, as
// AppID does, but loses the named values the script gave it. A plain key goes with its values
// unless a subkey from elsewhere remains: with Shared\Theirs present, Mine is removed while Shared
// keeps its default value "ours". A ForceRemove key goes with its whole subtree. In quoted text a
// doubled quote gives one quote and %% gives one percent sign, so 'it''s 100%% %module%' becomes
// "it's 100% " followed by the module path.
const ScriptCase kScriptCases[] = {
    {"AppIdEntriesUnderAKeptParent",
     {},
     uR"(
HKCR
{
    NoRemove AppID
    {
        '{F4EE66BC-C0BD-4720-8AE0-7689272B1E94}' = s 'KvoMp3Transcoder'
        'KvoMp3Transcoder.DLL'
        {
            val AppID = s '%APPID%'
        }
    }
})",
     {"AppID", "AppID\\KvoMp3Transcoder.DLL", "AppID\\KvoMp3Transcoder.DLL: AppID = {F4EE66BC-C0BD-4720-8AE0-7689272B1E94}",
      "AppID\\{F4EE66BC-C0BD-4720-8AE0-7689272B1E94}", "AppID\\{F4EE66BC-C0BD-4720-8AE0-7689272B1E94}: @ = KvoMp3Transcoder"},
     {"AppID"}},
    {"ClassKeysReplaceAStaleCopyAndSpareOtherClasses",
     {{u"CLSID\\{11111111-2222-3333-4444-555555555555}\\Stale", nullptr, u"old"},
      {u"CLSID\\{99999999-2222-3333-4444-555555555555}", nullptr, u"Other Class"}},
     uR"(
HKCR
{
    Kvo.Thing.1 = s 'Thing Class'
    {
        CLSID = s '{11111111-2222-3333-4444-555555555555}'
    }
    NoRemove CLSID
    {
        ForceRemove {11111111-2222-3333-4444-555555555555} = s 'Thing Class'
        {
            ProgID = s 'Kvo.Thing.1'
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Both'
            }
            val AppID = s '%APPID%'
        }
    }
})",
     Sorted({"Kvo.Thing.1", "Kvo.Thing.1: @ = Thing Class", "Kvo.Thing.1\\CLSID",
             "Kvo.Thing.1\\CLSID: @ = {11111111-2222-3333-4444-555555555555}", "CLSID",
             "CLSID\\{99999999-2222-3333-4444-555555555555}", "CLSID\\{99999999-2222-3333-4444-555555555555}: @ = Other Class",
             "CLSID\\{11111111-2222-3333-4444-555555555555}", "CLSID\\{11111111-2222-3333-4444-555555555555}: @ = Thing Class",
             "CLSID\\{11111111-2222-3333-4444-555555555555}: AppID = {F4EE66BC-C0BD-4720-8AE0-7689272B1E94}",
             "CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32",
             "CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32: @ = /opt/host/KvoMp3Transcoder.so",
             "CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32: ThreadingModel = Both",
             "CLSID\\{11111111-2222-3333-4444-555555555555}\\ProgID",
             "CLSID\\{11111111-2222-3333-4444-555555555555}\\ProgID: @ = Kvo.Thing.1"}),
     Sorted({"CLSID", "CLSID\\{99999999-2222-3333-4444-555555555555}",
             "CLSID\\{99999999-2222-3333-4444-555555555555}: @ = Other Class"})},
    {"PlainKeyWithAForeignSubkeyIsKept",
     {{u"Shared\\Theirs", nullptr, u"y"}},
     uR"(HKCR { Shared = s 'ours' { Mine = s 'x' } })",
     {"Shared", "Shared: @ = ours", "Shared\\Mine", "Shared\\Mine: @ = x", "Shared\\Theirs", "Shared\\Theirs: @ = y"},
     {"Shared", "Shared: @ = ours", "Shared\\Theirs", "Shared\\Theirs: @ = y"}},
    {"NamedValuesOfAKeptKeyGo",
     {{u"Kept", u"Theirs", u"2"}},
     uR"(HKCR { NoRemove Kept { val Ours = s '1' } })",
     {"Kept", "Kept: Ours = 1", "Kept: Theirs = 2"},
     {"Kept", "Kept: Theirs = 2"}},
    {"QuotingEscapesAndReplacementNamesInAnyCase",
     {},
     uR"(
HKCR
{
    'Key With Spaces' = s 'it''s 100%% %module%'
    {
        val 'Value Name' = s '%AppId%'
        'NoRemove' = s 'a key named like a keyword'
    }
})",
     {"Key With Spaces", "Key With Spaces: @ = it's 100% /opt/host/KvoMp3Transcoder.so",
      "Key With Spaces: Value Name = {F4EE66BC-C0BD-4720-8AE0-7689272B1E94}", "Key With Spaces\\NoRemove",
      "Key With Spaces\\NoRemove: @ = a key named like a keyword"},
     {}},
    {"SeveralRootsAndBracesWithoutSpaces",
     {},
     u"HKEY_CLASSES_ROOT{A = s 'a'}\nhkcr { B { C = s c } }",
     {"A", "A: @ = a", "B", "B\\C", "B\\C: @ = c"},
     {}},
};

TEST_F(RegistrarTest, ScriptsGiveTheirRegistryStatesBothWays) {
    for (const ScriptCase& c : kScriptCases) {
        SCOPED_TRACE(c.name);
        // Nested inside the fixture's registry: it saves the fixture's path and puts it back at
        // the end of the iteration. Every case therefore starts from an empty registry whatever
        // the one before it left.
        ScopedRegistry registry;
        Apply(c.before);
        // Each direction twice: a second run changes nothing.
        for (int run = 0; run < 2; ++run) {
            EXPECT_EQ(HrHex(m_registrar.StringRegister(c.script)), HrHex(S_OK));
            EXPECT_EQ(DumpRegistry(), c.afterRegister);
        }
        // The second pass finds the script's keys already gone and must still report S_OK.
        for (int run = 0; run < 2; ++run) {
            EXPECT_EQ(HrHex(m_registrar.StringUnregister(c.script)), HrHex(S_OK));
            EXPECT_EQ(DumpRegistry(), c.afterUnregister);
        }
    }
}

TEST_F(RegistrarTest, RegisteringAgainLeavesOneFreshCopyOfAForceRemoveKey) {
    const char16_t* script = uR"(HKCR { NoRemove CLSID { ForceRemove {X} = s 'fresh' { InprocServer32 = s '%MODULE%' } } })";
    ASSERT_EQ(m_registrar.StringRegister(script), S_OK);
    // The first result serves as the reference, so the test does not depend on how the state is
    // spelled out.
    const Lines once = DumpRegistry();
    // Spoils the key in two ways. Writing the script's values again would repair the changed
    // default but leave Leftover behind, so the final comparison holds only if ForceRemove deletes
    // the whole key first.
    Apply({{u"CLSID\\{X}\\Leftover", nullptr, u"from an older version"}, {u"CLSID\\{X}", nullptr, u"changed"}});

    ASSERT_EQ(HrHex(m_registrar.StringRegister(script)), HrHex(S_OK));
    EXPECT_EQ(DumpRegistry(), once);
}

struct BadScript {
    const char* name;
    const char16_t* script;
};

// Builds a balanced script, so depth is the one thing in it that can be refused. The closing loop
// runs once more than the opening one to close the root as well: depth 2 gives "HKCR { K { K { } }
// }".
std::u16string DeeplyNested(int depth) {
    std::u16string s = u"HKCR {";
    for (int i = 0; i < depth; ++i) s += u" K {";
    for (int i = 0; i <= depth; ++i) s += u" }";
    return s;
}

TEST_F(RegistrarTest, ScriptsThatDoNotParseAreRefusedAndTouchNothing) {
    // Held in a named variable because the table below keeps only its c_str() pointer.
    const std::u16string tooDeep = DeeplyNested(80);
    // Syntax errors, misplaced elements and bad replacements share one result, DISP_E_EXCEPTION.
    // In '100%' the lone percent sign opens a replacement name that is not closed. The case with
    // an error after valid keys matters most: its first block is correct, yet A must not appear,
    // so nothing may be written until the whole script has been parsed.
    const BadScript cases[] = {
        {"unterminated quote", u"HKCR { A = s 'a }"},
        {"missing closing brace", u"HKCR { A = s 'a'"},
        {"stray closing brace", u"HKCR { } }"},
        {"another root", u"HKLM { A }"},
        {"key outside a root", u"A = s 'a'"},
        {"value without its type", u"HKCR { A = 'a' }"},
        {"value type this registry cannot hold", u"HKCR { A = d '1' }"},
        {"named value without =", u"HKCR { A { val V s 'v' } }"},
        {"named value in the root block", u"HKCR { val V = s 'v' }"},
        {"flag without a key", u"HKCR { NoRemove }"},
        {"empty key name", u"HKCR { '' = s 'x' }"},
        {"separator inside a name", u"HKCR { 'A\\B' = s 'x' }"},
        {"unknown replacement", u"HKCR { A = s '%NOPE%' }"},
        {"unterminated replacement", u"HKCR { A = s '100%' }"},
        {"error after valid keys", u"HKCR { A = s 'a' } HKCR { B = s '%NOPE%' }"},
        {"nesting too deep", tooDeep.c_str()},
    };
    // With a key already present, an unchanged dump also shows that existing content survives,
    // which an empty registry could not show.
    Apply({{u"Existing", nullptr, u"untouched"}});
    const Lines before = DumpRegistry();
    for (const BadScript& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HrHex(m_registrar.StringRegister(c.script)), HrHex(DISP_E_EXCEPTION));
        // Unregistering parses by the same rules, so a script that cannot register cannot remove
        // anything either.
        EXPECT_EQ(HrHex(m_registrar.StringUnregister(c.script)), HrHex(DISP_E_EXCEPTION));
        EXPECT_EQ(DumpRegistry(), before);
    }
}

TEST_F(RegistrarTest, NestingUpToTheLimitIsAccepted) {
    // Depth 60 is accepted here and depth 80 is refused above; the exact limit between them is not
    // pinned. The temporary string lives until the end of the full expression, so its c_str() is
    // valid during the call.
    EXPECT_EQ(HrHex(m_registrar.StringRegister(DeeplyNested(60).c_str())), HrHex(S_OK));
    EXPECT_EQ(HrHex(m_registrar.StringUnregister(DeeplyNested(60).c_str())), HrHex(S_OK));
    EXPECT_EQ(DumpRegistry(), Lines{});
}

TEST_F(RegistrarTest, AFailedRegistrationRollsBackWhatItWrote) {
    // Seeds one example of each thing the script destroys: a key with a subkey that ForceRemove
    // deletes, a default value and a named value that are overwritten.
    Apply({{u"CLSID\\{X}", nullptr, u"old"},
           {u"CLSID\\{X}\\OldSub", nullptr, u"kept by the roll-back"},
           {u"Existing", nullptr, u"original"},
           {u"Existing", u"V", u"original value"}});
    const Lines before = DumpRegistry();
    // The registry refuses a key name over 255 characters, after everything
    // before it has been written.
    const std::u16string script = u"HKCR { NoRemove CLSID { ForceRemove {X} = s 'new' { Sub = s 's' } }"
                                  u" Existing = s 'changed' { val V = s 'changed' val W = s 'added' New = s 'n' }"
                                  u" Brand { New { Deeper = s 'd' } } '" +
                                  std::u16string(256, u'k') + u"' = s 'refused' }";

    EXPECT_EQ(HrHex(m_registrar.StringRegister(script.c_str())), HrHex(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER)));
    EXPECT_EQ(DumpRegistry(), before);
}

TEST_F(RegistrarTest, AReadOnlyRegistryFailsAndStaysWhole) {
    const char16_t* script = uR"(HKCR { NoRemove CLSID { ForceRemove {X} = s 'x' { InprocServer32 = s '%MODULE%' } } New = s 'n' })";
    // Must succeed first: it creates the file whose mode is changed below and gives the
    // unregistration something to remove.
    ASSERT_EQ(m_registrar.StringRegister(script), S_OK);
    const std::vector<uint8_t> bytes = kvo::test::ReadFileBytes(m_registry.file());
    ASSERT_EQ(chmod(m_registry.file().c_str(), 0444), 0);

    // The script would only reproduce the state already there, but the call must still report that
    // it cannot write.
    EXPECT_EQ(HrHex(m_registrar.StringRegister(script)), HrHex(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)));
    EXPECT_EQ(HrHex(m_registrar.StringUnregister(script)), HrHex(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)));
    // Bytes are compared because a dump would not notice a file rewritten with equal content.
    EXPECT_EQ(kvo::test::ReadFileBytes(m_registry.file()), bytes);
}

TEST_F(RegistrarTest, ADamagedRegistryFailsAndIsNeverReplaced) {
    const char16_t* script = uR"(HKCR { NoRemove AppID { A = s 'a' } })";
    {
        // Written before this test makes any registry call, so the first access already meets the
        // damage.
        std::FILE* f = std::fopen(m_registry.file().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("this is no registry\n", f);
        std::fclose(f);
    }
    const std::vector<uint8_t> bytes = kvo::test::ReadFileBytes(m_registry.file());

    // An unreadable file must count as an error, not as an empty registry; otherwise registering
    // would write a new file over it. Unregistering fails too instead of reporting that there was
    // nothing to remove.
    EXPECT_EQ(HrHex(m_registrar.StringRegister(script)), HrHex(HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT)));
    EXPECT_EQ(HrHex(m_registrar.StringUnregister(script)), HrHex(HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT)));
    EXPECT_EQ(kvo::test::ReadFileBytes(m_registry.file()), bytes);
}

TEST_F(RegistrarTest, ReplacementsKeepTheLatestTextAndCanBeCleared) {
    // A registrar of its own, because the fixture's already has an APPID.
    ATL::CRegObject registrar;
    ASSERT_EQ(registrar.AddReplacement(u"APPID", u"first"), S_OK);
    // Names match without regard to case, so this replaces the first text instead of adding a
    // second entry, and %APPID% expands to "second".
    ASSERT_EQ(registrar.AddReplacement(u"AppId", u"second"), S_OK);
    ASSERT_EQ(registrar.StringRegister(u"HKCR { A = s '%APPID%' }"), S_OK);
    // The parentheses keep the commas of the braced list from splitting the macro's arguments.
    EXPECT_EQ(DumpRegistry(), (Lines{"A", "A: @ = second"}));

    ASSERT_EQ(registrar.ClearReplacements(), S_OK);
    // Once cleared, the name is unknown again and the script fails to parse.
    EXPECT_EQ(HrHex(registrar.StringRegister(u"HKCR { B = s '%APPID%' }")), HrHex(DISP_E_EXCEPTION));
}

TEST_F(RegistrarTest, NullArgumentsAreRefused) {
    EXPECT_EQ(HrHex(m_registrar.AddReplacement(nullptr, u"x")), HrHex(E_INVALIDARG));
    // An empty name is refused like a null one. These argument errors give E_INVALIDARG, distinct
    // from the DISP_E_EXCEPTION of a script that does not parse.
    EXPECT_EQ(HrHex(m_registrar.AddReplacement(u"", u"x")), HrHex(E_INVALIDARG));
    EXPECT_EQ(HrHex(m_registrar.AddReplacement(u"KEY", nullptr)), HrHex(E_INVALIDARG));
    EXPECT_EQ(HrHex(m_registrar.StringRegister(nullptr)), HrHex(E_INVALIDARG));
    EXPECT_EQ(HrHex(m_registrar.StringUnregister(nullptr)), HrHex(E_INVALIDARG));
}

}  // namespace
