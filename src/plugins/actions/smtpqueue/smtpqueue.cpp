#include "plugins/actions/smtpqueue/smtpqueue.h"

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/registry_errors.h"

namespace plugins::actions::smtpqueue {

using commerr::Err;
using commerr::Trace;
using osteltypes::FormValues;
using osteltypes::SettingsDescriptor;

namespace {

// Keys of the password rows (kind 2), nested descriptors included.
void PasswordKeys(const SettingsDescriptor& rows, std::vector<std::string>& out) {
  for (const auto& row : rows) {
    if (row.size() < 2) continue;
    const int64_t* kind = row[0].get<int64_t>();
    if (!kind) continue;
    if (*kind == osteltypes::kSettingNested) {
      if (const auto* inner = row[1].get<SettingsDescriptor>()) PasswordKeys(*inner, out);
    } else if (*kind == osteltypes::kSettingPassword) {
      if (const auto* key = row[1].get<std::string>()) out.push_back(*key);
    }
  }
}

// The text value of the row with that key, nested descriptors included.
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

void BlankPasswords(SettingsDescriptor& rows) {
  for (auto& row : rows) {
    if (row.size() < 2) continue;
    const int64_t* kind = row[0].get<int64_t>();
    if (!kind) continue;
    if (*kind == osteltypes::kSettingNested) {
      if (auto* inner = std::get_if<SettingsDescriptor>(&row[1].v)) BlankPasswords(*inner);
    } else if (*kind == osteltypes::kSettingPassword && row.size() > 3) {
      row[3] = osteltypes::SettingsValue(std::string());
    }
  }
}

// The console draws password fields empty, so a password posted empty means "unchanged":
// it takes the value the plugin holds for it.
Error KeepStoredPasswords(const Context& c, osteltypes::SmtpQueuePlugin& p, FormValues& form) {
  auto empty = p.GetEmptySettings(c);
  if (!empty) return Trace(empty.error());
  std::vector<std::string> keys;
  PasswordKeys(*empty, keys);
  if (keys.empty()) return {};
  auto stored = p.GetSettings(c, "");
  if (!stored) return Trace(stored.error());
  for (const auto& key : keys) {
    auto posted = form.find(key);
    if (posted != form.end() && !posted->second.empty()) continue;
    const std::string* v = RowValue(*stored, key);
    form[key] = v ? *v : std::string();
  }
  return {};
}

Result<Queue> Chosen(const Context& c) {
  auto choice = ostelfuncs::GetSmtpQueue(c);
  if (!choice) return Err(choice.error());
  if (!choice->has_value()) return Queue();
  auto p = getPlugin(c, (*choice)->PluginName);
  if (!p) return Err(p.error());
  return p;
}

}  // namespace

Result<Queue> getPlugin(const Context& c, const std::string& name) {
  auto cv = ctx_funcs::GetCtxValues(c);
  if (!cv->Plugins) return Err(osteltypes::ErrPluginsNoSuchPlugin);
  auto p = cv->Plugins->Get(c, name, osteltypes::kSmtpQueue);
  if (!p) return Err(p.error());
  auto q = osteltypes::As<osteltypes::SmtpQueuePlugin>(*p);
  if (!q) return Err(osteltypes::ErrUnsupportedPluginInterface);
  return q;
}

Result<Queue> GetQueue(const Context& c) {
  auto q = Chosen(c);
  if (!q) return Err(q.error());
  if (!*q) return q;
  if (Error err = (*q)->Open(c)) return Err(err);
  return q;
}

Result<Queue> GetQueueNoOpen(const Context& c) {
  auto q = Chosen(c);
  if (!q) return Err(q.error());
  return q;
}

Result<std::string> GetQueueDesc(const Context& c, const std::string& name) {
  auto p = getPlugin(c, name);
  if (!p) return Err(p.error());
  return (*p)->GetDesc(c);
}

Result<SettingsDescriptor> GetEmptyQueueSettings(const Context& c, const std::string& name) {
  auto p = getPlugin(c, name);
  if (!p) return Err(p.error());
  return (*p)->GetEmptySettings(c);
}

Result<SettingsDescriptor> LoadQueueSettings(const Context& c, const std::string& name) {
  auto p = getPlugin(c, name);
  if (!p) return Err(p.error());
  auto rows = (*p)->GetSettings(c, "");
  if (rows) BlankPasswords(*rows);
  return rows;
}

Result<std::vector<std::pair<std::string, std::string>>> GetSmtpQueuePluginNamesDesc(
    const Context& c) {
  auto cv = ctx_funcs::GetCtxValues(c);
  if (!cv->Plugins) return Err(osteltypes::ErrPluginsNoSuchPlugin);
  return cv->Plugins->GetPluginNamesDesc(c, osteltypes::kSmtpQueue);
}

Error CheckSettings(const Context& c, const std::string& name, FormValues form) {
  auto p = getPlugin(c, name);
  if (!p) return Trace(p.error());
  if (Error err = KeepStoredPasswords(c, **p, form)) return Trace(err);
  osteltypes::DoArgs args;
  for (auto& [k, v] : form) args.emplace(k, osteltypes::Text(std::move(v)));
  if (Error err = osteltypes::DoNoResult(**p, c, "check", std::move(args))) return Trace(err);
  return {};
}

Result<osteltypes::ElementList> GetCheckSettingsBlock(const Context& c, const std::string& name) {
  auto p = getPlugin(c, name);
  if (!p) return Err(p.error());
  auto r = osteltypes::DoAs<osteltypes::ElementList>(**p, c, "get_check_block", {});
  if (!r) return Err(r.error());
  return r;
}

Error SaveQueue(const Context& c, const std::string& name, FormValues form) {
  auto p = getPlugin(c, name);
  if (!p) return Trace(p.error());
  if (Error err = KeepStoredPasswords(c, **p, form)) return Trace(err);
  if (Error err = (*p)->SetSettings(c, "", form)) return Trace(err);
  return ostelfuncs::SetSmtpQueue(c, {name});
}

Result<std::shared_ptr<osteltypes::ImapMessage>> GetAsImapMessage(
    const Context& c, std::shared_ptr<osteltypes::ReadSeeker> source) {
  auto choice = ostelfuncs::GetSmtpQueue(c);
  if (!choice) return Err(choice.error());
  if (!choice->has_value()) return Err(osteltypes::ErrSmtpQueueNoQueue);
  auto p = getPlugin(c, (*choice)->PluginName);
  if (!p) return Err(p.error());
  return (*p)->GetAsImapMessage(c, std::move(source));
}

Result<std::any> Web(const Context& c, const std::string& name, const std::string& action,
                     const FormValues& params) {
  auto p = getPlugin(c, name);
  if (!p) return Err(p.error());
  return (*p)->Web(c, "", action, params);
}

Result<std::any> GetConfig(const Context& c) {
  auto cv = ctx_funcs::GetCtxValues(c);
  if (!cv->Queue) return std::any();
  auto r = cv->Queue->Do(c, "get_config", {});
  if (!r) return Err(r.error());
  return r;
}

Result<std::string> GetHost(const Context& c) {
  auto cv = ctx_funcs::GetCtxValues(c);
  if (!cv->Queue) return std::string();
  auto r = osteltypes::DoAs<osteltypes::Text>(*cv->Queue, c, "get_host", {});
  if (!r) return Err(r.error());
  return r;
}

}  // namespace plugins::actions::smtpqueue
