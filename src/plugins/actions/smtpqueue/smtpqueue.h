// The one road to the queue plugins (type 3). The system has one queue, kept by the plugin
// the registry names under "SmtpQueue": GetQueue opens it for a pass; the console's
// facades find plugins by name; GetConfig and GetHost ask the queue opened for the current
// pass. Writing messages into the queue is ostelfuncs::AddToQueue. Nothing here holds
// state. Errors are returned traced unless a comment says otherwise.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/osteltypes/imap.h"
#include "libs/osteltypes/io.h"
#include "libs/osteltypes/plugin.h"
#include "libs/osteltypes/values.h"

namespace plugins::actions::smtpqueue {

using commerr::Error;
using commerr::Result;
using ctx::Context;
using Queue = std::shared_ptr<osteltypes::SmtpQueuePlugin>;

// The queue plugin of that name in the pass's pool.
Result<Queue> getPlugin(const Context& c, const std::string& name);

// The chosen queue plugin, opened; null (and no error) when none is chosen. The pass puts
// it into its context values and closes it when it ends.
Result<Queue> GetQueue(const Context& c);
// The chosen queue plugin, not opened; null when none is chosen.
Result<Queue> GetQueueNoOpen(const Context& c);

// Description and forms, as the plugin gives them. Stored passwords never leave here:
// password rows of LoadQueueSettings come back empty.
Result<std::string> GetQueueDesc(const Context& c, const std::string& name);
Result<osteltypes::SettingsDescriptor> GetEmptyQueueSettings(const Context& c,
                                                             const std::string& name);
Result<osteltypes::SettingsDescriptor> LoadQueueSettings(const Context& c, const std::string& name);
// [name, description] of every queue plugin, sorted by name.
Result<std::vector<std::pair<std::string, std::string>>> GetSmtpQueuePluginNamesDesc(
    const Context& c);

// Runs the plugin's "check" on the form; stores nothing. A password posted empty takes the
// stored value.
Error CheckSettings(const Context& c, const std::string& name, osteltypes::FormValues form);
// The console elements with the plugin's check button.
Result<osteltypes::ElementList> GetCheckSettingsBlock(const Context& c, const std::string& name);
// Stores the form in the plugin (a password posted empty keeps the stored one), then makes
// it the chosen queue (used from the next pass on). A refused form leaves the choice alone.
Error SaveQueue(const Context& c, const std::string& name, osteltypes::FormValues form);

// The message bytes as a read-only message, parsed by the chosen queue plugin.
Result<std::shared_ptr<osteltypes::ImapMessage>> GetAsImapMessage(
    const Context& c, std::shared_ptr<osteltypes::ReadSeeker> source);
// The plugin's console page; its value and error as the plugin gives them.
Result<std::any> Web(const Context& c, const std::string& name, const std::string& action,
                     const osteltypes::FormValues& params);

// The open queue's configuration record; an empty value when no queue is open.
Result<std::any> GetConfig(const Context& c);
// The open queue's host; the empty text when no queue is open.
Result<std::string> GetHost(const Context& c);

}  // namespace plugins::actions::smtpqueue
