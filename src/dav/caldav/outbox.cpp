// The schedule outbox answers free-busy requests: for each attendee asked about, the events
// of the request domain's calendars that make the attendee busy within the asked range.
// Nothing is stored; any logged-in user of the domain may ask about anyone.
#include "dav/caldav/outbox.h"

#include <fmt/format.h>

#include "dav/caldav/caldav.h"
#include "dav/middlewares/middlewares.h"
#include "libs/helpers/randomid/randomid.h"
#include "libs/webdav/webdav.h"
#include "plugins/actions/mailstorage/calendars.h"
#include "plugins/actions/userdb/groups.h"
#include "plugins/actions/userdb/userdb.h"

namespace dav::caldav {

namespace wc = webdav::caldav;
using webdav::ical::Component;
using webdav::ical::Property;

namespace {

// The octets a property takes in the written calendar, near enough.
size_t SizeOf(const Property& p) {
  size_t n = p.Name.size() + p.Value.size() + 3;
  for (const webdav::ical::Param& param : p.Params) {
    n += param.Name.size() + 2;
    for (const std::string& v : param.Values) n += v.size() + 3;
  }
  return n;
}

// What a failed look-up of an attendee's groups or busy events is answered with: an address
// no user database of this server serves is the client's to mend (its text, 400); any other
// failure (the storage or the user database down, a domain whose storage keeps no
// calendars) is the server's own, answered 500 with the text in the log alone.
commerr::Error LookupFailure(commerr::Error err) {
  namespace udb = plugins::actions::userdb;
  for (const commerr::Error& unknown : {udb::ErrNoProviderForEmail, udb::ErrNoProvidersForEmail,
                                        udb::ErrNoUserDBProvidersForEmail, udb::ErrNoUserWithEmail})
    if (commerr::Is(err, unknown)) return err;
  return webdav::NewHTTPError(500, std::move(err));
}

}  // namespace

commerr::Result<FreeBusyRequest> readFreeBusyRequest(const Component& cal) {
  FreeBusyRequest out;
  out.query = cal.Child("VFREEBUSY");
  if (!out.query) return commerr::Unexpected(commerr::New("unsupported"));
  for (const char* name : {"ORGANIZER", "ATTENDEE", "DTSTART", "DTEND"})
    if (!out.query->Prop(name))
      return commerr::Unexpected(commerr::New(fmt::format("no {} prop", name)));
  for (const Property& p : out.query->Props)
    if (p.Name == "ATTENDEE") out.attendees.push_back(&p);
  if (out.attendees.size() > kMaxFreeBusyAttendees)
    return commerr::Unexpected(commerr::New(
        fmt::format("free-busy asked of more than {} attendees", kMaxFreeBusyAttendees)));
  size_t shared = 0;
  for (const Property& p : cal.Props) shared += SizeOf(p);
  for (const char* name : {"ORGANIZER", "DTSTART", "DTEND"})
    shared += SizeOf(*out.query->Prop(name));
  if (shared > kMaxFreeBusyShared)
    return commerr::Unexpected(commerr::New("free-busy request repeats too much in each reply"));
  auto start = webdav::ical::convertToTime(*out.query->Prop("DTSTART"));
  if (!start) return commerr::Unexpected(start.error());
  auto end = webdav::ical::convertToTime(*out.query->Prop("DTEND"));
  if (!end) return commerr::Unexpected(end.error());
  out.start = *start;
  out.end = *end;
  return out;
}

std::string attendeeAddress(const Property& attendee) {
  std::string_view v = attendee.Value;
  if (v.starts_with("mailto:")) v.remove_prefix(7);
  return std::string(v);
}

Component formFreeBusyReply(const Component& request, const FreeBusyRequest& fb,
                            const Property& attendee,
                            const osteltypes::RecordList<osteltypes::CalendarObject>& busy,
                            std::chrono::system_clock::time_point now, const std::string& uid) {
  Component reply{"VFREEBUSY", {}, {}};
  reply.Add(*fb.query->Prop("ORGANIZER"));
  reply.Add(attendee);
  reply.Add(*fb.query->Prop("DTSTART"));
  reply.Add(*fb.query->Prop("DTEND"));
  reply.Add({"DTSTAMP", {}, webdav::ical::UTCDateTime(now)});
  reply.Add({"UID", {}, uid});
  for (const auto& ev : busy) {
    if (!ev) continue;
    reply.Add({"FREEBUSY",
               {{"FBTYPE", {"BUSY"}}},
               fmt::format("{}/{}", webdav::ical::UTCDateTime(ev->Start.At),
                           webdav::ical::UTCDateTime(ev->End.At))});
  }
  // The calendar's own properties, not its components: those are the request itself.
  Component out{request.Name, request.Props, {}};
  if (Property* method = out.Prop("METHOD"))
    method->Value = "REPLY";
  else
    out.Add({"METHOD", {}, "REPLY"});
  out.Children.push_back(std::move(reply));
  return out;
}

std::string newUUID() {
  const std::string h = helpers::randomid::NewHex();
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20));
}

commerr::Result<std::vector<wc::PostOutboxResult>> Backend::PostOutboxObject(
    const ctx::Context& c, const wc::ICalendar& request) const {
  using R = std::vector<wc::PostOutboxResult>;
  if (!request) return Logged<R>(c, commerr::New("unsupported"));
  auto fb = readFreeBusyRequest(*request);
  if (!fb) return Logged<R>(c, fb.error());
  R out;
  for (const Property* attendee : fb->attendees) {
    const std::string address = attendeeAddress(*attendee);
    auto groups = plugins::actions::userdb::GetUserGroups(c, address);
    if (!groups) return Logged<R>(c, LookupFailure(commerr::Trace(groups.error())));
    auto busy = plugins::actions::mailstorage::GetBusyObjects(c, middlewares::GetDomain(c), address,
                                                              *groups, fb->start, fb->end);
    if (!busy) return Logged<R>(c, LookupFailure(commerr::Trace(busy.error())));
    out.push_back({address, std::make_shared<Component>(
                                formFreeBusyReply(*request, *fb, *attendee, *busy,
                                                  std::chrono::system_clock::now(), newUUID()))});
  }
  return out;
}

}  // namespace dav::caldav
