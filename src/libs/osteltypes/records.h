// Plain records exchanged between the queue, the storages, the user databases and the
// engines. They carry data only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/osteltypes/imap_fwd.h"

namespace osteltypes {

// A received or generated message on its way into the queue (built by util::NewQueueMessage,
// written into the queue by ostelfuncs::AddToQueue, which destroys ReaderWriter).
struct QueueMessage {
  // The message as received, header and body; the queue store copies it from offset 0.
  std::shared_ptr<MessageReaderWriter> ReaderWriter;
  std::string IP;
  std::string Helo;
  // Lower-cased; empty for the null sender.
  std::string SenderEmail;
  // Lower-cased, each once, in no fixed order.
  std::vector<std::string> Recipients;
  bool TLS = false;
  // 32 lower-case hex digits, "@", the server name.
  std::string ID;
  // The DNS blocklists that list the client.
  std::vector<std::string> ListedAt;
};

// One copy of a QueueMessage as it is handed to the queue store: the recipient and the
// header lines written in front of the message for that recipient.
struct QueueCopy {
  std::string Rcpt;
  std::string Header;
};

// One queued copy: one message for one recipient.
struct QueueItem {
  std::string QId;
  int64_t RetryCount = 0;
  int64_t LastTryTimestamp = 0;
  std::string MessageId;
  std::string Helo;
  std::string Ip;
  bool Tls = false;
  int64_t RecvTimestamp = 0;
  std::string SenderEmail;
  std::string RcptEmail;
  // The store knows for sure that no runner of any node held this entry before this taking
  // (so no earlier try can have stored a copy of it); false when it cannot tell.
  bool NeverHeld = false;
};

// The copy the queue runner is delivering.
struct DeliveryItem {
  std::string MID{};
  std::string Helo{};
  std::string IP{};
  bool TLS = false;
  std::string Sender{};
  std::string Rcpt{};
  // The stored copy, opened for reading; the runner closes it after reading Body.
  std::shared_ptr<MessageReaderWriter> MsgRW{};
  // The whole stored copy, starting with the header lines written at queueing.
  std::string Body{};
  // The queue entry's id: a mailbox that keeps delivery marks stores the copy with this
  // one, in the same commit, and refuses to store it twice.
  std::string QId{};
  // Set by the local delivery when every copy it stored (or found stored) carries its mark.
  bool Marked = false;
  // QueueItem::NeverHeld of the entry: no mailbox can hold a copy with its mark yet.
  bool NeverHeld = false;
};

// What the local delivery of one copy does; the incoming rules change it.
struct DeliveryState {
  std::string DestDir = "INBOX";
  std::vector<std::string> CopyToDir;
  // Each flag at most once.
  std::vector<std::string> AddFlags;
  bool Store = true;
  bool Redirected = false;
  bool StopProcess = false;
};

struct RuleConditionStruct {
  // "and" or "or".
  std::string Op;
  // One list per condition: keyword first, then operator and value; a header condition
  // is "header", the header name, the operator and the value.
  std::vector<std::vector<std::string>> Conditions;
};

struct RuleActionStruct {
  // One list per action, applied in order: keyword first, then its arguments.
  std::vector<std::vector<std::string>> Actions;
};

// One mail rule (incoming, outgoing or address rule). Condition and Action may be absent.
struct RuleStruct {
  std::string Name;
  bool Disabled = false;
  std::shared_ptr<RuleConditionStruct> Condition;
  std::shared_ptr<RuleActionStruct> Action;
};

// The registry record of a mail domain.
struct MailStorage {
  std::string MailDomain;
  std::string PluginName;
  std::string PluginDesc;
};

// The registry record of a user-database provider.
struct UserDBProvider {
  std::string Name;
  std::string MailDomain;
  std::string PluginName;
  std::string PluginDesc;
  // 32 lower-case hex digits.
  std::string SourceID;
  bool UseInGal = false;
};

// The registry record of the queue store.
struct SmtpQueue {
  std::string PluginName;
};

// The relay host of a mail domain's outgoing mail.
struct SmartHost {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Pass;
};

// One entry of the global address list.
struct GALObjectInfo {
  std::string DisplayName{};
  std::string Email{};
  std::vector<std::string> AltEmails{};
  std::string Phone{};
  std::string Photo{};
  std::string Birthday{};
  std::string Address{};
  std::string Organization{};
  std::string Role{};
};

}  // namespace osteltypes
