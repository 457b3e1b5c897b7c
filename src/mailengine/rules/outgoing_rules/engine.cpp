// The pass of a domain's outgoing rules over one message: per-recipient verdicts by
// reason, the rewritten envelope, copies, the hold for a moderator, the smart host and the
// notice to the sender.
#include <fmt/format.h>

#include <chrono>

#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/helpers/mail_text.h"
#include "libs/helpers/string_set.h"
#include "libs/ostelsettings/settings.h"
#include "libs/osteltypes/errors.h"
#include "logutils/logutils.h"
#include "mailengine/rules/outgoing_rules/outgoing_rules.h"
#include "mailengine/rules/outgoing_rules/vocabulary.h"
#include "plugins/actions/mailstorage/rules_recovery.h"
#include "util/queue_message.h"

namespace mailengine::rules::outgoing_rules {

using commerr::Err;
using commerr::Error;
using commerr::Result;
using ctx::Context;

namespace {

// Items are joined with ", " and no separator at either end: {"a", "b"} gives "a, b", and an empty
// list gives "".
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The notice to the sender, from the message as it arrived.
Result<osteltypes::QueueMessage> createResponse(const Context& c, const std::string& mailDomain,
                                                const osteltypes::QueueMessage& info,
                                                osteltypes::ImapMessage& imapMsg,
                                                const std::string& response) {
  // If the message has no header, the subject line of the notice is left empty.
  auto header = imapMsg.GetHeader();
  std::string subject = header ? header->Get("Subject") : std::string();
  // The body is the response text, a blank line, then the message ID, subject, sender and all
  // recipients, taken from the envelope as it arrived.
  std::string body =
      fmt::format("{}\n\nID письма: {}\nТема: {}\nОтправитель: {}\nПолучатель: {}\n", response,
                  info.ID, subject, info.SenderEmail, joined(info.Recipients));
  // The notice's header takes the original sender and the first original recipient (empty when
  // there are none). Its delivery envelope, built below, goes to the sender instead.
  std::string bytes = helpers::NewSimpleMessage(
      info.SenderEmail, info.Recipients.empty() ? std::string() : info.Recipients.front(), response,
      body, std::chrono::system_clock::now());
  auto queue = ctx_funcs::GetCtxValues(c)->Queue;
  if (!queue) return Err(osteltypes::ErrNoOpenQueue);
  auto store = queue->GetTempReaderWriter(c);
  if (!store) return Err(store.error());
  // The bytes are written and synced to the temporary store before queueing, so the queued notice
  // reads complete content.
  if (auto w = (*store)->Write(bytes.data(), bytes.size()); !w) return Err(w.error());
  if (Error e = (*store)->Sync()) return Err(e);
  auto server = ctx_funcs::GetCtxParams(c)->Srv->ServerName.Get(c);
  if (!server) return Err(server.error());
  helpers::StringSet to;
  to.Add(info.SenderEmail);
  // The notice comes from "delivery-daemon@" plus the mail domain, with the server name as HELO
  // and a loopback IP, and its only recipient is the original sender.
  auto notice = util::NewQueueMessage(c, *store, "127.0.0.1", *server,
                                      "delivery-daemon@" + mailDomain, false, to, {});
  if (!notice) return Err(notice.error());
  return std::move(*notice);
}

}  // namespace

Result<RulesOutcome> GlobalRulesProcess(const Context& c, const std::string& sid,
                                        const std::string& mailDomain,
                                        osteltypes::QueueMessage& info,
                                        osteltypes::ImapMessage& imapMsg,
                                        const std::string& moderatedMsgSender) {
  // When a held message is released, the held sender is restored before the rules run, so the
  // rules' conditions match the person who wrote it.
  if (!moderatedMsgSender.empty()) info.SenderEmail = moderatedMsgSender;
  auto rules = plugins::actions::mailstorage::GetParsedOutgoingGlobalRules(c, mailDomain);
  if (!rules) return Err(rules.error());

  ActionResult result;
  for (const auto& r : info.Recipients) result.reject.push_back({r, {}});
  result.modifiedSender = info.SenderEmail;
  result.moderatedMsgSender = moderatedMsgSender;
  result.modifiedRecepients = info.Recipients;
  // Conditions see the envelope as the message arrived, whatever earlier rules rewrote.
  RuleSubject subject{info.SenderEmail, info.Recipients, &imapMsg, std::nullopt};

  for (const auto& rule : *rules) {
    if (!rule) continue;
    // The bool only tells whether the rule applied and is used just for the log line; a rule error
    // stops the whole pass.
    auto applied = applyRule(c, *rule, subject, result);
    if (!applied) return Err(applied.error());
    if (*applied)
      logutils::SMTPSessionInfo(
          sid, fmt::format("Applied outgoing rule: {}. Message ID: {}", rule->Name, info.ID));
  }

  bool anyLeft = false;
  // A recipient is blocked if any reason still holds a rejecting verdict. The break logs only the
  // first such reason, and clearing rcpt marks the recipient as blocked.
  for (auto& r : result.reject) {
    for (const auto& [reason, verdict] : r.reject) {
      if (!verdict.Reject) continue;
      logutils::SMTPSessionInfo(
          sid, fmt::format("Recipient blocked by outgoing rules. Recipient: {}, Rule: {}, "
                           "Reason: {}, Message ID: {}",
                           r.rcpt, verdict.RuleName, reason, info.ID));
      r.rcpt.clear();
      result.anyActionProcessed = true;
      break;
    }
    if (!r.rcpt.empty()) anyLeft = true;
  }

  RulesOutcome out;
  // A notice is built only when something was blocked and a response text was set, and never
  // during a release run.
  if (result.anyActionProcessed && !result.response.empty() && moderatedMsgSender.empty()) {
    auto notice = createResponse(c, mailDomain, info, imapMsg, result.response);
    if (!notice) return Err(notice.error());
    logutils::SMTPSessionInfo(
        sid, fmt::format("Created response by outgoing rules. Response ID: {}, Message ID: {}",
                         notice->ID, info.ID));
    out.response = std::move(*notice);
  }
  // Discarding comes after the notice is built, so a fully blocked message still returns its
  // notice.
  if (!anyLeft) {
    out.discard = true;
    return out;
  }

  std::vector<std::string> kept;
  // Copies added by rules extend modifiedRecepients past the reject entries, and they are always
  // kept. With 2 original recipients plus a copy_to, index 2 has no reject entry and is kept.
  for (size_t j = 0; j < result.modifiedRecepients.size(); ++j)
    if (j >= result.reject.size() || !result.reject[j].rcpt.empty())
      kept.push_back(result.modifiedRecepients[j]);

  // A hold discards the kept recipients, the rewritten sender and the smart host; the record's id
  // goes into the header value.
  if (!result.premoderation.empty()) {
    // Held: only the moderator gets the message, as the sender wrote it.
    info.Recipients = {result.premoderation};
    auto id = AddModeratedMsgSender(c, info.SenderEmail);
    if (!id) return Err(id.error());
    out.moderatedMsgSenderHeaderValue = std::to_string(*id);
    return out;
  }
  info.Recipients = std::move(kept);
  info.SenderEmail = result.modifiedSender;
  out.smarthost = result.smartHost;
  out.moderatedMsgSenderHeaderValue = moderatedMsgSender;
  if (!out.smarthost.empty()) {
    // Everything up to the last "@" is the user name and password.
    auto at = out.smarthost.rfind('@');
    logutils::SMTPSessionInfo(
        sid, fmt::format("Added smarthost from outgoing rules. Smarthost: {}, Message ID: {}",
                         at == std::string::npos ? out.smarthost : out.smarthost.substr(at + 1),
                         info.ID));
  }
  return out;
}

}  // namespace mailengine::rules::outgoing_rules
