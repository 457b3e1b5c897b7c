// LOGIN, AUTHENTICATE and the session-level commands.
#include <fmt/format.h>

#include <map>

#include "cfg/node_config.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "mailengine/imap/handlers.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "security/bans.h"

#ifndef OSTEL_IMAP_ID_VENDOR
// Build-time overrides for the vendor and support URL fields of the ID reply. Both are passed
// through QuotedText when sent.
#define OSTEL_IMAP_ID_VENDOR "Ostel"
#endif
#ifndef OSTEL_IMAP_ID_SUPPORT_URL
// The empty default still goes out as a quoted empty string.
#define OSTEL_IMAP_ID_SUPPORT_URL ""
#endif

namespace mailengine::imap {

namespace {

using commerr::Error;
using commerr::Result;

// These are sentinel errors compared with commerr::Is to route a login attempt's outcome.
// ErrAuthOK marks success, even though it travels as an error.
const Error ErrAuthOK = commerr::New("auth ok");
const Error ErrAuthFailed = commerr::New("auth failed");
const Error ErrBanned = commerr::New("imap client ip banned");
// The login step could not read the user, settings or mail database: answered
// NO [UNAVAILABLE], not counted as a failed login, and the session goes on.
const Error ErrAuthUnavailable = commerr::New("auth unavailable");

using SaslFunc = Error (*)(Session&, const ctx::Context&, const std::string& creds,
                           const std::string& tag);

// A quoted string of the reply grammar.
std::string QuotedText(std::string_view s) {
  // Only a double quote and a backslash get a backslash in front; every other byte is copied as
  // is.
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out + "\"";
}

// Standard Base64 with padding, or the URL-safe alphabet when the text uses it.
std::optional<std::string> DecodeBase64(std::string_view in) {
  // One alphabet is chosen for the whole input. A single '-' or '_' anywhere makes '+' and '/'
  // invalid, so input that mixes the two alphabets fails.
  bool url = in.find_first_of("-_") != std::string_view::npos;
  auto value = [url](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == (url ? '-' : '+')) return 62;
    if (ch == (url ? '_' : '/')) return 63;
    return -1;
  };
  // The length must be a multiple of four, so unpadded input such as "YQ" fails. Empty input
  // yields an empty string.
  if (in.size() % 4) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char ch = in[i + k];
      // '=' counts as padding only in the last group of four and only in its third or fourth
      // place. Once pad is set, any later character that is not '=' fails, so "ab=c" is rejected.
      if (ch == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0, ++pad;
        continue;
      }
      if (pad || (v[k] = value(ch)) < 0) return std::nullopt;
    }
    // The four 6-bit values pack into 24 bits, and pad drops trailing bytes. For example, "QQ=="
    // gives v = 16, 16, 0, 0 and n = 0x410000, and it yields the single byte 0x41.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(char(n >> 16));
    if (pad < 2) out.push_back(char((n >> 8) & 0xff));
    if (pad < 1) out.push_back(char(n & 0xff));
  }
  return out;
}

// The authentication step shared by LOGIN and both SASL exchanges.
Error doAuth(Session& s, const ctx::Context& c, const std::string& login,
             const std::string& password, const std::string& tag) {
  // The attempt is logged with the login name before the check; the password is not part of the
  // line.
  s.Info(fmt::format("Trying to auth: Client IP: {}. Username: {}", s.SenderIP, login));
  const auto checked = plugins::actions::mailstorage::CheckMailLogin(c, login, password);
  // A failure that is not a refusal means the check itself could not run. It becomes
  // ErrAuthUnavailable and is never counted toward a ban.
  if (checked.failure && !checked.refused) return ErrAuthUnavailable;
  if (checked.failure) {
    // Only a refused login is counted against the client IP. The result says whether this failure
    // put the IP under a ban. If the ban check itself errors, the traced error goes to authResult,
    // which answers it as a plain failure.
    auto banned = security::AuthFailed(c, s.SenderIP);
    if (!banned) return commerr::Trace(banned.error());
    if (!*banned) return ErrAuthFailed;
    // On a ban, this function sends the NO reply and writes the warning itself, so authResult only
    // passes ErrBanned through.
    s.SendMsg(tag + " NO Authentication failed. You have banned.");
    s.Warn(fmt::format("Incorrect authentication data (banned). Client IP: {}. Username: {}",
                       s.SenderIP, login));
    return ErrBanned;
  }
  // The mailbox that cannot be opened now is the storage's failure, not the client's.
  auto mbox = mbox::MBox::New(c, checked.who.User);
  if (!mbox) {
    // The reason the mailbox could not open goes only to the debug log; the client sees the
    // unavailable reply.
    journal::Debug(c, mbox.error());
    return ErrAuthUnavailable;
  }
  // Session state is set only after the mailbox has opened, so every failure path leaves the
  // session unauthenticated.
  s.authenticated = true;
  s.authID = checked.who.User;
  s.masterUser = checked.who.MasterUser;
  s.Mbox = std::move(*mbox);
  return ErrAuthOK;
}

