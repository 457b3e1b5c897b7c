/*
 * Console pages for the SMTP queue, built on the shared pattern helpers and the smtpqueue plugin
 * facade. Page shows one of two things: a button to create a queue, or a single row that links to
 * Edit and, when the plugin has web pages, to Ctl. SelectType leads into Edit in its new-queue
 * mode. Edit's form posts either to Save or, through CheckSettings, back to Edit with the check's
 * outcome. Save stores the settings, calls util::Restart and redraws Page.
 */
#include "ctl_ng/actions/smtp_queue/smtp_queue.h"

#include "ctl_ng/actions/pattern/pattern.h"
#include "ctl_ng/tools/tools.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelfuncs/registry.h"
#include "libs/plaztk/tk/menu.h"
#include "plugins/actions/smtpqueue/smtpqueue.h"
#include "util/restart.h"

namespace ctl_ng::actions::smtp_queue {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
namespace facade = plugins::actions::smtpqueue;
using pattern::Fail;
using pattern::Framed;

// The pair new=true goes to Edit along with the chosen queue_type. Edit only tests that new is
// non-empty, so this pair sends it down its new-queue branch.
Result SelectType(const ctx::Context& c, structs::Session&, Params&) {
  return pattern::SelectType(c, facade::GetSmtpQueuePluginNamesDesc(c),
                             {"Выбор типа очереди SMTP", "Тип обработчика очереди SMTP",
                              "edit_smtp_queue", "queue_type", {{"new", "true"}}});
}

Result Page(const ctx::Context& c, structs::Session&, Params&) {
  auto record = ostelfuncs::GetSmtpQueue(c);
  if (!record) return Fail(c, record.error());
  auto queue = facade::GetQueueNoOpen(c);
  if (!queue) return Fail(c, queue.error());
  tk::Result r;
  r.Title = "Очередь SMTP";
  // An empty stored record and a queue that is not found both count as not configured. In that
  // case only the create button and the notice are drawn.
  if (!*record || !*queue) {
    r.Controls.push_back(e::Li({{"class", "mb-1"}},
                               tk::NewMenu("/ctl").Item("smtp_queue_type", "Новая очередь",
                                                        "btn btn-outline-primary btn-sm btn-block")));
    return Framed(std::move(r),
                  e::DivLine({{"class", "alert alert-secondary"}, {"role", "alert"}},
                             e::Text("Очередь SMTP ещё не настроена")));
  }
  auto desc = (*queue)->GetDesc(c);
  if (!desc) return Fail(c, desc.error());
  auto name = (*queue)->GetName(c);
  if (!name) return Fail(c, name.error());
  // The control link is drawn only when WebExists is true. Its PluginName parameter is what Ctl
  // reads to pick the plugin.
  e::El row = pattern::PluginRow("edit_smtp_queue", pattern::EditCaption(*desc), {},
                              (*queue)->WebExists(c), "smtp_queue_ctl", {{"PluginName", *name}});
  return Framed(std::move(r), pattern::CenteredTable({row}));
}

Result Edit(const ctx::Context& c, structs::Session&, Params& p) {
  auto chosen = facade::GetQueueNoOpen(c);
  if (!chosen) return Fail(c, chosen.error());
  // Example: on a first visit with no queue and no posted new, this is still true, because *chosen
  // is empty.
  const bool isNew = !pattern::Value(p, "new").empty() || !*chosen;
  std::string name;
  pattern::EditForm f;
  f.typeLabel = "Тип очереди";
  osteltypes::SettingsDescriptor rows;
  tk::Result r;
  if (isNew) {
    name = pattern::Value(p, "queue_type");
    auto desc = facade::GetQueueDesc(c, name);
    if (!desc) return Fail(c, desc.error());
    auto empty = facade::GetEmptyQueueSettings(c, name);
    if (!empty) return Fail(c, empty.error());
    f.desc = std::move(*desc);
    rows = std::move(*empty);
    r.Title = "Параметры новой очереди SMTP";
  } else {
    auto current = (*chosen)->GetName(c);
    if (!current) return Fail(c, current.error());
    name = std::move(*current);
    auto desc = (*chosen)->GetDesc(c);
    if (!desc) return Fail(c, desc.error());
    auto loaded = facade::LoadQueueSettings(c, name);
    if (!loaded) return Fail(c, loaded.error());
    f.desc = std::move(*desc);
    rows = std::move(*loaded);
    r.Title = "Редактирование параметров очереди SMTP";
    // The type-change control appears only when there are two or more queue plugins; with one
    // there is nothing to switch to.
    auto plugins = ctx_funcs::GetCtxValues(c)->Plugins;
    if (plugins && plugins->SmtpQueuePluginCount(c) > 1) {
      r.Controls.push_back(pattern::Control("smtp_queue_type", "Сменить тип обработчика"));
    }
  }
  // new and queue_type are posted back unchanged, so a round trip through CheckSettings re-enters
  // the same branch of Edit. plugin_name is the value that CheckSettings and Save read.
  f.hidden = {{"new", pattern::Value(p, "new")},
              {"queue_type", pattern::Value(p, "queue_type")},
              {"plugin_name", name},
              {"action", "save_smtp_queue"}};
  return pattern::SingleEditPage(p, std::move(f), std::move(r), rows,
                                 facade::GetCheckSettingsBlock(c, name), "smtp_queue");
}

Result CheckSettings(const ctx::Context& c, structs::Session& s, Params& p) {
  // NoteCheck receives p, so the check's outcome reaches Edit in the same params as the posted
  // values.
  pattern::NoteCheck(c, facade::CheckSettings(c, pattern::Value(p, "plugin_name"), p), p);
  return Edit(c, s, p);
}

Result Save(const ctx::Context& c, structs::Session& s, Params& p) {
  // plugin_name is popped first, so p holds only the posted settings when it goes to SaveQueue.
  auto name = tools::PopFromMap("plugin_name", p);
  if (!name) return Fail(c, name.error());
  if (auto err = facade::SaveQueue(c, *name, p)) return Fail(c, err);
  // The restart runs only after a successful save; a failed save returns before it.
  util::Restart(c);
  // Page ignores its params, so this empty map only satisfies the signature.
  Params none;
  return Page(c, s, none);
}

Result Ctl(const ctx::Context& c, structs::Session&, Params& p) {
  auto sub = tools::PopFromMap("sub_action", p);
  if (!sub) return Fail(c, sub.error());
  // The string is the error text used when the plugin's web result is not usable.
  return pattern::CtlResult(c, facade::Web(c, pattern::Value(p, "PluginName"), *sub, p),
                            "smtp_queue_ctl returns invalid result");
}

}  // namespace ctl_ng::actions::smtp_queue
