#include <gtest/gtest.h>
#include <win/faults.h>

#include "LogTestSupport.h"
#include "oplogsys/Outputs.h"
#include "support/TestFiles.h"

using opLogSys::CLogSysInfo;
using opLogSys::CLogSysInfoFromXML;
using namespace oplogsys_test;

namespace {

using Entry = CLogSysInfo::COutputLogState::FilterEntry;

struct Configuration {
    std::string factory;  // "null", "ods", "file"
    bool autoFlush = false;
    std::string location;
    std::vector<std::tuple<std::string, int32_t, int32_t>> entries;

    bool operator==(const Configuration&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Configuration& c) {
    os << c.factory << " autoflush=" << c.autoFlush << " location=" << c.location << " entries:";
    for (const auto& [s, lo, hi] : c.entries) os << " (" << s << "," << lo << "," << hi << ")";
    return os;
}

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
    EXPECT_EQ(info->Release(), 0);
    return c;
}

Configuration ReadXml(const std::string& xml) {
    kvo::test::TempDir dir;
    return Read(dir.WriteText("config.xml", xml));
}

const Configuration kDefaults{"null", false, "", {}};

const char* const kFileFactory =
    R"(<FACTORY name="IOutputLogSystemFactory" class="opLogSys::File::COutputLogSystemFactory" location=".\log" autoflush="true"/>)";
const char* const kDefaultFilter = R"(<FILTERLIST><FILTER subject="Default" minLevel="0" maxLevel="4"/></FILTERLIST>)";

std::string Root(const std::string& children) { return "<?xml version=\"1.0\"?>\n<opLogSys>" + children + "</opLogSys>"; }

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
        {"document type without entities", "<!DOCTYPE opLogSys>" + Root(kDefaultFilter), {"null", false, "", {{"Default", 0, 4}}}},
        {"nesting within the bound", Root(std::string(kDefaultFilter) + std::string(20 * 3, ' ') + [] {
             std::string s;
             for (int i = 0; i < 20; ++i) s += "<n>";
             for (int i = 0; i < 20; ++i) s += "</n>";
             return s;
         }()), {"null", false, "", {{"Default", 0, 4}}}},
    };
    for (const Case& c : cases) {
        CStderrCapture capture;
        EXPECT_EQ(ReadXml(c.xml), c.expected) << c.name;
        EXPECT_EQ(capture.Stop(), "") << c.name << ": a file that is read says nothing";
    }
}

TEST(LogConfigurationTest, BadAndHostileFilesLeaveTheDefaults) {
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<n>";
    for (int i = 0; i < 100000; ++i) deep += "</n>";
    std::string huge = Root(std::string(kDefaultFilter) + "<!--" + std::string(CLogSysInfoFromXML::kMaxFileBytes, 'x') + "-->");
    const std::string laughs = R"(<?xml version="1.0"?>
<!DOCTYPE opLogSys [
 <!ENTITY lol "lol">
 <!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
 <!ENTITY lol3 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
]>
<opLogSys><FILTERLIST><FILTER subject="&lol3;" minLevel="0" maxLevel="4"/><FILTER subject="Default" minLevel="0" maxLevel="4"/></FILTERLIST></opLogSys>)";
    const std::string external = R"(<?xml version="1.0"?>
<!DOCTYPE opLogSys [<!ENTITY secret SYSTEM "file:///etc/passwd">]>
<opLogSys><FILTERLIST><FILTER subject="&secret;" minLevel="0" maxLevel="4"/></FILTERLIST></opLogSys>)";
    struct Case {
        const char* name;
        std::string xml;
        const char* reason;
    };
    const Case cases[] = {
        {"empty file", "", "not well-formed"},
        {"only a declaration", "<?xml version=\"1.0\"?>", "not well-formed"},
        {"unclosed elements", "<opLogSys><FILTERLIST><FILTER subject=\"Default\" minLevel=\"0\" maxLevel=\"4\"/>", "not well-formed"},
        {"mismatched tags", "<opLogSys><FILTERLIST></FACTORY></opLogSys>", "not well-formed"},
        {"binary garbage", std::string("\x00\xff\xfe<\x01\x02", 6) + kFileFactory, "not well-formed"},
        {"two roots", Root(kDefaultFilter) + Root(kDefaultFilter), "not well-formed"},
        {"entity expansion", laughs, "declares entities"},
        {"external entity", external, "declares entities"},
        {"deep nesting", Root(std::string(kDefaultFilter) + deep), "nest deeper than 32 levels"},
        {"larger than a configuration can be", huge, "larger than a configuration can be (1048576 bytes)"},
    };
    for (const Case& c : cases) {
        CStderrCapture capture;
        EXPECT_EQ(ReadXml(c.xml), kDefaults) << c.name;
        const std::string said = capture.Stop();
        EXPECT_NE(said.find("opLogSys: configuration "), std::string::npos) << c.name << ": " << said;
        EXPECT_NE(said.find(std::string(" not read: ")), std::string::npos) << c.name << ": " << said;
        EXPECT_NE(said.find(c.reason), std::string::npos) << c.name << ": " << said;
    }
}

TEST(LogConfigurationTest, Utf16FileWithByteOrderMarkIsRead) {
    const std::u16string text = u"\uFEFF" + U16(Root(kDefaultFilter));
    std::vector<uint8_t> bytes;
    for (char16_t c : text) {
        bytes.push_back(static_cast<uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    kvo::test::TempDir dir;
    EXPECT_EQ(Read(dir.Write("config.xml", bytes)), (Configuration{"null", false, "", {{"Default", 0, 4}}}));
}

TEST(LogConfigurationTest, PathsThatNameNoReadableFileLeaveTheDefaults) {
    kvo::test::TempDir dir;
    EXPECT_EQ(Read(dir.path() / "missing.xml"), kDefaults);
    EXPECT_EQ(Read(dir.MakeDir("directory.xml")), kDefaults);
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
        ASSERT_TRUE(fired) << c.reason;
        EXPECT_EQ(read, kDefaults) << c.reason;
        EXPECT_NE(capture.Stop().find(std::string("not read: ") + c.reason + "\n"), std::string::npos) << c.reason;
    }
}

TEST(LogConfigurationTest, FilterOverwritesTheEntryThatAdmitsTheNewMaximumElseAppends) {
    auto* info = new CLogSysInfo;
    auto* filter = info->Filter();
    filter->AddFilter(u"S", 0, 4);
    filter->AddFilter(u"S", 2, 3);
    ASSERT_EQ(filter->Entries().size(), 1u);
    for (int level = 0; level <= 5; ++level)
        EXPECT_EQ(filter->IsAllowed(u"S", level), level == 2 || level == 3 ? S_OK : E_FAIL) << "level " << level;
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
    EXPECT_EQ(info->Release(), 0);
    EXPECT_EQ(filter->HasEntries(), E_FAIL);
    EXPECT_EQ(filter->Release(), 0);
    EXPECT_EQ(factory->Release(), 0);
}
