// Scheduling (RFC 6638): the schedule-response that answers a request POSTed to a schedule
// outbox. The server answers free-busy requests only, one attendee per response.
#pragma once

#include <string>
#include <vector>

#include "libs/webdav/caldav/caldav.h"
#include "libs/webdav/internal/xml.h"

namespace webdav::caldav {

// The recipient's calendar user address.
struct recepient {
  // "mailto:" and the address.
  std::string Href;
};

struct requestStatus {
  std::string Text;
};

// The reply calendar as iCalendar text.
struct calendarDataResp {
  std::string Data;
};

struct response {
  recepient Recipient;
  requestStatus RequestStatus;
  calendarDataResp CalendarData;
};

// Every element lies in the CalDAV namespace but the recipient's href, which is DAV:.
struct ScheduleResponse {
  std::vector<response> Responses;
  void MarshalXML(internal::XmlWriter& w) const;
};

// One response for the recipient (an address without "mailto:") with the reply written as
// iCalendar text; a reply that does not write fails with the writer's error.
commerr::Result<ScheduleResponse> NewSheduleResp(const std::string& recipient,
                                                 const ICalendar& reply);

}  // namespace webdav::caldav
