// The restricted XML reader: what it accepts, every refusal, the limits at their edges and the
// element lookups.
#include <gtest/gtest.h>

#include <string>

#include "portmap/xml.hpp"

namespace vemo::portmap {
namespace {

// A compact picture of the tree: name, then "[text]" when not empty, then "(children)".
std::string shape(const XmlElement& e) {
    // Builds the picture recursively; text on both sides of a child is one field, so
    // "<a>1<b>2</b>3</a>" becomes a[13](b[2]).
    std::string s = e.name;
    if (!e.text.empty()) s += "[" + e.text + "]";
    if (!e.children.empty()) {
        s += "(";
        // A comma goes before every child except the first.
        for (std::size_t i = 0; i < e.children.size(); ++i) s += (i ? "," : "") + shape(e.children[i]);
        s += ")";
    }
    return s;
}

// Successes and failures become one string each, so one table column can hold either; failures get
// an "error: " prefix.
std::string parse(const std::string& text) {
    auto r = parse_xml(text);
    return r ? shape(*r) : "error: " + std::string(r.error());
}

// Opens depth e elements and closes them in reverse order; with empty_innermost an empty x sits
// inside, adding one more level, so nested(23, true) has 24 levels of elements.
std::string nested(std::size_t depth, bool empty_innermost) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += "<e>";
    if (empty_innermost) s += "<x/>";
    for (std::size_t i = 0; i < depth; ++i) s += "</e>";
    return s;
}

// Each case pairs an input with its expected shape or error text; passing cases also show which
// syntax the reader skips, such as a BOM, the XML declaration, comments and processing
// instructions around the root.
TEST(XmlTest, Table) {
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<!-- hello -->\n<root><a>1</a></root>\n", "root(a[1])"},
        {"<!DOCTYPE root><root/>", "error: document type declarations are refused"},
        {"<root><!ENTITY x \"y\"></root>", "error: document type declarations are refused"},
        {"<s:Envelope xmlns:s=\"urn:x\"><s:Body/></t:Envelope>", "Envelope(Body)"},
        {"<a><b></a></b>", "error: mismatched end tag"},
        {"<a></a></a>", "error: unbalanced end tag"},
        {"</a>", "error: unbalanced end tag"},
        {"<a></a >", "a"},
        {"<a></ a>", "error: bad element name"},
        {"<a><b>", "error: unclosed element"},
        {"", "error: no root element"},
        {"  \n ", "error: no root element"},
        {"<?xml version=\"1.0\"?>", "error: no root element"},
        {"<a/>  \r\n\t", "a"},
        {"<a/>x", "error: text outside the root element"},
        {"x<a/>", "error: text outside the root element"},
        {"<a/><b/>", "error: more than one root element"},
        {"<a/><!-- c --><?pi x?>", "a"},
        {"<a>1<b>2</b>3</a>", "a[13](b[2])"},
        {"<a>&amp;&lt;&gt;&quot;&apos;&#x41;&#65;&#+66;&#x+43;&#xe9;</a>", "a[&<>\"'AABC\xC3\xA9]"},
        {"<a>&#x1F600;</a>", "a[\xF0\x9F\x98\x80]"},
        {"<a>&#0;</a>", "error: unknown entity"},
        {"<a>&#xD800;</a>", "error: unknown entity"},
        {"<a>&#x110000;</a>", "error: unknown entity"},
        {"<a>&#-65;</a>", "error: unknown entity"},
        {"<a>&#;</a>", "error: unknown entity"},
        {"<a>&#x;</a>", "error: unknown entity"},
        {"<a>&#X41;</a>", "error: unknown entity"},
        {"<a>&nbsp;</a>", "error: unknown entity"},
        {"<a>&#00000065;</a>", "a[A]"},
        {"<a>&#0000000065;</a>", "error: unknown entity"},
        {"<a>&amp</a>", "error: unterminated entity"},
        {"<a><![CDATA[<x>&amp;]]></a>", "a[<x>&amp;]"},
        {"<![CDATA[x]]><a/>", "error: CDATA outside the root element"},
        {"<a><![CDATA[x</a>", "error: unterminated CDATA"},
        {"<a><!-- x</a>", "error: unterminated comment"},
        {"<a><?x </a>", "error: unterminated declaration"},
        {"<a", "error: unterminated tag"},
        {"<a></a", "error: unterminated tag"},
        {"<a x=\"1>2\" y='3'>t</a>", "a[t]"},
        {"<a x=\"<\"/>", "error: bad attribute"},
        {"<a x=1/>", "error: bad attribute"},
        {"<a x/>", "error: bad attribute"},
        {"<a x = '1' />", "a"},
        {"<a x=\"1\"y=\"2\"/>", "error: bad attribute"},
        {"<a 1x=\"1\"/>", "error: bad attribute"},
        {"<a x=\"1/>", "error: unterminated tag"},
        {"<1a/>", "error: bad element name"},
        {"<a:/>", "error: bad element name"},
        {"<a:1/>", "error: bad element name"},
        {"<_a.b-c:_d/>", "_d"},
        {"<a\xC3\xA9/>", "error: bad element name"},
        {"< a/>", "error: bad element name"},
        {"<>", "error: bad element name"},
    };
    // Printing c.text on a failure names the input that broke.
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

// 24 levels pass and 25 fail, whether the 25th is another e or the empty x, so a self-closing
// element counts as a level; only the first six characters are compared because a full shape is
// long.
TEST(XmlTest, DepthLimit) {
    EXPECT_EQ(parse(nested(24, false)).substr(0, 6), "e(e(e(");
    EXPECT_EQ(parse(nested(23, true)).substr(0, 6), "e(e(e(");
    EXPECT_EQ(parse(nested(25, false)), "error: nested too deeply");
    EXPECT_EQ(parse(nested(24, true)), "error: nested too deeply");
}

// The root plus 2047 children makes 2048 elements and parses; one more child is refused, so the
// count includes the root.
TEST(XmlTest, ElementLimit) {
    std::string many = "<r>";
    for (int i = 0; i < 2047; ++i) many += "<c/>";
    EXPECT_TRUE(parse_xml(many + "</r>"));
    EXPECT_EQ(parse(many + "<c/></r>"), "error: too many elements");
}

// 4096 characters of text pass; a 4097th fails whether it comes as a plain character, a CDATA
// section or decoded entities.
TEST(XmlTest, TextLimit) {
    std::string text(4096, 'x');
    EXPECT_TRUE(parse_xml("<a>" + text + "</a>"));
    EXPECT_EQ(parse("<a>" + text + "y</a>"), "error: text too long");
    // 4095 x plus two &amp; decode to 4097 characters, so the limit counts decoded text, not
    // source bytes.
    EXPECT_EQ(parse("<a>" + text.substr(1) + "&amp;&amp;</a>"), "error: text too long");
    EXPECT_EQ(parse("<a>" + text + "<![CDATA[y]]></a>"), "error: text too long");
    // Split around a child element, the parts still count together.
    EXPECT_EQ(parse("<a>" + text.substr(0, 2048) + "<b/>" + text.substr(0, 2049) + "</a>"), "error: text too long");
}

// Three services in total: the second is nested inside the first under x, so xml_descendants
// searches below its matches and returns them in document order.
TEST(XmlTest, Lookups) {
    auto doc = parse_xml(
        "<root><service><serviceType>a</serviceType><x><service><serviceType>b</serviceType></service></x>"
        "</service><service><serviceType> c </serviceType><errorCode> 718\n</errorCode></service></root>");
    ASSERT_TRUE(doc);
    auto services = xml_descendants(doc->children, "service");
    ASSERT_EQ(services.size(), 3u);
    EXPECT_EQ(xml_child(services[0]->children, "serviceType")->text, "a");
    EXPECT_EQ(xml_child(services[1]->children, "serviceType")->text, "b");
    // xml_child returns text untrimmed, spaces included.
    EXPECT_EQ(xml_child(services[2]->children, "serviceType")->text, " c ");
    // Name matching is case-sensitive: "servicetype" misses "serviceType".
    EXPECT_EQ(xml_child(services[0]->children, "servicetype"), nullptr);
    // The elements of the span itself are candidates, not only their descendants.
    EXPECT_EQ(xml_descendants(std::span(&*doc, 1), "root").size(), 1u);
    // The errorCode text " 718\n" comes back trimmed; a service without an errorCode child gives
    // nullopt.
    EXPECT_EQ(fault_error_code(services[2]->children), "718");
    EXPECT_EQ(fault_error_code(services[0]->children), std::nullopt);
    // Every direct child becomes a name and trimmed-text pair in document order, so " c " becomes
    // "c".
    auto args = soap_out_arguments(services[2]->children);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], (std::pair<std::string, std::string>("serviceType", "c")));
    EXPECT_EQ(args[1], (std::pair<std::string, std::string>("errorCode", "718")));
}

}  // namespace
}  // namespace vemo::portmap
