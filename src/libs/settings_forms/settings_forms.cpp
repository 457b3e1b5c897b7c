/*
 * Works on settings descriptors, which are lists of rows. Element 0 of a row is an integer kind,
 * element 1 is a key or, for a nested row, an inner descriptor, and element 3 is the value. Every
 * helper walks nested rows depth first. The plugin form of KeepStoredPasswords takes the password
 * keys from the plugin's empty form and flattens the stored settings into texts with StoredTexts.
 * It then applies the text rule, which fills empty posted passwords from the stored ones. For a
 * check it does this only when every stored target field was posted unchanged.
 */
#include "libs/settings_forms/settings_forms.h"

#include <algorithm>

#include "libs/helpers/utf8/utf8.h"

namespace settings_forms {

using osteltypes::SettingsDescriptor;

namespace {

// Keys are collected in document order, and rows whose kind is not an integer are skipped.
void CollectPasswordKeys(const SettingsDescriptor& rows, std::vector<std::string>& out) {
  for (const auto& row : rows) {
    if (row.size() < 2) continue;
    const int64_t* kind = row[0].get<int64_t>();
    if (!kind) continue;
    if (*kind == osteltypes::kSettingNested) {
      if (const auto* inner = row[1].get<SettingsDescriptor>()) CollectPasswordKeys(*inner, out);
    } else if (*kind == osteltypes::kSettingPassword) {
      if (const auto* key = row[1].get<std::string>()) out.push_back(*key);
    }
  }
}

// Every row's value as the form would post it, by key, nested descriptors included.
void StoredTexts(const SettingsDescriptor& rows, osteltypes::FormValues& out) {
  for (const auto& row : rows) {
    if (row.size() < 2) continue;
    const int64_t* kind = row[0].get<int64_t>();
    if (kind && *kind == osteltypes::kSettingNested) {
      if (const auto* inner = row[1].get<SettingsDescriptor>()) StoredTexts(*inner, out);
      continue;
    }
    // Rows without a value slot add no entry. When a key repeats, the later row's text replaces
    // the earlier one.
    const std::string* key = row[1].get<std::string>();
    if (!key || row.size() < 4) continue;
    std::string& text = out[*key];
    if (const auto* s = row[3].get<std::string>()) {
      text = *s;
    } else if (const auto* i = row[3].get<int64_t>()) {
      text = std::to_string(*i);
    } else if (const auto* list = row[3].get<std::vector<std::string>>()) {
      // A list travels one item a line.
      text.clear();
      for (const auto& item : *list) text += (text.empty() ? "" : "\n") + item;
    } else {
      // A kind that cannot be compared as text never matches.
      text = "\x01unmatched";
    }
  }
}

}  // namespace

std::vector<std::string> PasswordKeys(const SettingsDescriptor& rows) {
  std::vector<std::string> out;
  CollectPasswordKeys(rows, out);
  return out;
}

// The first row in document order whose key matches decides the result. If its value is not text
// the result is null, and the search does not go on.
const std::string* RowValue(const SettingsDescriptor& rows, const std::string& key) {
  for (const auto& row : rows) {
    if (row.size() < 2) continue;
    const int64_t* kind = row[0].get<int64_t>();
    if (kind && *kind == osteltypes::kSettingNested) {
      if (const auto* inner = row[1].get<SettingsDescriptor>()) {
        if (const std::string* v = RowValue(*inner, key)) return v;
      }
      continue;
    }
    const std::string* k = row[1].get<std::string>();
    // The pointer points into rows and stays valid only while that row is unchanged.
    if (k && *k == key && row.size() > 3) return row[3].get<std::string>();
  }
  return nullptr;
}

// Parts are matched as substrings of the lowercased key, so "LdapURIs" matches "uri" and
// "bind_user" matches "user".
bool IsTargetKey(const std::string& key) {
  std::string k = helpers::utf8::ToLower(key);
  for (const char* part : {"host", "uri", "url", "port", "user", "login", "server", "dsn"})
    if (k.find(part) != std::string::npos) return true;
  return false;
}

void BlankPasswords(SettingsDescriptor& rows) {
  for (auto& row : rows) {
    if (row.size() < 2) continue;
    const int64_t* kind = row[0].get<int64_t>();
    if (!kind) continue;
    if (*kind == osteltypes::kSettingNested) {
      // std::get_if on the variant gives a mutable inner descriptor, which the const get accessor
      // used elsewhere does not.
      if (auto* inner = std::get_if<SettingsDescriptor>(&row[1].v)) BlankPasswords(*inner);
    } else if (*kind == osteltypes::kSettingPassword && row.size() > 3) {
      row[3] = osteltypes::SettingsValue(std::string());
    }
  }
}

void KeepStoredPasswords(const std::vector<std::string>& password_keys,
                         const osteltypes::FormValues& stored, osteltypes::FormValues& form,
                         Purpose purpose) {
  // Password keys are left out of this comparison because a password is posted empty. The first
  // mismatch or missing field returns at once, so no password is filled and the form stays as
  // posted.
  if (purpose == Purpose::kCheck) {
    for (const auto& [key, value] : stored) {
      if (value.empty() || !IsTargetKey(key)) continue;
      if (std::find(password_keys.begin(), password_keys.end(), key) != password_keys.end())
        continue;
      auto posted = form.find(key);
      if (posted == form.end()) return;
      std::string text = posted->second;
      // Carriage returns are stripped so that posted lines ending in "\r\n" compare equal to the
      // stored list, which is joined with "\n".
      std::erase(text, '\r');
      if (text != value) return;
    }
  }
  for (const auto& key : password_keys) {
    auto posted = form.find(key);
    // A password typed into the form is always kept.
    if (posted != form.end() && !posted->second.empty()) continue;
    auto v = stored.find(key);
    // A password field that is missing from the form is added, holding the stored value or an
    // empty string.
    form[key] = v == stored.end() ? std::string() : v->second;
  }
}

commerr::Error KeepStoredPasswords(const ctx::Context& c, osteltypes::Plugin& p,
                                   const std::string& instance, osteltypes::FormValues& form,
                                   Purpose purpose) {
  // The password keys come from the empty form, so a plugin that has none returns here without its
  // stored settings ever being read.
  auto empty = p.GetEmptySettings(c);
  if (!empty) return commerr::Trace(empty.error());
  std::vector<std::string> keys = PasswordKeys(*empty);
  if (keys.empty()) return {};
  auto stored = p.GetSettings(c, instance);
  if (!stored) return commerr::Trace(stored.error());
  osteltypes::FormValues texts;
  StoredTexts(*stored, texts);
  KeepStoredPasswords(keys, texts, form, purpose);
  return {};
}

}  // namespace settings_forms
