// The defaults of the settings keys, written once to a fresh settings database: whenever a
// pass starts and reads ServerName as empty. Readers keep no defaults of their own; a key
// never written reads as the zero value of its type.
#pragma once

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace cfg {

// The placeholder host name written as ServerName: never empty (an empty one would make
// every pass write the defaults again) and naming no real host.
inline constexpr const char* kDefaultServerName = "mail.ostel.invalid";

// Writes the 59 defaults in order with the tree of the context ("ctx_params"); the data
// directory of the pass ("ctx_values") gives Vardir, SslCert and SslKey. The first failed
// write stops the sequence and is returned traced; earlier writes stay.
commerr::Error InitSettings(const ctx::Context& c);

// The first-start rule of the pass set-up: reads ServerName and, only when that read
// succeeds and gives the empty text, runs InitSettings. A failed read is returned and
// writes nothing, so defaults never overwrite existing settings.
commerr::Error InitSettingsIfFirstStart(const ctx::Context& c);

}  // namespace cfg
