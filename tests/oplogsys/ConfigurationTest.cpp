/*
 * Checks what CLogSysInfoFromXML makes of a configuration file, and how the filter behind it
 * decides. Read and ReadXml load a document, Inspect flattens the resulting factory and filter
 * entries into a plain Configuration value, and table-driven tests compare that value with the
 * expected one. Alongside the value many tests capture stderr, because a file that is read must
 * stay silent while a refused one must give its reason. The later tests break the reading itself
 * with odd paths and injected faults, then work on CLogSysInfo directly for the filter rules and
 * reference counts.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <win/faults.h>

#include "LogTestSupport.h"
#include "oplogsys/Outputs.h"
#include "support/TestFiles.h"

using opLogSys::CLogSysInfo;
using opLogSys::CLogSysInfoFromXML;
using namespace oplogsys_test;

namespace {

using Entry = CLogSysInfo::COutputLogState::FilterEntry;

// A comparable snapshot of one loaded configuration. The flush flag and location are filled only
// for the file factory; for the other kinds they keep false and empty, whatever the XML said.
// Entries keep the filter's order, each as subject, lowest level and highest level.
struct Configuration {
    std::string factory;  // "null", "ods", "file"
    bool autoFlush = false;
    std::string location;
    std::vector<std::tuple<std::string, int32_t, int32_t>> entries;

    bool operator==(const Configuration&) const = default;
};

// GoogleTest prints values through this operator, so a failed comparison shows readable fields.
std::ostream& operator<<(std::ostream& os, const Configuration& c) {
    os << c.factory << " autoflush=" << c.autoFlush << " location=" << c.location << " entries:";
    for (const auto& [s, lo, hi] : c.entries) os << " (" << s << "," << lo << "," << hi << ")";
    return os;
}

// The kind of factory is found by dynamic_cast. GetFactory hands out a reference of its own, which
// is released here, whereas Info() and Filter() are only borrowed and must not be released. A
// factory of none of the three classes would leave the name empty and so match no expected value.
Configuration Inspect(CLogSysInfoFromXML& info) {
    Configuration c;
    opLogSys::IOutputLogSystemFactory* factory = info.GetFactory();
    if (auto* file = dynamic_cast<opLogSys::File::COutputLogSystemFactory*>(factory)) {
        c.factory = "file";
        c.autoFlush = file->AutoFlush();
        c.location = U8(file->Location());
    } else if (dynamic_cast<opLogSys::Ods::COutputLogSystemFactory*>(factory)) {
        c.factory = "ods";
    } else if (dynamic_cast<opLogSys::Null::COutputLogSystemFactory*>(factory)) {
        c.factory = "null";
    }
    factory->Release();
    for (const Entry& e : info.Info()->Filter()->Entries()) c.entries.emplace_back(U8(e.subject), e.minLevel, e.maxLevel);
    return c;
}

Configuration Read(const std::filesystem::path& path) {
    auto* info = new CLogSysInfoFromXML(kvo::test::WidePath(path).c_str());
    Configuration c = Inspect(*info);
    // The object starts with the single reference from new, so a result of 0 proves that reading
    // and inspecting left no reference behind.
    EXPECT_EQ(info->Release(), 0);
    return c;
}

Configuration ReadXml(const std::string& xml) {
    kvo::test::TempDir dir;
    return Read(dir.WriteText("config.xml", xml));
}

// What remains when a document is refused or sets nothing: the null factory and no filter entries,
// so nothing is admitted.
const Configuration kDefaults{"null", false, "", {}};

const char* const kFileFactory =
    R"(<FACTORY name="IOutputLogSystemFactory" class="opLogSys::File::COutputLogSystemFactory" location=".\log" autoflush="true"/>)";
const char* const kDefaultFilter = R"(<FILTERLIST><FILTER subject="Default" minLevel="0" maxLevel="4"/></FILTERLIST>)";

std::string Root(const std::string& children) { return "<?xml version=\"1.0\"?>\n<opLogSys>" + children + "</opLogSys>"; }

// Elements nested levels deep.
std::string Nested(int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "<n>";
    for (int i = 0; i < levels; ++i) s += "</n>";
    return s;
}

}  // namespace

TEST(LogConfigurationTest, SchemaVariants) {
    struct Case {
        const char* name;
        std::string xml;
        Configuration expected;
    };
    const Configuration fileDefault{"file", true, ".\\log", {{"Default", 0, 4}}};
    const std::string ods = R"(<FACTORY name="IOutputLogSystemFactory" class="opLogSys::Ods::COutputLogSystemFactory"/>)";
    auto fileWith = [](const std::string& attributes) {
        return R"(<FACTORY name="IOutputLogSystemFactory" class="opLogSys::File::COutputLogSystemFactory" )" + attributes + "/>";
    };
    // The rules behind the rows: the last FACTORY replaces the earlier one, only the exact text
    // "true" turns flushing on, and a FILTER counts only as a direct child of a FILTERLIST. Lists
    // feed one filter, so A 1 to 1 followed by A 0 to 1 leaves the single entry 0 to 1, because
    // the old entry admits the new maximum 1. Levels skip leading blanks, stop at the first
    // non-digit and clamp: "+4x" gives 4, "abc" gives 0 and 99999999999 gives 2147483647.
    const Case cases[] = {
        {"factory then filter list", Root(std::string(kFileFactory) + kDefaultFilter), fileDefault},
        {"filter list then factory", Root(std::string(kDefaultFilter) + kFileFactory), fileDefault},
        {"any root name", "<anything>" + std::string(kFileFactory) + kDefaultFilter + "</anything>", fileDefault},
        {"second factory decides", Root(std::string(kFileFactory) + ods), {"ods", false, "", {}}},
        {"null after file", Root(std::string(kFileFactory) + R"(<FACTORY name="IOutputLogSystemFactory" class="opLogSys::Null::COutputLogSystemFactory"/>)"), kDefaults},
        {"autoflush True", Root(fileWith(R"(autoflush="True" location="x")")), {"file", false, "x", {}}},
        {"autoflush 1", Root(fileWith(R"(autoflush="1")")), {"file", false, "", {}}},
        {"autoflush missing", Root(fileWith("")), {"file", false, "", {}}},
        {"autoflush true", Root(fileWith(R"(autoflush="true")")), {"file", true, "", {}}},
        {"name missing", Root(R"(<FACTORY class="opLogSys::File::COutputLogSystemFactory" autoflush="true"/>)"), kDefaults},
        {"name in other case", Root(R"(<FACTORY name="ioutputlogsystemfactory" class="opLogSys::File::COutputLogSystemFactory"/>)"), kDefaults},
        {"unknown class", Root(R"(<FACTORY name="IOutputLogSystemFactory" class="opLogSys::Net::COutputLogSystemFactory"/>)"), kDefaults},
        {"element in other case", Root(R"(<factory name="IOutputLogSystemFactory" class="opLogSys::Ods::COutputLogSystemFactory"/><filterlist><FILTER subject="S" maxLevel="1"/></filterlist>)"), kDefaults},
        {"filter outside a list", Root(R"(<FILTER subject="S" minLevel="0" maxLevel="4"/>)"), kDefaults},
        {"filter nested deeper", Root(R"(<FILTERLIST><GROUP><FILTER subject="S" minLevel="0" maxLevel="4"/></GROUP></FILTERLIST>)"), kDefaults},
        {"filter without levels", Root(R"(<FILTERLIST><FILTER subject="S"/></FILTERLIST>)"), {"null", false, "", {{"S", 0, 0}}}},
        {"several subjects", Root(R"(<FILTERLIST><FILTER subject="A" minLevel="0" maxLevel="1"/><!-- c --><FILTER subject="B" minLevel="3" maxLevel="4"/>text</FILTERLIST>)"),
         {"null", false, "", {{"A", 0, 1}, {"B", 3, 4}}}},
        {"two lists add up", Root(R"(<FILTERLIST><FILTER subject="A" minLevel="1" maxLevel="1"/></FILTERLIST><FILTERLIST><FILTER subject="A" minLevel="0" maxLevel="1"/></FILTERLIST>)"),
         {"null", false, "", {{"A", 0, 1}}}},
        {"levels read as _wtoi reads",
         Root(R"(<FILTERLIST><FILTER subject="a" minLevel=" 3" maxLevel="+4x"/><FILTER subject="b" minLevel="-1" maxLevel="abc"/><FILTER subject="c" minLevel="99999999999" maxLevel="-99999999999"/></FILTERLIST>)"),
         {"null", false, "", {{"a", 3, 4}, {"b", -1, 0}, {"c", 2147483647, -2147483648}}}},
        {"escapes in values", Root(R"(<FILTERLIST><FILTER subject="a&amp;b&#x263A;" minLevel="0" maxLevel="1"/></FILTERLIST>)"),
         {"null", false, "", {{"a&b\u263A", 0, 1}}}},
        {"document type without entities", "<?xml version=\"1.0\"?><!DOCTYPE opLogSys><opLogSys>" + std::string(kDefaultFilter) + "</opLogSys>",
         {"null", false, "", {{"Default", 0, 4}}}},
        {"deep nesting", Root(std::string(kDefaultFilter) + Nested(200)), {"null", false, "", {{"Default", 0, 4}}}},
    };
    for (const Case& c : cases) {
        // The capture must begin before the file is read, and there is one for each case so that
        // output is blamed on the right row.
        CStderrCapture capture;
        EXPECT_EQ(ReadXml(c.xml), c.expected) << c.name;
        EXPECT_EQ(capture.Stop(), "") << c.name << ": a file that is read says nothing";
    }
}

// As a conforming parser judges it: a document that is not well-formed leaves
// the defaults and says why; a well-formed one is read, silently.
TEST(LogConfigurationTest, WellFormednessDecidesWhetherTheFileIsRead) {
    const Configuration defaultFilter{"null", false, "", {{"Default", 0, 4}}};
    auto filter = [](const std::string& attributes) { return Root("<FILTERLIST><FILTER " + attributes + "/></FILTERLIST>"); };
    // Entities of levels steps, each ten references to the one before.
    auto laughs = [](int levels) {
        // Each level multiplies by ten: laughs(2) expands to 100 copies of "lol", 300 characters,
        // while laughs(9) would expand to a thousand million copies from a document of well under
        // a kilobyte or so per level. The first must be read, the second refused by the parser's
        // own bound.
        std::string dtd = "<!DOCTYPE opLogSys [<!ENTITY l0 \"lol\">";
        for (int i = 1; i <= levels; ++i) {
            dtd += "<!ENTITY l" + std::to_string(i) + " \"";
            for (int k = 0; k < 10; ++k) dtd += "&l" + std::to_string(i - 1) + ";";
            dtd += "\">";
        }
        return dtd + "]><opLogSys><FILTERLIST><FILTER subject=\"&l" + std::to_string(levels) +
               ";\" minLevel=\"0\" maxLevel=\"4\"/></FILTERLIST></opLogSys>";
    };
    std::string hundredLols;
    for (int i = 0; i < 100; ++i) hundredLols += "lol";
    struct Case {
        const char* name;
        std::string xml;
        Configuration expected;  // kDefaults for a document that is not well-formed
        bool wellFormed;
    };
    // Some rows need a second look. The garbage string is given its length, 6, because it begins
    // with a NUL that would otherwise end it at once. Root writes an XML declaration itself, so a
    // document type placed before Root puts a second declaration where none may stand, and the row
    // expects a refusal. Nesting of 33 levels and a comment of 3 MiB are large but well-formed, so
    // they must be read; only nesting of 100000 passes the parser's bound.
    const Case cases[] = {
        {"duplicate attribute", filter(R"(subject="Default" subject="Other" minLevel="0" maxLevel="4")"), kDefaults, false},
        {"undeclared entity", filter(R"(subject="&nobody;" minLevel="0" maxLevel="4")"), kDefaults, false},
        {"bare ampersand", filter(R"(subject="Default & more" minLevel="0" maxLevel="4")"), kDefaults, false},
        {"less-than sign in a value", filter(R"(subject="a<b" minLevel="0" maxLevel="4")"), kDefaults, false},
        {"text before the root", "junk" + Root(kDefaultFilter), kDefaults, false},
        {"text after the root", Root(kDefaultFilter) + "junk", kDefaults, false},
        {"two roots", Root(kDefaultFilter) + "<opLogSys/>", kDefaults, false},
        {"empty file", "", kDefaults, false},
        {"only a declaration", "<?xml version=\"1.0\"?>", kDefaults, false},
        {"unclosed elements", "<opLogSys><FILTERLIST><FILTER subject=\"Default\" minLevel=\"0\" maxLevel=\"4\"/>", kDefaults, false},
        {"mismatched tags", "<opLogSys><FILTERLIST></FACTORY></opLogSys>", kDefaults, false},
        {"binary garbage", std::string("\x00\xff\xfe<\x01\x02", 6) + kFileFactory, kDefaults, false},
        {"a character XML forbids", Root(std::string(kDefaultFilter) + "\x01"), kDefaults, false},
        {"a reference to a character XML forbids", filter(R"(subject="&#1;" minLevel="0" maxLevel="4")"), kDefaults, false},
        {"bytes that are not the declared encoding", filter("subject=\"\xff\xfe\" minLevel=\"0\""), kDefaults, false},
        {"an external entity in a value",
         R"(<!DOCTYPE opLogSys [<!ENTITY secret SYSTEM "file:///etc/passwd">]><opLogSys><FILTERLIST><FILTER subject="&secret;"/></FILTERLIST></opLogSys>)",
         kDefaults, false},
        {"expansion beyond the parser's bound", laughs(9), kDefaults, false},
        {"nesting beyond the parser's bound", Root(std::string(kDefaultFilter) + Nested(100000)), kDefaults, false},

        {"internal entity in a value",
         R"(<!DOCTYPE opLogSys [<!ENTITY who "Def&#97;ult">]><opLogSys><FILTERLIST><FILTER subject="&who;" minLevel="0" maxLevel="4"/></FILTERLIST></opLogSys>)",
         defaultFilter, true},
        {"entities within the bound", laughs(2), {"null", false, "", {{hundredLols, 0, 4}}}, true},
        {"a document type after the declaration", "<?xml version=\"1.0\"?><!DOCTYPE opLogSys>" + Root(kDefaultFilter), kDefaults, false},
        {"nesting deeper than 32", Root(std::string(kDefaultFilter) + Nested(33)), defaultFilter, true},
        {"larger than a mebibyte", Root(std::string(kDefaultFilter) + "<!--" + std::string(3 << 20, 'x') + "-->"), defaultFilter, true},
        {"comments, instructions and sections between", Root(std::string("<!--a--><?pi x?><![CDATA[<FILTER>]]>") + kDefaultFilter),
         defaultFilter, true},
        // The reference stands among the list's children; the elements of its
        // replacement are not children of the list.
        {"an entity reference among the children",
         R"(<!DOCTYPE opLogSys [<!ENTITY f '<FILTER subject="Other" minLevel="0" maxLevel="4"/>'>]>)"
         R"(<opLogSys><FILTERLIST>&f;<FILTER subject="Default" minLevel="0" maxLevel="4"/></FILTERLIST></opLogSys>)",
         defaultFilter, true},
    };
    for (const Case& c : cases) {
        CStderrCapture capture;
        EXPECT_EQ(ReadXml(c.xml), c.expected) << c.name;
        const std::string said = capture.Stop();
        if (c.wellFormed) {
            EXPECT_EQ(said, "") << c.name << ": a file that is read says nothing";
        } else {
            // The message is checked in two pieces, so that what stands between them and the
            // parser's reason after the parenthesis are free to vary.
            EXPECT_NE(said.find("opLogSys: configuration "), std::string::npos) << c.name << ": " << said;
            EXPECT_NE(said.find(" not read: it is not well-formed XML ("), std::string::npos) << c.name << ": " << said;
        }
    }
}

// The declared encoding (or the byte order mark) decides how the bytes read.
TEST(LogConfigurationTest, DeclaredEncodingsAreHonoured) {
    auto bytesOf = [](const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    auto utf16 = [](const std::string& utf8, bool bigEndian) {
        std::vector<uint8_t> bytes;
        // The byte order mark goes first and each unit is split by hand, so the result does not
        // depend on the host's byte order. The euro sign, U+20AC, becomes 20 AC in big-endian and
        // AC 20 in little-endian form.
        for (char16_t c : u"\uFEFF" + U16(utf8)) {
            const uint8_t lo = static_cast<uint8_t>(c & 0xFF), hi = static_cast<uint8_t>(c >> 8);
            bytes.push_back(bigEndian ? hi : lo);
            bytes.push_back(bigEndian ? lo : hi);
        }
        return bytes;
    };
    auto document = [](const std::string& declaration, const std::string& subject) {
        return declaration + "<opLogSys><FILTERLIST><FILTER subject=\"" + subject +
               "\" minLevel=\"0\" maxLevel=\"4\"/></FILTERLIST></opLogSys>";
    };
    const std::string utf16Declaration = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string subject;  // UTF-8
    };
    // Byte 0x80 tells the two single-byte encodings apart: it is U+0080 in ISO-8859-1 and the euro
    // sign in windows-1252, so a parser that confused them would fail one of the rows. The
    // four-byte UTF-8 character in the little-endian row becomes a surrogate pair, D83C DFB5. The
    // literals are split before "faut" because f and a are hex digits and would be taken into the
    // escape in front of them.
    const Case cases[] = {
        {"UTF-8 undeclared", bytesOf(document("", "D\xc3\xa9" "faut\xe2\x82\xac")), "D\xc3\xa9" "faut\xe2\x82\xac"},
        {"UTF-8 declared, with a byte order mark",
         bytesOf("\xef\xbb\xbf" + document("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "\xe4\xb8\xad")), "\xe4\xb8\xad"},
        {"UTF-16 little-endian", utf16(document(utf16Declaration, "D\xc3\xa9" "faut\xf0\x9f\x8e\xb5"), false),
         "D\xc3\xa9" "faut\xf0\x9f\x8e\xb5"},
        {"UTF-16 big-endian", utf16(document(utf16Declaration, "\xe2\x82\xac"), true), "\xe2\x82\xac"},
        {"ISO-8859-1", bytesOf(document("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "D\xe9" "faut\x80")),
         "D\xc3\xa9" "faut\xc2\x80"},
        {"windows-1252", bytesOf(document("<?xml version=\"1.0\" encoding=\"windows-1252\"?>", "D\xe9" "faut\x80")),
         "D\xc3\xa9" "faut\xe2\x82\xac"},
        {"windows-1252 named in capitals", bytesOf(document("<?xml version='1.0' encoding='WINDOWS-1252'?>", "\x93q\x94")),
         "\xe2\x80\x9cq\xe2\x80\x9d"},
    };
    for (const Case& c : cases) {
        kvo::test::TempDir dir;
        CStderrCapture capture;
        EXPECT_EQ(Read(dir.Write("config.xml", c.bytes)), (Configuration{"null", false, "", {{c.subject, 0, 4}}})) << c.name;
        EXPECT_EQ(capture.Stop(), "") << c.name;
    }
}

// Nothing outside the file is read: not an external entity, an external
// document type or a parameter entity, even where the file they name exists
// (nothing so much as opens those files).
TEST(LogConfigurationTest, NothingExternalIsFetched) {
    kvo::test::TempDir dir;
    const std::string filters = dir.WriteText("filters.xml", R"(<FILTER subject="Fetched" minLevel="0" maxLevel="4"/>)").string();
    const std::string declarations = dir.WriteText("declarations.dtd", R"(<!ENTITY who "Fetched">)").string();
    const std::string defaults =
        dir.WriteText("defaults.dtd", R"(<!ATTLIST FILTER subject CDATA "Fetched" minLevel CDATA "0" maxLevel CDATA "4">)").string();
    // The filter has no attributes of its own. If defaults.dtd were read, its attribute defaults
    // would turn this entry into Fetched 0 to 4; unread, it stays an empty subject with levels 0
    // and 0.
    const std::string emptyFilter = "<opLogSys><FILTERLIST><FILTER/></FILTERLIST></opLogSys>";
    const Configuration onlyTheEmptyFilter{"null", false, "", {{"", 0, 0}}};
    struct Case {
        const char* name;
        std::string xml;
        Configuration expected;
        const char* says;  // what the refusal names; empty for a file that is read
    };
    // Leaving something external unread is not in itself an error. The external entity among the
    // children simply contributes no filter, and the external document types are passed over in
    // silence. Only the parameter entity row is refused, since its document goes on to use an
    // entity that was never declared.
    const Case cases[] = {
        {"an external entity among the children",
         "<!DOCTYPE opLogSys [<!ENTITY f SYSTEM \"file://" + filters + "\">]><opLogSys><FILTERLIST>&f;</FILTERLIST></opLogSys>",
         kDefaults, ""},
        // Unread, the parameter entity declares nothing: the entity it would
        // have declared is unknown where it is used.
        {"an external parameter entity",
         "<!DOCTYPE opLogSys [<!ENTITY % d SYSTEM \"" + declarations + "\"> %d;]>" +
             R"(<opLogSys><FILTERLIST><FILTER subject="&who;" minLevel="0" maxLevel="4"/></FILTERLIST></opLogSys>)",
         kDefaults, "Entity 'who' not defined"},
        {"an external document type", "<!DOCTYPE opLogSys SYSTEM \"" + defaults + "\">" + emptyFilter, onlyTheEmptyFilter, ""},
        {"an external document type on the network", "<!DOCTYPE opLogSys SYSTEM \"http://127.0.0.1:9/defaults.dtd\">" + emptyFilter,
         onlyTheEmptyFilter, ""},
    };
    // The watch starts after the three files are written, so their creation is not counted.
    // ReadXml puts each configuration into another temporary folder, so opening the configuration
    // itself is not counted either. Non-blocking mode lets the reading loop below end when the
    // queue is empty.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_OPEN | IN_ACCESS), 0);
    for (const Case& c : cases) {
        CStderrCapture capture;
        EXPECT_EQ(ReadXml(c.xml), c.expected) << c.name;
        const std::string said = capture.Stop();
        if (*c.says)
            EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
        else
            EXPECT_EQ(said, "") << c.name;
    }
    std::vector<std::string> opened;
    // The buffer is aligned for inotify_event because records are read in place through a cast.
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            // A length of 0 marks an event on the watched folder itself, which names no file and
            // is passed over.
            if (e->len) opened.emplace_back(e->name);
            // Records vary in size: the fixed part is followed by e->len bytes of name, and the
            // next record starts after both.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    close(watch);
    EXPECT_EQ(opened, std::vector<std::string>{}) << "files the configuration names were opened";
}

TEST(LogConfigurationTest, PathsThatNameNoReadableFileLeaveTheDefaults) {
    kvo::test::TempDir dir;
    EXPECT_EQ(Read(dir.path() / "missing.xml"), kDefaults);
    EXPECT_EQ(Read(dir.MakeDir("directory.xml")), kDefaults);
    // Opening a FIFO for reading normally blocks until a writer comes, and there is none here, so
    // the reader has to turn it down without waiting.
    EXPECT_EQ(Read(dir.MakeFifo("fifo.xml")), kDefaults);
    auto* info = new CLogSysInfoFromXML(u"");
    EXPECT_EQ(Inspect(*info), kDefaults);
    info->Release();
    auto* none = new CLogSysInfoFromXML(nullptr);
    EXPECT_EQ(Inspect(*none), kDefaults);
    none->Release();
}

TEST(LogConfigurationTest, FileReadFailureLeavesTheDefaults) {
    kvo::test::TempDir dir;
    // The document sets both a file factory and a filter, so the defaults can only appear if it
    // was not read.
    const auto path = dir.WriteText("config.xml", Root(std::string(kFileFactory) + kDefaultFilter));
    struct Case {
        uint32_t site;
        const char* reason;
    };
    for (const Case c : {Case{KVO_FAULT_FILE_OPEN, "it cannot be opened"}, Case{KVO_FAULT_FILE_READ, "it cannot be read"}}) {
        CStderrCapture capture;
        KvoFaultArm(c.site, 1);
        const Configuration read = Read(path);
        const bool fired = KvoFaultFired();
        KvoFaultDisarm();
        // Without this check a fault point that was never reached would go unnoticed as the cause
        // of a failed comparison.
        ASSERT_TRUE(fired) << c.reason;
        EXPECT_EQ(read, kDefaults) << c.reason;
        EXPECT_NE(capture.Stop().find(std::string("not read: ") + c.reason + "\n"), std::string::npos) << c.reason;
    }
}

TEST(LogConfigurationTest, FilterOverwritesTheEntryThatAdmitsTheNewMaximumElseAppends) {
    auto* info = new CLogSysInfo;
    auto* filter = info->Filter();
    filter->AddFilter(u"S", 0, 4);
    // The new maximum 3 lies within the existing 0 to 4, so that entry is overwritten and becomes
    // 2 to 3. The filter gets narrower: levels 0, 1 and 4 are no longer admitted.
    filter->AddFilter(u"S", 2, 3);
    ASSERT_EQ(filter->Entries().size(), 1u);
    for (int level = 0; level <= 5; ++level)
        EXPECT_EQ(filter->IsAllowed(u"S", level), level == 2 || level == 3 ? S_OK : E_FAIL) << "level " << level;
    // The maximum 9 lies outside 2 to 3, so a second entry is appended. One matching entry is
    // enough, which is why level 0 is admitted again below.
    filter->AddFilter(u"S", 0, 9);
    const auto entries = filter->Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].minLevel, 2);
    EXPECT_EQ(entries[1].maxLevel, 9);
    EXPECT_EQ(filter->IsAllowed(u"S", 0), S_OK);
    info->Release();
}

TEST(LogConfigurationTest, FilterMatchesSubjectExactlyAndLevelsInclusively) {
    auto* info = new CLogSysInfo;
    auto* filter = info->Filter();
    EXPECT_EQ(filter->HasEntries(), E_FAIL);
    EXPECT_EQ(filter->IsAllowed(u"Default", 1), E_FAIL);
    filter->AddFilter(u"Default", 0, 1);
    // A level must be at least 5 and at most 1 to pass here, so this entry is stored but admits
    // nothing.
    filter->AddFilter(u"Inverted", 5, 1);
    filter->AddFilter(u"Other", 4, 4);
    EXPECT_EQ(filter->HasEntries(), S_OK);
    struct Case {
        const char16_t* subject;
        int32_t level;
        HRESULT expected;
    };
    const Case cases[] = {
        {u"Default", 0, S_OK},    {u"Default", 1, S_OK},  {u"Default", 2, E_FAIL},  {u"Default", -1, E_FAIL},
        {u"default", 1, E_FAIL},  {u"Default ", 1, E_FAIL}, {u"Inverted", 1, E_FAIL}, {u"Inverted", 5, E_FAIL},
        {u"Inverted", 3, E_FAIL}, {u"Other", 4, S_OK},    {u"Other", 1, E_FAIL},    {u"", 0, E_FAIL},
    };
    for (const Case& c : cases) EXPECT_EQ(filter->IsAllowed(c.subject, c.level), c.expected) << U8(c.subject) << " " << c.level;
    EXPECT_EQ(filter->IsAllowed(nullptr, 0), E_FAIL);
    info->Release();
}

TEST(LogConfigurationTest, ConfigurationHandsOutAddedReferences) {
    auto* info = new CLogSysInfo;
    opLogSys::ILogFilter* filter = info->GetFilter();
    opLogSys::IOutputLogSystemFactory* factory = info->GetFactory();
    // Both getters added a reference for the caller, so the filter and the factory outlive the
    // configuration that handed them out. Each of the later releases returns 0, which shows that
    // the configuration gave up its own references when it went.
    EXPECT_EQ(info->Release(), 0);
    EXPECT_EQ(filter->HasEntries(), E_FAIL);
    EXPECT_EQ(filter->Release(), 0);
    EXPECT_EQ(factory->Release(), 0);
}
