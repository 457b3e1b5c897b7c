#include "dkim/dkim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelfuncs/registry.h"
#include "plugins/modules/settingsdb/sqlite/sqlite_settings_db.h"

namespace dkim {
namespace {

namespace fs = std::filesystem;

class DkimStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "dkim_test_XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto cv = std::make_shared<osteltypes::CtxValuesStruct>();
    c_ = ctx_funcs::SetCtxValues(ctx::Background(), cv);
    db_ = plugins::modules::settingsdb::sqlite::New();
    ASSERT_FALSE(db_->Open(c_, {{"DatabaseDir", dir_}}));
    cv->Settings = db_;
  }
  void TearDown() override {
    db_->Close(c_);
    fs::remove_all(dir_);
  }
  std::string stored(const std::string& key) { return db_->GetString(c_, key).value_or("?"); }

  // The p= value of the record line, or "" when the line is not of the published form.
  static std::string publicKeyOf(const std::string& txt) {
    auto at = txt.find("p=");
    if (at == std::string::npos || txt.back() != '"') return "";
    return txt.substr(at + 2, txt.size() - at - 3);
  }

  // Verifies with python3-dkim, the record answered for every name being `record`.
  bool pythonVerifies(const std::string& msg, const std::string& record) {
    std::string mf = dir_ + "/msg.eml", rf = dir_ + "/record.txt";
    std::ofstream(mf, std::ios::binary) << msg;
    std::ofstream(rf, std::ios::binary) << record;
    std::string cmd = "/usr/bin/python3 -c 'import dkim,sys; m=open(sys.argv[1],\"rb\").read(); "
                      "r=open(sys.argv[2],\"rb\").read(); "
                      "sys.exit(0 if dkim.verify(m, dnsfunc=lambda n, timeout=5: r) else 1)' " +
                      mf + " " + rf;
    return std::system(cmd.c_str()) == 0;
  }

  std::string dir_;
  ctx::Context c_;
  std::shared_ptr<osteltypes::SettingsDbPlugin> db_;
};

TEST_F(DkimStore, KeyIsStoredReadAndReplacedAndRemoved) {
  EXPECT_TRUE(commerr::Is(GetPrivKeySelector(c_, "example.test").error(), ErrNoDkimKeyForDomain));
  EXPECT_TRUE(commerr::Is(GetDnsTxt(c_, "example.test").error(), ErrNoDkimKeyForDomain));

  ASSERT_FALSE(GenereateNewDkimKeyForDomain(c_, "example.test", "sel1", 1024));
  std::string pem = stored("dkim|example.test|privateKeyPem");
  EXPECT_TRUE(pem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << pem.substr(0, 40);
  EXPECT_EQ(stored("dkim|example.test|selector"), "sel1");
  auto txt = GetDnsTxt(c_, "example.test");
  ASSERT_TRUE(txt);
  EXPECT_EQ(*txt, stored("dkim|example.test|dnsTxt"));
  EXPECT_TRUE(txt->starts_with("sel1._domainkey.example.test.\tIN\tTXT\t\"v=DKIM1; h=sha256; "
                               "k=rsa; p=MI"))
      << *txt;
  std::string pub = publicKeyOf(*txt);
  EXPECT_GT(pub.size(), 200u);
  EXPECT_EQ(pub.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  auto ks = GetPrivKeySelector(c_, "example.test");
  ASSERT_TRUE(ks) << ks.error().Text();
  EXPECT_EQ(ks->Selector, "sel1");

  // A key stored under capitals is not found under the lower-case name.
  EXPECT_TRUE(commerr::Is(GetPrivKeySelector(c_, "Example.TEST").error(), ErrNoDkimKeyForDomain));

  ASSERT_FALSE(GenereateNewDkimKeyForDomain(c_, "example.test", "sel2", 1024));
  EXPECT_NE(stored("dkim|example.test|privateKeyPem"), pem);
  EXPECT_EQ(GetPrivKeySelector(c_, "example.test")->Selector, "sel2");
  EXPECT_TRUE(GetDnsTxt(c_, "example.test")->starts_with("sel2._domainkey.example.test.\t"));

  ASSERT_FALSE(RemoveDomainKey(c_, "example.test"));
  EXPECT_TRUE(commerr::Is(GetPrivKeySelector(c_, "example.test").error(), ErrNoDkimKeyForDomain));
  EXPECT_TRUE(commerr::Is(GetDnsTxt(c_, "example.test").error(), ErrNoDkimKeyForDomain));
  EXPECT_EQ(stored("dkim|example.test|selector"), "");
}

TEST_F(DkimStore, RecordNameOfAnInternationalDomainIsAscii) {
  auto e = GenereateNewDkimKeyForDomain(c_, "bücher.test", "mail", 1024);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_TRUE(GetDnsTxt(c_, "bücher.test")->starts_with("mail._domainkey.xn--bcher-kva.test.\tIN\t"));
}

TEST_F(DkimStore, RefusedSizesNamesAndBrokenStoredKeys) {
  for (int bits : {512, 1023, 4097}) {
    EXPECT_TRUE(commerr::Is(GenereateNewDkimKeyForDomain(c_, "example.test", "s", bits),
                            ErrDkimKeySize))
        << bits;
  }
  for (const char* bad : {"", "..", "a|b", "a/b", "a\nb"}) {
    EXPECT_TRUE(commerr::Is(GenereateNewDkimKeyForDomain(c_, bad, "s", 1024),
                            ostelfuncs::ErrUnsafeKeyPart));
    EXPECT_TRUE(commerr::Is(GenereateNewDkimKeyForDomain(c_, "example.test", bad, 1024),
                            ostelfuncs::ErrUnsafeKeyPart));
  }
  EXPECT_EQ(stored("dkim|example.test|privateKeyPem"), "");

  // A stored value that is not a PKCS #1 key is an error of its own, not "no key".
  for (const char* pem : {"garbage",
                          "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
                          "-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7"
                          "\n-----END PRIVATE KEY-----\n"}) {
    ASSERT_FALSE(db_->SetString(c_, "dkim|broken.test|privateKeyPem", pem));
    auto r = GetPrivKeySelector(c_, "broken.test");
    ASSERT_FALSE(r);
    EXPECT_FALSE(commerr::Is(r.error(), ErrNoDkimKeyForDomain));
    EXPECT_EQ(r.error().Text().find("BEGIN"), std::string::npos);
  }
}

TEST(DkimLineEnds, BareCrAndLfBecomeCrLf) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\nb\n", "a\r\nb\r\n"},      {"a\rb\r", "a\r\nb\r\n"},  {"a\r\nb", "a\r\nb"},
      {"a\r\r\nb", "a\r\n\r\nb"},    {"\n.\n", "\r\n.\r\n"},    {"x\n\r", "x\r\n\r\n"},
  };
  for (auto& tc : cases) EXPECT_EQ(CanonicalLineEnds(tc.in), tc.out) << tc.in;
}

