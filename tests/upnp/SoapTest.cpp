// What a control point sends, read against the services' tables: every
// malformed, hostile or foreign body gets the UPnP error it deserves; and
// the answers the device writes, as a control point's parser reads them.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>

#include "Soap.h"
#include "XmlText.h"

namespace kvo::host::upnp {
namespace {

// Action puts this in as its default namespace. ReadSoapCall answers an action in another
// service's namespace with kInvalidAction, so a wrong value here would also break the cases that
// expect kInvalidArgs.
const std::string kCds = "urn:schemas-upnp-org:service:ContentDirectory:1";

// The inner text goes in as it is, unescaped, so a case can put two actions in the Body, or an
// action with broken arguments.
std::string Envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>";
}

// The arguments are raw markup too: a value holding < or & must come already escaped, unless the
// case wants child elements. Another ns makes the same action belong to a foreign service.
std::string Action(const std::string& name, const std::string& args, const std::string& ns = kCds) {
    return "<u:" + name + " xmlns:u=\"" + ns + "\">" + args + "</u:" + name + ">";
}

// Browse's arguments but its ObjectID.
const std::string kBrowseRest =
    "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
    "<StartingIndex>0</StartingIndex><RequestedCount>10</RequestedCount><SortCriteria></SortCriteria>";
// ObjectID stands apart so that a case can swap in a bad one while the other five arguments stay
// valid; the error then comes from ObjectID alone. This must stay below kBrowseRest, since strings
// at namespace scope are built in the order they are written.
const std::string kBrowseArgs = "<ObjectID>0</ObjectID>" + kBrowseRest;

TEST(SoapCall, AWellFormedBrowseGivesItsArgumentsInTheTablesOrder) {
    // Every argument is present but out of order, with ObjectID last, while the expected list has
    // it first. The comparison below counts order as well as values, so handing back the body's
    // own order would fail.
    const std::string shuffled =
        "<SortCriteria>+dc:title</SortCriteria><RequestedCount>10</RequestedCount><Filter>dc:title</Filter>"
        "<StartingIndex>5</StartingIndex><BrowseFlag>BrowseMetadata</BrowseFlag><ObjectID>i12</ObjectID>";
    const SoapCall call = ReadSoapCall(Envelope(Action("Browse", shuffled)), ContentDirectoryTable(), "Browse");
    // Fatal, because the next line reads through the pointer.
    ASSERT_NE(call.action, nullptr);
    EXPECT_STREQ(call.action->name, "Browse");
    const Arguments expected = {{"ObjectID", "i12"},     {"BrowseFlag", "BrowseMetadata"}, {"Filter", "dc:title"},
                                {"StartingIndex", "5"}, {"RequestedCount", "10"},        {"SortCriteria", "+dc:title"}};
    EXPECT_EQ(call.arguments, expected);
}

// No element here has a prefix, so the reader has to go by namespace and not by the names s: and
// u:. The self-closed Filter and SortCriteria count as given but empty; taken as missing, they
// would make the call throw.
TEST(SoapCall, EscapedTextAndADefaultNamespaceAreRead) {
    const std::string body =
        "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body><Browse xmlns=\"" + kCds +
        "\"><ObjectID>a&amp;b&lt;</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><Filter/><StartingIndex>0</StartingIndex>"
        "<RequestedCount>0</RequestedCount><SortCriteria/></Browse></Body></Envelope>";
    const SoapCall call = ReadSoapCall(body, ContentDirectoryTable());
    EXPECT_EQ(ArgumentValue(call.arguments, "ObjectID"), "a&b<");
    EXPECT_EQ(ArgumentValue(call.arguments, "Filter"), "");
}

struct BadBody {
    const char* what;
    std::string body;
    int code;
};

TEST(SoapCall, HostileOrMalformedBodiesGetTheirUpnpError) {
    // Well-formed and within the bound.
    std::string deep;
    // 4000 opening tags of 3 bytes and 4000 closing tags of 4 make 28000 bytes, so it is the depth
    // that is tried and not the size.
    for (int i = 0; i < 4000; ++i) deep += "<a>";
    for (int i = 0; i < 4000; ++i) deep += "</a>";
    // The ObjectID's text alone is as long as the bound, so the tags around it push the body over.
    // The other arguments are missing, which by itself gives kInvalidArgs; expecting
    // kInvalidAction shows that the size is judged before the arguments.
    const std::string huge = Envelope(Action("Browse", "<ObjectID>" + std::string(kMaxSoapBodyBytes, 'x') + "</ObjectID>"));
    // The codes split by how far the reading gets: kInvalidAction while no single known action of
    // this service has been found, kInvalidArgs once it has and only its arguments are wrong. The
    // truncated body is cut at byte 120, inside the value of the Envelope's encodingStyle, so it
    // never reaches the Body.
    const BadBody cases[] = {
        {"empty", "", kInvalidAction},
        {"not XML", "GET / HTTP/1.1", kInvalidAction},
        {"truncated", Envelope(Action("Browse", kBrowseArgs)).substr(0, 120), kInvalidAction},
        {"deeply nested", deep, kInvalidAction},
        {"deeply nested in an argument", Envelope(Action("Browse", "<ObjectID>" + deep + "</ObjectID>" + kBrowseRest)),
         kInvalidArgs},
        {"larger than the bound", huge, kInvalidAction},
        {"entity expansion",
         "<?xml version=\"1.0\"?><!DOCTYPE s [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
             Envelope(Action("Browse", kBrowseArgs)),
         kInvalidAction},
        {"no envelope", Action("Browse", kBrowseArgs), kInvalidAction},
        {"envelope of another namespace", "<s:Envelope xmlns:s=\"urn:x\"><s:Body>" + Action("Browse", kBrowseArgs) + "</s:Body></s:Envelope>",
         kInvalidAction},
        {"no body", "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"/>", kInvalidAction},
        {"two actions", Envelope(Action("Browse", kBrowseArgs) + Action("Browse", kBrowseArgs)), kInvalidAction},
        {"unknown action", Envelope(Action("DestroyObject", "<ObjectID>0</ObjectID>")), kInvalidAction},
        {"action of another service", Envelope(Action("Browse", kBrowseArgs, "urn:schemas-upnp-org:service:AVTransport:1")), kInvalidAction},
        {"missing argument", Envelope(Action("Browse", "<ObjectID>0</ObjectID>")), kInvalidArgs},
        {"argument twice", Envelope(Action("Browse", kBrowseArgs + "<Filter>*</Filter>")), kInvalidArgs},
        {"unknown argument", Envelope(Action("Browse", kBrowseArgs + "<Extra>1</Extra>")), kInvalidArgs},
        {"an out-argument sent in", Envelope(Action("Browse", kBrowseArgs + "<Result>1</Result>")), kInvalidArgs},
        {"structured argument", Envelope(Action("Browse", "<ObjectID><x>0</x></ObjectID>" + kBrowseRest)), kInvalidArgs},
    };
    for (const BadBody& c : cases) {
        try {
            ReadSoapCall(c.body, ContentDirectoryTable());
            // Reached only when nothing was thrown. It does not end the test, so the remaining
            // cases still run.
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ActionError& e) {
            EXPECT_EQ(e.code(), c.code) << c.what << ": " << e.what();
        }
    }
}

// The third argument is the action the header named. Read as a Browse, this empty argument list
// would give kInvalidArgs, so kInvalidAction shows that the two names were compared.
TEST(SoapCall, TheBodysActionMustBeTheOneTheHeaderNames) {
    try {
        ReadSoapCall(Envelope(Action("GetSystemUpdateID", "")), ContentDirectoryTable(), "Browse");
        ADD_FAILURE() << "accepted";
    } catch (const ActionError& e) {
        EXPECT_EQ(e.code(), kInvalidAction);
    }
}

// n times U+FFFD.
std::string Replacements(size_t n) {
    std::string out;
    // These three bytes are U+FFFD in UTF-8.
    for (size_t i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
    return out;
}

// Values as they may come to an answer: markup, references, quotes, white
// space, control characters, text beyond ASCII and bytes that are not UTF-8.
struct Text {
    const char* what;
    // A std::string and not a char pointer, so that a value can hold a NUL byte.
    std::string value;
    std::string read;  // what a parser must give back
};
// Control characters vanish, while bytes that are not UTF-8 are replaced. The NUL is added as a
// string of its own, since a plain literal would end at it. The literal is split after \xff
// because the b would be read as one more hex digit. The nine replacements at the end are 3 bytes
// of the surrogate, 4 of the code point too high and 2 of the overlong form.
const Text kTexts[] = {
    {"plain", "dc:title,upnp:artist", "dc:title,upnp:artist"},
    {"empty", "", ""},
    {"markup", "<DIDL-Lite a=\"1\">x &amp; y</DIDL-Lite>", "<DIDL-Lite a=\"1\">x &amp; y</DIDL-Lite>"},
    {"quotes and ampersands", "'\"&&;&#38;]]>", "'\"&&;&#38;]]>"},
    // Sent as a reference, a carriage return is kept by a parser, which
    // would read a bare one before a newline as the newline.
    {"white space", " \t\r\n x \r", " \t\r\n x \r"},
    {"control characters", std::string("a\x01\x08\x0b\x0c\x1f", 6) + std::string(1, '\0') + "b", "ab"},
    {"beyond ASCII", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
    // A stray byte, a cut sequence, a surrogate, a code point beyond
    // U+10FFFF and an overlong form: one U+FFFD for each byte of them.
    {"not UTF-8", "a\xff" "b\xc3(\xed\xa0\x80\xf4\x90\x80\x80\xc0\xaf", "a" + Replacements(1) + "b" + Replacements(1) + "(" + Replacements(9)},
};

TEST(SoapAnswer, EachOutArgumentReadsBackAsItsTextInTheTablesEnvelope) {
    const ActionEntry& browse = *ContentDirectoryTable().Find("Browse");
    for (const Text& t : kTexts) {
        const Arguments out = {{"Result", t.value}, {"NumberReturned", "1"}, {"TotalMatches", "2"}, {"UpdateID", "3"}};
        const std::string text = SoapResponse(ContentDirectoryTable().type, browse, out);
        pugi::xml_document doc;
        // With its default options pugixml drops text that is only white space, so a value of
        // nothing but blanks would read back as empty; the white space case has an x in it for
        // that reason.
        ASSERT_TRUE(doc.load_buffer(text.data(), text.size())) << t.what << ": " << text;
        const pugi::xml_node envelope = doc.document_element();
        // pugixml does not resolve namespaces: a prefix is part of the name and xmlns an ordinary
        // attribute. These checks therefore pin the very prefixes s: and u:.
        EXPECT_STREQ(envelope.name(), "s:Envelope") << t.what;
        EXPECT_STREQ(envelope.attribute("xmlns:s").value(), "http://schemas.xmlsoap.org/soap/envelope/");
        EXPECT_STREQ(envelope.attribute("s:encodingStyle").value(), "http://schemas.xmlsoap.org/soap/encoding/");
        const pugi::xml_node response = envelope.child("s:Body").first_child();
        EXPECT_STREQ(response.name(), "u:BrowseResponse");
        EXPECT_STREQ(response.attribute("xmlns:u").value(), "urn:schemas-upnp-org:service:ContentDirectory:1");
        // Collects every child in document order, so an argument that is missing, extra or out of
        // place fails the comparison, not just a wrong value.
        std::vector<std::pair<std::string, std::string>> read;
        for (pugi::xml_node a : response.children()) read.emplace_back(a.name(), a.child_value());
        const Arguments expected = {{"Result", t.read}, {"NumberReturned", "1"}, {"TotalMatches", "2"}, {"UpdateID", "3"}};
        EXPECT_EQ(read, expected) << t.what;
        // What is made fit for XML is what XmlText makes of it.
        EXPECT_EQ(XmlText(t.value), t.read) << t.what;
    }
}

TEST(SoapAnswer, AFaultCarriesTheUpnpErrorAsControlPointsReadIt) {
    for (const Text& t : kTexts) {
        const std::string text = SoapFault(kNoSuchObject, t.value);
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_buffer(text.data(), text.size())) << t.what << ": " << text;
        // A missing element gives an empty node and then empty text, so a wrong structure shows up
        // as failed comparisons below and not as a crash.
        const pugi::xml_node fault = doc.child("s:Envelope").child("s:Body").child("s:Fault");
        EXPECT_STREQ(fault.child_value("faultcode"), "s:Client");
        EXPECT_STREQ(fault.child_value("faultstring"), "UPnPError");
        const pugi::xml_node error = fault.child("detail").child("UPnPError");
        EXPECT_STREQ(error.attribute("xmlns").value(), "urn:schemas-upnp-org:control-1-0");
        EXPECT_STREQ(error.child_value("errorCode"), "701");
        EXPECT_EQ(error.child_value("errorDescription"), t.read) << t.what;
    }
}

TEST(SoapAnswer, EscapingIsTheShortestEachPlaceNeeds) {
    struct Case {
        XmlEscape where;
        std::string in, out;
    };
    // Content escapes both angle brackets but leaves quotes and white space. Attribute leaves >
    // but escapes the double quote, and writes tab, carriage return and newline as references,
    // since a parser turns bare ones into spaces. Argument escapes markup and double quotes, and
    // of the white space only the carriage return. Its &amp; becomes &amp;amp;, so that one parse
    // gives back the &amp; it was handed.
    const Case cases[] = {
        {XmlEscape::Content, "a<b>&c\"d'\t\r\n", "a&lt;b&gt;&amp;c\"d'\t\r\n"},
        {XmlEscape::Attribute, "a<b>&c\"d'\t\r\n", "a&lt;b>&amp;c&quot;d'&#09;&#13;&#10;"},
        {XmlEscape::Argument, "<x y=\"1\">&amp;</x>'\t\r\n", "&lt;x y=&quot;1&quot;&gt;&amp;amp;&lt;/x&gt;'\t&#13;\n"},
        {XmlEscape::Content, "\x01\xff<", "\xEF\xBF\xBD&lt;"},
    };
    for (const Case& c : cases) {
        // Text already in the string must survive: AppendXml adds to it and does not replace it.
        std::string out = "kept:";
        AppendXml(out, c.in, c.where);
        EXPECT_EQ(out, "kept:" + c.out) << c.in;
    }
}

TEST(Arguments, NumbersAreReadStrictlyWithinTheirTypes) {
    struct Case {
        std::string text;
        bool ui4;
        bool ok;
        // Compared only when the read succeeds; the 0 in a refused row is filler.
        int64_t value;
    };
    // The edges come in pairs: 4294967295 is the largest ui4 and 4294967296 is refused, 2147483647
    // is the largest i4 and 2147483648 is refused. The twenty nines do not fit even in 64 bits, so
    // a parser that wraps around would be caught. A sign on a ui4, a leading space, a fraction and
    // a hex form are refused, not read in part.
    const Case cases[] = {
        {"0", true, true, 0},          {"4294967295", true, true, 4294967295},   {"4294967296", true, false, 0},
        {"-1", true, false, 0},        {"+1", true, false, 0},                  {"1.5", true, false, 0},
        {"", true, false, 0},          {" 1", true, false, 0},                  {"0x10", true, false, 0},
        {"99999999999999999999", true, false, 0}, {"-2147483648", false, true, INT32_MIN}, {"2147483647", false, true, INT32_MAX},
        {"2147483648", false, false, 0}, {"-", false, false, 0},                {"abc", false, false, 0},
    };
    for (const Case& c : cases) {
        const Arguments args = {{"N", c.text}};
        try {
            // Both types are widened to int64_t before the comparison, so 4294967295 stays
            // positive and does not turn into -1.
            const int64_t v = c.ui4 ? int64_t{ReadUi4(args, "N")} : int64_t{ReadI4(args, "N")};
            EXPECT_TRUE(c.ok) << c.text << " read as " << v;
            EXPECT_EQ(v, c.value) << c.text;
        } catch (const ActionError& e) {
            EXPECT_FALSE(c.ok) << c.text << ": " << e.what();
            EXPECT_EQ(e.code(), kInvalidArgs);
        }
    }
}

}  // namespace
}  // namespace kvo::host::upnp
