// Test support for the page tests: a served source on a real file in a temporary folder,
// requests through the plugin's Web as the console makes them, and the page read back as
// a browser would see it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libs/plaztk/htmlprobe/html_probe.h"
#include "libs/plaztk/tk/result.h"
#include "plugins/modules/settingsdb/sqlite/testing/pass_env.h"
#include "plugins/modules/userdb/jsonfile/json_user_db.h"
#include "plugins/modules/userdb/jsonfile/structs/structs.h"
#include "plugins/modules/userdb/jsonfile/web/frame.h"

namespace plugins::modules::userdb::jsonfile::web::pagetest {

using Strs = std::vector<std::string>;
using osteltypes::FormValues;

// One page as shown: the result, and its block and controls parsed.
struct Shown {
  plaztk::tk::Result page;
  std::unique_ptr<plaztk::htmlprobe::Doc> doc;

  // The red alert's text; empty when there is none.
  std::string Alert() const { return Str("//div[@class='alert alert-danger']"); }
  // The value of the named input, or the text of the named text area.
  std::string Value(const std::string& name) const {
    if (doc->Count("//textarea[@name='" + name + "']"))
      return doc->String("//textarea[@name='" + name + "']");
    return doc->String("//input[@name='" + name + "']/@value");
  }
  // Texts with the layout's line breaks and indentation trimmed.
  Strs All(const std::string& xpath) const {
    Strs out = doc->Strings(xpath);
    for (auto& t : out) t = Trim(t);
    return out;
  }
  std::string Str(const std::string& xpath) const { return Trim(doc->String(xpath)); }
  std::string Back() const {
    return page.BackAction ? page.BackAction->Action + ":" + page.BackAction->Args.at("sub_action")
                           : "";
  }
};

// Bob (an alternate address) and Eve; Staff (an alternate address) holds both, Admins holds
// Bob and Staff; one redirect to Staff.
inline std::string SampleFile() {
  return R"({"Users":[
 {"Uid":"u1","Email":"Bob@A.test","Password":"","DisplayName":"Bob B","AlternateEmails":["robert@a.test"],"Quota":300},
 {"Uid":"u2","Email":"eve@a.test","Password":"","DisplayName":"Eve","Quota":-1}],
"Groups":[
 {"Gid":"g1","Name":"Staff","Email":"staff@a.test","AlternateEmails":["team@a.test"],"MemberUsers":["u1","u2"]},
 {"Gid":"g2","Name":"Admins","Email":"admins@a.test","MemberGroups":["g1"],"MemberUsers":["u1"]}],
"Redirects":[
 {"Rid":"r1","Email":"info@a.test","Destinations":["staff@a.test"],"Name":"Info desk"}]})";
}

class PagesTest : public ::testing::Test {
 protected:
  // A source created as the console creates one: its settings, then its empty file.
  PagesTest() {
    EXPECT_FALSE(plugin_->SetSettings(c_, "s1", {{"Dir", Dir()}}));
    EXPECT_TRUE(plugin_->Do(c_, "create_source", {{"source_id", std::string("s1")}}));
  }

  std::string Dir() { return env_.dir() + "/udb"; }
  std::string FilePath() { return Dir() + "/jsonUserDB_s1.gob"; }
  void WriteFile(const std::string& text) {
    std::filesystem::create_directories(Dir());
    std::ofstream(FilePath()) << text;
  }
  std::string FileText() {
    std::ifstream in(FilePath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  structs::JsonDB FileDB() { return commerr::Must(structs::DecodeJsonDB(FileText())); }

  // Posts the page action as the console does: the frame's fields plus params.
  commerr::Result<Shown> Post(const std::string& action, FormValues params = {}) {
    params["SourceID"] = "s1";
    params["PluginName"] = "jsonFileUserDB";
    auto r = plugin_->Web(c_, "s1", action, params);
    if (!r) return commerr::Unexpected(r.error());
    Shown s;
    s.page = std::any_cast<plaztk::tk::Result>(*r);
    std::string html = plaztk::elements::Render(s.page.Block, 0);
    for (const auto& el : s.page.Controls) html += plaztk::elements::Render(el, 0);
    s.doc = std::make_unique<plaztk::htmlprobe::Doc>("<div>" + html + "</div>");
    return s;
  }
  // A post that must answer a page.
  Shown Page(const std::string& action, FormValues params = {}) {
    auto r = Post(action, std::move(params));
    if (!r) ADD_FAILURE() << action << ": " << r.error().Text();
    return r ? std::move(*r) : Shown{{}, std::make_unique<plaztk::htmlprobe::Doc>("")};
  }
  bool Login(const std::string& email, const std::string& password) {
    return *plugin_->Auth(c_, "s1", email, password, false);
  }

  ostel_testing::PassEnv env_;
  const ctx::Context& c_ = env_.c;
  std::shared_ptr<osteltypes::UserDBPlugin> plugin_ = New();
};

}  // namespace plugins::modules::userdb::jsonfile::web::pagetest
