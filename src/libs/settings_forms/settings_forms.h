// Posted settings forms and stored passwords. The console draws password fields empty and
// never writes a stored password into a page, so a password posted empty means "keep the
// stored one". When a form is only being checked, the stored password is lent out only to
// the same connection target and user it was stored for: otherwise a check could send a
// stored password to a host the person posting the form chose. Every family of plugin
// forms (storages, user databases, queue stores, settings databases) goes through here.
#pragma once

#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/plugin.h"
#include "libs/osteltypes/settings_descriptor.h"

namespace settings_forms {

// Keys of the password rows (kind 2), nested descriptors included.
std::vector<std::string> PasswordKeys(const osteltypes::SettingsDescriptor& rows);
// The text value of the row with that key, nested descriptors included; null when absent.
const std::string* RowValue(const osteltypes::SettingsDescriptor& rows, const std::string& key);
// Whether a field names where or as whom a connection is made (host, URIs, port, user).
bool IsTargetKey(const std::string& key);
// Empties the value of every password row, nested descriptors included, so that a form
// drawn from stored settings never carries a password.
void BlankPasswords(osteltypes::SettingsDescriptor& rows);

enum class Purpose { kSave, kCheck };

// Fills every password field of the plugin's empty form that is posted empty or missing
// with the value the plugin stores for the instance (empty when it stores none). For
// kCheck, only when every target field of the stored form (IsTargetKey, non-empty value)
// is posted with the same value; otherwise the fields stay as posted.
commerr::Error KeepStoredPasswords(const ctx::Context& c, osteltypes::Plugin& p,
                                   const std::string& instance, osteltypes::FormValues& form,
                                   Purpose purpose);
// The same rule over what is stored given as texts by key (every field as the form would
// post it, passwords as stored), for a family whose stored form lives outside the plugin.
void KeepStoredPasswords(const std::vector<std::string>& password_keys,
                         const osteltypes::FormValues& stored, osteltypes::FormValues& form,
                         Purpose purpose);

}  // namespace settings_forms
