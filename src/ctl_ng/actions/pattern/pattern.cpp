/*
 * Shared building blocks of the console's plugin pages: cells, centred tables, forms that post to
 * kCtlURI, and the framed results every page returns. Framed wraps content with the console path
 * through macros::Block, and both Fail and CtlResult end in it, so a failure is still a console
 * page. An edit page first runs NoteCheck, which writes ok_msg or err_msg into the parameters.
 * SingleEditPage then fills an EditForm and draws it with DrawEditForm, which reads those messages
 * back out of the same parameters.
 */
#include "ctl_ng/actions/pattern/pattern.h"

#include "ctl_ng/macros/page.h"
#include "ctl_ng/tools/settings_form.h"
#include "ctl_ng/tools/tools.h"
#include "libs/journal/journal.h"
#include "libs/plaztk/tk/menu.h"

namespace ctl_ng::actions::pattern {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;

namespace {

// Attributes shared by every centred table; the auto side margins centre the w-auto table.
const Params kCentred = {{"class", "table w-auto"},
                         {"style", "margin-left: auto; margin-right: auto;"}};

}  // namespace

El Cell(std::string_view cls, El content) {
  return e::Tag("td", {{"class", std::string(cls)}}, {std::move(content)});
}

tk::Menu CtlMenu() { return tk::NewMenu(std::string(kCtlURI)); }

El HeadRow(std::initializer_list<std::string_view> titles) {
  Els cells;
  for (auto t : titles) cells.push_back(e::Th({{"scope", "col"}}, e::Text(t)));
  return e::Thead(e::Tr(std::move(cells)));
}

// The hidden action field is written ahead of the body elements.
El ActionForm(std::string_view action, Els body) {
  return e::Form({{"action", std::string(kCtlURI)},
                  {"method", "post"},
                  {"accept-charset", "utf-8"},
                  {"enctype", "application/x-www-form-urlencoded"}},
                 tk::Hidden("action", action), std::move(body));
}

tk::Result Framed(tk::Result r, El content) {
  return macros::Block(kCtlURI, std::move(r), std::move(content));
}

tk::Result Fail(const ctx::Context& c, const commerr::Error& err) {
  tk::Result r = tools::TracedServerError(c, err);
  // The block is copied out before r is moved into Framed, because reading r.Block after the move
  // would be too late.
  El block = r.Block;
  return Framed(std::move(r), std::move(block));
}

El CenteredTable(Els rows) { return e::Table(kCentred, std::move(rows)); }

tk::Result SelectType(const ctx::Context& c, const commerr::Result<NamesDesc>& plugins,
                      const TypeChoice& family) {
  if (!plugins) return Fail(c, plugins.error());
  tk::KvList options;
  for (const auto& [name, desc] : *plugins) {
    // Each option shows desc and carries name as its value, and only the first gets selected. For
    // example, plugins (filesQueue, pgQueue) preselect filesQueue.
    options.push_back({desc, name, options.empty() ? "selected" : ""});
  }
  El choice = CtlMenu().DropListItem(family.editAction, "", std::string(family.selectField),
                                     "Далее", "btn btn-outline-primary btn-block", family.hidden,
                                     options);
  tk::Result r;
  r.Title = std::string(family.title);
  return Framed(std::move(r), CenteredTable({e::Tr(Cell("col-2", e::Text(family.label)),
                                                   Cell("col-3", choice))}));
}

void NoteCheck(const ctx::Context& c, const commerr::Error& err, Params& p) {
  // Both messages are cleared first, so a message carried in from the posted form never sits
  // beside the new one, and the form shows at most one alert.
  p.erase("ok_msg");
  p.erase("err_msg");
  if (!err) {
    p["ok_msg"] = "Проверка пройдена";
    return;
  }
  // A plugin may quote what it was given; a typed password reaches neither the page nor
  // the log.
  auto blank = [&](std::string text) {
    for (const auto& [key, value] : p) {
      // Only non-empty values of password fields are masked; an empty value would match at every
      // position.
      if (value.empty() || !tools::IsPasswordField(key)) continue;
      // The search resumes three characters on, past the inserted "***", so a replacement is never
      // searched again. For example, Pass=s3cret turns "cannot reach s3cret host" into "cannot
      // reach *** host".
      for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + 3)) {
        text.replace(at, value.size(), "***");
      }
    }
    return text;
  };
  // The full traced text goes only to the debug log, masked the same way.
  journal::Debug(c, blank(commerr::Trace(err).Text()));
  std::string text = blank(commerr::UnTrace(err).Text());
  // The page gets only the untraced text; when that text is empty, the generic word ошибка is
  // shown.
  p["err_msg"] = text.empty() ? std::string("ошибка") : text;
}

