/*
 * Tests the small helpers: white-space trimming of string lists, password percent-encoding,
 * named-group extraction with RE2, file tests on real temporary files and links, the lock another
 * thread may release, and the string set.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "libs/helpers/files.h"
#include "libs/helpers/lock.h"
#include "libs/helpers/regex_groups.h"
#include "libs/helpers/string_set.h"
#include "libs/helpers/text.h"

namespace {

using Strings = std::vector<std::string>;

TEST(StringSlices, TrimAndDropEmpty) {
  const Strings in = {"  a b ", "", " \t\n", "\u00a0c\u3000", "d", "   ", " e  f "};
  // U+00A0 and U+3000 count as white space; StringSliceWoEmpty trims items and drops empty ones,
  // while StringSliceWoSpaces also removes inner white space, so " e  f " gives "ef".
  EXPECT_EQ(helpers::StringSliceWoEmpty(in), (Strings{"a b", "c", "d", "e  f"}));
  EXPECT_EQ(helpers::StringSliceWoSpaces(in), (Strings{"ab", "c", "d", "ef"}));
  // Invalid bytes are not white space.
  EXPECT_EQ(helpers::StringSliceWoEmpty({" \xff "}), (Strings{"\xff"}));
  EXPECT_EQ(helpers::TrimSpace("\u2003x\u2029"), "x");
}

TEST(PgPasswordEncode, Table) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c :
       {Case{"a b+c@d", "a%20b%2Bc%40d"}, Case{"Az09-_.~", "Az09-_.~"},
        Case{"p/w:?&=#%", "p%2Fw%3A%3F%26%3D%23%25"}, Case{"", ""}, Case{"ж", "%D0%B6"}}) {
    // Only letters, digits and "-_.~" pass; every other byte becomes '%' and two uppercase hex
    // digits, so "ж" gives its two UTF-8 bytes.
    EXPECT_EQ(helpers::PgPasswordEncode(c.in), c.out) << c.in;
  }
}

TEST(ReGroupsToMap, FirstMatchNamedGroups) {
  RE2 re(R"((?P<key>\w+)=(?P<val>\d+)?(x)?)");
  ASSERT_TRUE(re.ok());
  auto m = helpers::ReGroupsToMap(re, "-- a=1 b=2");
  ASSERT_TRUE(m);
  // Only the first match "a=1" counts; the unnamed group (x) took no part and maps to "" under the
  // empty name.
  EXPECT_EQ(*m, (helpers::GroupMap{{"key", "a"}, {"val", "1"}, {"", ""}}));
  auto partial = helpers::ReGroupsToMap(re, "k=x");
  ASSERT_TRUE(partial);
  // In "k=x" the optional val group is skipped and maps to the empty text, while the unnamed group
  // holds "x".
  EXPECT_EQ(partial->at("val"), "");
  EXPECT_EQ(partial->at(""), "x");
  EXPECT_EQ(helpers::ReGroupsToMap(re, "no match here"), std::nullopt);
  // A match without groups is an empty map, not "none".
  RE2 plain("abc");
  auto empty = helpers::ReGroupsToMap(plain, "xabcx");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Unnamed groups share the empty name; the last one wins.
  RE2 two("(a)(b)");
  EXPECT_EQ(helpers::ReGroupsToMap(two, "ab")->at(""), "b");
}

TEST(ReGroupsToMapMultiple, AllMatchesWithoutOverlap) {
  RE2 re(R"((?P<n>\d+))");
  auto all = helpers::ReGroupsToMapMultiple(re, "1 22 333");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].at("n"), "333");
  EXPECT_TRUE(helpers::ReGroupsToMapMultiple(re, "none").empty());

  // Empty matches: one per position, but never right behind a match.
  RE2 star("(?P<a>a*)");
  auto stars = helpers::ReGroupsToMapMultiple(star, "baaac");
  Strings got;
  for (auto& m : stars) got.push_back(m.at("a"));
  // In "baaac": empty at 0, "aaa" from 1 to 4, the empty match at 4 dropped for touching it, then
  // empty at 5.
  EXPECT_EQ(got, (Strings{"", "aaa", ""}));
  // Anchors see the whole text, so "^" matches once.
  RE2 anchored("^(?P<c>.)");
  EXPECT_EQ(helpers::ReGroupsToMapMultiple(anchored, "abc").size(), 1u);
  // Empty matches step over whole UTF-8 characters.
  RE2 none("(?P<z>)");
  // Each "ж" is two bytes, so the empty matches fall at bytes 0, 2 and 4.
  EXPECT_EQ(helpers::ReGroupsToMapMultiple(none, "жж").size(), 3u);
}

TEST(FileExists, FilesLinksAndDirectories) {
  char tmpl[] = "/tmp/ostel-files-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  std::filesystem::path file = dir / "f", link = dir / "l", dangling = dir / "d";
  { std::ofstream(file.string()) << "x"; }
  std::filesystem::create_symlink(file, link);
  std::filesystem::create_symlink(dir / "missing", dangling);
  EXPECT_TRUE(helpers::FileExists(file));
  // stat follows the link to the file, so the link counts; the dangling link fails stat.
  EXPECT_TRUE(helpers::FileExists(link));
  EXPECT_FALSE(helpers::FileExists(dangling));
  EXPECT_FALSE(helpers::FileExists(dir));
  EXPECT_FALSE(helpers::FileExists((dir / "nope").string()));
  EXPECT_FALSE(helpers::FileExists(""));
  std::filesystem::remove_all(dir);
}

TEST(Mutex, ReleasedByAnotherTaskAndReadWithoutTaking) {
  helpers::Mutex m;
  EXPECT_FALSE(helpers::IsLocked(m));
  EXPECT_TRUE(m.TryLock());
  EXPECT_TRUE(helpers::IsLocked(m));
  EXPECT_FALSE(m.TryLock());
  // Released from a thread that never took it.
  std::thread([&] { m.Unlock(); }).join();
  EXPECT_FALSE(helpers::IsLocked(m));
  m.Unlock();  // unlocking a free lock changes nothing
  EXPECT_FALSE(helpers::IsLocked(m));

  m.Lock();
  bool second_got_it = false;
  // This thread blocks in Lock until the main thread's Unlock, then holds the lock to the end of
  // the test.
  std::thread waiter([&] {
    m.Lock();
    second_got_it = true;
  });
  m.Unlock();
  waiter.join();
  EXPECT_TRUE(second_got_it);
  EXPECT_TRUE(helpers::IsLocked(m));
}

TEST(StringSet, AddDelExtendExclude) {
  auto s = helpers::NewStringSet();
  s.Add("a");
  s.Add("a");
  s.Extend({"b", "c", "d"});
  // The repeated "a" is stored once, leaving a, b, c and d.
  EXPECT_EQ(s.Len(), 4u);
  s.Del("a");
  s.Del("zz");
  s.Exclude({"b", "x"});
  auto got = s.Get();
  // Get has no set order, so the result is sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Strings{"c", "d"}));
  EXPECT_TRUE(s.Has("c"));
  EXPECT_FALSE(s.Has("a"));
}

}  // namespace
