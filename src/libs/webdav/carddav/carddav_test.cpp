/*
 * Drives the CardDAV Handler end to end through ServeHTTP with a fake store holding three books
 * and one contact. The fake records every path it is asked for and the last query it received, so
 * tests can show both what was answered and whether the store was reached. Cases cover PROPFIND
 * depth and properties, REPORT errors, query and multiget, and the other methods by path.
 */
#include "libs/webdav/carddav/carddav.h"

#include <gtest/gtest.h>

#include "libs/webdav/carddav/adapter.h"
#include "libs/webdav/internal/testing/requests.h"

namespace webdav::carddav {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Bob's store: the global book first, his own book 5 holding one contact, and book 3 of
// Ann shared read-only. It records what it was asked.
class FakeStore final : public Backend {
 public:
  // The global book has no Id set and read permission, book 5 has full permission, and the shared
  // book 3 is read-only with a max size of 0, so it announces no limit.
  commerr::Result<std::vector<AddressBook>> AddressBooks(const ctx::Context&) const override {
    auto global = std::make_shared<osteltypes::SharedBook>();
    global->Permissions = "read";
    auto own = std::make_shared<osteltypes::SharedBook>();
    own->Id = 5;
    own->Permissions = "all";
    auto shared = std::make_shared<osteltypes::SharedBook>();
    shared->Id = 3;
    shared->Permissions = "read";
    return std::vector<AddressBook>{
        {"/carddav/bob@x/contacts/global/", "Global", "", 1048576, {}, global},
        {"/carddav/bob@x/contacts/5/", "Мои", "", 1048576, {}, own},
        {"/carddav/bob@x/contacts/3/", "Ann's", "", 0, {}, shared}};
  }
  commerr::Result<std::string> AddressbookHomeSetPath(const ctx::Context&) const override {
    return std::string("/carddav/bob@x/contacts/");
  }
  commerr::Result<std::string> CurrentUserPrincipal(const ctx::Context&) const override {
    return std::string("/carddav/bob@x/");
  }
  commerr::Error DeleteAddressObject(const ctx::Context&, const std::string&) const override {
    return {};
  }
  commerr::Result<AddressObject> GetAddressObject(const ctx::Context&, const std::string& path,
                                                  const AddressDataRequest&) const override {
    // Recording each path lets the tests check the order of multiget lookups and that a rejected
    // body never reaches the store.
    asked.push_back(path);
    if (path == kContact) return Contact();
    // Every path other than the one contact is an HTTP 404, which a multiget reports per href.
    return commerr::Unexpected(NewHTTPError(404, commerr::New("Not found")));
  }
  commerr::Result<std::vector<AddressObject>> ListAddressObjects(
      const ctx::Context&, const AddressDataRequest&, const AddressBook& book) const override {
    // Only book 5 lists an object. Its card is cleared to match the rule that listings carry no
    // cards.
    if (book.Path != "/carddav/bob@x/contacts/5/") return std::vector<AddressObject>{};
    AddressObject listed = Contact();
    listed.Card.clear();
    return std::vector<AddressObject>{listed};
  }
  commerr::Result<std::string> PutAddressObject(const ctx::Context&, const std::string& p,
                                                const Card&,
                                                const PutAddressObjectOptions&) const override {
    // Echoing the path makes the Location of a created object equal to the PUT path.
    return p;
  }
  commerr::Result<std::vector<AddressObject>> QueryAddressObjects(
      const ctx::Context&, const std::string& path, const AddressBookQuery& q) const override {
    asked.push_back(path);
    // The query is copied so a test can inspect the decoded limit, filter test and text matches.
    query = q;
    return std::vector<AddressObject>{Contact()};
  }

