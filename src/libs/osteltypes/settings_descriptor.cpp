/*
 * Out-of-line definitions of SettingsValue's constructors, copies and destructor; each constructor
 * stores its argument in the variant v.
 */
#include "libs/osteltypes/settings_descriptor.h"

#include <utility>

namespace osteltypes {

SettingsValue::SettingsValue(int64_t x) : v(x) {}
// An int is widened to int64_t, the variant's only integer alternative.
SettingsValue::SettingsValue(int x) : v(int64_t{x}) {}
SettingsValue::SettingsValue(std::string x) : v(std::move(x)) {}
// Without this overload, a string literal would convert to bool rather than to std::string.
SettingsValue::SettingsValue(const char* x) : v(std::string(x)) {}
SettingsValue::SettingsValue(bool x) : v(x) {}
SettingsValue::SettingsValue(std::vector<std::string> x) : v(std::move(x)) {}
SettingsValue::SettingsValue(std::vector<SettingsOption> x) : v(std::move(x)) {}
SettingsValue::SettingsValue(SettingsDescriptor x) : v(std::move(x)) {}
SettingsValue::SettingsValue(const SettingsValue&) = default;
SettingsValue::SettingsValue(SettingsValue&&) noexcept = default;
SettingsValue& SettingsValue::operator=(const SettingsValue&) = default;
SettingsValue& SettingsValue::operator=(SettingsValue&&) noexcept = default;
SettingsValue::~SettingsValue() = default;

}  // namespace osteltypes
