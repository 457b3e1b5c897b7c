/*
 * Builds and queues the invitation mail for a stored event, and takes attendees' answers that come
 * back by mail. On a store, invitedRows picks the attendee rows to tell and inviteRecipients turns
 * them into unique plain addresses. sendInvite then rewrites the calendar as a REQUEST, wraps it
 * in a MIME message through formInviteMessage, and hands it to the mail queue through a temporary
 * message store. On the way back, PutIcsFromEmail parses a mailed REPLY with readMailedReply and
 * sets only the sender's own status, and only on an event of the domain that lists the sender.
 */
#include "dav/caldav/invite.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <random>
#include <unordered_set>

#include "dav/caldav/caldav.h"
#include "dav/caldav/events.h"
#include "dav/middlewares/middlewares.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/mail_text.h"
#include "libs/helpers/string_set.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/noerrors/panic_to_error.h"
#include "libs/ostelfuncs/queue_entry.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/errors.h"
#include "plugins/actions/mailstorage/calendars.h"
#include "util/own_senders.h"
#include "util/queue_message.h"

namespace dav::caldav {

namespace ical = webdav::ical;
namespace ms = plugins::actions::mailstorage;
using osteltypes::CalendarAttendee;

namespace {

// Each call draws 30 fresh bytes from the source and writes them as 60 lowercase hex characters.
// Two calls on one source therefore give two different boundaries as long as the source does not
// repeat itself.
std::string Boundary(const InviteSource& src) {
  unsigned char bytes[30];
  src.fill(bytes, sizeof bytes);
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// RFC 5322 section 2.1.1: lines of at most 998 octets, and preferably 78.
constexpr size_t kFoldAt = 78;

// "To: " and the addresses joined by ",", folded (CRLF and a space) before an address that
// would carry its line past 78 octets; an address is at most 320 octets, so that no line
// passes 998. Ended by CRLF.
std::string ToField(const std::vector<std::string>& to) {
  // The running width starts at 4, for "To: ". For example, 16-octet addresses each need 17 octets
  // with their comma: 4+17×4 = 72 fits, but a fifth would reach 89, so it folds. A continuation
  // line also holds four addresses, since 1+17×4 = 69. An empty list gives "To: " and CRLF.
  std::string out = "To: ";
  size_t line = out.size();
  for (size_t i = 0; i < to.size(); ++i) {
    const size_t need = to[i].size() + (i + 1 < to.size() ? 1 : 0);
    // The first address is never folded, so the "To:" line always carries at least one address. A
    // 320-octet first address therefore gives a line of 325 octets.
    if (i > 0 && line + need > kFoldAt) {
      out += "\r\n ";
      // The width restarts at 1 to count the space that begins the continuation line.
      line = 1;
    }
    out += to[i];
    if (i + 1 < to.size()) out += ',';
    line += need;
  }
  return out + "\r\n";
}

}  // namespace

// When RAND_bytes does not report success (anything but 1), the buffer is filled again byte by
// byte from std::random_device.
InviteSource SystemInviteSource() {
  return {[] { return std::chrono::system_clock::now(); },
          [](unsigned char* out, size_t n) {
            // A boundary needs to be unlikely, not secret: the system's device will do.
            if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
            // Only the low eight bits of each rd() result are kept, through the cast.
            std::random_device rd;
            for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd());
          }};
}

// Reserves room for two extra octets per 76-character chunk. For example, 80 characters become 76,
// then CRLF, then 4, and an empty text gives an empty result.
std::string lineFeededBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 76 * 2);
  for (size_t at = 0; at < text.size(); at += 76) {
    // The separator goes before every chunk but the first, so the caller must end the last line
    // itself.
    if (at) out += "\r\n";
    out += text.substr(at, 76);
  }
  return out;
}

// An event missing from the calendar and an event without SUMMARY both give the empty string.
std::string getEventTitle(const ical::Component& cal) {
  const ical::Component* ev = eventOf(cal);
  const ical::Property* summary = ev ? ev->Prop("SUMMARY") : nullptr;
  return summary ? summary->Value : std::string();
}