// What every caller of doAuth makes of its result: ErrAuthOK, ErrBanned, ErrAuthUnavailable
// (answered NO [UNAVAILABLE], RFC 5530) or ErrAuthFailed.
Error authResult(Session& s, const Error& r, const std::string& login, const std::string& tag) {
  // UnTrace strips the tracing so that callers compare the bare sentinel. For a ban, the reply was
  // already sent in doAuth.
  if (commerr::Is(r, ErrAuthOK) || commerr::Is(r, ErrBanned)) return commerr::UnTrace(r);
  if (commerr::Is(r, ErrAuthUnavailable)) {
    s.Warn(fmt::format("Temporary authentication failure. Client IP: {}. Username: {}", s.SenderIP,
                       login));
    s.Unavailable(tag);
    return ErrAuthUnavailable;
  }
  // Only a real refusal is logged as incorrect data. Any other error, such as a failed ban check,
  // still gets the NO reply and comes back as ErrAuthFailed.
  if (commerr::Is(r, ErrAuthFailed))
    s.Warn(fmt::format("Incorrect authentication data. Client IP: {}. Username: {}", s.SenderIP,
                       login));
  s.SendMsg(tag + " NO Authentication failed.");
  return ErrAuthFailed;
}

// A SASL client line: the decoded text, or none with the NO reply made.
std::optional<std::string> SaslRead(Session& s, const ctx::Context& c, const std::string& tag,
                                    const std::string* given) {
  std::string text;
  // Credentials given inline with the command skip the read; otherwise one client line is read.
  if (given) {
    text = *given;
  } else {
    auto line = s.ReadLine();
    // A read error, a closed connection or a line that is too long all end the exchange with NO.
    // Only errors that are neither a close nor a cancelled context reach the debug log.
    if (!line || line->tooLong) {
      if (!line && !net::IsClosed(line.error()) && !c.Done()) journal::Debug(c, line.error());
      s.SendMsg(tag + " NO Authentication failed.");
      return std::nullopt;
    }
    text = std::string(line->bytes);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
  // A lone "*" is the client's cancel: it gets NO without the Base64 debug note. Blanks and tabs
  // were stripped first, so " * " cancels too.
  auto decoded = text == "*" ? std::nullopt : DecodeBase64(text);
  if (!decoded) {
    if (text != "*") journal::DebugText(c, "SASL: response is not Base64");
    s.SendMsg(tag + " NO Authentication failed.");
  }
  return decoded;
}

Error saslPlain(Session& s, const ctx::Context& c, const std::string& creds,
                const std::string& tag) {
  // With no initial response, an empty continuation asks the client for the credentials line.
  if (creds.empty()) s.SendMsg("+");
  auto text = SaslRead(s, c, tag, creds.empty() ? nullptr : &creds);
  if (!text) return ErrAuthFailed;
  // Splitting on NUL gives three pieces, and only pieces[1] and pieces[2] are used as login and
  // password. For example, "\0u\0p" gives {"", "u", "p"}, and pieces past the third are ignored.
  std::vector<std::string> pieces(1);
  for (char ch : *text) {
    if (ch == '\0')
      pieces.emplace_back();
    else
      pieces.back().push_back(ch);
  }
  if (pieces.size() < 3) {
    s.SendMsg(tag + " NO Authentication failed.");
    return ErrAuthFailed;
  }
  return authResult(s, doAuth(s, c, pieces[1], pieces[2], tag), pieces[1], tag);
}

Error saslLogin(Session& s, const ctx::Context& c, const std::string&, const std::string& tag) {
  // There are two prompt-and-read rounds, the user first and then the password. If either read
  // fails, the function returns with the NO that SaslRead has already sent.
  s.SendMsg("+ VXNlcm5hbWU6");
  auto user = SaslRead(s, c, tag, nullptr);
  if (!user) return ErrAuthFailed;
  s.SendMsg("+ UGFzc3dvcmQ6");
  auto password = SaslRead(s, c, tag, nullptr);
  if (!password) return ErrAuthFailed;
  return authResult(s, doAuth(s, c, *user, *password, tag), *user, tag);
}

// The keys are upper case and the map keeps them sorted, so a lookup needs the upper-cased
// mechanism, and AuthMechNames lists LOGIN before PLAIN.
const std::map<std::string, SaslFunc>& authMechs() {
  static const std::map<std::string, SaslFunc> table = {{"PLAIN", saslPlain}, {"LOGIN", saslLogin}};
  return table;
}

// The refusal of a plaintext login on an unencrypted connection when TLS is required.
bool RefusePlaintext(Session& s, const std::string& tag) {
  // The refusal happens only when the connection is not under TLS and the setting requires TLS.
  // The untagged BAD and the tagged NO both go out, and the caller keeps the session.
  if (s.TLS || !s.AuthNeedTLS) return false;
  s.SendMsg("* BAD Plaintext authentication not allowed without SSL/TLS");
  s.SendMsg(tag + " NO Plaintext authentication not allowed without SSL/TLS");
  return true;
}

void LoggedIn(Session& s, const std::string& tag) {
  // The untagged capability line goes out before the tagged OK. The log line names the master user
  // only when one logged in on the mailbox's behalf.
  s.SendMsg("* CAPABILITY " + s.CapabilityText());
  s.SendMsg(tag + " OK Logged in.");
  if (!s.masterUser.empty())
    s.Info(fmt::format("Master-user ({}) logged in to mailbox ({}) from host ({})", s.masterUser,
                       s.authID, s.SenderIP));
  else
    s.Info(fmt::format("User ({}) logged in from host ({})", s.authID, s.SenderIP));
}

// The session after a login attempt: it goes on after a login and after one that could not
// be checked now; every other failure ends it.
Error AfterAuth(Session& s, const Error& r, const std::string& tag) {
  if (commerr::Is(r, ErrAuthUnavailable)) return ErrContinue;
  if (!commerr::Is(r, ErrAuthOK)) return ErrLogout;
  LoggedIn(s, tag);
  return ErrContinue;
}

// One surrounding pair of double quotes removed.
std::string Unquote(const std::string& v) {
  // Only a matching pair of quotes is removed, with no unescaping. A single '"' character is too
  // short and stays as it is.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  return v;
}

// The selected folder's news for NOOP and CHECK.
Error FolderNews(Session& s, const ctx::Context& c) {
  // With no mailbox, or no folder selected, there is nothing to report and no untagged lines are
  // sent.
  if (!s.Mbox || !s.Mbox->Selected()) return {};
  auto u = s.Mbox->SelectedNoop(c);
  if (!u) return commerr::Trace(u.error());
  std::string out;
  // Expunged sequence numbers come first, then EXISTS and RECENT, all joined by CRLF and sent as
  // one message.
  for (uint64_t n : u->Expunged) out += fmt::format("* {} EXPUNGE\r\n", n);
  out += fmt::format("* {} EXISTS\r\n* {} RECENT", u->Info.Exists, u->Info.Recent);
  s.SendMsg(out);
  return {};
}

}  // namespace

