// The texts the folder index caches for a message, made from its parsed file: the ENVELOPE,
// BODY and BODYSTRUCTURE texts, and the header fields SEARCH answers from the index, packed.
// They read the message alone, so the folder and its FETCH and SEARCH share them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "libs/ctx/context.h"
#include "libs/osteltypes/imap.h"

namespace plugins::modules::mailstorage::maildir {

std::string EnvelopeText(const ctx::Context& c, osteltypes::ImapMessageHeader& h);
// The BODY text (extended false) or BODYSTRUCTURE text (extended true) of an entity.
std::string BodyStructText(const ctx::Context& c, osteltypes::ImapMessage& m, bool extended);

// The keys SEARCH answers from the packed fields, and the header fields they read.
inline constexpr std::pair<const char*, const char*> kSearchHeaderKeys[] = {
    {"BCC", "Bcc"}, {"CC", "Cc"}, {"FROM", "From"}, {"SUBJECT", "Subject"}, {"TO", "To"}};

// The fields of kSearchHeaderKeys, each value decoded and lower-cased as SEARCH compares it,
// packed for the index.
std::string SearchFieldsOf(osteltypes::ImapMessageHeader& h);
// Whether a packed value of the field (an index into kSearchHeaderKeys) holds want.
bool PackedMatch(std::string_view packed, size_t field, std::string_view want);

}  // namespace plugins::modules::mailstorage::maildir
