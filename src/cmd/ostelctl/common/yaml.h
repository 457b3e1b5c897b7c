// A small YAML writer for the control tool's output: block style, four blanks of indentation
// per level, lists indented under their key, texts plain where YAML reads them back as the
// same text and quoted otherwise, generic mappings with their keys in natural order (runs of
// digits compare by value). Nothing here reads YAML.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostelctl::common {

class YamlNode {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kText, kList, kMap };

  static YamlNode Null() { return YamlNode(Kind::kNull); }
  static YamlNode Bool(bool v);
  static YamlNode Int(int64_t v);
  static YamlNode Float(double v);
  static YamlNode Text(std::string v);
  static YamlNode List(std::vector<YamlNode> items = {});
  // Entries in the order given.
  static YamlNode Map(std::vector<std::pair<std::string, YamlNode>> entries = {});
  // A generic JSON value: objects become mappings with naturally sorted keys, every number
  // a floating-point number.
  static YamlNode FromJson(const nlohmann::ordered_json& j);

  Kind kind() const { return kind_; }
  // The scalar as written (not for lists and mappings).
  std::string ScalarText() const;

  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;
  std::vector<YamlNode> items;
  std::vector<std::pair<std::string, YamlNode>> entries;

 private:
  explicit YamlNode(Kind k) : kind_(k) {}
  Kind kind_;
};

// The YAML document of a node, ending with a line end.
std::string EmitYaml(const YamlNode& root);

// The shortest text of a float that reads back as the same value, switching to an exponent
// from 1e+06 up and below 1e-04 ("5432", "1e+06", "0.0001", "1e-05").
std::string FloatText(double v);

// Whether key a sorts before key b: letters and digits by code point, runs of digits by their
// value.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace ostelctl::common
