/*
 * Builds the main settings form from a table of rows, each tying a label and a form kind to one
 * settings leaf, and handles both showing that form and storing a posted one. Page and Draw read
 * the leaves through Describe and StoredValue into descriptor rows, merge any posted values over
 * them and wrap the rows in a confirmed POST form. Update calls setParams, which checks the field
 * rules with Refusal before anything is written. It then stores each key in the order of
 * kWriteOrder, saves the node configuration and restarts the server. Rows point into the settings
 * object taken from the context, so they are rebuilt on each call and must not outlive it.
 */
#include "ctl_ng/actions/settings/settings.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "cfg/node_config.h"
#include "ctl_ng/actions/pattern/pattern.h"
#include "ctl_ng/tools/settings_form.h"
#include "ctl_ng/tools/tools.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelsettings/base/web_values.h"
#include "libs/ostelsettings/settings.h"
#include "libs/plaztk/tk/widgets.h"
#include "util/restart.h"

namespace ctl_ng::actions::settings {

namespace e = plaztk::elements;
namespace tk = plaztk::tk;
namespace base = ostelsettings::base;
using osteltypes::SettingsDescriptor;
using osteltypes::SettingsOption;
using osteltypes::SettingsRow;

namespace {

// A section title has no leaf; every other row names the leaf its key belongs to.
using LeafRef = std::variant<std::monostate, const base::String*, const base::Int64*,
                             const base::Bool*, const base::StringList*>;

// What a posted value must be before anything of the form is stored.
enum class Rule {
  // No check before the write; only the leaf's own parsing in SetFromWeb applies.
  kAny,
  // Not empty once trimmed: an empty server name makes the next start write every default.
  kNotBlank,
  // A port, 1-65535.
  kPort,
  // A port, or 0 for the service's default port.
  kPortOrDefault,
};

// One line of the form. A heading carries only kind and label, and every other row names the leaf
// its key and value come from.
struct Row {
  // Selects how Describe builds the row: a heading, a row that also carries min, a select built
  // from kTlsVersions, or a plain value.
  int64_t kind;
  std::string_view label;
  LeafRef leaf;
  // Read only for kSettingIntMin rows, where Describe passes it on with the value.
  int64_t min = 0;
  // Checked by Refusal before any key is written; kAny rows are skipped there.
  Rule rule = Rule::kAny;
};

// The form, top to bottom.
std::vector<Row> Rows(const ostelsettings::Settings& s) {
  using K = osteltypes::SettingsKind;
  // Rows left short take the defaults, so {kind, label, leaf} has min 0 and Rule::kAny, and a
  // heading's {} leaf is the monostate.
  return {
      {K::kSettingHeading, "Общие", {}},
      {K::kSettingText, "Имя сервера (используется в приветствии SMTP и в HELO/EHLO)",
       &s.Srv->ServerName, 0, Rule::kNotBlank},
      {K::kSettingText, "Понятный псевдоним для папки INBOX (отображается в WEB-панели)",
       &s.Web->InboxCn},
      {K::kSettingInt, "Макс. размер письма в МБ", &s.Srv->MsgSizeLimit},
      {K::kSettingText, "Каталог ФС для рабочих данных сервера", &s.Srv->VarDir},
      {K::kSettingHeading, "IMAP", {}},
      {K::kSettingText, "IP, на котором слушать порт IMAP", &s.IMAP->ListenIP},
      {K::kSettingInt, "Порт IMAP", &s.IMAP->PlainListenPort, 0, Rule::kPort},
      {K::kSettingInt, "Порт IMAPS (SSL)", &s.IMAP->SslListenPort, 0, Rule::kPort},
      {K::kSettingInt, "Макс. количество одновременных входящих соединений IMAP",
       &s.IMAP->MaxClients},
      {K::kSettingHeading, "SMTP", {}},
      {K::kSettingText, "IP, на котором слушать порт SMTP", &s.SMTP->ListenIP},
      {K::kSettingInt, "Порт SMTP", &s.SMTP->PlainListenPort, 0, Rule::kPort},
      {K::kSettingInt, "Порт SMTPS (SSL)", &s.SMTP->SslListenPort, 0, Rule::kPort},
      {K::kSettingInt, "Макс. количество одновременных входящих соединений SMTP",
       &s.SMTP->MaxClients},
      {K::kSettingHeading, "LMTP", {}},
      {K::kSettingBool,
       "Включить доставку писем через LMTP (в противном случае будет запущен собственный "
       "сервер IMAP",
       &s.LMTP->Delivery},
      {K::kSettingText, "Хост LMTP, с которым будем соединяться", &s.LMTP->Host},
      {K::kSettingInt, "Порт LMTP", &s.LMTP->Port, 0, Rule::kPort},
      {K::kSettingHeading, "Очередь писем", {}},
      {K::kSettingIntMin, "Число параллельных обработчиков очереди SMTP", &s.Queue->ConcurrentJobs,
       1},
      {K::kSettingIntMin, "Максимальное время одного прохода обработки очереди SMTP (минут)",
       &s.Queue->JobTtlMinutes, 1},
      {K::kSettingHeading, "Антиспам/антивирус", {}},
      {K::kSettingBool, "Включить поддержку антивируса и/или антиспама (протокол milter)",
       &s.SpamAV->MilterScan},
      {K::kSettingText, "Хост и порт milter для подключения к антивирусу/антиспаму (хост:порт)",
       &s.SpamAV->MilterHostPort},
      {K::kSettingInt, "Сетевой таймаут ответа антивируса/антиспама (сек)",
       &s.SpamAV->MilterNetTimeout},
      {K::kSettingText,
       "Имя заголовка письма для указания количества очков спама (устанавливается антиспамом)",
       &s.SpamAV->SpamScoreMimeHeader},
      {K::kSettingHeading, "Авторизация", {}},
      {K::kSettingText, "Разделитель логина мастер-пользователя", &s.Auth->MasterUserSep},
      {K::kSettingBool, "Требовать шифрования TLS/SSL для авторизации", &s.Auth->NeedTLS},
      {K::kSettingBool, "Включить систему защиты авторизации (бан)", &s.Auth->Security.Enable},
      {K::kSettingInt, "Время жизни записи о проваленной попытке авторизации (минуты)",
       &s.Auth->Security.FailedAuthLookupMinutes},
      {K::kSettingInt, "Длительность бана (минуты)", &s.Auth->Security.BanTimeMinutes},
      {K::kSettingInt, "Макс. количество провалов авторизации до бана",
       &s.Auth->Security.MaxFailedAuthAttempts},
      {K::kSettingTextList,
       "Список исключения IP системы защиты авторизации (192.168.0.1 или 192.168.0.0/24)",
       &s.Auth->Security.FailedAuthWhitelist},
      {K::kSettingHeading, "Шифрование транспорта", {}},
      {K::kSettingText, "Путь до сертификата SSL", &s.TransportEnc->SslCert},
      {K::kSettingText, "Путь до закрытого ключа SSL", &s.TransportEnc->SslKey},
      {K::kSettingHeading, "Отправка писем", {}},
      {K::kSettingChoice, "Минимальная версия TLS для исходящих соединений SMTP",
       &s.Queue->SendMessages.RemoteTLSMinVer},
      {K::kSettingTextList,
       "Домены получателей, для которых разрешена незашифрованная отправка (один на строку)",
       &s.Queue->SendMessages.AllowPlainTransferForDomains},
      {K::kSettingIntMin, "Максимальное время отправки одного письма (секунды)",
       &s.Queue->SendMessages.TimeoutSec, 10},
      {K::kSettingHeading, "Сессии SMTP. Доступ", {}},
      {K::kSettingBool, "Включить белые/чёрный списки IP/email отправителей",
       &s.SMTP->Access.BlackWhiteLists},
      {K::kSettingTextList, "Список IP с полным доступом (один на строку)",
       &s.SMTP->Access.FullAllowedHosts},
      {K::kSettingBool, "Разрешить пустой email отправителя для IP с полным доступом",
       &s.SMTP->Access.AllowEmptySenderForFullAllowedHosts},
      {K::kSettingHeading, "Сессии SMTP. Greylist", {}},
      {K::kSettingBool, "Включить Greylist", &s.SMTP->GreyList.Enable},
      {K::kSettingTextList,
       "Список исключения доменов отправителей для greylist-а (один на строку)",
       &s.SMTP->GreyList.SkipDomains},
      {K::kSettingInt, "Срок жизни записи серого списка greylist-а (часы)",
       &s.SMTP->GreyList.RecordLifetimeHours},
      {K::kSettingInt, "Срок жизни записи белого списка greylist-а (часы)",
       &s.SMTP->GreyList.WhitelistRecordLifetimeHours},
      {K::kSettingInt, "Интервал очистки устаревших записей greylist-а (сек)",
       &s.SMTP->GreyList.CleanExpiredGreyRecordsIntervalSec},
      {K::kSettingHeading, "Сессии SMTP. DNSBL", {}},
      {K::kSettingBool, "Включить проверки DNSBL", &s.SMTP->DNSBL.Enable},
      {K::kSettingInt,
       "Количество списков DNSBL в которых найден отправитель для блокировки письма",
       &s.SMTP->DNSBL.ListedAtThreshold},
      {K::kSettingHeading, "Сессии SMTP. SPF", {}},
      {K::kSettingBool, "Блокировать письма, отправители которых не прошли проверку SPF",
       &s.SMTP->SPF.BlockSpfFailedSenders},
      {K::kSettingBool,
       "Разрешить письма, для отправителей которых записи SPF неправильные, либо отсутствуют",
       &s.SMTP->SPF.AllowSPFNoneOrNeutral},
      {K::kSettingHeading, "DAV-сервисы (адресные книги, календари, файлы...)", {}},
      {K::kSettingInt, "Порт HTTP", &s.HTTP->PlainPort, 0, Rule::kPortOrDefault},
      {K::kSettingInt, "Порт HTTPS", &s.HTTP->SslPort, 0, Rule::kPortOrDefault},
      {K::kSettingHeading, "Отчёты о доставке", {}},
      {K::kSettingBool, "Разрешить отправку внешним отправителям отчётов о проблемах доставки",
       &s.Reports->AllowNotifyExternalUsers},
      {K::kSettingInt,
       "Количество попыток доставки, после которых отправителю будет послан отчёт о проблеме",
       &s.Reports->RetryBeforeNotify},
      {K::kSettingHeading, "Журналирование", {}},
      {K::kSettingBool, "Журналировать начало и конец сессий (IMAP/SMTP)", &s.Log->ConnOpenClose},
      {K::kSettingHeading, "Миграция с/на другой сервера", {}},
      {K::kSettingBool, "Включить режим миграции с другого сервера", &s.Srv->MigrationMode},
  };
}

// The order the update stores the keys in; a failure part-way leaves the earlier ones new.
constexpr std::array<std::string_view, 51> kWriteOrder = {
    "ServerName",
    "FullallowedHosts",
    "AllowEmptySenderForFullallowedHosts",
    "SMTPListenIP",
    "SMTPListenPort",
    "SMTPSListenPort",
    "SMTPMaxClients",
    "QueueConcurrentJobs",
    "QueueJobTtlMinutes",
    "LMTPDelivery",
    "LMTPHost",
    "LMTPPort",
    "IMAPListenIP",
    "IMAPListenPort",
    "IMAPSListenPort",
    "IMAPMaxClients",
    "WebInboxCn",
    "MsgSizeLimit",
    "MilterScan",
    "MilterHostPort",
    "MilterNetTimeout",
    "SpamScoreMimeHeader",
    "Vardir",
    "SslCert",
    "SslKey",
    "RemoteTLSMinVer",
    "SmtpAllowPlainForDomains",
    "QueueSendTimeoutSec",
    "MasterUserSep",
    "GreylistSkipDomains",
    "GreylistRecordLifetimeHours",
    "WhitelistRecordLifetimeHours",
    "CleanExpiredGreyrecordsIntervalSec",
    "DnsblListedAtThreshold",
    "AuthNeedTLS",
    "AuthSecurity",
    "FailedAuthLookupMinutes",
    "BanTimeMinutes",
    "MaxFailedAuthAttempts",
    "FailedAuthWhitelist",
    "BlockSpfFailedSenders",
    "AllowSPFNoneOrNeutral",
    "CheckGreylist",
    "SmtpAcl",
    "CheckDnsbl",
    "LogConnOpenClose",
    "DAVPortHTTP",
    "DAVPortHTTPS",
    "AllowNotifyExternalUsers",
    "RetryBeforeNotify",
    "MigrationMode",
};

// The options of the choice row, in display order. If the stored version matches none of them, no
// option is marked selected.
constexpr std::array<std::string_view, 3> kTlsVersions = {"1.3", "1.2", "1.0"};

// Calls f with the row's leaf; a section title has none.
template <class F>
void WithLeaf(const Row& r, F&& f) {
  std::visit(
      [&](const auto& leaf) {
        // The if constexpr drops the monostate alternative at compile time, so f is instantiated
        // only for real leaves and receives the dereferenced leaf.
        if constexpr (!std::is_same_v<std::decay_t<decltype(leaf)>, std::monostate>) f(*leaf);
      },
      r.leaf);
}

// The leaf's Name, which is also the form field name and the key in kWriteOrder. A heading gives
// an empty string.
std::string KeyOf(const Row& r) {
  std::string key;
  WithLeaf(r, [&](const auto& leaf) { key = leaf.Name; });
  return key;
}

// The stored value of r's leaf as its row shows it (MustGet: a failed read throws).
osteltypes::SettingsValue StoredValue(const ctx::Context& c, const Row& r) {
  // Describe handles headings before calling this, so the visitor always runs and out is set
  // before it is dereferenced.
  std::optional<osteltypes::SettingsValue> out;
  WithLeaf(r, [&](const auto& leaf) {
    auto v = leaf.MustGet(c);
    // This compiles separately for each leaf type, so only string-valued leaves can become a
    // select.
    if constexpr (std::is_same_v<decltype(v), std::string>) {
      if (r.kind == osteltypes::kSettingChoice) {
        std::vector<SettingsOption> options;
        for (std::string_view ver : kTlsVersions) {
          // Value and label are both the version string. With "1.2" stored, only the second option
          // gets "selected".
          options.push_back({std::string(ver), std::string(ver), ver == v ? "selected" : ""});
        }
        out.emplace(std::move(options));
        return;
      }
    }
    out.emplace(std::move(v));
  });
  return std::move(*out);
}

// Turns one row into a descriptor row. MustGet failures propagate as throws to the caller's
// PanicToError.
SettingsRow Describe(const ctx::Context& c, const Row& r) {
  if (r.kind == osteltypes::kSettingHeading) return {r.kind, std::string(r.label)};
  if (r.kind == osteltypes::kSettingIntMin) {
    // For example, Queue->ConcurrentJobs is sent with min 1 and SendMessages.TimeoutSec with min
    // 10.
    return {r.kind, KeyOf(r), std::string(r.label), StoredValue(c, r), r.min};
  }
  return {r.kind, KeyOf(r), std::string(r.label), StoredValue(c, r)};
}

// Why the posted form must not be stored, naming the field; empty when nothing breaks a
// rule. A number that does not parse is left to the write, which refuses it there.
std::string Refusal(const std::vector<Row>& rows, const Params& p) {
  // Rows are checked in form order and the first broken rule wins, so a blank server name is
  // reported before any bad port.
  for (const Row& r : rows) {
    if (r.rule == Rule::kAny) continue;
    const std::string text = pattern::Value(p, KeyOf(r));
    if (r.rule == Rule::kNotBlank) {
      // A whitespace-only value such as " \t " counts as blank, as it would be stored.
      if (base::WebString(text).empty())
        return fmt::format("Поле «{}» не может быть пустым", r.label);
      continue;
    }
    auto port = base::WebInt64(text);
    // An unparsable port passes here; SetFromWeb fails on it later, during the write.
    if (!port) continue;
    // "0" is refused for SMTPSListenPort but accepted for DAVPortHTTPS, and "65536" is refused for
    // both.
    const int64_t low = r.rule == Rule::kPortOrDefault ? 0 : 1;
    if (*port < low || *port > 65535)
      return fmt::format("Поле «{}»: {} не номер порта ({}-65535)", r.label, *port, low);
  }
  return {};
}

// The form's rows with the stored values, or with the posted ones where shown has them.
commerr::Result<e::Els> FormRows(const ctx::Context& c, const Params& shown) {
  auto settings = ctx_funcs::GetCtxParams(c);
  SettingsDescriptor rows;
  // A failed read throws from MustGet, and this turns it into an error, so the page fails as a
  // whole instead of showing a partial form.
  auto err = noerrors::PanicToError([&] {
    for (const Row& r : Rows(*settings)) rows.push_back(Describe(c, r));
  });
  if (err) return commerr::Err(err);
  // Posted values in shown replace the stored ones key by key. An empty shown leaves every stored
  // value in place.
  return tools::ConstructParamsWithArgs(rows, shown);
}

// The page: the form, under the refusal's message when there is one.
Result Draw(const ctx::Context& c, const Params& shown, const std::string& refusal) {
  auto rows = FormRows(c, shown);
  if (!rows) return pattern::Fail(c, rows.error());
  // The submit row goes last, under every setting; its confirmation text warns that the server
  // will restart.
  rows->push_back(e::Tr(e::Td(e::Text("")),
                        e::Td(tk::ConfirmedSubmit("Обновить", "btn btn-outline-success btn-block",
                                                  "Сервер будет перезапущен"))));
  // The hidden action routes the post to update_settings, which is Update.
  e::El form = e::Form(
      {{"action", "/ctl"},
       {"method", "post"},
       {"accept-charset", "utf-8"},
       {"enctype", "application/x-www-form-urlencoded"}},
      tk::Hidden("action", "update_settings"),
      e::Table({{"class", "table w-auto"}, {"style", "margin-left: auto; margin-right: auto;"}},
               e::Tbody(std::move(*rows))));
  tk::Result r;
  r.Title = "Основные настройки";
  // Without a refusal the form is framed alone; with one, the red alert is placed above it.
  if (refusal.empty()) return pattern::Framed(std::move(r), std::move(form));
  e::El box = e::DivLine({{"class", "alert alert-danger"}, {"role", "alert"}}, e::Text(refusal));
  return pattern::Framed(std::move(r), e::Group({box, form}));
}

}  // namespace

// A sentinel that Update matches with commerr::Is to tell a refused form from a failed write.
const commerr::Error ErrSettingsRefused = commerr::New("settings refused");

commerr::Result<e::Els> getParams(const ctx::Context& c) { return FormRows(c, {}); }

// Shows only stored values; the session and params are not read.
Result Page(const ctx::Context& c, structs::Session&, Params&) { return Draw(c, {}, ""); }

commerr::Error setParams(const ctx::Context& c, const Params& p) {
  auto settings = ctx_funcs::GetCtxParams(c);
  const std::vector<Row> rows = Rows(*settings);
  // Runs before any write, so a refused form leaves the store untouched.
  if (std::string why = Refusal(rows, p); !why.empty())
    return commerr::Trace(commerr::Wrap(ErrSettingsRefused, std::move(why)));
  auto err = noerrors::PanicToError([&] {
    // Each key is found by a linear scan over the rows; if two rows share a key, the last one
    // wins.
    for (std::string_view key : kWriteOrder) {
      const Row* row = nullptr;
      for (const Row& r : rows) {
        if (KeyOf(r) == key) row = &r;
      }
      // A key with no row throws inside PanicToError, so the update stops there as an error.
      if (!row) noerrors::Throw(std::string("no settings leaf for ") + std::string(key));
      const std::string text = pattern::Value(p, key);
      // A throw from SetFromWeb, such as an unparsable number, ends the loop. Keys written before
      // it keep their new values, and later keys are left as they were.
      WithLeaf(*row, [&](const auto& leaf) { leaf.SetFromWeb(c, text); });
    }
  });
  // Returning here skips the config save and the restart, so a partial write never restarts the
  // server.
  if (err) return commerr::Trace(err);
  // Not turned into a page: the request's failure handling answers it.
  if (auto saved = cfg::SaveCfg()) throw commerr::Panic(commerr::Trace(saved));
  // The restart comes only after the configuration has been saved.
  util::Restart(c);
  return {};
}

Result Update(const ctx::Context& c, structs::Session& s, Params& p) {
  if (auto err = setParams(c, p)) {
    // Any other error, such as a failed write, gives the failure page instead of the form.
    if (!commerr::Is(err, ErrSettingsRefused)) return pattern::Fail(c, err);
    // Nothing was stored: the form comes back as posted, with the reason.
    return Draw(c, p, commerr::UnTrace(err).Text());
  }
  // The storage flags of the menu stay as this request found them; the switches just
  // stored decide the rest.
  const bool shared = s.HaveSharedFolders, books = s.HaveCalendarsAndBooks;
  // Both lambdas capture copies taken before SetCtlSession runs, so refreshing the session cannot
  // change these two flags.
  tools::StorageFlagSources keep{[shared](const ctx::Context&) { return shared; },
                                 [books](const ctx::Context&) { return books; }};
  if (auto err = tools::SetCtlSession(c, s, keep)) return pattern::Fail(c, err);
  // Empty params make the page read the values just stored, not the posted ones.
  Params none;
  return Page(c, s, none);
}

}  // namespace ctl_ng::actions::settings