const std::vector<std::string>& AuthMechNames() {
  // The list is built once from the mechanism table and keeps the table's key order.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, fn] : authMechs()) out.push_back(name);
    return out;
  }();
  return names;
}

Error cmdId(Session& s, const ctx::Context&, const ImapCmdParams& p) {
  // The name is fixed; the version, vendor and support URL each go through QuotedText.
  s.SendMsg(fmt::format("* ID (\"name\" \"Ostel\" \"version\" {} \"vendor\" {} \"support-url\" {})",
                        QuotedText(cfg::VERSION), QuotedText(OSTEL_IMAP_ID_VENDOR),
                        QuotedText(OSTEL_IMAP_ID_SUPPORT_URL)));
  s.SendMsg(p.Get("tag") + " OK ID command completed");
  return ErrContinue;
}

Error cmdCapability(Session& s, const ctx::Context&, const ImapCmdParams& p) {
  s.SendMsg("* CAPABILITY " + s.CapabilityText());
  s.SendMsg(p.Get("tag") + " OK Capabilities listed");
  return ErrContinue;
}

Error cmdNoop(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  if (Error e = FolderNews(s, c)) return e;
  s.SendMsg(p.Get("tag") + " OK NOOP completed");
  return ErrContinue;
}

Error cmdCheck(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  if (Error e = FolderNews(s, c)) return e;
  s.SendMsg(p.Get("tag") + " OK CHECK completed");
  return ErrContinue;
}

