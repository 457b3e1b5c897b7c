// Outcomes of folder and message operations that the IMAP handlers, delivery and the console
// tell apart. Storages and the mailbox engine return them (traced or not); callers compare
// them by identity with commerr::Is.
#pragma once

#include "libs/commerr/error.h"

namespace osteltypes {

inline const commerr::Error ErrImapSyntaxError = commerr::New("syntax error");
inline const commerr::Error ErrImapMailboxInvalidName = commerr::New("invalid name of mailbox");
inline const commerr::Error ErrImapMailboxNameDoesNotExists =
    commerr::New("mailbox does not exists");
inline const commerr::Error ErrImapMailboxNameExists =
    commerr::New("mailbox with same name exists");
inline const commerr::Error ErrImapMailboxSharedFolderRoot = commerr::New("shared folder root");
inline const commerr::Error ErrImapMailboxSystemFolder = commerr::New("system folder");
inline const commerr::Error ErrImapMailboxHasSubfolder = commerr::New("mailbox has subfolder");
inline const commerr::Error ErrImapMailboxNotEmpty = commerr::New("mailbox not empty");
inline const commerr::Error ErrImapMailboxAlreadySubscribed =
    commerr::New("mailbox already subscribed");
inline const commerr::Error ErrImapMailboxNotSubscribed = commerr::New("mailbox not subscibed");
inline const commerr::Error ErrImapMailboxSameFolder = commerr::New("same folder");
inline const commerr::Error ErrImapMailboxOsError = commerr::New("mailbox. os error");
inline const commerr::Error ErrImapMailboxBusy = commerr::New("mailbox busy");
inline const commerr::Error ErrImapUserQuotaExceeded = commerr::New("user quota exceeded");

}  // namespace osteltypes
