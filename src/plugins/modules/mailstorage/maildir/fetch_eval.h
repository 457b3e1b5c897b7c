// FETCH and SEARCH over a Maildir folder, evaluated in memory from the folder index and the
// message files; the item and criteria texts are read by the shared IMAP grammar. Their
// entries are the folder's GetFetchIter (fetch_eval.cpp) and GetSearchIter
// (search_eval.cpp): they read the folder, and the folder never calls into them.
#pragma once

#include "libs/commerr/error.h"

namespace plugins::modules::mailstorage::maildir {

// "fetch iter. msg errro": a message file that could not be read while the FETCH ran.
extern const commerr::Error ErrFetchIterMsg;

// "zero uid"
extern const commerr::Error ErrZeroUid;

}  // namespace plugins::modules::mailstorage::maildir