Error cmdLogout(Session& s, const ctx::Context&, const ImapCmdParams& p) {
  s.SendMsg("* BYE Logging out");
  s.SendMsg(p.Get("tag") + " OK Logout completed.");
  return ErrLogout;
}

Error cmdNamespace(Session& s, const ctx::Context&, const ImapCmdParams& p) {
  // There is one personal namespace with an empty prefix. The separator comes from the mailbox
  // when one is open, and is "." otherwise.
  s.SendMsg("* NAMESPACE ((\"\" " + QuotedText(s.Mbox ? s.Mbox->pathSep() : ".") + ")) NIL NIL");
  s.SendMsg(p.Get("tag") + " OK NAMESPACE command completed");
  return ErrContinue;
}

Error cmdStartTLS(Session& s, const ctx::Context&, const ImapCmdParams& p) {
  // When TLS is not available, STARTTLS is answered as a syntax error rather than with NO.
  if (!s.sslAvailable) return s.SyntaxError(p.Get("tag"));
  s.SendMsg(p.Get("tag") + " OK Begin TLS negotiation now");
  // ErrStartTLS tells the caller to switch the connection to TLS after this OK has gone out.
  return ErrStartTLS;
}

Error cmdLogin(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  const std::string& tag = p.Get("tag");
  if (RefusePlaintext(s, tag)) return ErrContinue;
  // Surrounding quotes are stripped from the user and the password; an unquoted value passes as it
  // is.
  std::string user = Unquote(p.Get("user")), password = Unquote(p.Get("passwd"));
  return AfterAuth(s, authResult(s, doAuth(s, c, user, password, tag), user, tag), tag);
}

Error cmdAuthenticate(Session& s, const ctx::Context& c, const ImapCmdParams& p) {
  const std::string& tag = p.Get("tag");
  if (RefusePlaintext(s, tag)) return ErrContinue;
  std::string mech = p.Get("mech");
  // Upper-casing ASCII makes the mechanism name match the table regardless of case.
  mech = helpers::utf8::AsciiUpper(mech);
  auto it = authMechs().find(mech);
  if (it == authMechs().end()) {
    std::string names;
    // The supported names are joined with " or ", for example "LOGIN or PLAIN".
    for (const auto& n : AuthMechNames()) names += (names.empty() ? "" : " or ") + n;
    s.SendMsg(
        fmt::format("{} NO {} authentication mechanism not supported. Use {}.", tag, mech, names));
    return ErrContinue;
  }
  // A malformed PLAIN payload, a bad Base64 line or a cancel all return ErrAuthFailed, which
  // AfterAuth turns into a logout.
  return AfterAuth(s, it->second(s, c, p.Get("creds"), tag), tag);
}

}  // namespace mailengine::imap