  static constexpr const char* kContact = "/carddav/bob@x/contacts/5/c1.vcf";
  static AddressObject Contact() {
    AddressObject o;
    o.Path = kContact;
    // This timestamp is what GET must report as Last-Modified in Methods.ByPath.
    o.ModTime = system_clock::time_point(seconds(1700000000));
    o.ETag = "t1";
    o.Card = {{"VERSION", {{"4.0"}}}, {"FN", {{"Ann"}}}, {"UID", {{"c1"}}}};
    return o;
  }
  // Mutable because every Backend method is const.
  mutable std::vector<std::string> asked;
  mutable AddressBookQuery query;
};

http::Response Serve(const FakeStore& store, const std::string& method, const std::string& path,
                     const std::string& depth = "", const std::string& body = "") {
  http::Response w;
  // The prefix is given with a trailing slash here, while the PUT cases below give "/carddav", so
  // both forms are exercised.
  Handler{&store, "/carddav/"}.ServeHTTP(ctx::Background(),
                                         webdav::testing::DavRequest(method, path, depth, body), w);
  return w;
}

using webdav::testing::Hrefs;

bool Has(const http::Response& w, const std::string& text) {
  // A substring test, so expectations can accept either escaping of quotes or carriage returns.
  return w.body.find(text) != std::string::npos;
}

// Each row gives a request path and depth and the hrefs expected, in order. At infinity the
// principal is followed by the home set, then each book in store order with its objects right
// after it. For example, book 5 is followed by its contact before book 3 appears. A home path
// without its slash, another user's home, and an unknown book 9 all answer 207 with no responses.
TEST(PropFind, DepthTable) {
  const std::string P = "/carddav/bob@x/", H = P + "contacts/", G = H + "global/", B5 = H + "5/",
                    B3 = H + "3/", C = FakeStore::kContact;
  const struct {
    std::string path;
    const char* depth;
    std::vector<std::string> want;
  } cases[] = {
      {"/carddav/", "1", {P}},
      {P, "1", {P, H}},
      {P, "infinity", {P, H, G, B5, C, B3}},
      {H, "0", {H}},
      {H, "1", {H, G, B5, B3}},
      {B5, "1", {B5, C}},
      {G, "1", {G}},
      {C, "0", {C}},
      {"/carddav/bob@x/contacts", "1", {}},
      {"/carddav/ann@x/contacts/", "1", {}},
      {H + "9/", "1", {}},
  };
  FakeStore store;
  for (const auto& c : cases) {
    http::Response w = Serve(store, "PROPFIND", c.path, c.depth);
    ASSERT_EQ(w.status, 207) << c.path << "\n" << w.body;
    EXPECT_EQ(Hrefs(w), c.want) << c.path << " depth " << c.depth;
  }
  // A missing contact at depth 0 fails the whole request with 404 instead of a multistatus.
  EXPECT_EQ(Serve(store, "PROPFIND", H + "5/c9.vcf", "0").status, 404);
}

TEST(PropFind, BookAndContactProperties) {
  const std::string all = "<propfind xmlns=\"DAV:\"><allprop/></propfind>";
  FakeStore store;
  http::Response global = Serve(store, "PROPFIND", "/carddav/bob@x/contacts/global/", "0", all);
  ASSERT_EQ(global.status, 207);
  // The global book lists no supported types, yet both 3.0 and 4.0 are announced, and its
  // 1048576-byte limit is reported.
  for (const char* want : {
           "<resourcetype xmlns=\"DAV:\"><collection xmlns=\"DAV:\"></collection><addressbook "
           "xmlns=\"urn:ietf:params:xml:ns:carddav\"></addressbook></resourcetype>",
           "<supported-address-data xmlns=\"urn:ietf:params:xml:ns:carddav\"><address-data-type "
           "xmlns=\"urn:ietf:params:xml:ns:carddav\" content-type=\"text/vcard\" version=\"3.0\">"
           "</address-data-type><address-data-type xmlns=\"urn:ietf:params:xml:ns:carddav\" "
           "content-type=\"text/vcard\" version=\"4.0\"></address-data-type>",
           "<max-resource-size "
           "xmlns=\"urn:ietf:params:xml:ns:carddav\">1048576</max-resource-size>",
           // Read-only: three privileges, read-acl second.
           "<current-user-privilege-set xmlns=\"DAV:\"><privilege xmlns=\"DAV:\"><read "
           "xmlns=\"DAV:\"></read></privilege><privilege xmlns=\"DAV:\"><read-acl xmlns=\"DAV:\">"
           "</read-acl></privilege><privilege xmlns=\"DAV:\"><read-current-user-privilege-set "
           "xmlns=\"DAV:\"></read-current-user-privilege-set></privilege>"
           "</current-user-privilege-set>",
       })
    EXPECT_TRUE(Has(global, want)) << want << "\n" << global.body;
  // Book 5 carries full permission, so its privilege set includes unbind.
  EXPECT_TRUE(Has(Serve(store, "PROPFIND", "/carddav/bob@x/contacts/5/", "0", all),
                  "<unbind xmlns=\"DAV:\"></unbind>"));

  // A listed contact carries no card: its address-data alone fails, the tag is answered.
  http::Response listed = Serve(store, "PROPFIND", "/carddav/bob@x/contacts/5/", "1",
                                "<propfind xmlns=\"DAV:\"><prop><getetag/><C:address-data "
                                "xmlns:C=\"urn:ietf:params:xml:ns:carddav\"/></prop></propfind>");
  ASSERT_EQ(listed.status, 207);
  EXPECT_TRUE(Has(listed, "<getetag xmlns=\"DAV:\">&#34;t1&#34;</getetag>") ||
              Has(listed, "<getetag xmlns=\"DAV:\">\"t1\"</getetag>"))
      << listed.body;
  // The address-data property fails on its own with a 500 propstat, while getetag is answered
  // normally.
  EXPECT_TRUE(Has(listed, "</address-data></prop><status>HTTP/1.1 500 ")) << listed.body;
}

// Each malformed body must be a 400 carrying its message. An empty asked list proves the fault is
// caught before any store call. A fresh store per case keeps those lists apart.
TEST(Report, Errors) {
  const std::string q =
      "<C:addressbook-query xmlns:D=\"DAV:\" "
      "xmlns:C=\"urn:ietf:params:xml:ns:carddav\">";
  const struct {
    const char* name;
    std::string body;
    int status;
    const char* text;
  } cases[] = {
      {"other root", "<D:sync-collection xmlns:D=\"DAV:\"/>", 400,
       "carddav: unsupported REPORT root \"DAV:\" \"sync-collection\""},
      {"test", q + "<C:filter test=\"any\"/></C:addressbook-query>", 400,
       "carddav: invalid filter test value: \"any\""},
      {"prop-filter test",
       q + "<C:filter><C:prop-filter name=\"FN\" test=\"x\"/></C:filter></C:addressbook-query>",
       400, "carddav: invalid filter test value: \"x\""},
      {"match-type",
       q + "<C:filter><C:prop-filter name=\"FN\"><C:text-match match-type=\"Equals\">a"
           "</C:text-match></C:prop-filter></C:filter></C:addressbook-query>",
       400, "carddav: invalid match type value: \"Equals\""},
      {"negate-condition",
       q + "<C:filter><C:prop-filter name=\"FN\"><C:param-filter name=\"TYPE\"><C:text-match "
           "negate-condition=\"true\">a</C:text-match></C:param-filter></C:prop-filter>"
           "</C:filter></C:addressbook-query>",
       400, "carddav: invalid negate-condition value: \"true\""},
      {"is-not-defined with text-match",
       q + "<C:filter><C:prop-filter name=\"FN\"><C:is-not-defined/><C:text-match>a"
           "</C:text-match></C:prop-filter></C:filter></C:addressbook-query>",
       400,
       "carddav: failed to parse prop-filter: if is-not-defined is provided, text-match or "
       "param-filter can't be provided"},
      {"param-filter is-not-defined with text-match",
       q + "<C:filter><C:prop-filter name=\"TEL\"><C:param-filter name=\"TYPE\">"
           "<C:is-not-defined/><C:text-match>a</C:text-match></C:param-filter></C:prop-filter>"
           "</C:filter></C:addressbook-query>",
       400,
       "carddav: failed to parse param-filter: if is-not-defined is provided, text-match can't "
       "be provided"},
      {"address-data with allprop and prop",
       "<C:addressbook-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">"
       "<D:prop><C:address-data><C:allprop/><C:prop name=\"FN\"/></C:address-data></D:prop>"
       "<D:href>c1.vcf</D:href></C:addressbook-multiget>",
       400, "carddav: only one of allprop or prop can be specified in address-data"},
  };
  // Negate-condition "true" is refused here, while "yes" is accepted in QueryAndMultiget.
  for (const auto& c : cases) {
    FakeStore store;
    http::Response w = Serve(store, "REPORT", "/carddav/bob@x/contacts/5/", "", c.body);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_NE(w.body.find(c.text), std::string::npos) << c.name << "\n" << w.body;
    EXPECT_TRUE(store.asked.empty()) << c.name;
  }
}

TEST(Report, QueryAndMultiget) {
  const std::string book = "/carddav/bob@x/contacts/5/";
  const std::string q =
      "<C:addressbook-query xmlns:D=\"DAV:\" "
      "xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:prop><D:getetag/>"
      "<C:address-data/></D:prop><C:filter test=\"allof\"><C:prop-filter "
      "name=\"EMAIL\"><C:text-match match-type=\"ends-with\" "
      "negate-condition=\"yes\">@x</C:text-match></C:prop-filter></C:filter>";
  {
    // A limit of 0 results answers an empty 207 without querying the store at all.
    FakeStore store;
    http::Response w = Serve(store, "REPORT", book, "",
                             q + "<C:limit><C:nresults>0</C:nresults></C:limit>"
                                 "</C:addressbook-query>");
    EXPECT_EQ(w.status, 207);
    EXPECT_TRUE(Hrefs(w).empty());
    EXPECT_TRUE(store.asked.empty());
  }
  {
    // With a limit of 7, the decoded query reaches the store whole. The card is written with CRLF
    // line ends, either literally or with CR escaped.
    FakeStore store;
    http::Response w = Serve(store, "REPORT", book, "",
                             q + "<C:limit><C:nresults>7</C:nresults></C:limit>"
                                 "</C:addressbook-query>");
    ASSERT_EQ(w.status, 207) << w.body;
    EXPECT_EQ(Hrefs(w), std::vector<std::string>{FakeStore::kContact});
    EXPECT_TRUE(Has(w, "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\nUID:c1\r\nEND:VCARD\r\n") ||
                Has(w, "BEGIN:VCARD&#xD;\nVERSION:4.0"))
        << w.body;
    EXPECT_EQ(store.query.Limit, 7);
    EXPECT_EQ(store.query.FilterTest, "allof");
    ASSERT_EQ(store.query.PropFilters.size(), 1u);
    ASSERT_EQ(store.query.PropFilters[0].TextMatches.size(), 1u);
    EXPECT_TRUE(store.query.PropFilters[0].TextMatches[0].NegateCondition);
    EXPECT_EQ(store.query.PropFilters[0].TextMatches[0].MatchType, "ends-with");
  }
  {
    // An href below the request path is taken as it is; any other is put behind it.
    FakeStore store;
    http::Response w = Serve(
        store, "REPORT", book, "",
        "<C:addressbook-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">"
        "<D:prop><D:getetag/></D:prop><D:href>c1.vcf</D:href><D:href>" +
            book + "c9.vcf</D:href><D:href>/elsewhere/c1.vcf</D:href></C:addressbook-multiget>");
    ASSERT_EQ(w.status, 207) << w.body;
    // A relative href is joined to the book path and a path already under the book is kept.
    // "/elsewhere/c1.vcf" is appended after the book, giving a double slash.
    EXPECT_EQ(store.asked, (std::vector<std::string>{book + "c1.vcf", book + "c9.vcf",
                                                     book + "/elsewhere/c1.vcf"}));
    // The found contact is reported by its own Path, and the missing ones by the href as sent.
    EXPECT_EQ(Hrefs(w), (std::vector<std::string>{FakeStore::kContact, book + "c9.vcf",
                                                  "/elsewhere/c1.vcf"}));
    EXPECT_TRUE(Has(w, "<status>HTTP/1.1 404 Not Found</status>")) << w.body;
  }
}

TEST(Methods, ByPath) {
  FakeStore store;
  const std::string home = "/carddav/bob@x/contacts/";
  http::Response opts = Serve(store, "OPTIONS", FakeStore::kContact);
  EXPECT_EQ(opts.status, 204);
  EXPECT_EQ(opts.headers.Get("DAV"), "1, 3, addressbook");
  // An existing contact allows the object methods, while a missing one allows only OPTIONS and
  // PUT.
  EXPECT_EQ(opts.headers.Get("Allow"), "OPTIONS, HEAD, GET, PUT, DELETE, PROPFIND");
  EXPECT_EQ(Serve(store, "OPTIONS", home + "5/c9.vcf").headers.Get("Allow"), "OPTIONS, PUT");
  EXPECT_EQ(Serve(store, "OPTIONS", home + "5/").headers.Get("Allow"),
            "OPTIONS, PROPFIND, REPORT, DELETE, MKCOL");

  http::Response get = Serve(store, "GET", FakeStore::kContact);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/vcard");
  EXPECT_EQ(get.headers.Get("ETag"), "\"t1\"");
  EXPECT_EQ(get.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(get.body, "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\nUID:c1\r\nEND:VCARD\r\n");
  http::Response head = Serve(store, "HEAD", FakeStore::kContact);
  EXPECT_EQ(head.headers.Get("ETag"), "\"t1\"");
  EXPECT_TRUE(head.body.empty());

  // POST is refused by the generic dispatcher with 405, and MKCOL by the adapter with 403.
  EXPECT_EQ(Serve(store, "POST", home + "5/").status, 405);
  EXPECT_EQ(Serve(store, "MKCOL", home + "6/").status, 403);

  // Media types are compared case-insensitively and their parameters are ignored. An unknown type,
  // a missing type, and an empty body are each 400 with the exact text checked.
  const struct {
    const char* type;
    std::string body;
    int status;
    const char* text;
  } puts[] = {
      {"text/vcard; charset=utf-8", "BEGIN:VCARD\r\nVERSION:4.0\r\nEND:VCARD\r\n", 201, ""},
      {"Text/VCard", "BEGIN:VCARD\r\nEND:VCARD\r\n", 201, ""},
      {"text/x-vcard", "BEGIN:VCARD\r\nEND:VCARD\r\n", 400,
       "400 Bad Request: carddav: unsupporetd Content-Type \"text/x-vcard\"\n"},
      {"", "BEGIN:VCARD\r\nEND:VCARD\r\n", 400,
       "400 Bad Request: carddav: malformed Content-Type: mime: no media type\n"},
      // Nothing is stored from a body that is no card.
      {"text/vcard", "", 400, "400 Bad Request: carddav: failed to parse vCard: vcard: no card\n"},
  };
  for (const auto& c : puts) {
    // Built by hand so Content-Type can be set, and served with the prefix given without a
    // trailing slash.
    http::Request r;
    r.method = "PUT";
    r.path = r.raw_path = home + "5/n.vcf";
    r.body = c.body;
    r.headers.Set("Content-Type", c.type);
    http::Response w;
    Handler{&store, "/carddav"}.ServeHTTP(ctx::Background(), r, w);
    EXPECT_EQ(w.status, c.status) << c.type;
    if (c.status == 201)
      EXPECT_EQ(w.headers.Get("Location"), home + "5/n.vcf");
    else
      EXPECT_EQ(w.body, c.text) << c.type;
  }

  const std::string patch =
      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:displayname>x</D:displayname>"
      "<D:getetag/></D:prop></D:set></D:propertyupdate>";
  // The home set refuses each property with 501 and a book with 405, both inside a 207 rather than
  // failing the request.
  for (const auto& [path, code] : {std::pair{home, "501"}, std::pair{home + "5/", "405"}}) {
    http::Response w = Serve(store, "PROPPATCH", path, "", patch);
    EXPECT_EQ(w.status, 207) << path;
    EXPECT_TRUE(Has(w,
                    "<prop xmlns=\"DAV:\"><displayname xmlns=\"DAV:\"></displayname><getetag "
                    "xmlns=\"DAV:\"></getetag></prop><status>HTTP/1.1 " +
                        std::string(code)))
        << path << "\n"
        << w.body;
  }
}

}  // namespace
}  // namespace webdav::carddav
