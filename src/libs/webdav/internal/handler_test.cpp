/*
 * Tests the WebDAV handler helpers: building a PROPFIND response from a request body and a table
 * of property producers, writing an XML answer with its content type, reading the Depth, Overwrite
 * and Content-Type headers, answering paths in order through a multistatus writer, and how that
 * writer ends or aborts its answer. Most tests are tables, where each case runs the function and
 * compares a compact summary or an error text with an expected string. Producers supplies the
 * property table for the PROPFIND tests. Its entries succeed, fail with an HTTP error given
 * directly, wrapped or traced, or echo the requested element.
 */
#include "libs/webdav/internal/handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "libs/webdav/internal/testing/requests.h"

namespace webdav::internal {
namespace {

// Has no producer in the table, so it is reported in the 404 propstat when requested as x:foo in
// the bodies below.
const Name kFoo{"urn:x", "foo"};
// Key of the echo producer; in the allprop case it comes last among the 200 properties.
const Name kEcho{"urn:x", "echo"};

// "code[local local] code[...]" of the propstats of r.
std::string Summary(const Response& r) {
  // Builds text such as "200[displayname resourcetype] 404[foo]". Propstats are joined by single
  // blanks, and each raw property is marshalled to XML only to read its element name back.
  std::string out;
  for (const PropStat& ps : r.PropStats) {
    if (!out.empty()) out += ' ';
    out += std::to_string(ps.Status.Code) + "[";
    for (size_t i = 0; i < ps.Prop.Raw.size(); ++i) {
      std::string xml;
      XmlWriter w(xml);
      // Each value gets a fresh writer, so xml holds just this one element.
      ps.Prop.Raw[i].MarshalXML(w);
      // The local name is what follows "<" up to the blank before xmlns.
      out += (i ? " " : "") + xml.substr(1, xml.find(' ') - 1);
    }
    out += "]";
  }
  return out;
}

// A fresh table is built for each use, because NewPropFindResponse may add entries to the table it
// is given (see the resourcetype check).
PropFindFuncs Producers() {
  return {
      {DisplayNameName,
       [](const RawXMLValue&) -> commerr::Result<RawXMLValue> {
         // Always succeeds, so displayname lands in the 200 propstat.
         return EncodeRawXMLElement(DisplayName{"Cal"});
       }},
      {GetETagName,
       [](const RawXMLValue&) -> commerr::Result<RawXMLValue> {
         // A 403 returned directly through Unexpected yields the 403 propstat.
         return commerr::Unexpected(HTTPErrorf(403, "no"));
       }},
      // Wrapped or traced, an HTTPError is not looked into.
      {GetContentTypeName,
       [](const RawXMLValue&) -> commerr::Result<RawXMLValue> {
         // Returned through commerr::Err, and the table expects it in the 500 propstat rather than
         // 403.
         return commerr::Err(HTTPErrorf(403, "no"));
       }},
      {GetContentLengthName,
       [](const RawXMLValue&) -> commerr::Result<RawXMLValue> {
         // The 404 inside the wrap is likewise reported as 500.
         return commerr::Unexpected(commerr::Wrap(HTTPErrorf(404, "no"), "wrapped"));
       }},
      // Gets the requested element as received.
      {kEcho,
       [](const RawXMLValue& requested) -> commerr::Result<RawXMLValue> { return requested; }},
  };
}

// Shows that names in a prop list keep request order within each status group, and that comments
// and text between them are skipped. Allprop overrides a prop list and reports every producer,
// resourcetype included; the included x:foo, having no producer, is not reported. Propname reports
// every name as 200, an empty prop gives no propstats, and an include alone is a 400.
TEST(NewPropFindResponse, Table) {
  const struct {
    const char* body;
    const char* want;  // the propstats, or the error text
  } cases[] = {
      {"<propfind xmlns=\"DAV:\"><prop><displayname/><x:foo xmlns:x=\"urn:x\"/><getetag/>"
       "<getcontenttype/><getcontentlength/></prop></propfind>",
       "200[displayname] 404[foo] 403[getetag] 500[getcontenttype getcontentlength]"},
      {"<propfind xmlns=\"DAV:\"><prop><x:foo xmlns:x=\"urn:x\"/><!-- c -->text<displayname/>"
       "<resourcetype/></prop></propfind>",
       "404[foo] 200[displayname resourcetype]"},
      {"<propfind xmlns=\"DAV:\"><allprop/><include><x:foo xmlns:x=\"urn:x\"/></include>"
       "</propfind>",
       "200[displayname resourcetype echo] 500[getcontentlength getcontenttype] 403[getetag]"},
      {"<propfind xmlns=\"DAV:\"><allprop/><propname/></propfind>",
       "200[displayname getcontentlength getcontenttype getetag resourcetype echo]"},
      {"<propfind xmlns=\"DAV:\"><prop><getetag/></prop><allprop/></propfind>",
       "200[displayname resourcetype echo] 500[getcontentlength getcontenttype] 403[getetag]"},
      {"<propfind xmlns=\"DAV:\"><prop/></propfind>", ""},
      {"<propfind xmlns=\"DAV:\"><include/></propfind>",
       "400 Bad Request: webdav: request missing propname, allprop or prop element"},
  };
  for (const auto& c : cases) {
    auto root = ReadXMLElement(c.body);
    ASSERT_TRUE(root) << c.body;
    PropFind pf;
    // Decode signals failure with a truthy error, so success is asserted false.
    ASSERT_FALSE(root->Decode(pf)) << c.body;
    // Rebuilt for each case because the response call adds to the table.
    PropFindFuncs props = Producers();
    auto r = NewPropFindResponse("/p/", pf, props);
    if (!r) {
      EXPECT_EQ(r.error().Text(), c.want) << c.body;
      continue;
    }
    EXPECT_EQ(Summary(*r), c.want) << c.body;
    ASSERT_EQ(r->Hrefs.size(), 1u);
    EXPECT_EQ(r->Hrefs[0].Path, "/p/");
    // The response-level status stays 200 even with no propstats, as in the empty prop case.
    EXPECT_EQ(r->Status->Code, 200);
    EXPECT_TRUE(props.contains(ResourceTypeName)) << "added to the caller's table";
  }
}

// The echo producer returns what it received, so the marshalled output proves that attributes,
// text and child elements reach the producer intact. The counter proves that propname calls no
// producer.
TEST(NewPropFindResponse, PropertiesGetTheRequestedElementAndPropnameCallsNothing) {
  auto root = ReadXMLElement(
      "<propfind xmlns=\"DAV:\"><prop><x:echo xmlns:x=\"urn:x\" a=\"1\">t<x:in/></x:echo>"
      "<resourcetype/></prop></propfind>");
  ASSERT_TRUE(root);
  PropFind pf;
  ASSERT_FALSE(root->Decode(pf));
  int calls = 0;
  PropFindFuncs props = Producers();
  // Replaces the resourcetype producer with one that counts its calls.
  props[ResourceTypeName] = [&](const RawXMLValue&) -> commerr::Result<RawXMLValue> {
    ++calls;
    return EncodeRawXMLElement(NewResourceType({CollectionName}));
  };
  auto r = NewPropFindResponse("/p/", pf, props);
  ASSERT_TRUE(r);
  std::string xml;
  XmlWriter w(xml);
  r->PropStats[0].Prop.MarshalXML(w);
  // Both properties succeed, so they share the first propstat; each element is written with its
  // own xmlns.
  EXPECT_EQ(xml,
            "<prop xmlns=\"DAV:\"><echo xmlns=\"urn:x\" a=\"1\">t<in xmlns=\"urn:x\"></in></echo>"
            "<resourcetype xmlns=\"DAV:\"><collection xmlns=\"DAV:\"></collection></resourcetype>"
            "</prop>");
  EXPECT_EQ(calls, 1);

  // Same table, now with propname only: the count must stay at 1.
  pf = PropFind{};
  pf.PropName = true;
  ASSERT_TRUE(NewPropFindResponse("/p/", pf, props));
  EXPECT_EQ(calls, 1);
}

// ServeXML appends its content type rather than replacing one already set, and puts the XML
// declaration before the first element.
TEST(ServeXMLTest, AddsTheContentTypeAndWritesTheDeclaration) {
  http::Response w;
  w.headers.Set("Content-Type", "text/calendar");
  XmlWriter x = ServeXML(w);
  x.EmptyElement({"DAV:", "a"});
  EXPECT_EQ(w.headers.Values("Content-Type"),
            (std::vector<std::string>{"text/calendar", "text/xml; charset=\"utf-8\""}));
  EXPECT_EQ(w.body, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a xmlns=\"DAV:\"></a>");
}

// Only the exact tokens are accepted; other case, blanks and other digits are refused. A bad Depth
// is a plain error rather than an HTTPError, so FindHTTPError finds none.
TEST(HeaderReaders, DepthAndOverwrite) {
  EXPECT_EQ(*ParseDepth("0"), Depth::kZero);
  EXPECT_EQ(*ParseDepth("1"), Depth::kOne);
  EXPECT_EQ(*ParseDepth("infinity"), Depth::kInfinity);
  for (const char* bad : {"", "2", "Infinity", " 1", "1 "}) {
    auto d = ParseDepth(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(d.error().Text(), "webdav: invalid Depth value");
    EXPECT_EQ(FindHTTPError(d.error()), nullptr);
  }
  EXPECT_TRUE(*ParseOverwrite("T"));
  EXPECT_FALSE(*ParseOverwrite("F"));
  for (const char* bad : {"", "t", "true"})
    EXPECT_EQ(ParseOverwrite(bad).error().Text(), "webdav: invalid Overwrite value");
}

// Each input maps either to the lowercased type with its parameters dropped, or to a mime error.
// The three slash-related error texts show where parsing stopped.
TEST(HeaderReaders, MediaType) {
  const struct {
    const char* in;
    const char* want;  // the type, or the error text
  } cases[] = {
      {"text/xml", "text/xml"},
      {" Application/XML ", "application/xml"},
      {"text/calendar; charset=utf-8", "text/calendar"},
      {"text/xml;charset=\"utf-8\" ; q=\"a\\\"b;c\"", "text/xml"},
      {"text/vcard;", "text/vcard"},
      {"text/vcard; ;version=4.0", "text/vcard"},
      {"", "mime: no media type"},
      {"  ; charset=utf-8", "mime: no media type"},
      {"text", "mime: expected slash after first token"},
      {"/xml", "mime: expected slash after first token"},
      {"te{xt/xml", "mime: expected slash after first token"},
      {"text/", "mime: expected token after slash"},
      {"text/x/ml", "mime: unexpected content after media subtype"},
      {"text/x}ml", "mime: unexpected content after media subtype"},
      {"text/xml charset=utf-8", "mime: unexpected content after media subtype"},
      {"text/xml; charset", "mime: invalid media parameter"},
      {"text/xml; charset=", "mime: invalid media parameter"},
      {"text/xml; =utf-8", "mime: invalid media parameter"},
      {"text/xml; charset=\"utf-8", "mime: invalid media parameter"},
      {"text/xml; charset=utf 8", "mime: invalid media parameter"},
      {"text/xml; charset=a,b", "mime: invalid media parameter"},
  };
  for (const auto& c : cases) {
    auto got = ParseMediaType(c.in);
    // When parsing fails, the error text is compared in place of the type.
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.in;
  }
  // The XML bodies of the methods are refused for any type that does not parse.
  http::Request r;
  r.body = "<a xmlns=\"DAV:\"/>";
  RawXMLValue root;
  // Both XML types are accepted, with the charset parameter of the second ignored.
  for (const char* type : {"text/xml", "application/xml; charset=utf-8"}) {
    r.headers.Set("Content-Type", type);
    EXPECT_FALSE(DecodeXMLRootRequest(r, root)) << type;
  }
  // An empty, non-XML or unparsable Content-Type all give the same 400.
  for (const char* type : {"", "text/plain", "text/xml; charset", "text/{xml}"}) {
    r.headers.Set("Content-Type", type);
    commerr::Error err = DecodeXMLRootRequest(r, root);
    ASSERT_TRUE(err) << type;
    EXPECT_EQ(err.Text(), "400 Bad Request: webdav: expected application/xml request") << type;
  }
}

// The hrefs of a multistatus document, in order.
std::vector<std::string> HrefsOf(const std::string& doc) {
  // testing::Hrefs reads from a response, so the document is put in a response body.
  http::Response w;
  w.body = doc;
  return testing::Hrefs(w);
}

// AnswerInOrder must write one response per path, in the order of paths, whatever order the read
// callback hands results over in. Paths that are missing without an href, not kept, or never
// handed over are left out. largest records the biggest batch the read callback receives, which
// must not exceed kAnswerWindow.
TEST(AnswerInOrder, AnswersFollowThePathsWhateverTheStoreHandsOver) {
  const commerr::Error missing = HTTPErrorf(404, "Not found");
  std::vector<std::string> paths;
  for (int i = 0; i < 250; ++i) paths.push_back("/c/" + std::to_string(i));
  const struct {
    const char* name;
    // The store's read of some paths: each handed over in this order (indexes into them).
    std::function<std::vector<size_t>(size_t n)> order;
    std::function<bool(size_t i)> found;   // which of all the paths the store holds
    bool errorsAnswered;                   // hrefOf names the href of a missing one
    std::function<bool(size_t i)> kept;    // which found ones keep answers
    std::function<bool(size_t i)> listed;  // which paths the answer holds, in path order
  } cases[] = {
      {"backwards, every one found",
       [](size_t n) {
         std::vector<size_t> o(n);
         for (size_t i = 0; i < n; ++i) o[i] = n - 1 - i;
         return o;
       },
       [](size_t) { return true; }, true, [](size_t) { return true; }, [](size_t) { return true; }},
      // As the store's walk gives them: found first, missing after.
      {"missing after found",
       [](size_t n) {
         std::vector<size_t> o;
         for (size_t i = 0; i < n; i += 2) o.push_back(i);
         for (size_t i = 1; i < n; i += 2) o.push_back(i);
         return o;
       },
       [](size_t i) { return i % 2 == 0; }, true, [](size_t) { return true; },
       [](size_t) { return true; }},
      {"missing left out, some not kept",
       [](size_t n) {
         std::vector<size_t> o(n);
         // With n = 10 this gives 0 7 4 1 8 5 2 9 6 3, each index once.
         for (size_t i = 0; i < n; ++i) o[i] = (i * 7) % n;  // n is no multiple of 7
         return o;
       },
       [](size_t i) { return i % 3 != 0; }, false, [](size_t i) { return i % 5 != 0; },
       [](size_t i) { return i % 3 != 0 && i % 5 != 0; }},
      {"some never handed over",
       [](size_t n) {
         std::vector<size_t> o;
         for (size_t i = n; i-- > 0;)
           if (i % 10 != 4) o.push_back(i);
         return o;
       },
       [](size_t) { return true; }, true, [](size_t) { return true; },
       [](size_t i) { return i % 10 != 4; }},
  };
  const ctx::Context bg = ctx::Background();
  for (const auto& c : cases) {
    http::Response w;
    MultiStatusWriter out(bg, w);
    size_t largest = 0;
    // Plays the store: for each batch it hands over each path in c.order, as the path itself when
    // found or as the 404 error when not. It stops at the first error that each returns.
    auto read = [&](const std::vector<std::string>& some, const auto& each) -> commerr::Error {
      largest = std::max(largest, some.size());
      for (size_t at : c.order(some.size())) {
        // Paths are "/c/N", so dropping the first three characters leaves N.
        const size_t i = std::stoul(some[at].substr(3));
        commerr::Result<std::string> obj = some[at];
        if (!c.found(i)) obj = commerr::Unexpected(missing);
        if (commerr::Error err = each(some[at], std::move(obj))) return err;
      }
      return {};
    };
    commerr::Error err = AnswerInOrder<std::string>(
        out, paths, read,
        [&](const std::string& path) {
          // When errorsAnswered is set, a missing path is answered under its own href; otherwise
          // it is left out.
          return c.errorsAnswered ? std::optional<std::string>(path) : std::nullopt;
        },
        [&](const std::string& p) { return c.kept(std::stoul(p.substr(3))); },
        [](const std::string& p) -> commerr::Result<internal::Response> {
          return NewOKResponse(p);
        });
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    // Finishing with no error must itself succeed.
    ASSERT_FALSE(out.Finish(err)) << c.name;
    std::vector<std::string> want;
    for (size_t i = 0; i < paths.size(); ++i)
      if (c.listed(i)) want.push_back(paths[i]);
    EXPECT_EQ(HrefsOf(w.body), want) << c.name;
    EXPECT_LE(largest, kAnswerWindow) << c.name;
  }
}

// Each case adds responses, may cancel the request before Finish, and passes Finish an error. It
// then checks the status asked for in place of 207, whether the whole document went out, and
// whether the stream was aborted. The table shows the rule: once a piece has been sent, a failure
// can only abort the stream. Before that, a failure turns into a status: 500 for a plain error,
// 503 when the request ended or the stream refused.
TEST(MultiStatusWriter, FinishEndsTheAnswerOrCutsItShort) {
  const commerr::Error lost = commerr::New("connection lost");
  // About 80 octets each: a few thousand make several pieces.
  const size_t kMany = 3 * MultiStatusWriter::kFlushBytes / 80;
  const struct {
    const char* name;
    size_t responses;    // added before Finish
    commerr::Error err;  // what stopped the making
    bool gone;           // the server's stream refuses every piece
    bool ended;          // the request ends before Finish
    int status;          // the answer to send in place of the 207 (0: none)
    bool whole;          // what went out is the whole document
    bool aborted;
  } cases[] = {
      {"complete in one piece", 3, {}, false, false, 0, true, false},
      {"complete in several", kMany, {}, false, false, 0, true, false},
      {"fails before any piece", 3, lost, false, false, 500, false, false},
      {"fails after a piece", kMany, lost, false, false, 0, false, true},
      {"request ended before any piece", 3, {}, false, true, 503, false, false},
      {"request ended after a piece", kMany, {}, false, true, 0, false, true},
      {"first piece refused", kMany, ErrAnswerGone, true, false, 503, false, false},
      {"refused at the end", 3, {}, true, false, 503, false, false},
  };
  for (const auto& c : cases) {
    testing::RecordingStream stream(c.gone);
    http::Response w;
    w.stream = &stream;
    // A cancellable context lets a case end the request before Finish; the second cancel call
    // releases it in every case.
    auto [rc, cancel] = ctx::WithCancel(ctx::Background());
    MultiStatusWriter out(rc, w);
    for (size_t i = 0; i < c.responses; ++i) out.Add(NewOKResponse("/p/" + std::to_string(i)));
    if (c.ended) cancel();
    commerr::Error err = out.Finish(c.err);
    cancel();
    const HTTPError* h = FindHTTPError(err);
    // Reduces Finish's result to a number: 0 on success, the HTTPError code when one is found,
    // otherwise 500.
    EXPECT_EQ(err ? (h ? h->Code : 500) : 0, c.status) << c.name;
    EXPECT_EQ(!stream.sent.empty() && stream.sent.ends_with("</multistatus>"), c.whole) << c.name;
    // A complete document must hold every added response.
    if (c.whole) EXPECT_EQ(HrefsOf(stream.sent).size(), c.responses) << c.name;
    EXPECT_EQ(stream.aborted, c.aborted) << c.name;
  }
}

}  // namespace
}  // namespace webdav::internal
