// One SMTP session: the state of a connection between the greeting and its end, the
// command table and the outcomes that steer the connection loop of Engine. Sessions share
// nothing in memory; everything shared lives in the settings database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/commerr/error.h"
#include "libs/ctx/context.h"
#include "libs/helpers/net_reader.h"
#include "libs/helpers/string_set.h"
#include "libs/net/buffered_writer.h"
#include "libs/net/conn.h"
#include "libs/osteltypes/settings_reads.h"

namespace mailengine::smtp {

// Outcomes of the handlers, compared by identity after looking through Trace.
extern const commerr::Error ErrContinue;        // "continue"
extern const commerr::Error ErrSyntaxError;     // "syntax error"
extern const commerr::Error ErrQuit;            // "quit"
extern const commerr::Error ErrStartTLS;        // "starttls"
extern const commerr::Error ErrSmtpAuthOK;      // "auth ok"
extern const commerr::Error ErrSmtpAuthFailed;  // "auth failed"
extern const commerr::Error ErrSMTPBanned;      // "smtp client ip banned"

// Outcomes of the envelope checks.
extern const commerr::Error ErrValidateOK;
extern const commerr::Error ErrValidateEmptyRcpt;
// A path over RFC 5321's limits: a local part above 64 octets or a path (with its angle
// brackets) above 256.
extern const commerr::Error ErrValidatePathTooLong;
extern const commerr::Error ErrValidateEmailInvalid;
extern const commerr::Error ErrValidateNotOpenRelay;
extern const commerr::Error ErrValidateRcptUnknown;
extern const commerr::Error ErrValidateEmptyEmail;
extern const commerr::Error ErrValidateEmailNotOwnedByUser;
extern const commerr::Error ErrValidateAuthRequired;
extern const commerr::Error ErrValidateBlacklisted;
extern const commerr::Error ErrValidateSpfFailed;
extern const commerr::Error ErrValidateGreylisted;
extern const commerr::Error ErrValidateIPDnsBlacklisted;
extern const commerr::Error ErrValidateMilterScanDiscard;

// Limits of the line reader: bytes before the line feed, and the time for one line.
inline constexpr int kLineLimit = 4096;
inline constexpr std::chrono::seconds kLineTimeout{300};

class Session {
 public:
  using Handler = commerr::Error (Session::*)(const ctx::Context&, const std::string&);

  // What a command needs of the transaction before its handler runs; the command table
  // gives each command these flags and the reply that refuses it without them.
  enum Needs : unsigned {
    kNeedsNothing = 0,
    kNeedsHello = 1u << 0,      // HELO or EHLO taken
    kNeedsSender = 1u << 1,     // MAIL taken
    kNeedsRecipient = 1u << 2,  // at least one RCPT taken
  };
  // One row of the command table: the words that name the command on its line (lower-case),
  // its handler, what it needs and the reply when that is missing.
  struct Command {
    std::vector<std::string_view> words;
    Handler run;
    unsigned needs = kNeedsNothing;
    std::string_view refusal = {};
  };
  // The command table, the one list of the commands a session knows.
  static const std::vector<Command>& Commands();

  static commerr::Result<std::unique_ptr<Session>> New(const ctx::Context& c, bool tls,
                                                       net::Conn& conn);

  commerr::Error Banner(const ctx::Context& c);
  // What the connection's commands depend on: whether STARTTLS can be offered (a
  // certificate and key are set) and whether AUTH needs TLS. Read after the greeting.
  commerr::Error ReadConnectionSettings(const ctx::Context& c);
  commerr::Error Process(const ctx::Context& c);
  // After the switch to TLS: the reader and writer over the TLS layer, and the state of
  // a session right after the greeting.
  void ResetAfterStartTLS();

  // Journal lines under the session tag.
  void Info(std::string_view text) const;
  void Warn(std::string_view text) const;
  // One reply line, flushed at once; write failures show up at the next read.
  void Reply(std::string_view text);
  // Whether the client may relay and skip the sender checks; the allowed hosts are read
  // once per transaction (at its first RCPT), as the local domains are.
  commerr::Result<bool> Trusted(const ctx::Context& c) const;
  // The local domains (the mail-storage registry's domains as it writes them), read once
  // per transaction: the first RCPT that needs them reads them, and the rest of the
  // message's checks and DATA use that reading. A new transaction reads them again.
  commerr::Result<const std::vector<std::string>*> LocalDomains(const ctx::Context& c);
  // c with the settings view of the current transaction: a setting is read at most once
  // from the session's start, or the end of the previous transaction, to the end of the
  // next one (RSET, the answer to DATA, STARTTLS), and the next transaction reads it anew.
  // AUTH runs without it: the failed-login counters and bans it reads are kept by every
  // node of the settings database at once.
  ctx::Context View(const ctx::Context& c) const {
    return osteltypes::SettingsReads::Within(c, reads_);
  }
  // "IP(%s) HELO(%s) FROM(%s) TO(%s)" with the given recipient text.
  std::string Trail(std::string_view to) const;

