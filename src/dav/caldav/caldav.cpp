#include "dav/caldav/caldav.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "dav/middlewares/middlewares.h"
#include "libs/journal/journal.h"
#include "plugins/actions/mailstorage/calendars.h"
#include "plugins/actions/userdb/groups.h"

namespace dav::caldav {

namespace wc = webdav::caldav;
using middlewares::GetDomain;
using middlewares::GetUser;

namespace {

// Every failing operation leaves its traced error in the debug log on the way out.
template <class T>
commerr::Result<T> Logged(const ctx::Context& c, commerr::Error err) {
  journal::Debug(c, err);
  return commerr::Unexpected(std::move(err));
}

// Events are served by the event operations, which are not part of this store yet.
commerr::Error NotYet() { return webdav::NewHTTPError(501, commerr::New("Not implemented")); }

commerr::Result<std::vector<osteltypes::Record<osteltypes::SharedCalendar>>> SharedCalendars(
    const ctx::Context& c, int64_t calId) {
  auto groups = plugins::actions::userdb::GetUserGroups(c, GetUser(c));
  if (!groups) return commerr::Err(groups.error());
  auto page = plugins::actions::mailstorage::GetSharedCalendars(c, GetDomain(c), GetUser(c),
                                                                *groups, calId, "", 0, 0);
  if (!page) return commerr::Err(page.error());
  return std::move(page->Rows);
}

}  // namespace

std::string Backend::CalendarHomeSetPath(const ctx::Context& c) const {
  return fmt::format("{}/{}/calendars/", kPrefix, GetUser(c));
}

commerr::Result<std::string> Backend::CurrentUserPrincipal(const ctx::Context& c) const {
  return fmt::format("{}/{}/", kPrefix, GetUser(c));
}

std::string Backend::UserAddressSetPath(const ctx::Context& c) const {
  return "mailto:" + GetUser(c);
}

std::pair<std::string, std::string> Backend::UserOutboxInboxPath(const ctx::Context& c) const {
  return {fmt::format("{}/{}/outbox/", kPrefix, GetUser(c)),
          fmt::format("{}/{}/inbox/", kPrefix, GetUser(c))};
}

commerr::Result<std::vector<wc::Calendar>> Backend::Calendars(const ctx::Context& c) const {
  auto shared = SharedCalendars(c, 0);
  if (!shared) return Logged<std::vector<wc::Calendar>>(c, commerr::Trace(shared.error()));
  std::vector<wc::Calendar> out;
  for (const auto& cal : *shared) {
    if (!cal) continue;
    wc::Calendar dav;
    dav.Path = fmt::format("{}/{}/calendars/{}/", kPrefix, GetUser(c), cal->Id);
    dav.Name = cal->Name;
    dav.Internal = cal;
    out.push_back(std::move(dav));
  }
  return out;
}

commerr::Error Backend::DeleteCalendarObject(const ctx::Context&, const std::string&) const {
  return NotYet();
}

commerr::Result<wc::CalendarObject> Backend::GetCalendarObject(
    const ctx::Context&, const std::string&, const wc::CalendarCompRequest&) const {
  return commerr::Unexpected(NotYet());
}

commerr::Result<std::vector<wc::CalendarObject>> Backend::ListCalendarObjects(
    const ctx::Context& c, const wc::CalendarCompRequest&, const wc::Calendar& cal) const {
  osteltypes::Calendar stored;
  if (cal.Internal) stored = *cal.Internal;
  auto events = plugins::actions::mailstorage::GetCalendarObjects(c, GetDomain(c), stored);
  if (!events) return Logged<std::vector<wc::CalendarObject>>(c, commerr::Trace(events.error()));
  std::vector<wc::CalendarObject> out;
  for (const auto& e : *events) {
    if (!e) continue;
    wc::CalendarObject obj;
    obj.Path = formFullPath(GetUser(c), stored.Id, e->Uid);
    obj.ModTime = e->UpdatedAt.At;
    obj.ETag = ETagOf(e->UpdatedAt);
    out.push_back(std::move(obj));
  }
  return out;
}

commerr::Result<wc::PostOutboxResult> Backend::PostOutboxObject(const ctx::Context&,
                                                                const wc::ICalendar&) const {
  return commerr::Unexpected(NotYet());
}

commerr::Result<std::string> Backend::PutCalendarObject(const ctx::Context&, const std::string&,
                                                        const wc::ICalendar&,
                                                        const wc::PutCalendarObjectOptions&) const {
  return commerr::Unexpected(NotYet());
}

commerr::Result<std::vector<wc::CalendarObject>> Backend::QueryCalendarObjects(
    const ctx::Context&, const std::string&, const wc::CalendarQuery&) const {
  return commerr::Unexpected(NotYet());
}

std::string formFullPath(const std::string& user, int64_t calId, const std::string& uid) {
  return fmt::format("{}/{}/calendars/{}/{}.ics", kPrefix, user, calId, uid);
}

std::string ETagOf(const osteltypes::Time& t) {
  using namespace std::chrono;
  const auto local = t.At + seconds(t.UtcOffset);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<nanoseconds>(local - day)};
  std::string fraction = fmt::format("{:09}", hms.subseconds().count());
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  const int32_t offset_min = (t.UtcOffset < 0 ? -t.UtcOffset : t.UtcOffset) / 60;
  const char sign = t.UtcOffset < 0 ? '-' : '+';
  // A zone known only by its offset is named by it, as "+03" or "+0530"; UTC by "UTC".
  std::string zone = t.UtcOffset == 0 ? "UTC"
                     : offset_min % 60 == 0
                         ? fmt::format("{}{:02}", sign, offset_min / 60)
                         : fmt::format("{}{:02}{:02}", sign, offset_min / 60, offset_min % 60);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}{} {}{:02}{:02} {}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), fraction.empty() ? "" : ".",
                     fraction, sign, offset_min / 60, offset_min % 60, zone);
}

