#include "libs/settings_forms/settings_forms.h"

#include <optional>

#include "libs/helpers/utf8/utf8.h"

namespace settings_forms {

using osteltypes::SettingsDescriptor;

namespace {

void CollectKeys(const SettingsDescriptor& rows, bool passwords, std::vector<std::string>& out) {
  for (const auto& row : rows) {
    if (row.size() < 2) continue;
    const int64_t* kind = row[0].get<int64_t>();
    if (!kind) continue;
    if (*kind == osteltypes::kSettingNested) {
      if (const auto* inner = row[1].get<SettingsDescriptor>()) CollectKeys(*inner, passwords, out);
    } else if ((*kind == osteltypes::kSettingPassword) == passwords) {
      if (const auto* key = row[1].get<std::string>()) out.push_back(*key);
    }
  }
}

// The value of the row with that key as the form would post it; nullopt when absent.
std::optional<std::string> RowText(const SettingsDescriptor& rows, const std::string& key) {
  for (const auto& row : rows) {
    if (row.size() < 2) continue;
    const int64_t* kind = row[0].get<int64_t>();
    if (kind && *kind == osteltypes::kSettingNested) {
      if (const auto* inner = row[1].get<SettingsDescriptor>())
        if (auto v = RowText(*inner, key)) return v;
      continue;
    }
    const std::string* k = row[1].get<std::string>();
    if (!k || *k != key || row.size() < 4) continue;
    if (const auto* s = row[3].get<std::string>()) return *s;
    if (const auto* i = row[3].get<int64_t>()) return std::to_string(*i);
    if (const auto* list = row[3].get<std::vector<std::string>>()) {
      // A list travels one item a line.
      std::string joined;
      for (const auto& item : *list) joined += (joined.empty() ? "" : "\n") + item;
      return joined;
    }
    // A kind that cannot be compared as text never matches.
    return std::string("\x01unmatched");
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> PasswordKeys(const SettingsDescriptor& rows) {
  std::vector<std::string> out;
  CollectKeys(rows, true, out);
  return out;
}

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
    if (k && *k == key && row.size() > 3) return row[3].get<std::string>();
  }
  return nullptr;
}

bool IsTargetKey(const std::string& key) {
  std::string k = helpers::utf8::ToLower(key);
  for (const char* part : {"host", "uri", "url", "port", "user", "login", "server", "dsn"})
    if (k.find(part) != std::string::npos) return true;
  return false;
}

commerr::Error KeepStoredPasswords(const ctx::Context& c, osteltypes::Plugin& p,
                                   const std::string& instance, osteltypes::FormValues& form,
                                   Purpose purpose) {
  auto empty = p.GetEmptySettings(c);
  if (!empty) return commerr::Trace(empty.error());
  std::vector<std::string> keys = PasswordKeys(*empty);
  if (keys.empty()) return {};
  auto stored = p.GetSettings(c, instance);
  if (!stored) return commerr::Trace(stored.error());
  if (purpose == Purpose::kCheck) {
    std::vector<std::string> others;
    CollectKeys(*stored, false, others);
    for (const auto& key : others) {
      if (!IsTargetKey(key)) continue;
      auto v = RowText(*stored, key);
      if (!v || v->empty()) continue;
      auto posted = form.find(key);
      if (posted == form.end()) return {};
      std::string text = posted->second;
      std::erase(text, '\r');
      if (text != *v) return {};
    }
  }
  for (const auto& key : keys) {
    auto posted = form.find(key);
    if (posted != form.end() && !posted->second.empty()) continue;
    const std::string* v = RowValue(*stored, key);
    form[key] = v ? *v : std::string();
  }
  return {};
}

}  // namespace settings_forms