// The date is read before the boundaries, and the outer boundary is drawn before the inner one. A
// counting source therefore gives the outer boundary the earlier bytes, which the byte-exact test
// depends on. The calendar is base64-encoded once, and the same body is used for both the inline
// part and the attachment.
std::string formInviteMessage(const std::string& title, const std::string& from,
                              const std::vector<std::string>& to, std::string_view calendarData,
                              const InviteSource& src) {
  const std::string date = ostelfuncs::LocalRFC5322Date(src.now());
  const std::string mixed = Boundary(src);
  const std::string alternative = Boundary(src);
  const std::string body = lineFeededBase64(helpers::Base64(calendarData));
  std::string m;
  m += fmt::format("Date: {}\r\n", date);
  m += fmt::format("From: {}\r\n", from);
  m += ToField(to);
  // A fixed prefix is joined to the title, and the whole subject is encoded as an RFC 2047 word so
  // that non-ASCII text can travel in a header.
  m += fmt::format("Subject:  {}\r\n", helpers::EncodeRFC2047("Приглашение: " + title));
  m += "MIME-Version: 1.0\r\n";
  m += fmt::format("Content-Type: multipart/mixed; boundary={}\r\n\r\n", mixed);
  m += fmt::format("--{}\r\n", mixed);
  m += fmt::format("Content-Type: multipart/alternative; boundary={}\r\n\r\n", alternative);
  m += fmt::format("--{}\r\n", alternative);
  // The plain-text alternative has headers and an empty body.
  m += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n\r\n";
  m += fmt::format("--{}\r\n", alternative);
  m += "Content-Type:text/calendar; charset=utf-8; method=REQUEST\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n";
  // The body gets a CRLF here because lineFeededBase64 leaves none after its last line.
  m += body + "\r\n";
  // The inner alternative part is closed before the attachment, which belongs to the outer
  // multipart/mixed part.
  m += fmt::format("--{}--\r\n", alternative);
  m += fmt::format("--{}\r\n", mixed);
  m += "Content-Type: application/ics; name=\"invite.ics\"\r\n"
       "Content-Disposition: attachment; filename=\"invite.ics\"\r\n"
       "Content-Transfer-Encoding: base64\r\n\r\n";
  m += body + "\r\n";
  m += fmt::format("--{}--\r\n", mixed);
  return m;
}

// When the data or the attendee set changed, every stored row after the write is returned. When
// only a status changed, the result is limited to addresses with '@' in another domain than the
// request's. Otherwise the result is empty.
std::vector<CalendarAttendee> invitedRows(const std::string& user, const std::string& organizer,
                                          const std::string& domain, bool dataDiffers,
                                          const std::vector<CalendarAttendee>& before,
                                          const std::vector<CalendarAttendee>& sent,
                                          const std::vector<CalendarAttendee>& after) {
  const AttendeeChanges changes = isAteendeesChanged(user, organizer, sent, before);
  if (dataDiffers || changes.attendeesChanged) return after;
  std::vector<CalendarAttendee> out;
  if (!changes.statusChanged) return out;
  // Rows without '@' are skipped before getUserDomain sees them, so a bare name never counts as an
  // outside domain.
  for (const CalendarAttendee& a : after)
    if (a.Attendee.find('@') != std::string::npos && getUserDomain(a.Attendee) != domain)
      out.push_back(a);
  return out;
}

// Keeps the first occurrence of each address, in row order. Addresses are compared byte for byte,
// so two spellings that differ only in case both pass.
std::vector<std::string> inviteRecipients(const std::string& user,
                                          const std::vector<CalendarAttendee>& rows) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const CalendarAttendee& a : rows) {
    // The writer is skipped here and never mailed, even when invitedRows returned the writer's
    // row.
    if (a.Attendee == user || !PlainAddress(a.Attendee)) continue;
    if (seen.insert(a.Attendee).second) out.push_back(a.Attendee);
  }
  return out;
}

// The recipients are settled first. With nobody to mail, the function returns before the calendar
// is changed or the queue is touched.
commerr::Error sendInvite(const ctx::Context& c, const std::string& user, const std::string&,
                          const std::vector<CalendarAttendee>& attendees, ical::Component& cal) {
  const std::vector<std::string> to = inviteRecipients(user, attendees);
  if (to.empty()) return {};
  std::string lp;
  // A panic raised while looking up the sender's local part comes back as an ordinary traced
  // error.
  if (commerr::Error e = noerrors::PanicToError([&] { lp = util::CalendarSenderLP(c); }))
    return commerr::Trace(e);
  const std::string from = fmt::format("{}@{}", lp, middlewares::GetDomain(c));

  // Rows that are no single address (kept from before they were refused) stay out of the
  // mail as they stay out of its recipients.
  std::vector<CalendarAttendee> listed;
  std::copy_if(attendees.begin(), attendees.end(), std::back_inserter(listed),
               [](const CalendarAttendee& a) { return PlainAddress(a.Attendee); });
  // Only plain-address rows go into the mailed calendar, so the attendee list it shows matches the
  // set of recipients.
  addAttendees(cal, std::move(listed));
  // Every METHOD property is removed before one REQUEST is added, so the mail carries exactly one
  // METHOD whatever the stored calendar held.
  cal.RemoveProps([](const std::string& name) { return name == "METHOD"; });
  cal.Add(ical::Property{"METHOD", {}, "REQUEST"});
  auto text = ical::Write(cal);
  // A calendar that cannot be written fails here, before any queue store is opened.
  if (!text) return commerr::Trace(text.error());
  // Nothing of the mail is held twice for longer than needed: the calendar's text goes once
  // the mail holds it, the mail once the queue's message store does.
  std::string mail = formInviteMessage(getEventTitle(cal), from, to, *text);
  *text = std::string();

  auto queue = ctx_funcs::GetCtxValues(c)->Queue;
  if (!queue) return commerr::Trace(osteltypes::ErrNoOpenQueue);
  auto rw = queue->GetTempReaderWriter(c);
  if (!rw) return commerr::Trace(rw.error());
  // A success result that still holds no store is turned into an error, so the writes below never
  // use a null store.
  if (!*rw) return commerr::Trace(commerr::New("queue store gave no message store"));
  // Destroys the temporary store and returns the error that caused it. A failure to destroy is
  // only written to the debug log, so it cannot hide the original error.
  auto discard = [&](commerr::Error e) {
    if (commerr::Error gone = (*rw)->Destroy()) journal::Debug(c, commerr::Trace(gone));
    return commerr::Trace(std::move(e));
  };
  auto wrote = (*rw)->Write(mail.data(), mail.size());
  mail = std::string();
  if (!wrote) return discard(wrote.error());
  // The message is synced to its store before a queue entry is made that points at it.
  if (commerr::Error e = (*rw)->Sync()) return discard(e);
  auto helo = ctx_funcs::GetCtxParams(c)->Srv->ServerName.Get(c);
  if (!helo) return discard(helo.error());
  helpers::StringSet rcpts;
  rcpts.Extend(to);
  // The envelope recipients are exactly the addresses in the To field, and the envelope sender is
  // the same From address.
  auto msg = util::NewQueueMessage(c, *rw, "127.0.0.1", *helo, from, false, rcpts, {});
  if (!msg) return discard(msg.error());
  if (commerr::Error e = ostelfuncs::AddToQueue(c, *msg, "", "")) return commerr::Trace(e);
  return {};
}

