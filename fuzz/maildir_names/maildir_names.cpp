// Message sets from IMAP commands and message file names found on disk, as the Maildir
// storage reads them. A message set becomes SQL text, so the condition must hold nothing
// but numbers, the column names and the comparison words, whatever the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "libs/ctx/context.h"
#include "plugins/modules/mailstorage/maildir/names.h"

namespace md = plugins::modules::mailstorage::maildir;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  static const ctx::Context c = ctx::Background();
  for (uint64_t highest : {uint64_t{0}, uint64_t{7}, UINT64_MAX}) {
    for (bool uid : {false, true}) {
      std::string cond = md::ParseMsgSet(c, text, highest).condition(uid);
      for (char ch : cond)
        if (std::string_view("()c.uidnmor ,<=>a0123456789").find(ch) == std::string_view::npos)
          std::abort();
    }
  }
  md::MsgName m = md::ParseMsgName(text);
  if (m.mid.size() > text.size() || m.letters.size() > text.size()) std::abort();
  (void)md::MidSeconds(m.mid);
  (void)md::CheckName(text);
  (void)md::IsMsgSet(text);
  return 0;
}
