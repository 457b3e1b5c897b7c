#include "libs/webdav/internal/xml.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "libs/webdav/internal/elements.h"

namespace webdav::internal {
namespace {

const Name kCal{"urn:ietf:params:xml:ns:caldav", "calendar-home-set"};

std::string Written(const std::function<void(XmlWriter&)>& write) {
  std::string out;
  XmlWriter w(out);
  write(w);
  return out;
}

TEST(XmlWriter, Rules) {
  const struct {
    const char* what;
    std::function<void(XmlWriter&)> write;
    std::string want;
  } cases[] = {
      {"a namespaced element declares it even inside the same namespace; local-only children "
       "lie in their parent's; empty elements are a start and an end tag",
       [](XmlWriter& w) {
         PropStat ps;
         ps.Status.Code = 404;
         ps.MarshalXML(w);
       },
       "<propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\"></prop><status>HTTP/1.1 404 Not "
       "Found</status></propstat>"},
      {"an href of another namespace's element declares DAV: itself",
       [](XmlWriter& w) {
         w.Start(kCal);
         w.TextElement({kNamespace, "href"}, "/caldav/u/");
         w.End();
       },
       "<calendar-home-set xmlns=\"urn:ietf:params:xml:ns:caldav\"><href "
       "xmlns=\"DAV:\">/caldav/u/</href></calendar-home-set>"},
      {"text escapes, carriage return as a character reference",
       [](XmlWriter& w) { DisplayName{"a\r\nb\t<&>\"'"}.MarshalXML(w); },
       "<displayname xmlns=\"DAV:\">a&#xD;\nb\t&lt;&amp;&gt;&#34;&#39;</displayname>"},
      {"what XML cannot carry becomes U+FFFD",
       [](XmlWriter& w) { w.Text(std::string("a\x01\xff\0b\xef\xbf\xbe", 8)); },
       "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "b\xef\xbf\xbd"},
      {"attributes: escapes, a prefix per foreign namespace, xml:lang, no stray declarations",
       [](XmlWriter& w) {
         w.Start({"urn:x", "e"}, {{{"", "a"}, "1\n2\t\"<"},
                                  {{"urn:y", "b"}, "y"},
                                  {{"http://www.w3.org/XML/1998/namespace", "lang"}, "ru"},
                                  {{"", "xmlns"}, "urn:evil"}});
         w.End();
       },
       "<e xmlns=\"urn:x\" a=\"1&#xA;2&#x9;&#34;&lt;\" xmlns:ns1=\"urn:y\" ns1:b=\"y\" "
       "xml:lang=\"ru\"></e>"},
      {"a received element without a namespace stays without one",
       [](XmlWriter& w) {
         NewRawXMLElement({"urn:x", "outer"}, {}, {NewRawXMLElement({"", "inner"})}).MarshalXML(w);
       },
       "<outer xmlns=\"urn:x\"><inner xmlns=\"\"></inner></outer>"},
      {"comments and processing instructions cannot end early",
       [](XmlWriter& w) {
         w.Comment("a--b-");
         w.ProcInst("pi", "x?>y?");
       },
       "<!--a- -b- --><?pi x? >y? ?>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Written(c.write), c.want) << c.what;
}

// A prop as a client might send it: prefixes, unknown elements with attributes, texts,
// comments, CDATA and a processing instruction.
constexpr char kProp[] =
    "<?xml version=\"1.0\"?>\n"
    "<D:prop xmlns:D=\"DAV:\" xmlns:X=\"urn:x\">\n"
    "  <D:displayname/>\n"
    "  <X:custom X:flag=\"on\" plain=\"a&amp;b\">t1<!-- note --><X:deep>in</X:deep>"
    "<![CDATA[<raw>]]><?app data?></X:custom>\n"
    "  <unqualified xmlns=\"\">u\r\nv</unqualified>\n"
    "</D:prop>";

TEST(RawXMLValue, KeepsAReceivedElementWholeAndWritesItBack) {
  auto root = ReadXMLElement(kProp);
  ASSERT_TRUE(root) << root.error().Text();
  Prop prop;
  ASSERT_FALSE(root->Decode(prop));
  ASSERT_EQ(prop.Raw.size(), 3u);
  EXPECT_EQ(prop.Raw[1].XMLName(), (Name{"urn:x", "custom"}));
  EXPECT_EQ(prop.Raw[2].XMLName(), (Name{"", "unqualified"}));
  EXPECT_EQ(prop.Get({"urn:x", "custom"}), &prop.Raw[1]);
  EXPECT_EQ(prop.Get({"DAV:", "custom"}), nullptr);

  const std::string want =
      "<prop xmlns=\"DAV:\"><displayname xmlns=\"DAV:\"></displayname>"
      "<custom xmlns=\"urn:x\" xmlns:ns1=\"urn:x\" ns1:flag=\"on\" plain=\"a&amp;b\">t1"
      "<!-- note --><deep xmlns=\"urn:x\">in</deep>&lt;raw&gt;<?app data?></custom>"
      "<unqualified xmlns=\"\">u\nv</unqualified></prop>";
  std::string out;
  XmlWriter w(out);
  prop.MarshalXML(w);
  EXPECT_EQ(out, want);

  // Read back, the same elements come out again.
  auto again = ReadXMLElement(out);
  ASSERT_TRUE(again) << again.error().Text();
  std::string twice;
  XmlWriter w2(twice);
  again->MarshalXML(w2);
  EXPECT_EQ(twice, want);
}

TEST(RawXMLValue, TokenStream) {
  RawXMLValue v =
      NewRawXMLElement({"urn:x", "a"}, {{{"", "k"}, "v"}},
                       {RawXMLValue{CharData{"t"}, {}, nullptr}, NewRawXMLElement({"urn:x", "b"})});
  auto stream = v.TokenReader();
  ASSERT_TRUE(stream);
  std::vector<std::string> seen;
  while (auto t = stream->Next()) {
    std::visit(
        [&](const auto& tok) {
          using T = std::decay_t<decltype(tok)>;
          if constexpr (std::is_same_v<T, StartElement>) seen.push_back("<" + tok.name.Local);
          if constexpr (std::is_same_v<T, EndElement>) seen.push_back("</" + tok.name.Local);
          if constexpr (std::is_same_v<T, CharData>) seen.push_back(tok.text);
        },
        *t);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"<a", "t", "<b", "</b", "</a"}));
  EXPECT_FALSE(stream->Next());
  EXPECT_EQ(v.XMLName(), (Name{"urn:x", "a"}));
  EXPECT_FALSE(v.children[0].XMLName());
}

TEST(RawXMLValue, MarshalOnlyValuesAreNeverRead) {
  const char kWant[] = "webdav: called RawXMLValue.TokenReader on a marshal-only XML value";
  RawXMLValue record = EncodeRawXMLElement(DisplayName{"x"});
  EXPECT_EQ(commerr::UnTrace(record.TokenReader().error()).Text(), kWant);
  DisplayName d;
  EXPECT_EQ(commerr::UnTrace(record.Decode(d)).Text(), kWant);
  // Also when only a child is one.
  RawXMLValue holder = NewRawXMLElement(DisplayNameName, {}, {record});
  EXPECT_EQ(commerr::UnTrace(holder.Decode(d)).Text(), kWant);
  // Writing is what they are for.
  std::string out;
  XmlWriter w(out);
  holder.MarshalXML(w);
  EXPECT_EQ(
      out, "<displayname xmlns=\"DAV:\"><displayname xmlns=\"DAV:\">x</displayname></displayname>");
}

TEST(RawXMLValue, DecodeChecksTheRecordName) {
  DisplayName d;
  EXPECT_EQ(NewRawXMLElement({"DAV:", "owner"}).Decode(d).Text(),
            "expected element type <displayname> but have <owner>");
  EXPECT_EQ(NewRawXMLElement({"urn:x", "displayname"}).Decode(d).Text(),
            "expected element <displayname> in name space DAV: but have urn:x");
  EXPECT_EQ(NewRawXMLElement({"", "displayname"}).Decode(d).Text(),
            "expected element <displayname> in name space DAV: but have no name space");
  RawXMLValue leaf{CharData{"x"}, {}, nullptr};
  EXPECT_EQ(leaf.Decode(d).Text(), "EOF");
}

TEST(ReadXMLElement, RefusesHostileAndMalformedBodies) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  std::string many_attrs = "<a";
  for (int i = 0; i < 100000; ++i) many_attrs += " a" + std::to_string(i) + "=\"\"";
  many_attrs += "/>";
  std::string many_prefixes = "<a";
  for (int i = 0; i < 300; ++i) many_prefixes += "><b xmlns:p" + std::to_string(i) + "=\"urn:p\"";
  many_prefixes += "/>";

  const struct {
    const char* what;
    std::string body;
    const char* want;  // the whole text, or null: any short syntax error
  } cases[] = {
      {"empty", "", "EOF"},
      {"blank", " \r\n\t", "EOF"},
      {"unclosed", "<a>", nullptr},
      {"mismatched", "<a></b>", nullptr},
      {"two roots", "<a/><b/>", nullptr},
      {"not XML", "{\"json\": true}", nullptr},
      {"invalid UTF-8", "<a>\xff\xfe</a>", nullptr},
      {"unbound prefix", "<x:a/>", nullptr},
      {"undeclared entity", "<a>&foo;</a>", nullptr},
      {"entity declaration", "<!DOCTYPE a [<!ENTITY e \"x\">]><a/>",
       "XML syntax error on line 1: entity declarations are not accepted"},
      {"external entity", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>",
       "XML syntax error on line 1: entity declarations are not accepted"},
      {"parameter entity", "<!DOCTYPE a [<!ENTITY % p \"x\">]><a/>",
       "XML syntax error on line 1: entity declarations are not accepted"},
      {"nesting beyond the limit", nested(kMaxXMLDepth + 1),
       "XML syntax error on line 1: elements nested too deep"},
      {"nesting beyond the parser's own limit", nested(100000),
       "XML syntax error on line 1: elements nested too deep"},
      {"huge attribute", "<a v=\"" + std::string(kMaxXMLAttrValue + 1, 'x') + "\"/>",
       "XML syntax error on line 1: attribute value too long"},
      {"many attributes", many_attrs,
       "XML syntax error on line 1: too many attributes in one element"},
      {"many prefixes", many_prefixes,
       "XML syntax error on line 1: too many namespace prefix declarations"},
      {"too large", "<a>" + std::string(kMaxXMLBody, ' ') + "</a>",
       "XML syntax error on line 1: document too large"},
  };
  for (const auto& c : cases) {
    auto v = ReadXMLElement(c.body);
    ASSERT_FALSE(v) << c.what;
    std::string text = v.error().Text();
    if (c.want) {
      EXPECT_EQ(text, c.want) << c.what;
    } else {
      EXPECT_TRUE(text.starts_with("XML syntax error on line ")) << c.what << ": " << text;
      EXPECT_LT(text.size(), 220u) << c.what;
      EXPECT_EQ(text.find('\n'), std::string::npos) << c.what;
    }
  }
  // At the limits themselves the body is read.
  EXPECT_TRUE(ReadXMLElement(nested(kMaxXMLDepth)));
  EXPECT_TRUE(ReadXMLElement("<!DOCTYPE a><a v=\"" + std::string(kMaxXMLAttrValue, 'x') + "\"/>"));
}

}  // namespace
}  // namespace webdav::internal