// Fails, with a reason, on text that is not a calendar, a METHOD other than REPLY in any letter
// case, an event with no UID or an empty one, and a sender that is not a single address.
commerr::Result<MailedReply> readMailedReply(std::string_view ics, const std::string& sender) {
  auto cal = ical::Read(ics);
  if (!cal) return commerr::Unexpected(cal.error());
  const ical::Property* method = cal->Prop("METHOD");
  if (!method || helpers::utf8::AsciiUpper(method->Value) != "REPLY")
    return commerr::Unexpected(commerr::New("calendar is no REPLY"));
  const ical::Component* ev = eventOf(*cal);
  const ical::Property* uid = ev ? ev->Prop("UID") : nullptr;
  if (!uid || uid->Value.empty()) return commerr::Unexpected(commerr::New("reply without UID"));
  const std::string who = Address(sender);
  if (!PlainAddress(who)) return commerr::Unexpected(commerr::New("sender is no address"));
  for (const ical::Property& p : ev->Props) {
    // The sender and each ATTENDEE value both go through Address, so they are compared in the same
    // form. The first matching ATTENDEE wins.
    if (p.Name != "ATTENDEE" || Address(p.Value) != who) continue;
    // The answer records the sender's normalised address, not the property's own text. A missing
    // PARTSTAT yields an empty status.
    return MailedReply{uid->Value, CalendarAttendee{who, p.ParamValue("PARTSTAT")}};
  }
  return commerr::Unexpected(commerr::New("reply without the sender's ATTENDEE"));
}

commerr::Error PutIcsFromEmail(const ctx::Context& c, const std::string& domain,
                               const std::string& sender, const std::string& ics) {
  // The storage is asked as the sender would be, in the domain the mail came to.
  const ctx::Context rc = ctx::WithValue(ctx::WithValue(c, middlewares::kUserKey, Address(sender)),
                                         middlewares::kDomainKey, domain);
  // Returns no error, so the mail counts as delivered while the reason is kept in the debug log.
  auto ignored = [&](std::string_view why) {
    journal::Debug(rc, fmt::format("calendar mail from {} to {} ignored: {}", sender, domain, why));
    return commerr::Error();
  };
  auto reply = readMailedReply(ics, sender);
  if (!reply) return ignored(reply.error().Text());
  // Only an event this domain keeps, and only for an attendee it lists, takes the answer.
  auto organizers = ms::GetUidOrganizers(rc, domain, reply->uid);
  // ErrDoActionNotFound from the storage means the domain keeps no calendars; that is ignored
  // rather than failed. Any other storage error is returned.
  if (!organizers && commerr::Is(organizers.error(), osteltypes::ErrDoActionNotFound))
    return ignored("the domain keeps no calendars");
  if (!organizers) return commerr::Trace(organizers.error());
  // The organizer list is used only to see whether any event in the domain has this UID.
  if (organizers->empty()) return ignored("no event " + reply->uid);
  auto rows = ms::GetAttendees(rc, domain, reply->uid);
  if (!rows) return commerr::Trace(rows.error());
  // The sender must match a stored row exactly. An address that is only in the mailed calendar
  // cannot add itself to the event.
  if (std::none_of(rows->begin(), rows->end(),
                   [&](const auto& r) { return r && r->Attendee == reply->answer.Attendee; }))
    return ignored("event " + reply->uid + " does not list the sender");
  if (commerr::Error e = ms::UpdateAttendee(rc, domain, reply->uid, reply->answer))
    return commerr::Trace(e);
  return {};
}

}  // namespace dav::caldav
