// What the mail-storage and user-database source pages accept from a form before anything
// reaches a plugin, a settings key or a path: mail domains, source names and positions in
// a registry list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/plaztk/elements/elements.h"

namespace ctl_ng::actions::mailstore {

// "invalid mail domain: %s" and "invalid name: %s" wrap these.
extern const commerr::Error ErrInvalidMailDomain;
extern const commerr::Error ErrInvalidName;
// "invalid idx": a registry position that is empty, not a decimal number or negative.
extern const commerr::Error ErrInvalidIdx;

// Whether the text holds at least one letter or digit (of any script).
bool HasLetterOrDigit(std::string_view text);

// The domain lower-cased when it holds a letter or digit and may stand as one settings-key
// part and one path element; none otherwise.
std::optional<std::string> NormalMailDomain(std::string_view domain);

// A domain that holds a letter or digit and may stand as one settings-key part and one
// path element, lower-cased (Cyrillic letters included), so that one domain has one
// spelling in the registry; none otherwise, after a debug line naming the domain.
std::optional<std::string> AcceptMailDomain(const ctx::Context& c, std::string_view domain);

// A source name the same way (it becomes no key or path, so only the letter test holds).
bool AcceptSourceName(const ctx::Context& c, std::string_view name);

// The posted "idx": a decimal number, 0 or more (0 is a new entry).
commerr::Result<int64_t> ParseIdx(const plaztk::elements::Params& p);

}  // namespace ctl_ng::actions::mailstore
