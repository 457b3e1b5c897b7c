// Quotas, local delivery into the target folders, calendar files that arrive by mail, and
// the list of the user's own incoming rules.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/osteltypes/delivery_lookups.h"
#include "libs/osteltypes/errors.h"
#include "libs/osteltypes/mailbox_usage.h"
#include "libs/osteltypes/message_rw.h"
#include "libs/rawmessage/entity.h"
#include "libs/rawmessage/streams.h"
#include "libs/rawmessage/text_body.h"
#include "libs/rules_options/rules_options.h"
#include "mailengine/mbox/mbox.h"
#include "mailengine/mbox/names.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "plugins/actions/mailstorage/rules_recovery.h"
#include "plugins/actions/quota/quota.h"
#include "util/own_senders.h"

namespace mailengine::mbox {

using commerr::Err;
using commerr::Trace;
using namespace osteltypes;

namespace {

// Installed once at start-up and read at every delivery.
struct Hooks {
  // Guards ics, which SetIcsSink may replace while deliveries are copying it.
  std::mutex mu;
  // Stays empty until SetIcsSink installs a sink; calendar mail then fails with ErrNotImplemented.
  IcsSink ics;
};

// A function-local static, so the hooks exist on first use whatever order static objects are
// initialised in.
Hooks& hooks() {
  static Hooks h;
  return h;
}

}  // namespace

// Replaces the calendar sink under the lock; passing nullptr, as the tests' teardown does, clears
// it.
void SetIcsSink(IcsSink sink) {
  std::lock_guard lk(hooks().mu);
  hooks().ics = std::move(sink);
}

// Quota from the quota plugin for this mailbox's address, in the same KiB unit as MbUsage; the
// checks below read 0 as no limit.
Result<int64_t> MBox::GetQuota(const Context& c) {
  auto q = plugins::actions::quota::GetUserQuota(c, email_);
  if (q.err) return Err(q.err);
  return q.value;
}

// Percentage at or above which IsQuotaThresholdReached reports the threshold as reached.
Result<int64_t> MBox::GetQuotaThreshold(const Context& c) {
  auto t = plugins::actions::mailstorage::GetQuotaThreshold(c, email_);
  if (!t) return Err(t.error());
  return t;
}

Result<int64_t> MBox::getTrashAdditionalQuota(const Context& c) {
  auto q = plugins::actions::quota::GetUserTrashQuota(c, email_);
  if (q.err) return Err(q.err);
  return q.value;
}

// Returns the mailbox size in KiB from one of three sources: a prefetched byte count, a storage
// that keeps the total, or INBOX plus every non-shared folder. For example, 10 MiB minus 1 byte
// gives 10239 KiB after the integer division.
Result<int64_t> MBox::MbUsage(const Context& c) {
  if (prefetched_ && prefetched_->usage) {
    int64_t bytes = *prefetched_->usage;
    // The prefetched figure serves only one call; later calls read the storage again.
    prefetched_->usage.reset();
    return bytes / 1024;
  }
  // A storage that keeps the mailbox's total gives it at once; the others are summed here.
  if (auto* kept = dynamic_cast<MailboxUsage*>(Inbox_.get())) {
    auto bytes = kept->GetMailboxUsage(c);
    if (!bytes) return Err(bytes.error());
    return *bytes / 1024;
  }
  auto total = Inbox_->GetUsage(c);
  if (!total) return Err(total.error());
  int64_t bytes = *total;
  auto list = Inbox_->ListFolders(c);
  if (!list) return Err(list.error());
  for (const auto& name : *list) {
    auto f = Inbox_->GetFolder(c, name);
    if (!f) return Err(f.error());
    if (!*f) return Err(ErrImapMailboxOsError);
    auto usage = (*f)->GetUsage(c);
    // Shared folders count for their owner only.
    bool shared = (*f)->Shared(c);
    // The folder is closed before either result is checked, so it is not left open when GetUsage
    // fails.
    Error close_err = (*f)->Close(c);
    if (!usage) return Err(usage.error());
    if (close_err) return Err(close_err);
    if (!shared) bytes += *usage;
  }
  return bytes / 1024;
}

// Exceeded means usage at or above the quota; with a quota of 0 the usage is never read.
Result<bool> MBox::IsQuotaExceeded(const Context& c) {
  auto quota = GetQuota(c);
  if (!quota) return Err(quota.error());
  if (*quota == 0) return false;
  auto usage = MbUsage(c);
  if (!usage) return Err(usage.error());
  return *usage >= *quota;
}

Result<QuotaLevel> MBox::IsQuotaThresholdReached(const Context& c) {
  auto quota = GetQuota(c);
  if (!quota) return Err(quota.error());
  // No limit: every field keeps its default, so percent is 0 and nothing is reached or exceeded.
  if (*quota == 0) return QuotaLevel{};
  auto usage = MbUsage(c);
  if (!usage) return Err(usage.error());
  auto threshold = GetQuotaThreshold(c);
  if (!threshold) return Err(threshold.error());
  QuotaLevel level;
  // Integer division truncates: 10239 KiB of a 10240 KiB quota gives 99, not 100.
  level.percent = *usage * 100 / *quota;
  level.reached = level.percent >= *threshold;
  level.exceeded = *usage >= *quota;
  return level;
}

// Whether the recipient is a calendar sender decides the route; such mail goes to the calendars
// and never into a folder.
Error MBox::Deliver(const Context& c, const DeliveryItem& item, const DeliveryState& state) {
  auto calendar = util::IsCalendarSender(c, item.Rcpt);
  if (!calendar) return Trace(calendar.error());
  return Deliver(c, item, state, *calendar);
}

// marked ends true only when the item has a queue id and every folder written keeps delivery
// marks; any error leaves it false.
Error MBox::Deliver(const Context& c, const DeliveryItem& item, const DeliveryState& state,
                    bool calendar, bool* marked) {
  if (marked) *marked = false;
  if (calendar) {
    if (Error err = forwardIcsToCalendars(c, item)) return Trace(err);
    return {};
  }
  // Store false drops the mail and returns success; calendar mail never reaches this check.
  if (!state.Store) return {};
  bool all = !item.QId.empty();
  // The destination is written first, then each copy in order; the first failure returns at once,
  // and copies already stored stay.
  if (Error err = storeInto(c, state.DestDir, item, state, all)) return Trace(err);
  for (const auto& folder : state.CopyToDir) {
    if (Error err = storeInto(c, folder, item, state, all)) return Trace(err);
  }
  if (marked) *marked = all;
  return {};
}

// Asks the storage whether the mark for this queue id and recipient exists, so a retried delivery
// can tell that the mail was already stored.
Result<bool> MBox::Delivered(const Context& c, const std::string& qid, const std::string& rcpt) {
  if (!Inbox_) return Err(commerr::New("inbox is nil"));
  auto found = Inbox_->HasDeliveryMark(c, DeliveryMark{qid, rcpt});
  if (!found) return Err(found.error());
  return found;
}

// Writes one copy of the item into folder; marked is only ever cleared here, never set.
Error MBox::storeInto(const Context& c, const std::string& folder, const DeliveryItem& item,
                      const DeliveryState& state, bool& marked) {
  // Rule targets reach the storage as paths: the name rule holds here as for IMAP.
  std::string name = folder == "INBOX" ? folder : NormalizeFolderName(folder);
  if (!ValidName(name, pathSep_)) return Trace(ErrImapMailboxInvalidName);
  auto f = openFolder(c, name);
  if (!f) return Trace(f.error());
  FolderPtr target = *f;
  // The body runs in a lambda so that releaseFolder below is reached on every return path.
  Error err = [&]() -> Error {
    auto rw = target->GetReaderWriterForNewMessage(c);
    if (!rw) return Trace(rw.error());
    if (!*rw) return Trace(ErrImapMailboxOsError);
    (*rw)->SetFlags(state.AddFlags);
    bool keeps = !item.QId.empty() && target->KeepsDeliveryMarks(c);
    marked = marked && keeps;
    auto written = (*rw)->Write(item.Body.data(), item.Body.size());
    if (!written) {
      // On failure the half-written message is destroyed; if destroying also fails, that error is
      // returned instead of the write error.
      if (Error d = (*rw)->Destroy()) return Trace(d);
      return Trace(written.error());
    }
    auto now = std::chrono::system_clock::now();
    auto added = item.QId.empty()
                     ? target->AddMsg(c, *rw, now)
                     : target->AddDeliveredMsg(c, *rw, now, DeliveryMark{item.QId, item.Rcpt});
    if (!added) {
      if (Error d = (*rw)->Destroy()) return Trace(d);
      // An earlier try stored this copy here before it could settle its entry.
      if (commerr::Is(added.error(), ErrAlreadyDelivered)) return {};
      return Trace(added.error());
    }
    if (Error e = (*rw)->Close()) return Trace(e);
    return {};
  }();
  releaseFolder(c, target);
  return err;
}

// Forwards the first calendar attachment of a multipart/mixed mail to the installed sink, along
// with the recipient's domain and the sender. Mail with no such attachment, or mail that cannot be
// parsed or decoded, returns success after a debug entry; only a missing sink or a failing sink is
// returned as an error.
Error MBox::forwardIcsToCalendars(const Context& c, const DeliveryItem& item) {
  size_t at = item.Rcpt.find('@');
  std::string rest = at == std::string::npos ? std::string() : item.Rcpt.substr(at + 1);
  std::string domain = rest.substr(0, rest.find('@'));

  // A mail that carries no calendar, or one that cannot be read, is settled all the same:
  // the calendar sender keeps no mail, and neither a retry nor a bounce would bring one.
  auto none = [&] {
    journal::Debug(c, fmt::format("calendar mail from {} to {} without a calendar attachment",
                                  item.Sender, item.Rcpt));
    return Error();
  };
  auto unreadable = [&](const Error& err) {
    journal::Debug(c, fmt::format("calendar mail from {} to {} not read: {}", item.Sender,
                                  item.Rcpt, err.Text()));
    return Error();
  };
  auto msg = rawmessage::Read(rawmessage::NewStringReader(item.Body));
  if (!msg) return unreadable(msg.error());
  auto parts = msg->MultipartReader();
  // Only a top-level multipart/mixed is searched; a lone text/calendar body counts as having no
  // attachment.
  if (!parts || msg->media_type() != "multipart/mixed") return none();
  for (;;) {
    auto part = parts->NextPart();
    if (!part) {
      if (commerr::Is(part.error(), ErrEOF)) return none();
      return unreadable(part.error());
    }
    auto disposition = part->header.ContentDisposition();
    std::string file_name;
    if (auto it = disposition.value.params.find("filename"); it != disposition.value.params.end())
      file_name = it->second;
    // The Content-Type name parameter stands in when the disposition carries no filename.
    if (file_name.empty()) {
      if (auto it = part->media_params().find("name"); it != part->media_params().end())
        file_name = it->second;
    }
    if (file_name.empty()) continue;  // not an attachment
    // Case is folded before the suffix test, so "invite.ICS" matches.
    bool ics = helpers::utf8::ToLower(file_name).ends_with(".ics");
    std::string ct = part->header.Get("Content-Type");
    // Failing the name test, each ';'-separated piece of Content-Type is trimmed and compared
    // exactly with "application/ics"; for "application/ics; method=REQUEST" the first piece
    // matches. start may equal ct.size(), so an empty tail piece is still examined.
    for (size_t start = 0; !ics && start <= ct.size();) {
      size_t semi = ct.find(';', start);
      std::string piece =
          ct.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      size_t b = piece.find_first_not_of(" \t\r\n");
      size_t e = piece.find_last_not_of(" \t\r\n");
      if (b != std::string::npos && piece.substr(b, e - b + 1) == "application/ics") ics = true;
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    // The first part that passes either test is the only one forwarded, because the loop returns
    // after it.
    if (!ics) continue;
    // RFC 5545 section 6: calendar text is UTF-8 unless the part says otherwise.
    std::string charset = "utf-8";
    if (auto it = part->media_params().find("charset"); it != part->media_params().end())
      charset = it->second;
    // Undoes the transfer encoding and the charset; an undecodable base64 body fails here and is
    // treated as unreadable.
    auto decoded = rawmessage::TextBodyReader(part->header.Get("Content-Transfer-Encoding"),
                                              charset, part->body);
    if (decoded.err) return unreadable(decoded.err);
    auto content = rawmessage::ReadAll(*decoded.value);
    if (!content) return unreadable(content.error());
    // The sink is copied under the lock and called after the lock is released, so a slow sink does
    // not hold the mutex.
    IcsSink sink;
    {
      std::lock_guard lk(hooks().mu);
      sink = hooks().ics;
    }
    if (!sink) return Trace(ErrNotImplemented);
    if (Error err = sink(c, domain, item.Sender, *content)) return Trace(err);
    return {};
  }
}

// Reads usage, user rules and domain rules in one call when the storage supports it; MbUsage,
// GetParsedRules and GetParsedGlobalRules each consume their part once. Earlier prefetched data is
// dropped first, so a storage without the reader leaves nothing stale behind.
Error MBox::PrefetchDeliveryLookups(const Context& c) {
  prefetched_.reset();
  auto* reader = dynamic_cast<DeliveryLookupsReader*>(Inbox_.get());
  if (!reader) return {};
  // The domain's rules are kept under the name the registry writes, which may differ in case.
  auto storage = plugins::actions::mailstorage::GetStorageByDomain(c, Dom_);
  if (!storage) return Trace(storage.error());
  auto read = reader->ReadDeliveryLookups(c, storage->MailDomain);
  if (!read) return Trace(read.error());
  prefetched_ = Prefetched{storage->MailDomain, read->usage, std::move(read->rules),
                           std::move(read->domainRules)};
  return {};
}

Result<std::vector<std::shared_ptr<RuleStruct>>> MBox::GetParsedGlobalRules(
    const Context& c, const std::string& domain) {
  namespace ms = plugins::actions::mailstorage;
  // The prefetched rules are used only when their domain string equals the one asked for;
  // otherwise the plugin reads the rules itself.
  if (!prefetched_ || !prefetched_->domainRules || prefetched_->domain != domain)
    return ms::GetParsedGlobalRules(c, domain);
  ms::RuleList read;
  for (auto& r : *prefetched_->domainRules)
    read.push_back(std::make_shared<RuleStruct>(std::move(r)));
  // Reset after moving the rules out, so a second call reads through the plugin.
  prefetched_->domainRules.reset();
  return ms::ParsedGlobalRules(c, domain, std::move(read));
}

Result<std::vector<RuleStruct>> MBox::GetParsedRules(const Context& c) {
  if (!Inbox_) return Err(commerr::New("inbox is nil"));
  // Starts as an empty list so that either source below can be assigned to it.
  Result<std::vector<RuleStruct>> stored = std::vector<RuleStruct>();
  if (prefetched_ && prefetched_->rules) {
    stored = std::move(*prefetched_->rules);
    prefetched_->rules.reset();
  } else {
    stored = Inbox_->GetParsedRules(c);
  }
  if (!stored) return Err(stored.error());
  std::vector<std::shared_ptr<RuleStruct>> rules;
  rules.reserve(stored->size());
  for (auto& r : *stored) rules.push_back(std::make_shared<RuleStruct>(std::move(r)));
  // The migration works on shared pointers; the rules are then moved back into plain values.
  bool changed = rules_options::MigrateRules(rules);
  std::vector<RuleStruct> out;
  out.reserve(rules.size());
  for (auto& r : rules) out.push_back(std::move(*r));
  // An older stored form is converted once, on its first reading.
  if (changed) {
    // If the save fails, the whole read fails, so callers never receive converted rules that were
    // not stored.
    if (Error err = SaveRules(c, out)) return Err(err);
  }
  return out;
}

Error MBox::SaveRules(const Context& c, const std::vector<RuleStruct>& rules) {
  if (!Inbox_) return Trace(commerr::New("inbox is null"));
  if (Error err = Inbox_->SaveRules(c, rules)) return Trace(err);
  return {};
}

}  // namespace mailengine::mbox
