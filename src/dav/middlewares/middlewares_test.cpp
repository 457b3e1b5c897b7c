/*
 * Table tests of the Basic header parser, of the login middleware driven through fake services,
 * and of the path guard. The login fakes record in an Outcome what was asked of them, and each
 * case compares that field by field with what it wants.
 */
#include "dav/middlewares/middlewares.h"

#include <gtest/gtest.h>

namespace middlewares {
namespace {

// Each row is a header and either the pair it must yield or a refusal.
TEST(ParseBasicAuth, Table) {
  const struct {
    const char* header;
    bool ok;
    const char* login;
    const char* password;
  } cases[] = {
      {"Basic Ym9iQGV4LnRlc3Q6cHcgb25l", true, "bob@ex.test", "pw one"},
      {"bAsIc Ym9iQGV4LnRlc3Q6cHcgb25l", true, "bob@ex.test", "pw one"},
      // Split at the first colon: the password may hold more.
      {"Basic dTpwOnE=", true, "u", "p:q"},
      {"Basic Og==", true, "", ""},
      {"Basic dTo=", true, "u", ""},
      {"", false, "", ""},
      {"Basic", false, "", ""},
      {"Bearer dTpw", false, "", ""},
      {"Basic  dTpw", false, "", ""},
      // No colon after decoding.
      {"Basic dXNlcg==", false, "", ""},
      // Not Base64: unpadded, a stray character, padding inside, bits left over.
      {"Basic dTpwMQ", false, "", ""},
      {"Basic dTp*", false, "", ""},
      {"Basic dT==cHc=", false, "", ""},
      {"Basic dTpx", true, "u", "q"},
      {"Basic dTpxZ===", false, "", ""},
      {"Basic dTo1=", false, "", ""},
  };
  // ASSERT stops the whole test at the first row whose success differs, so a missing value is
  // never read below.
  for (const auto& c : cases) {
    auto got = ParseBasicAuth(c.header);
    ASSERT_EQ(got.has_value(), c.ok) << c.header;
    if (!got) continue;
    EXPECT_EQ(got->login, c.login) << c.header;
    EXPECT_EQ(got->password, c.password) << c.header;
  }
}

// What one run of the middleware did: the answer it wrote, what reached next, and what each fake
// was asked.
struct Outcome {
  int status = 0;
  std::string challenge;
  bool next = false;
  std::string user, master, domain;
  // Counts AuthFailed calls; the middleware calls it at most once per request, so the table
  // expects 0 or 1.
  int failures = 0;
  // Set once Login has run. A banned address or unusable credentials must leave it false, showing
  // the password was never looked at.
  bool login_asked = false;
};

TEST(Auth, Table) {
  // The same header serves every row that gets past parsing, so the Login fake can check the
  // mixed-case login and the password exactly.
  const std::string good = "Basic " + std::string("Qm9iQEV4LlRlc3Q6cHc=");  // Bob@Ex.Test:pw
  const struct {
    const char* name;
    std::string header;
    // Each service answer is a commerr::Result, so a row can choose either a value or an error for
    // each of the three services.
    commerr::Result<bool> banned;
    commerr::Result<util::AuthResult> login;
    commerr::Result<bool> failed;  // what AuthFailed answers
    Outcome want;
  } cases[] = {
      {"no credentials",
       "",
       false,
       util::AuthResult{"bob@ex.test", ""},
       false,
       {401, "Basic realm=OstelWebServices", false, "", "", "", 0, false}},
      {"undecodable",
       "Basic !!!!",
       false,
       util::AuthResult{"bob@ex.test", ""},
       false,
       {401, "Basic realm=OstelWebServices", false, "", "", "", 0, false}},
      {"banned, right password",
       good,
       true,
       util::AuthResult{"bob@ex.test", ""},
       false,
       {403, "", false, "", "", "", 0, false}},
      {"ban check fails",
       good,
       commerr::Unexpected(commerr::New("db")),
       util::AuthResult{"bob@ex.test", ""},
       false,
       {503, "", false, "", "", "", 0, false}},
      // A database that could not be asked refuses nothing: 503, not counted.
      {"lookup fails",
       good,
       false,
       commerr::Unexpected(commerr::New("user database down")),
       false,
       {503, "", false, "", "", "", 0, true}},
      {"malformed master-user login",
       good,
       false,
       commerr::Unexpected(util::ErrInvalidMasterUserLogin),
       false,
       {401, "Basic realm=OstelWebServices", false, "", "", "", 1, true}},
      {"no such mailbox",
       good,
       false,
       commerr::Unexpected(commerr::Trace(util::ErrMasterUserMailboxNotFound)),
       false,
       {401, "Basic realm=OstelWebServices", false, "", "", "", 1, true}},
      {"wrong password",
       good,
       false,
       commerr::Unexpected(util::ErrAuthFailed),
       false,
       {401, "Basic realm=OstelWebServices", false, "", "", "", 1, true}},
      {"the failure that bans",
       good,
       false,
       commerr::Unexpected(util::ErrAuthFailed),
       true,
       {403, "", false, "", "", "", 1, true}},
      {"counting fails",
       good,
       false,
       commerr::Unexpected(util::ErrAuthFailed),
       commerr::Unexpected(commerr::New("db")),
       {401, "Basic realm=OstelWebServices", false, "", "", "", 1, true}},
      {"mailbox login",
       good,
       false,
       util::AuthResult{"Bob@Ex.Test", ""},
       false,
       {200, "", true, "bob@ex.test", "", "ex.test", 0, true}},
      {"master-user login",
       good,
       false,
       util::AuthResult{"ann@ex.test", "boss"},
       false,
       {200, "", true, "ann@ex.test", "boss", "ex.test", 0, true}},
      {"two @",
       good,
       false,
       util::AuthResult{"a@b@c", ""},
       false,
       {200, "", true, "a@b@c", "", "b", 0, true}},
      {"address without @",
       good,
       false,
       util::AuthResult{"bob", ""},
       false,
       {500, "", false, "", "", "", 0, true}},
  };
  for (const auto& c : cases) {
    Outcome got;
    LoginServices sv;
    // The fakes capture the row and the outcome by reference, so their answers come from the
    // current row and their records land in got.
    sv.IsBanned = [&](const ctx::Context&, const std::string& ip) {
      // The services must receive the remote address without its port.
      EXPECT_EQ(ip, "192.0.2.7");
      return c.banned;
    };
    sv.AuthFailed = [&](const ctx::Context&, const std::string& ip) {
      EXPECT_EQ(ip, "192.0.2.7");
      ++got.failures;
      return c.failed;
    };
    sv.Login = [&](const ctx::Context&, const std::string& login, const std::string& password) {
      EXPECT_EQ(login, "Bob@Ex.Test");
      EXPECT_EQ(password, "pw");
      got.login_asked = true;
      return c.login;
    };
    // The path is set, but the login itself does not read it; only the header and the remote
    // address drive it.
    web::Request r;
    r.path = "/caldav/";
    r.remote_addr = "192.0.2.7:5555";
    // Rows with an empty header send no Authorization header at all; this is the "no credentials"
    // case.
    if (!c.header.empty()) r.headers.Set("Authorization", c.header);
    web::Response w;
    // NewAuth receives a copy of sv, and a fresh middleware is built for each row, so nothing
    // carries over between cases.
    NewAuth(sv)(ctx::Background(), r, w, [&](const ctx::Context& next) {
      got.next = true;
      got.user = GetUser(next);
      got.domain = GetDomain(next);
      const std::any* m = next.Value(kMasterUserKey);
      // A missing master user reads as "?", so the check below can tell it apart from an empty
      // one.
      got.master = m ? std::any_cast<std::string>(*m) : "?";
    });
    // The rows that reach next expect 200, although neither the middleware nor the stub sets a
    // status.
    got.status = w.status;
    got.challenge = w.headers.Get("WWW-Authenticate");
    EXPECT_EQ(got.status, c.want.status) << c.name;
    EXPECT_EQ(got.challenge, c.want.challenge) << c.name;
    EXPECT_EQ(got.next, c.want.next) << c.name;
    EXPECT_EQ(got.user, c.want.user) << c.name;
    // A master user is expected only when next ran; otherwise got.master keeps its empty initial
    // value.
    EXPECT_EQ(got.master, c.want.next ? c.want.master : "") << c.name;
    EXPECT_EQ(got.domain, c.want.domain) << c.name;
    EXPECT_EQ(got.failures, c.want.failures) << c.name;
    EXPECT_EQ(got.login_asked, c.want.login_asked) << c.name;
    // Every refusal, 401 included, must leave the body empty.
    if (!got.next) {
      EXPECT_EQ(w.body, "") << c.name;
    }
  }
}

TEST(DAVUserPathCheck, Table) {
  const struct {
    const char* path;
    bool passes;
  } cases[] = {
      {"/caldav/", true},
      {"/carddav/", true},
      {"/caldav", true},
      {"/caldav//calendars/", true},
      {"/caldav/bob@ex.test", true},
      {"/caldav/bob@ex.test/calendars/1/", true},
      {"/carddav/bob@ex.test/contacts/", true},
      {"/caldav/Bob@ex.test/", false},
      {"/caldav/ann@ex.test/", false},
      {"/caldav/bob@ex.test.x/", false},
      {"/caldav/bob/", false},
  };
  // The address has an "@", so WithLogin returns a value and the dereference holds.
  ctx::Context c = *WithLogin(ctx::Background(), "bob@ex.test", "");
  for (const auto& tc : cases) {
    web::Request r;
    r.path = tc.path;
    web::Response w;
    bool next = false;
    // next only records that it ran; the context it receives is not inspected.
    DAVUserPathCheck(c, r, w, [&](const ctx::Context&) { next = true; });
    EXPECT_EQ(next, tc.passes) << tc.path;
    if (!tc.passes) {
      EXPECT_EQ(w.status, 403) << tc.path;
      EXPECT_EQ(w.body, "") << tc.path;
    }
  }
}

}  // namespace
}  // namespace middlewares
