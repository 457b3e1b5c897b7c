// The DKIM key pages over a real SQLite settings database: list order against registry
// order, the add control, and a key that outlives its domain in the registry.
#include "ctl_ng/actions/dkim/dkim.h"

#include <gtest/gtest.h>

#include "ctl_ng/actions/actions.h"
#include "dkim/dkim.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/plaztk/htmlprobe/html_probe.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"

namespace ctl_ng::actions::dkim {
namespace {

using plaztk::htmlprobe::Doc;
using Lines = std::vector<std::string>;

class DkimPagesTest : public ::testing::Test {
 protected:
  DkimPagesTest() {
    // Registry order differs from the sorted order.
    for (const char* d : {"b.test", "A.test", "<q>\"x'.test"})
      EXPECT_FALSE(ostelfuncs::SetMailStorage(env_.c, {d, "maildirStorage", "Maildir"}));
  }
  std::string Do(const std::string& action, plaztk::elements::Params p) {
    structs::Session s;
    auto r = actions::Do(env_.c, s, action, p);
    EXPECT_TRUE(r) << action;
    if (!r) return {};
    std::string out = r->Block ? r->Block->Html(0) : "";
    for (const auto& el : r->Controls) out += el ? el->Html(0) : "";
    return out;
  }
  Lines Domains(const Doc& d) {
    Lines out;
    for (auto& s : d.Strings("//tbody/tr/td[1]")) {
      size_t b = s.find_first_not_of(" \n"), e = s.find_last_not_of(" \n");
      out.push_back(s.substr(b, e - b + 1));
    }
    return out;
  }

  ostel_testing::PassEnv env_;
};

TEST_F(DkimPagesTest, ListAndFormFollowTheirOrders) {
  Doc form(Do("dkim_genkey", {}));
  EXPECT_EQ(form.Strings("//select[@name='mail_domain']/option/@value"),
            (Lines{"b.test", "A.test", "<q>\"x'.test"}));
  EXPECT_EQ(form.String("//option[@selected]/@value"), "b.test");
  EXPECT_EQ(form.String("//input[@name='bits']/@min"), "1024");

  for (const char* d : {"b.test", "a.TEST", "<q>\"x'.test"}) {
    Do("save_dkim_key", {{"mail_domain", d}, {"selector", "s1"}, {"bits", "1024"}});
  }
  EXPECT_TRUE(::dkim::GetDnsTxt(env_.c, "A.test"));
  const std::string html = Do("dkim", {});
  Doc list(html);
  EXPECT_EQ(Domains(list), (Lines{"<q>\"x'.test", "A.test", "b.test"}));
  EXPECT_EQ(html.find("<q>"), std::string::npos);
  EXPECT_EQ(list.String("//form[contains(@data-confirm, '<q>')]/@data-confirm"),
            "Удалить DKIM домена <q>x.test ?");
  // Every domain has a key: no add control, and the form offers nothing.
  EXPECT_EQ(html.find("Добавить ключ DKIM"), std::string::npos);
  EXPECT_EQ(Doc(Do("dkim_genkey", {})).Count("//option"), 0u);

  // A key of a domain that left the registry stays stored, unlisted, and comes back with it.
  ASSERT_FALSE(ostelfuncs::DelMailStorage(env_.c, "A.test"));
  EXPECT_EQ(Domains(Doc(Do("dkim", {}))), (Lines{"<q>\"x'.test", "b.test"}));
  ASSERT_FALSE(ostelfuncs::SetMailStorage(env_.c, {"A.test", "maildirStorage", "Maildir"}));
  EXPECT_EQ(Domains(Doc(Do("dkim", {}))), (Lines{"<q>\"x'.test", "A.test", "b.test"}));
}

TEST(DkimSelectorTest, Pattern) {
  for (const char* ok : {"mail", "s-1", "a.b", "2024.Jan-x", "-"})
    EXPECT_TRUE(ValidSelector(ok)) << ok;
  for (const char* bad : {"", ".", "a.", ".a", "a..b", "a|b", "a/b", "a b", "ключ", "a_b"})
    EXPECT_FALSE(ValidSelector(bad)) << bad;
}

}  // namespace
}  // namespace ctl_ng::actions::dkim
