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
// Its constructors, copies and destructor are defined in settings_descriptor.cpp: built
// inline, the variant's machinery was compiled again in every file that makes a form.
struct SettingsValue {
  using Variant = std::variant<int64_t, std::string, bool, std::vector<std::string>,
                               std::vector<SettingsOption>, SettingsDescriptor>;
  Variant v;

  SettingsValue(int64_t x);
  SettingsValue(int x);
  SettingsValue(std::string x);
  SettingsValue(const char* x);
  SettingsValue(bool x);
  SettingsValue(std::vector<std::string> x);
  SettingsValue(std::vector<SettingsOption> x);
  SettingsValue(SettingsDescriptor x);
  SettingsValue(const SettingsValue&);
  SettingsValue(SettingsValue&&) noexcept;
  SettingsValue& operator=(const SettingsValue&);
  SettingsValue& operator=(SettingsValue&&) noexcept;
  ~SettingsValue();

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
};

}  // namespace osteltypes
