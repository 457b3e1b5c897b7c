// The client texts the mailbox engine reads itself: LIST patterns, APPEND date-times,
// message sets and SEARCH criteria in a session's numbering. None may crash; a pattern
// without wildcards matches exactly itself; a parsed date-time reads back the same when
// written again; a message set becomes a UID set that names the same messages; rewriting
// SEARCH criteria twice changes nothing the second time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "mailengine/mbox/session_view.h"
#include "mailengine/mbox/texts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mailengine::mbox::MatchPattern;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\n');
  std::string_view a = in.substr(0, cut);
  std::string_view b = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  bool full = MatchPattern(a, b, ".");
  if (full && !MatchPattern(a, b, ".", true)) std::abort();
  if (!MatchPattern("*", b, ".")) std::abort();
  if (a.find_first_of("*%") == std::string_view::npos && full != (a == b)) std::abort();

  if (auto t = mailengine::mbox::ParseImapDateTime(a)) {
    std::time_t secs = std::chrono::system_clock::to_time_t(*t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S +0000", &tm);
    auto again = mailengine::mbox::ParseImapDateTime(buf);
    if (!again || *again != *t) std::abort();
  }

  mailengine::mbox::SessionView view;
  std::vector<uint64_t> uids;
  for (size_t i = 0; i < b.size() && i < 64; ++i)
    uids.push_back((uids.empty() ? 0 : uids.back()) + 1 + static_cast<unsigned char>(b[i]) % 4);
  view.Reset(std::make_shared<const osteltypes::UidRuns>(std::move(uids)));
  for (bool uid_form : {false, true}) {
    auto set = view.ToUidSet(a, uid_form);
    if (set && *set) {
      auto same = view.ToUidSet(**set, true);
      if (!same || !*same || **same != **set) std::abort();
    }
  }
  if (auto once = view.RewriteSearch(a)) {
    auto twice = view.RewriteSearch(*once);
    if (!twice || *twice != *once) std::abort();
  }
  return 0;
}
