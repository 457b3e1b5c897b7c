// The plugin registry: which configured plugin serves what. Mail domains name their
// mail-storage plugin, user-database providers (one configured instance of a user-database
// plugin each, known by a source id) name their plugin and mail domain, and one queue
// plugin serves the whole system. Everything lives in the settings database and is read
// anew at each call; the lists "MailStorages" and "UserDBProviders" are the index and give
// the registry order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"
#include "libs/osteltypes/records.h"
#include "libs/osteltypes/registry_errors.h"

namespace ostelfuncs {

// "invalid name for a settings key": a domain or id that would not stay one part of a key.
extern const commerr::Error ErrUnsafeKeyPart;

// Whether a name from outside may become one "|"-separated part of a settings key (or one
// element of a path): not empty, ".", "..", and without "/", "|", NUL or control characters.
bool IsSafeKeyPart(std::string_view name);

// The provider listed under that source id; ErrUserDBNoSuchProvider (untraced) when the id
// is not listed. Keys that were never written read as empty texts and false.
commerr::Result<osteltypes::UserDBProvider> GetUserDBProvider(const ctx::Context& c,
                                                              const std::string& source_id);
// Every listed provider in registry order; one that cannot be read is skipped with a
// debug line.
commerr::Result<std::vector<osteltypes::UserDBProvider>> GetUserProviders(const ctx::Context& c);
// Lists the provider (when not yet listed) and writes its keys; writes made before a
// failure stay.
commerr::Error SetUserDBProvider(const ctx::Context& c, const osteltypes::UserDBProvider& p);
// Deletes the provider's keys, then unlists it; an id never listed is no error.
commerr::Error DelUserDBProvider(const ctx::Context& c, const std::string& source_id);

// The storage record of exactly that domain (letter case counts);
// ErrMailStorageNoSuchStorage (untraced) when it is not listed.
commerr::Result<osteltypes::MailStorage> GetMailStorage(const ctx::Context& c,
                                                        const std::string& domain);
commerr::Result<std::vector<osteltypes::MailStorage>> GetMailStorages(const ctx::Context& c);
commerr::Error SetMailStorage(const ctx::Context& c, const osteltypes::MailStorage& s);
commerr::Error DelMailStorage(const ctx::Context& c, const std::string& domain);

// The chosen queue plugin, or none when none is chosen. A failed read is logged and
// answers ErrSmtpQueueNoQueue.
commerr::Result<std::optional<osteltypes::SmtpQueue>> GetSmtpQueue(const ctx::Context& c);
// Writes the name only when it differs from the stored one; an empty name clears the choice.
commerr::Error SetSmtpQueue(const ctx::Context& c, const osteltypes::SmtpQueue& q);

// The user databases of the providers registered for exactly that domain (letter case
// counts), in registry order: parallel lists of source ids and plugins.
struct UserDBs {
  std::vector<std::string> SourceIDs;
  std::vector<std::shared_ptr<osteltypes::UserDBPlugin>> Plugins;
};
commerr::Result<UserDBs> GetUserDBs(const ctx::Context& c, const std::string& domain);

}  // namespace ostelfuncs