TEST_F(DkimStore, SignedMessageVerifiesWithAnIndependentVerifier) {
  ASSERT_FALSE(GenereateNewDkimKeyForDomain(c_, "example.test", "sel1", 2048));
  auto ks = GetPrivKeySelector(c_, "example.test");
  ASSERT_TRUE(ks);
  std::string record = "v=DKIM1; h=sha256; k=rsa; p=" + publicKeyOf(*GetDnsTxt(c_, "example.test"));
  const std::vector<std::string> headers = {"From", "Subject", "Date", "To"};
  std::string msg =
      "From: a@example.test\nTo: b@other.test\nSubject:  folded\n  subject\nX-Other: x\n\n"
      "Body line\n.\nlast\r\n";
  auto signed_msg =
      Sign(msg, "example.test", ks->Selector, ks->Key, Canon::Relaxed, Canon::Relaxed, headers);
  ASSERT_TRUE(signed_msg) << signed_msg.error().Text();
  EXPECT_TRUE(signed_msg->starts_with("DKIM-Signature: "));
  EXPECT_EQ(signed_msg->find("\n", 0) , signed_msg->find("\r\n") + 1);
  std::string field = signed_msg->substr(0, signed_msg->find("\r\nFrom: "));
  for (const char* tag : {"a=rsa-sha256", "c=relaxed/relaxed", "d=example.test", "s=sel1"}) {
    EXPECT_NE(field.find(tag), std::string::npos) << tag << " in " << field;
  }
  EXPECT_EQ(field.find("X-Other"), std::string::npos);
  EXPECT_TRUE(signed_msg->ends_with(CanonicalLineEnds(msg)));
  EXPECT_TRUE(pythonVerifies(*signed_msg, record));

  // A last line without its line end (a built reply or notice) is signed, and sent, with
  // a CRLF: RFC 6376 reads every body as ending in one.
  auto cut = Sign("From: a@example.test\r\nSubject: s\r\n\r\nno line end", "example.test",
                  ks->Selector, ks->Key, Canon::Relaxed, Canon::Relaxed, headers);
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_TRUE(cut->ends_with("\r\n\r\nno line end\r\n")) << *cut;
  EXPECT_TRUE(pythonVerifies(*cut, record));

  // Without a From field the library refuses the message, on every try alike.
  auto no_from = Sign("Subject: s\r\n\r\nx\r\n", "example.test", ks->Selector, ks->Key,
                      Canon::Relaxed, Canon::Relaxed, headers);
  ASSERT_FALSE(no_from);
  EXPECT_TRUE(commerr::Is(no_from.error(), ErrUnsignable)) << no_from.error().Text();

  std::string tampered = *signed_msg;
  tampered.replace(tampered.find("Body line"), 9, "Body lime");
  EXPECT_FALSE(pythonVerifies(tampered, record));
}

}  // namespace
}  // namespace dkim
