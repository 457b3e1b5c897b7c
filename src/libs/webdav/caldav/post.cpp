// POST to a schedule outbox: the posted free-busy request goes to the store, and each
// attendee's reply comes back inside one schedule-response.
#include "libs/webdav/caldav/adapter.h"
#include "libs/webdav/caldav/schedule.h"

namespace webdav::caldav {

namespace {

const internal::Name scheduleResponseName{kNamespace, "schedule-response"};
const internal::Name responseName{kNamespace, "response"};
const internal::Name recipientName{kNamespace, "recipient"};
const internal::Name requestStatusName{kNamespace, "request-status"};
const internal::Name hrefName{internal::kNamespace, "href"};

// A failure of a POST is the client's 400; the text tells them apart and carries no trace
// of the server.
commerr::Error Bad(std::string_view what, const commerr::Error& err) {
  return internal::HTTPErrorf(400, "caldav: {}{}", what, internal::UntracedText(err));
}

// The store's own failure (the storage down, ...), which it tells by an HTTPError of 500 or
// above: answered with that status, its text going to the log alone.
bool StoreFailed(const commerr::Error& err) {
  const internal::HTTPError* h = internal::FindHTTPError(commerr::UnTrace(err));
  return h && h->Code >= 500;
}

}  // namespace

void ScheduleResponse::MarshalXML(internal::XmlWriter& w) const {
  w.Start(scheduleResponseName);
  for (const response& r : Responses) {
    w.Start(responseName);
    w.Start(recipientName);
    w.TextElement(hrefName, r.Recipient.Href);
    w.End();
    w.TextElement(requestStatusName, r.RequestStatus.Text);
    w.TextElement(calendarDataName, r.CalendarData.Data);
    w.End();
  }
  w.End();
}

commerr::Result<ScheduleResponse> NewSheduleResp(const std::string& recipient,
                                                 const ICalendar& reply) {
  if (!reply) return commerr::Unexpected(commerr::New("no reply calendar"));
  auto text = ical::Write(*reply);
  if (!text) return commerr::Unexpected(text.error());
  ScheduleResponse out;
  out.Responses.push_back({{"mailto:" + recipient}, {"2.0;Success"}, {std::move(*text)}});
  return out;
}

commerr::Error Handler::handlePost(const ctx::Context& c, const http::Request& r,
                                   http::Response& w) const {
  auto type = internal::ParseMediaType(r.headers.Get("Content-Type"));
  if (!type) return Bad("malformed Content-Type: ", type.error());
  if (*type != "text/calendar") return internal::HTTPErrorf(400, "caldav: expected ical type");
  auto cal = ical::Read(r.body);
  if (!cal) return Bad("failed to parse iCalendar: ", cal.error());
  auto answers = Store->PostOutboxObject(c, std::make_shared<ical::Component>(std::move(*cal)));
  if (!answers) return StoreFailed(answers.error()) ? answers.error() : Bad("", answers.error());
  ScheduleResponse doc;
  for (const PostOutboxResult& a : *answers) {
    auto one = NewSheduleResp(a.Recipient, a.Reply);
    if (!one) return Bad("", one.error());
    for (response& resp : one->Responses) doc.Responses.push_back(std::move(resp));
  }
  w.status = 200;
  internal::XmlWriter x = internal::ServeXML(w);
  doc.MarshalXML(x);
  return {};
}

}  // namespace webdav::caldav
