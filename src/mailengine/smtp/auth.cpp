// AUTH: the PLAIN and LOGIN mechanisms and the login step they share.
#include <fmt/format.h>

#include <map>

#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "mailengine/smtp/command.h"
#include "mailengine/smtp/session.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "security/bans.h"

namespace mailengine::smtp {

using commerr::Error;

namespace {

using Mech = Error (*)(const ctx::Context&, Session&, const std::string& initial);

// Sent for wrong credentials and for every malformed exchange alike.
const char* const kIncorrect = "535 Incorrect authentication data";
// RFC 4954 (section 6): the credentials could not be checked now, the client may retry.
const char* const kTemporary = "454 4.7.0 Temporary authentication failure";

// The login step could not read the user or settings database: answered 454, not counted
// as a failed login, and the session goes on.
const Error ErrSmtpAuthUnavailable = commerr::New("auth unavailable");

// Checks the credentials and itself replies in three outcomes: 454 when they could not be checked,
// the ban message, or 235 on success. A plain wrong password is answered by Finish.
Error DoAuth(const ctx::Context& c, const std::string& user, const std::string& password,
             Session& s) {
  s.Info(fmt::format("Trying to auth. Client IP: {}. Username: {}", s.sender_ip(), user));
  const auto login = plugins::actions::mailstorage::CheckMailLogin(c, user, password);
  // A failure that is not a refusal means the check could not run, so the client gets a temporary
  // answer and no failed attempt is recorded.
  if (login.failure && !login.refused) {
    s.Warn(fmt::format("Temporary authentication failure. Client IP: {}. Username: {}",
                       s.sender_ip(), user));
    s.Reply(kTemporary);
    return ErrSmtpAuthUnavailable;
  }
  if (login.failure) {
    // Each refused login is recorded against the client IP. The result says whether the IP is now
    // banned, and an error from recording it is returned traced, without a reply.
    auto banned = security::AuthFailed(c, s.sender_ip());
    if (!banned) return commerr::Trace(banned.error());
    if (!*banned) return ErrSmtpAuthFailed;
    s.Reply("535 Incorrect authentication data. You have banned.");
    s.Warn(fmt::format("Incorrect authentication data (banned). Client IP: {}. Username: {}",
                       s.sender_ip(), user));
    return ErrSMTPBanned;
  }
  s.SetLogin(login.who.User, login.who.MasterUser);
  s.Reply("235 Authentication successful");
  return ErrSmtpAuthOK;
}

// The outcome of a login step as a mechanism returns it.
Error Finish(const ctx::Context& c, Session& s, const std::string& user, Error out) {
  // These three outcomes have already been answered, so they pass through unchanged.
  if (commerr::Is(out, ErrSmtpAuthOK) || commerr::Is(out, ErrSMTPBanned) ||
      commerr::Is(out, ErrSmtpAuthUnavailable))
    return out;
  if (commerr::Is(out, ErrSmtpAuthFailed)) {
    s.Warn(fmt::format("Incorrect authentication data. Client IP: {}. Username: {}", s.sender_ip(),
                       user));
  } else {
    // Any other error is logged but answered like a wrong login, and the outcome becomes
    // ErrSmtpAuthFailed.
    journal::Debug(c, out);
  }
  s.Reply(kIncorrect);
  return ErrSmtpAuthFailed;
}

// One client line of the exchange, decoded; none after answering the failure.
std::optional<std::string> ReadResponse(const ctx::Context& c, Session& s) {
  auto line = s.reader().ReadLine();
  if (!line || line->tooLong) {
    if (!line) journal::Debug(c, line.error());
    s.Reply(kIncorrect);
    return std::nullopt;
  }
  auto decoded = DecodeSaslBase64(line->bytes);
  // The failure is answered here and the empty result returned, so callers only need to return
  // ErrSmtpAuthFailed.
  if (!decoded) {
    journal::DebugText(c, "SASL: response is not Base64");
    s.Reply(kIncorrect);
  }
  return decoded;
}

Error AuthPlain(const ctx::Context& c, Session& s, const std::string& initial) {
  std::optional<std::string> decoded;
  if (!initial.empty()) {
    decoded = DecodeSaslBase64(initial);
    if (!decoded) {
      journal::DebugText(c, "SASL: response is not Base64");
      s.Reply(kIncorrect);
    }
  } else {
    // With no initial response the client is prompted with a bare 334, and its next line is read.
    s.Reply("334");
    decoded = ReadResponse(c, s);
  }
  if (!decoded) return ErrSmtpAuthFailed;
  // The decoded response is an authorization identity, NUL, the user, NUL, the password. The
  // identity is ignored, and anything after a third NUL is dropped. For "\0bob\0pw", a is 0 and b
  // is 4, so the user is "bob" and the password "pw".
  size_t a = decoded->find('\0');
  size_t b = a == std::string::npos ? a : decoded->find('\0', a + 1);
  if (b == std::string::npos) {
    s.Reply(kIncorrect);
    return ErrSmtpAuthFailed;
  }
  size_t e = decoded->find('\0', b + 1);
  std::string user = decoded->substr(a + 1, b - a - 1);
  std::string password = decoded->substr(b + 1, e == std::string::npos ? e : e - b - 1);
  return Finish(c, s, user, DoAuth(c, user, password, s));
}

// Any initial argument is ignored. The user and the password are each asked for with a 334 prompt
// and read as separate Base64 lines.
Error AuthLogin(const ctx::Context& c, Session& s, const std::string&) {
  s.Reply("334 VXNlcm5hbWU6");
  auto user = ReadResponse(c, s);
  if (!user) return ErrSmtpAuthFailed;
  s.Reply("334 UGFzc3dvcmQ6");
  auto password = ReadResponse(c, s);
  if (!password) return ErrSmtpAuthFailed;
  return Finish(c, s, *user, DoAuth(c, *user, *password, s));
}

// The map is ordered, so AuthMechNames lists LOGIN before PLAIN.
const std::map<std::string, Mech>& AuthMechs() {
  static const std::map<std::string, Mech> mechs = {{"PLAIN", AuthPlain}, {"LOGIN", AuthLogin}};
  return mechs;
}

}  // namespace

std::vector<std::string> AuthMechNames() {
  std::vector<std::string> names;
  for (const auto& [name, _] : AuthMechs()) names.push_back(name);
  return names;
}

Error Session::CmdAuth(const ctx::Context& c, const std::string& params) {
  if (authenticated_) {
    Reply("503 Already authenticated.");
    return ErrContinue;
  }
  if (helo_host_.empty()) {
    Reply("503 AUTH command used before EHLO");
    return ErrContinue;
  }
  if (!tls_ && auth_needs_tls_) {
    Reply("538 Encryption required");
    return ErrContinue;
  }
  std::vector<std::string> pieces;
  // Splits at each single space. Empty params give one empty piece, answered 504, and two spaces
  // in a row add an empty piece that can push the count past two.
  for (size_t start = 0;;) {
    size_t sp = params.find(' ', start);
    pieces.push_back(params.substr(start, sp == std::string::npos ? sp : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  if (pieces.size() > 2) return SyntaxError();
  std::string name = pieces[0];
  // Mechanism names match without regard to case.
  name = helpers::utf8::AsciiUpper(name);
  auto mech = AuthMechs().find(name);
  if (mech == AuthMechs().end()) {
    Reply(fmt::format("504 {} authentication mechanism not supported", name));
    return ErrContinue;
  }
  Error out = mech->second(c, *this, pieces.size() > 1 ? pieces[1] : std::string());
  // Only an unavailable login keeps the session. A refused, banned or failed login, and any
  // unexpected error, ends it.
  if (commerr::Is(out, ErrSmtpAuthUnavailable)) return ErrContinue;
  if (commerr::Is(out, ErrSMTPBanned) || commerr::Is(out, ErrSmtpAuthFailed)) return ErrQuit;
  if (!commerr::Is(out, ErrSmtpAuthOK)) {
    journal::Debug(c, out);
    return ErrQuit;
  }
  if (!master_user_.empty())
    Info(fmt::format("Master-user ({}) logged in to mailbox ({}) from host ({})", master_user_,
                     auth_id_, sender_ip_));
  else
    Info(fmt::format("User ({}) logged in from host ({})", auth_id_, sender_ip_));
  return ErrContinue;
}

}  // namespace mailengine::smtp
