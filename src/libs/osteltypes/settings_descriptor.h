// Settings descriptors: the data by which a plugin or page describes a settings form.
// A row is a list of values whose first value is the kind; see the console's form renderer.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace osteltypes {

enum SettingsKind : int64_t {
  kSettingText = 1,
  kSettingPassword = 2,
  kSettingInt = 3,
  kSettingBool = 4,
  kSettingTextList = 5,
  kSettingIntMin = 6,
  kSettingFile = 7,
  kSettingColor = 8,
  kSettingReadOnly = 9,
  kSettingChoice = 97,
  kSettingHeading = 98,
  kSettingNested = 99,
};

// One option of a choice row: [label, value, flag]; flag "selected" marks the choice.
struct SettingsOption {
  std::string label;
  std::string value;
  std::string flag;
  bool operator==(const SettingsOption&) const = default;
};

struct SettingsValue;
using SettingsRow = std::vector<SettingsValue>;
using SettingsDescriptor = std::vector<SettingsRow>;

// One value of a row: an integer, a text, a boolean, a list of texts, a list of options
// or (kind 99) a nested descriptor.
struct SettingsValue {
  using Variant = std::variant<int64_t, std::string, bool, std::vector<std::string>,
                               std::vector<SettingsOption>, SettingsDescriptor>;
  Variant v;

  SettingsValue(int64_t x) : v(x) {}
  SettingsValue(int x) : v(int64_t{x}) {}
  SettingsValue(std::string x) : v(std::move(x)) {}
  SettingsValue(const char* x) : v(std::string(x)) {}
  SettingsValue(bool x) : v(x) {}
  SettingsValue(std::vector<std::string> x) : v(std::move(x)) {}
  SettingsValue(std::vector<SettingsOption> x) : v(std::move(x)) {}
  SettingsValue(SettingsDescriptor x) : v(std::move(x)) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
};

}  // namespace osteltypes
