// The analysis of a message when it is stored: its ENVELOPE, BODY and BODYSTRUCTURE texts,
// one header row per field of every MIME part, and the decoded text of its text parts, so
// that FETCH and SEARCH are later answered from stored text without parsing the message.
//
// No builder fails as a whole: what does not parse gives a default and a debug line. MIME
// nesting is walked to kMaxDepth levels; a deeper entity is an opaque leaf. A multipart
// body without any boundary line is described as one text/plain part of the whole body.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/imap.h"
#include "libs/osteltypes/message_rw.h"

namespace plugins::modules::mailstorage::pgsql2::imap_tools {

// MIME levels walked (message/rfc822 bodies count as a level).
inline constexpr int kMaxDepth = 64;
// Section numbers are stored as signed 8-bit numbers: the parts after this one of a
// multipart entity get no header rows rather than rows under another part's path.
inline constexpr int kMaxSectionNum = 127;

// Name, raw value, decoded value.
using HeaderRow = std::vector<std::string>;

struct PartsHeaders {
  std::vector<std::vector<int16_t>> paths;
  std::vector<std::vector<HeaderRow>> rows;  // one list per path
};

std::string EnvelopeFields(const ctx::Context& c, osteltypes::ImapMessageHeader& h);
// BODY (extended false) or BODYSTRUCTURE (extended true); reads the view's body.
std::string ToolBodyStruct(const ctx::Context& c, osteltypes::ImapMessage& m, bool extended);
// Reads the view's body.
PartsHeaders GetPartsHeaders(const ctx::Context& c, osteltypes::ImapMessage& m);
std::vector<HeaderRow> GetPartHeaderItems(const ctx::Context& c,
                                          osteltypes::ImapMessageHeaderFields& fields);
// A fresh view of rw from its start; the view shares rw's position.
commerr::Result<std::shared_ptr<osteltypes::ImapMessage>> GetRawImapMessage(
    const ctx::Context& c, std::shared_ptr<osteltypes::MessageReaderWriter> rw);

// The five results, each pass over its own view of rw.
struct Analysis {
  PartsHeaders headers;
  std::vector<std::string> textParts;
  std::string envelope, body, bodystructure;
};
// A message whose header does not parse is analysed as one without header fields whose
// body is all of it, so that it can still be stored.
commerr::Result<Analysis> Analyse(const ctx::Context& c,
                                  const std::shared_ptr<osteltypes::MessageReaderWriter>& rw);
// The same for a caller that has read all of rw already: bytes are its contents.
commerr::Result<Analysis> Analyse(const ctx::Context& c,
                                  const std::shared_ptr<osteltypes::MessageReaderWriter>& rw,
                                  std::string_view bytes);

}  // namespace plugins::modules::mailstorage::pgsql2::imap_tools
