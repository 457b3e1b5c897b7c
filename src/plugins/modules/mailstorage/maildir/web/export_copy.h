// The file work of a mailbox export: which folders a mailbox has, how many bytes its
// messages take, and the copy of the message files into a plain Maildir tree.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"

namespace plugins::modules::mailstorage::maildir::web {

// ".maildir" (the INBOX), then ".maildir/<name>" for every folder directory inside it
// (names beginning with "."), in name order; paths relative to the user's directory.
// Symbolic links are no folders.
commerr::Result<std::vector<std::string>> ExportFolders(const std::string& userDir);

// The bytes of the message files in the "cur" of every folder.
commerr::Result<int64_t> ExportSize(const ctx::Context& c, const std::string& userDir);

// Copies the message files of every folder's "cur" to the same relative place below
// target, with "cur", "new" and "tmp" made 0700 and every file 0600; reports the share
// done (0..100) after each file. Stops with an error when c is cancelled.
commerr::Error CopyMailbox(const ctx::Context& c, const std::string& userDir,
                           const std::string& target, const std::function<void(double)>& progress);

}  // namespace plugins::modules::mailstorage::maildir::web