  // The client and what it has said, for the envelope checks, AUTH and DATA.
  const std::string& sid() const { return sid_; }
  const std::string& sender_ip() const { return sender_ip_; }
  int sender_port() const { return sender_port_; }
  const std::string& helo_host() const { return helo_host_; }
  // Whether a HELO or EHLO has been answered.
  bool greeted() const { return helo_ehlo_got_; }
  const std::string& sender() const { return sender_; }
  void set_sender(std::string sender) { sender_ = std::move(sender); }
  const helpers::StringSet& recipients() const { return recipients_; }
  void AddRecipient(const std::string& address) { recipients_.Add(address); }
  void AddRecipients(const std::vector<std::string>& addresses) { recipients_.Extend(addresses); }
  // The DNS blocklist zones that list the client, as the sender checks found them.
  const std::vector<std::string>& dns_blacklisted() const { return dns_blacklisted_; }
  void set_dns_blacklisted(std::vector<std::string> zones) { dns_blacklisted_ = std::move(zones); }
  bool authenticated() const { return authenticated_; }
  // The mailbox logged in to.
  const std::string& auth_id() const { return auth_id_; }
  // After a successful AUTH: the mailbox and the master user who logged in to it (empty
  // for its own password).
  void SetLogin(std::string auth_id, std::string master_user);
  net::Conn& conn() { return *conn_; }
  helpers::NetReader& reader() { return reader_; }

 private:
  Session(net::Conn& conn, bool tls);
  // Empties the transaction: sender, recipients and the MAIL mark.
  void ResetTransaction();
  void DebugLine(const ctx::Context& c, std::string_view line, std::string_view err) const;
  // Answers and counts one syntax error: ErrSyntaxError, or ErrQuit at the third.
  commerr::Error SyntaxError();

  // The flags of Needs the transaction meets now.
  unsigned Has() const;

  // The handlers of the command table.
  commerr::Error CmdQuit(const ctx::Context& c, const std::string& params);
  commerr::Error CmdRset(const ctx::Context& c, const std::string& params);
  commerr::Error CmdEhlo(const ctx::Context& c, const std::string& params);
  commerr::Error CmdHelo(const ctx::Context& c, const std::string& params);
  commerr::Error CmdMail(const ctx::Context& c, const std::string& params);
  commerr::Error CmdRcpt(const ctx::Context& c, const std::string& params);
  commerr::Error CmdData(const ctx::Context& c, const std::string& params);
  commerr::Error CmdNoop(const ctx::Context& c, const std::string& params);
  commerr::Error CmdAuth(const ctx::Context& c, const std::string& params);
  commerr::Error CmdStartTLS(const ctx::Context& c, const std::string& params);

  net::Conn* conn_;
  helpers::NetReader reader_;
  net::BufferedWriter writer_;
  std::string sid_;
  std::string sender_ip_;
  int sender_port_ = 0;
  bool tls_ = false;
  bool ssl_available_ = false;
  bool auth_needs_tls_ = false;
  int8_t syntax_errors_ = 0;

  bool helo_ehlo_got_ = false;
  std::string helo_host_;
  bool authenticated_ = false;
  std::string auth_id_;
  std::string master_user_;
  std::vector<std::string> dns_blacklisted_;

  // The transaction.
  bool sender_got_ = false;
  std::string sender_;
  helpers::StringSet recipients_;
  std::optional<std::vector<std::string>> local_domains_;
  std::shared_ptr<osteltypes::SettingsReads> reads_ = std::make_shared<osteltypes::SettingsReads>();
  mutable std::optional<bool> trusted_;  // Trusted's answer in this transaction
};

// The stateless envelope checks.
struct Validator {
  commerr::Error Mail(const ctx::Context& c, const std::string& arg, Session& s) const;
  commerr::Error Rcpt(const ctx::Context& c, const std::string& arg, Session& s) const;
  commerr::Error DataSender(const ctx::Context& c, Session& s) const;
};

commerr::Error ValidateSender(const ctx::Context& c, Session& s);

// The names of the AUTH mechanisms, as the EHLO reply lists them.
std::vector<std::string> AuthMechNames();

}  // namespace mailengine::smtp
