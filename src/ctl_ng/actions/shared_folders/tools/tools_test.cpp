/*
 * Checks the folder-path helpers and GroupLevel against tables of cases: joining, display text,
 * the part below a base, the parent, which paths may name a folder, and the rows of one level.
 * Each table is walked with EXPECT_EQ and the input streamed after it, so a failing case names
 * itself. Records builds the input records, and the rows GroupLevel returns are compared as (Name,
 * Creator) pairs.
 */
#include "ctl_ng/actions/shared_folders/tools/tools.h"

#include <gtest/gtest.h>

#include <utility>

#include "libs/helpers/imap_utf7.h"

namespace ctl_ng::actions::shared_folders::tools {
namespace {

using helpers::ToImap4Utf7;

// Encoded from Cyrillic text so that non-ASCII names go through the real encoding; by bytes their
// decoded text sorts after Latin letters.
const std::string kArchive = ToImap4Utf7("Архив");
const std::string kProjects = ToImap4Utf7("Проекты");
// Not modified UTF-7: an "&" run that never ends.
const std::string kBroken = "&Jjo";

TEST(SharedFolderPaths, JoinShowNextPartAndParent) {
  struct Case {
    std::string base, dir, joined;
  };
  // The last case shows dir taken as it is: an empty dir still adds the separating dot.
  for (const auto& [base, dir, joined] : std::vector<Case>{
           {"", "a", "a"}, {"a", "b", "a.b"}, {"a.b", "c", "a.b.c"}, {"a", "", "a."}}) {
    EXPECT_EQ(U7join(base, dir), joined) << base << " + " << dir;
  }

  // "&-x" shows "&x"; the broken middle part shows empty, so two spaces sit between the
  // separators.
  for (const auto& [path, shown] : std::vector<std::pair<std::string, std::string>>{
           {"", ""},
           {"Archive.Projects", "Archive :: Projects"},
           {kArchive + "." + kProjects, "Архив :: Проекты"},
           {"a." + kBroken + ".c", "a ::  :: c"},
           {"&-x", "&x"}}) {
    EXPECT_EQ(U7Dir2Path(path), shown) << path;
  }

  struct Part {
    std::string base, name, part;
  };
  // A base matches only up to a dot: "a" is not above "ab.c", and a name equal to the base, or
  // ending in an empty part, gives no part.
  for (const auto& [base, name, part] : std::vector<Part>{{"", "a.b.c", "a"},
                                                          {"", "a", "a"},
                                                          {"a", "a.b.c", "b"},
                                                          {"a", "a", ""},
                                                          {"a", "ab.c", ""},
                                                          {"a", "a.", ""},
                                                          {"a.b", "a.b.c.d", "c"},
                                                          {"b", "a.b.c", ""},
                                                          {kArchive, kArchive + ".x", "x"}}) {
    EXPECT_EQ(getPart(base, name), part) << base << " / " << name;
  }

  for (const auto& [base, parent] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"a", ""}, {"a.b.c", "a.b"}, {kArchive + "." + kProjects, kArchive}}) {
    EXPECT_EQ(BaseDirParent(base), parent) << base;
  }
}

// "&-" is the one spelling of "&"; a tab still fails when properly encoded, and raw non-ASCII
// bytes fail unencoded.
TEST(SharedFolderPaths, OnlyCanonicalPrintableNamesMakeFolders) {
  for (const std::string& ok :
       std::vector<std::string>{"a", "a.b", kArchive + "." + kProjects, "&-", ToImap4Utf7("x y")}) {
    EXPECT_TRUE(IsFolderPath(ok)) << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "a.", ".a", "a..b", kBroken, "&", "a\r\nb", "tab\there",
                                ToImap4Utf7("x\ty"), "x|y", "\xd0\x90"}) {
    EXPECT_FALSE(IsFolderPath(bad)) << bad;
  }
}

// The Creator of each record names the folder it stands for, so the rows show which
// record represents each part.
Folders Records(std::initializer_list<std::string> names) {
  Folders out;
  for (const auto& n : names) {
    out.push_back(std::make_shared<osteltypes::SharedFolderMeta>(
        osteltypes::SharedFolderMeta{"d.test", n, n, {}, {}, helpers::FromImap4Utf7(n)}));
  }
  // A trailing null record, so GroupLevel must skip nulls; a null row would crash the r->Name read
  // below.
  out.push_back(nullptr);
  return out;
}

TEST(SharedFolderLevel, OneRowAPartSortedByDecodedText) {
  struct Case {
    std::string base;
    // [part, the folder that represents it]
    std::vector<std::pair<std::string, std::string>> rows;
  };
  const std::string ax = kArchive + ".x";
  const std::string brokenQ = kBroken + ".q";
  for (const auto& [base, rows] : std::vector<Case>{
           // A part that does not decode sorts as empty text; Cyrillic after Latin (bytes).
           {"",
            {{kBroken, brokenQ},
             {"ab", "ab.c"},
             {"b", "b.y"},
             {"c", "c.d.e"},
             {kArchive, kArchive}}},
           {kArchive, {{"x", ax}}},
           {"c", {{"d", "c.d.e"}}},
           {"c.d", {{"e", "c.d.e"}}},
           {"c.d.e", {}},
           {"nothing", {}}}) {
    // The deeper folder first: the row still shows the folder of the part itself.
    Folders got = GroupLevel(base, Records({ax, "c.d.e", kArchive, "b.y", brokenQ, "ab.c"}));
    std::vector<std::pair<std::string, std::string>> shown;
    // Name is the part GroupLevel set, Creator the folder that represents it.
    for (const auto& r : got) shown.emplace_back(r->Name, r->Creator);
    EXPECT_EQ(shown, rows) << "level " << base;
  }
}

}  // namespace
}  // namespace ctl_ng::actions::shared_folders::tools