El DrawEditForm(const Params& p, const EditForm& f) {
  El box;
  auto msg = [&](const char* key) {
    auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
  };
  // err_msg takes precedence over ok_msg; with neither set, box keeps its default-constructed El.
  if (std::string err = msg("err_msg"); !err.empty()) {
    box = e::DivLine({{"class", "alert alert-danger"}, {"role", "alert"}}, e::Text(err));
  } else if (std::string ok = msg("ok_msg"); !ok.empty()) {
    box = e::DivLine({{"class", "alert alert-success"}, {"role", "alert"}}, e::Text(ok));
  }
  Els hidden;
  for (const auto& [name, value] : f.hidden) hidden.push_back(tk::Hidden(name, value));
  Els rows;
  rows.push_back(e::Tr(e::Td(e::Text(f.typeLabel)), e::Td(e::Text(f.desc))));
  rows.insert(rows.end(), f.fixedRows.begin(), f.fixedRows.end());
  rows.insert(rows.end(), f.descriptorRows.begin(), f.descriptorRows.end());
  rows.insert(rows.end(), f.checkBlock.begin(), f.checkBlock.end());
  rows.push_back(e::Tr(e::Td(), e::Td(f.submit)));
  El form = e::Form({{"id", "form"},
                     {"action", std::string(kCtlURI)},
                     {"method", "post"},
                     {"accept-charset", "utf-8"},
                     {"enctype", "application/x-www-form-urlencoded"}},
                    hidden, CenteredTable(std::move(rows)));
  El style = e::Tag("style", {},
                    {e::Raw("td { padding-left: 1ch !important; padding-right: 1ch !important; }\n"
                            "input[type=text] { min-width: 40ch; }")});
  return e::Group({box, form, style});
}

tk::Result SingleEditPage(const Params& p, EditForm f, tk::Result r,
                          const osteltypes::SettingsDescriptor& rows,
                          commerr::Result<Els> checkBlock, std::string_view back) {
  f.descriptorRows = tools::ConstructParamsWithArgs(rows, p);
  // A failed check block is ignored; the form is drawn without it and can still be saved.
  if (checkBlock) f.checkBlock = std::move(*checkBlock);
  f.submit = tk::ConfirmedSubmit("Сохранить параметры", "btn btn-outline-success btn-block",
                                 "Сервер будет перезапущен");
  // The back action carries no parameters.
  r.BackAction = tk::BackAction{std::string(back), {}};
  El form = DrawEditForm(p, f);
  return Framed(std::move(r), std::move(form));
}

std::string Value(const Params& p, std::string_view key) {
  auto it = p.find(std::string(key));
  return it == p.end() ? std::string() : it->second;
}

El PluginRow(std::string_view editAction, Els caption, const Params& editParams, bool web,
             std::string_view ctlAction, const Params& ctlParams) {
  El edit = Cell("col-6", CtlMenu().Button(editAction, std::move(caption),
                                           "btn btn-outline-secondary btn-block", editParams));
  // A plugin without pages of its own gets only the edit cell.
  if (!web) return e::Tr(edit);
  Params ctl = ctlParams;
  // sub_action=main is set on a copy, so the caller's ctlParams stay unchanged; Ctl pops the field
  // again when the request comes back in.
  ctl["sub_action"] = "main";
  return e::Tr(edit, Cell("col-3", CtlMenu().Item(ctlAction, "Панель управления",
                                                  "btn btn-outline-success btn-block", ctl)));
}

Els EditCaption(std::string_view desc) {
  return {e::Text("Изменить параметры  "),
          e::CompactTag("sub", {}, {e::Text("(" + std::string(desc) + ")")})};
}

El Control(std::string_view action, std::string_view name) {
  return e::Li({{"class", "mb-1"}},
               CtlMenu().Item(action, name, "btn btn-outline-primary btn-sm btn-block"));
}

tk::Result CtlResult(const ctx::Context& c, const commerr::Result<std::any>& r,
                     std::string_view invalidText) {
  if (!r) return Fail(c, r.error());
  // The pointer form of any_cast yields null instead of throwing when the value holds another
  // type, for example a std::string.
  const auto* page = std::any_cast<tk::Result>(&*r);
  if (!page) return Fail(c, commerr::New(std::string(invalidText)));
  El block = page->Block;
  // The page's own block becomes the framed content, and the rest of the page becomes the result.
  return Framed(*page, std::move(block));
}

}  // namespace ctl_ng::actions::pattern
