/*
 * Tests the WebDAV element records and the error helpers they build on. XML writes a record to a
 * string, and Read parses a body and decodes it into a record, failing the test on either error.
 * The cases cover HTTPError texts and unwrapping, hiding traces, Error elements as errors, the
 * grouping order of EncodeProp, error responses, Prop::Decode, request bodies, reading a
 * multistatus back, and write-then-read round trips of the property records.
 */
#include "libs/webdav/internal/elements.h"

#include <gtest/gtest.h>

#include <string>

#include "libs/journal/journal.h"

namespace webdav::internal {
namespace {

template <class T>
std::string XML(const T& record) {
  std::string out;
  XmlWriter w(out);
  record.MarshalXML(w);
  return out;
}

template <class T>
T Read(std::string_view body) {
  T record;
  auto root = ReadXMLElement(body);
  EXPECT_TRUE(root) << root.error().Text();
  if (root) {
    commerr::Error err = root->Decode(record);
    EXPECT_FALSE(err) << err.Text();
  }
  return record;
}

TEST(HTTPErrorTest, TextAndUnwrapping) {
  commerr::Error cause = commerr::New("cause");
  commerr::Error e = MakeHTTPError(403, cause);
  EXPECT_EQ(e.Text(), "403 Forbidden: cause");
  EXPECT_EQ(MakeHTTPError(404).Text(), "404 Not Found");
  EXPECT_EQ(HTTPErrorf(400, "bad {}", 7).Text(), "400 Bad Request: bad 7");
  // Is still finds the cause through the HTTPError wrapper.
  EXPECT_TRUE(commerr::Is(e, cause));  // unwrapping passes through
  EXPECT_TRUE(IsNotFound(commerr::Wrap(MakeHTTPError(404), "wrapped")));
  EXPECT_FALSE(IsNotFound(MakeHTTPError(403)));
  // A traced error offers no unwrapping step.
  EXPECT_FALSE(IsNotFound(commerr::Trace(MakeHTTPError(404))));
  // Tracing hides the HTTPError from FindHTTPError; UnTrace on the next line makes it reachable
  // again.
  EXPECT_EQ(FindHTTPError(commerr::Trace(e)), nullptr);
  EXPECT_EQ(FindHTTPError(commerr::UnTrace(commerr::Trace(e)))->Code, 403);
}

TEST(HTTPErrorTest, UntracedTextHidesTracesAtAnyDepth) {
  commerr::Error inner = commerr::Trace(commerr::Trace(commerr::New("disk full")));
  // Checks that the input really carries a trace marker, or the cases below would prove nothing.
  ASSERT_NE(inner.Text().find("TRACE"), std::string::npos);
  const struct {
    commerr::Error err;
    const char* want;
  } cases[] = {
      {inner, "disk full"},
      {commerr::Trace(MakeHTTPError(500, inner)), "500 Internal Server Error: disk full"},
      {MakeHTTPError(404, commerr::Wrap(inner, "lookup (" + inner.Text() + ") failed")),
       "404 Not Found: lookup (disk full) failed"},
      {commerr::New("a [.../x/y.cpp:1] b"), "a [.../x/y.cpp:1] b"},
  };
  for (const auto& c : cases) EXPECT_EQ(UntracedText(c.err), c.want);
}

TEST(ErrorElement, IsAnErrorWhoseTextIsItsXML) {
  Error e{{NewRawXMLElement({"DAV:", "no-conflicting-lock"})}};
  commerr::Error err = MakeHTTPError(409, e.AsError());
  // The text is the status, then the element written as XML.
  EXPECT_EQ(err.Text(),
            "409 Conflict: <error xmlns=\"DAV:\"><no-conflicting-lock "
            "xmlns=\"DAV:\"></no-conflicting-lock></error>");
  ASSERT_NE(FindErrorElement(err), nullptr);
  EXPECT_EQ(FindErrorElement(err)->Raw.size(), 1u);
  // A traced error hides the element as well.
  EXPECT_EQ(FindErrorElement(commerr::Trace(err)), nullptr);
}

TEST(ResponseTest, EncodePropKeepsTheOrderOfFirstUse) {
  Response r = NewOKResponse("/a b/");
  // The 200 propstat comes first and gathers both the display name and the length. The OK status
  // of the response itself comes last in the output.
  r.EncodeProp(200, DisplayName{"one"});
  r.EncodeProp(404, NewRawXMLElement(GetETagName));
  r.EncodeProp(200, GetContentLength{42});
  EXPECT_EQ(XML(r),
            "<response xmlns=\"DAV:\"><href>/a%20b/</href>"
            "<propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\">"
            "<displayname xmlns=\"DAV:\">one</displayname>"
            "<getcontentlength xmlns=\"DAV:\">42</getcontentlength></prop>"
            "<status>HTTP/1.1 200 OK</status></propstat>"
            "<propstat xmlns=\"DAV:\"><prop xmlns=\"DAV:\"><getetag xmlns=\"DAV:\"></getetag>"
            "</prop><status>HTTP/1.1 404 Not Found</status></propstat>"
            "<status>HTTP/1.1 200 OK</status></response>");
}

TEST(ResponseTest, NewErrorResponse) {
  commerr::Error cause = commerr::New("cause");
  Error element{{NewRawXMLElement({"DAV:", "need-privileges"})}};
  const struct {
    commerr::Error err;
    int code;
    const char* description;
    bool with_element;
  } cases[] = {
      {MakeHTTPError(403, cause), 403, "403 Forbidden: cause", false},
      // The server's own failures keep their cause to the log.
      {commerr::Trace(MakeHTTPError(403, cause)), 500, "500 Internal Server Error", false},
      {MakeHTTPError(403, commerr::Trace(cause)), 403, "403 Forbidden: cause", false},
      {commerr::Trace(cause), 500, "500 Internal Server Error", false},
      {MakeHTTPError(503, cause), 503, "503 Service Unavailable", false},
      {MakeHTTPError(403, element.AsError()), 403,
       "403 Forbidden: <error xmlns=\"DAV:\"><need-privileges "
       "xmlns=\"DAV:\"></need-privileges></error>",
       true},
  };
  // Captures the log, so the check at the end can see that a hidden cause was still written there.
  journal::ScopedCapture log;
  for (const auto& c : cases) {
    Response r = NewErrorResponse("/x", c.err);
    ASSERT_EQ(r.Hrefs.size(), 1u);
    EXPECT_EQ(r.Hrefs[0].Path, "/x");
    EXPECT_EQ(r.Status->Code, c.code) << c.description;
    EXPECT_EQ(r.ResponseDescription, c.description);
    EXPECT_EQ(r.Error.has_value(), c.with_element) << c.description;
  }
  // The cause of a 500 answer reaches the log even though the description omits it.
  EXPECT_TRUE(log.sink().HasSubstr("[DAV] answered 500: cause"));
}

TEST(PropTest, DecodeFindsTheRecordOrNames404) {
  // The content length has spaces around it, which must be trimmed.
  Prop prop = Read<Prop>(
      "<prop xmlns=\"DAV:\"><getetag>\"v1\"</getetag><getcontentlength> 12 </getcontentlength>"
      "</prop>");
  GetETag etag;
  EXPECT_FALSE(prop.Decode(etag));
  EXPECT_EQ(etag.ETag.Text, "v1");
  GetContentLength length;
  EXPECT_FALSE(prop.Decode(length));
  EXPECT_EQ(length.Length, 12);

  DisplayName name;
  commerr::Error err = prop.Decode(name);
  ASSERT_NE(FindHTTPError(err), nullptr);
  EXPECT_EQ(FindHTTPError(err)->Code, 404);
  // The 404 text names the missing property as {namespace local}.
  EXPECT_EQ(err.Text(), "404 Not Found: missing property {DAV: displayname}");

  Prop bad = Read<Prop>("<prop xmlns=\"DAV:\"><getcontentlength>x</getcontentlength></prop>");
  // A length that does not parse surfaces the ParseInt error unchanged.
  EXPECT_EQ(bad.Decode(length).Text(), "strconv.ParseInt: parsing \"x\": invalid syntax");
}

TEST(RequestBodies, Decode) {
  // The namespace is given by a prefix, and the prop holds an element of another namespace
  // alongside the DAV one.
  PropFind names = Read<PropFind>(
      "<A:propfind xmlns:A=\"DAV:\"><A:prop><A:getetag/><C:x xmlns:C=\"urn:c\"/></A:prop>"
      "</A:propfind>");
  ASSERT_TRUE(names.Prop);
  EXPECT_EQ(names.Prop->Raw.size(), 2u);
  EXPECT_FALSE(names.AllProp || names.PropName || names.Include);

  // allprop and propname can both be set in one body; include keeps its foreign child.
  PropFind all = Read<PropFind>(
      "<propfind xmlns=\"DAV:\"><allprop/><include><x xmlns=\"urn:c\"/></include><propname/>"
      "</propfind>");
  EXPECT_TRUE(all.AllProp);
  EXPECT_TRUE(all.PropName);
  ASSERT_TRUE(all.Include);
  EXPECT_EQ(all.Include->Raw.size(), 1u);
  EXPECT_FALSE(all.Prop);
  // A prop element of another namespace is not the DAV one.
  EXPECT_FALSE(Read<PropFind>("<propfind xmlns=\"DAV:\"><prop xmlns=\"urn:c\"/></propfind>").Prop);

  // The body has set, remove, set, which reads as two sets and one remove.
  PropertyUpdate update = Read<PropertyUpdate>(
      "<propertyupdate xmlns=\"DAV:\"><set><prop><displayname>N</displayname></prop></set>"
      "<remove><prop><x xmlns=\"urn:c\"/></prop></remove><set><prop><y xmlns=\"urn:c\"/>"
      "</prop></set></propertyupdate>");
  ASSERT_EQ(update.Set.size(), 2u);
  ASSERT_EQ(update.Remove.size(), 1u);
  DisplayName n;
  EXPECT_FALSE(update.Set[0].Prop.Decode(n));
  EXPECT_EQ(n.Name, "N");
  EXPECT_EQ(update.Remove[0].Prop.Raw[0].XMLName(), (Name{"urn:c", "x"}));
}

// The reading side, for a client taking a multistatus answer apart.
TEST(MultiStatusTest, ReadsAnAnswerBack) {
  MultiStatus ms = Read<MultiStatus>(
      "<D:multistatus xmlns:D=\"DAV:\">"
      "<D:response><D:href>/a%20b</D:href><D:propstat><D:prop>"
      "<D:displayname>A</D:displayname><D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT"
      "</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
      "<D:propstat><D:prop><D:getetag/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status>"
      "</D:propstat></D:response>"
      "<D:response><D:href>/gone</D:href><D:status>HTTP/1.1 403 Forbidden</D:status>"
      "<D:responsedescription>no</D:responsedescription></D:response>"
      "<D:response><D:href>/1</D:href><D:href>/2</D:href></D:response>"
      "<D:sync-token>tok</D:sync-token></D:multistatus>");
  ASSERT_EQ(ms.Responses.size(), 3u);
  EXPECT_EQ(ms.SyncToken, "tok");

  const Response& ok = ms.Responses[0];
  // The href is unescaped on reading: "/a%20b" becomes "/a b".
  EXPECT_EQ(ok.Path().path, "/a b");
  EXPECT_FALSE(ok.Path().err);
  DisplayName name;
  GetLastModified modified;
  EXPECT_FALSE(ok.DecodeProp(name, modified));
  EXPECT_EQ(name.Name, "A");
  EXPECT_EQ(modified.LastModified.MarshalText(), "Sun, 06 Nov 1994 08:49:37 GMT");
  GetETag etag;
  // A property found under a 404 propstat gives the propstat's status, without "missing property".
  EXPECT_EQ(ok.DecodeProp(etag).Text(), "property <DAV: getetag>: 404 Not Found");
  GetContentType type;
  // A property that appears in no propstat gives a 404 of its own, with "missing property".
  EXPECT_EQ(ok.DecodeProp(type).Text(),
            "property <DAV: getcontenttype>: 404 Not Found: missing property");

  const Response& gone = ms.Responses[1];
  EXPECT_EQ(gone.Err().Text(), "403 Forbidden: no");
  EXPECT_EQ(FindHTTPError(gone.Path().err)->Code, 403);
  // The response's own status error comes before any search for the property.
  EXPECT_EQ(gone.DecodeProp(name).Text(), "property <DAV: displayname>: 403 Forbidden: no");

  // Two hrefs in one response make Path fail with the count.
  EXPECT_EQ(ms.Responses[2].Path().err.Text(),
            "webdav: malformed response: expected exactly one href element, got 2");
}

TEST(PropertyRecords, WriteAndReadBack) {
  Time t;
  ASSERT_FALSE(t.UnmarshalText("Sun, 06 Nov 1994 08:49:37 GMT"));
  // The expected text shows the empty href written anyway, the ETag quoted and escaped, and the
  // time in the format used by HTTP dates.
  const std::string want =
      "<prop xmlns=\"DAV:\"><resourcetype xmlns=\"DAV:\"><collection xmlns=\"DAV:\"></collection>"
      "</resourcetype><current-user-principal xmlns=\"DAV:\"><href></href><unauthenticated>"
      "</unauthenticated></current-user-principal><current-user-privilege-set xmlns=\"DAV:\">"
      "<privilege xmlns=\"DAV:\"><read xmlns=\"DAV:\"></read></privilege></current-user-"
      "privilege-set><getetag xmlns=\"DAV:\">&#34;a\\&#34;b&#34;</getetag><getlastmodified "
      "xmlns=\"DAV:\">Sun, 06 Nov 1994 08:49:37 GMT</getlastmodified><owner xmlns=\"DAV:\">"
      "<href>/p/</href></owner></prop>";
  Prop prop;
  prop.Raw = {EncodeRawXMLElement(NewResourceType({CollectionName})),
              EncodeRawXMLElement(CurrentUserPrincipal{Href(), true}),
              EncodeRawXMLElement(CurrentUserPrivilegeSet{NewPrivilegeType({PrivilegeRead})}),
              EncodeRawXMLElement(GetETag{ETag{"a\"b"}}),
              EncodeRawXMLElement(GetLastModified{t}),
              EncodeRawXMLElement(Owner{Href::OfPath("/p/")})};
  EXPECT_EQ(XML(prop), want);

  Prop back = Read<Prop>(want);
  ResourceType rt;
  CurrentUserPrincipal principal;
  CurrentUserPrivilegeSet privileges;
  GetETag etag;
  Owner owner;
  // Each record is found by its own name among the children of the prop read back.
  ASSERT_FALSE(back.Decode(rt));
  ASSERT_FALSE(back.Decode(principal));
  ASSERT_FALSE(back.Decode(privileges));
  ASSERT_FALSE(back.Decode(etag));
  ASSERT_FALSE(back.Decode(owner));
  EXPECT_TRUE(rt.Is(CollectionName));
  EXPECT_FALSE(rt.Is(PrincipalName));
  EXPECT_TRUE(principal.Unauthenticated);
  ASSERT_EQ(privileges.Privilege.size(), 1u);
  EXPECT_EQ(privileges.Privilege[0].Raw[0].XMLName(), PrivilegeRead);
  EXPECT_EQ(etag.ETag.Text, "a\"b");
  EXPECT_EQ(owner.Href.Path, "/p/");
  // A propfind for names carries one empty element per asked property inside its prop.
  EXPECT_EQ(XML(NewPropNamePropFind({DisplayNameName, GetETagName})),
            "<propfind xmlns=\"DAV:\"><prop xmlns=\"DAV:\"><displayname xmlns=\"DAV:\">"
            "</displayname><getetag xmlns=\"DAV:\"></getetag></prop></propfind>");
}

}  // namespace
}  // namespace webdav::internal