commerr::Result<CalIdObjectUid> getCalIdObjectUid(std::string_view path) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    pieces.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pieces.size() < 6)
    return commerr::Err(commerr::New(fmt::format("bad path format: {}", path)));
  std::string_view id = pieces[4];
  // A leading "+" is taken like "-".
  if (id.starts_with('+')) id.remove_prefix(1);
  CalIdObjectUid out;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), out.calId);
  if (id.empty() || pieces[4].starts_with("+-") || ec != std::errc() ||
      end != id.data() + id.size())
    return commerr::Err(commerr::New(fmt::format(
        "bad calendar id {:?}: {}", pieces[4],
        ec == std::errc::result_out_of_range ? "value out of range" : "not a decimal integer")));
  for (size_t i = 5; i < pieces.size(); ++i) {
    if (i > 5) out.uid += '/';
    out.uid += pieces[i];
  }
  if (out.uid.ends_with(".ics")) out.uid.resize(out.uid.size() - 4);
  return out;
}

commerr::Result<std::string> getCalendarPerm(const ctx::Context& c, int64_t calId) {
  auto shared = SharedCalendars(c, calId);
  if (!shared) return commerr::Err(shared.error());
  if (shared->empty() || !shared->front()) return std::string();
  return shared->front()->Permissions;
}

std::string getUserDomain(std::string_view address) {
  size_t at = address.find('@');
  if (at == std::string_view::npos) return {};
  std::string_view rest = address.substr(at + 1);
  return std::string(rest.substr(0, rest.find('@')));
}

web::Handler NewHandler() {
  auto store = std::make_shared<const Backend>();
  auto h = std::make_shared<const wc::Handler>(wc::Handler{store.get(), kPrefix});
  return [store, h](const ctx::Context& c, const web::Request& r, web::Response& w) {
    h->ServeHTTP(c, r, w);
  };
}

}  // namespace dav::caldav
