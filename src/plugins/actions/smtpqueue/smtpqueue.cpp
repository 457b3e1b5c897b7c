/*
 * Facade over queue plugins. getPlugin finds a plugin under the queue type in the pass's pool and
 * casts it to the queue interface. The console functions take a plugin name, while GetQueue,
 * GetQueueNoOpen and GetAsImapMessage follow the choice that ostelfuncs::GetSmtpQueue reads from
 * the registry. CheckSettings and SaveQueue refill empty password fields from the plugin's own
 * stored settings first. SaveQueue records the choice only after the plugin has accepted the form.
 */
#include "plugins/actions/smtpqueue/smtpqueue.h"

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/registry_errors.h"
#include "libs/settings_forms/settings_forms.h"

namespace plugins::actions::smtpqueue {

using commerr::Err;
using commerr::Trace;
using osteltypes::FormValues;
using osteltypes::SettingsDescriptor;

namespace {

// Three outcomes: a registry error is returned, an empty choice gives null and no error, and a
// choice naming a plugin absent from the pool is an error.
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
  // A context without a pool gives the same error as an unknown name.
  if (!cv->Plugins) return Err(osteltypes::ErrPluginsNoSuchPlugin);
  auto p = cv->Plugins->Get(c, name, osteltypes::kSmtpQueue);
  if (!p) return Err(p.error());
  auto q = osteltypes::As<osteltypes::SmtpQueuePlugin>(*p);
  // An object stored under the queue type may still not implement the queue interface; As then
  // gives null.
  if (!q) return Err(osteltypes::ErrUnsupportedPluginInterface);
  return q;
}

Result<Queue> GetQueue(const Context& c) {
  auto q = Chosen(c);
  if (!q) return Err(q.error());
  // A null queue returns before Open, so no choice means nothing is opened.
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
  // The plugin's answer, value or error, is passed back unchanged.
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
  // Only a successful read is blanked; an error goes back as the plugin gave it.
  if (rows) settings_forms::BlankPasswords(*rows);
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
  if (Error err =
          settings_forms::KeepStoredPasswords(c, **p, "", form, settings_forms::Purpose::kCheck))
    return Trace(err);
  osteltypes::DoArgs args;
  // Each form value reaches the plugin wrapped as osteltypes::Text.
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
  if (Error err =
          settings_forms::KeepStoredPasswords(c, **p, "", form, settings_forms::Purpose::kSave))
    return Trace(err);
  // The plugin stores and validates the form first; a refusal returns here, before the registry
  // choice changes.
  if (Error err = (*p)->SetSettings(c, "", form)) return Trace(err);
  return ostelfuncs::SetSmtpQueue(c, {name});
}

Result<std::shared_ptr<osteltypes::ImapMessage>> GetAsImapMessage(
    const Context& c, std::shared_ptr<osteltypes::ReadSeeker> source) {
  auto choice = ostelfuncs::GetSmtpQueue(c);
  if (!choice) return Err(choice.error());
  // Unlike GetQueue, having no chosen queue is an error here. The chosen plugin parses the message
  // without being opened.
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
  // With no queue in the context values the answer is an empty std::any, not an error.
  if (!cv->Queue) return std::any();
  auto r = cv->Queue->Do(c, "get_config", {});
  if (!r) return Err(r.error());
  return r;
}

Result<std::string> GetHost(const Context& c) {
  auto cv = ctx_funcs::GetCtxValues(c);
  if (!cv->Queue) return std::string();
  // The "get_host" answer must come back as osteltypes::Text.
  auto r = osteltypes::DoAs<osteltypes::Text>(*cv->Queue, c, "get_host", {});
  if (!r) return Err(r.error());
  return r;
}

}  // namespace plugins::actions::smtpqueue
