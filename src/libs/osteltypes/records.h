// Plain records exchanged between the queue, the storages, the user databases and the
// engines. They carry data only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace osteltypes {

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
  std::string DisplayName;
  std::string Email;
  std::vector<std::string> AltEmails;
  std::string Phone;
  std::string Photo;
  std::string Birthday;
  std::string Address;
  std::string Organization;
  std::string Role;
};

}  // namespace osteltypes
