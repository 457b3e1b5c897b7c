// A milter protocol client (version 6): one conversation per message with an external
// content filter, collecting its final answer and the changes it asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace milter {

struct ChangeHeader {
  std::string Key;
  uint32_t Idx = 0;  // 1-based occurrence
  std::string Val;
};

struct LastAction {
  bool Accept = false;
  std::vector<std::pair<std::string, std::string>> AddHeaders{};
  std::vector<ChangeHeader> ChangeHeaders{};
  std::string ResMessage{};
  std::string Body{};
};

struct MilterConnParams {
  std::string connAddr;  // "host:port", the host an IP address or "localhost"
  std::string srvName;
  std::chrono::milliseconds timeout{300'000};  // each dial, read and write
};

// The conversation for a message (its bytes as received). Every failure is an error: no
// connection, a timeout, a protocol error or a reply code outside "acdrty".
commerr::Result<LastAction> CheckMsg(const ctx::Context& c, const MilterConnParams& p,
                                     const std::string& sender,
                                     const std::vector<std::string>& recipients,
                                     std::string_view message);

// Reads one packet (command and data) out of buf when it holds a whole one: 1 and the
// packet, 0 when more bytes are needed, an error for a length of 0 or above the limit.
struct Packet {
  char cmd = 0;
  std::string data;
};
commerr::Result<int> ParsePacket(std::string& buf, Packet& out);

// The changes of one end-of-message request added to the answer; false for a request the
// client does not apply (its code and data go to the debug log).
bool ApplyModification(const ctx::Context& c, const Packet& p, LastAction& a);

}  // namespace milter
