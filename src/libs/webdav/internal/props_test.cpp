#include "libs/webdav/internal/props.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webdav::internal {
namespace {

struct Coll {
  std::string Path;
  std::string Name;
};

Response At(const std::string& label) {
  Response r;
  r.Hrefs.push_back(Href::OfPath("/" + label));
  return r;
}

// The labels of the answers of a PROPFIND at path over a tree of two collections that share
// a path, the principal at "/p/" and the home set at "/p/h/".
std::vector<std::string> Walk(bool firstOnly, int level, const std::string& path, Depth depth) {
  const std::vector<Coll> colls{{"/p/h/c/", "c1"}, {"/p/h/c/", "c2"}, {"/p/h/d/", "d"}};
  PropFindTree<Coll> tree{
      .principalPath = []() -> commerr::Result<std::string> { return "/p/"; },
      .homeSetPath = []() -> commerr::Result<std::string> { return "/p/h/"; },
      .root = [] { return At("root"); },
      .principal = [] { return At("principal"); },
      .homeSet = [] { return At("home"); },
      .allCollections =
          [&](bool recurse) {
            return CollectionResponses(
                colls, recurse, [](const Coll& c) { return At(c.Name); },
                [](const Coll& c) -> Responses { return std::vector{At(c.Name + "-obj")}; });
          },
      .collections = [&]() -> commerr::Result<std::vector<Coll>> { return colls; },
      .collection = [](const Coll& c) { return At(c.Name); },
      .objects = [](const Coll& c) -> Responses { return std::vector{At(c.Name + "-obj")}; },
      .object = [] { return At("object"); },
      .firstCollectionOnly = firstOnly,
  };
  auto ms = WalkPropFind(tree, level, path, depth);
  EXPECT_TRUE(ms) << ms.error().Text();
  std::vector<std::string> out;
  if (ms)
    for (const Response& r : ms->Responses) out.push_back(r.Hrefs.at(0).Path.substr(1));
  return out;
}

TEST(WalkPropFind, LevelsAndDepths) {
  using V = std::vector<std::string>;
  const struct {
    bool firstOnly;
    int level;
    const char* path;
    Depth depth;
    V want;
  } cases[] = {
      {false, 0, "/", Depth::kOne, {"root"}},
      {false, 1, "/p/", Depth::kZero, {"principal"}},
      {false, 1, "/p/", Depth::kOne, {"principal", "home"}},
      {false,
       1,
       "/p/",
       Depth::kInfinity,
       {"principal", "home", "c1", "c1-obj", "c2", "c2-obj", "d", "d-obj"}},
      // Paths are compared as sent: without the trailing slash nothing answers.
      {false, 1, "/p", Depth::kOne, {}},
      {false, 2, "/p/h", Depth::kOne, {}},
      {false, 2, "/p/h/", Depth::kOne, {"home", "c1", "c2", "d"}},
      {false, 3, "/p/h/d/", Depth::kZero, {"d"}},
      {false, 3, "/p/h/x/", Depth::kOne, {}},
      // Calendars: every collection listed under the path answers.
      {false, 3, "/p/h/c/", Depth::kOne, {"c1", "c1-obj", "c2", "c2-obj"}},
      // Address books: the first one alone.
      {true, 3, "/p/h/c/", Depth::kOne, {"c1", "c1-obj"}},
      {true, 3, "/p/h/c/", Depth::kZero, {"c1"}},
      {false, 4, "/p/h/c/o", Depth::kInfinity, {"object"}},
      {false, 5, "/p/h/c/o/x", Depth::kOne, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Walk(c.firstOnly, c.level, c.path, c.depth), c.want)
        << c.level << " " << c.path << " first only " << c.firstOnly;
}

}  // namespace
}  // namespace webdav::internal
