/*
 * Delivers one queued copy to a remote server over SMTP. smtpSendMsg signs the body with the
 * sender domain's DKIM key, then picks one route: the other servers of a migrating recipient
 * domain, a smart host (given, or looked up for a local sender domain), or the recipient domain's
 * MX hosts. tryHosts goes through the chosen hosts and each of their addresses, calling sendMail
 * until one accepts. sendMail opens a connection, upgrades it with STARTTLS when the server offers
 * it and runs one MAIL/RCPT/DATA exchange. validateSmtpPermErr turns the last failure into the
 * returned error, a permanent one only for a 5xx reply, and writes the queue log line.
 */
#include "mailengine/queue/remote_smtp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "dkim/dkim.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/dns/resolver.h"
#include "libs/errobjs/errobjs.h"
#include "libs/helpers/utf8/utf8.h"
#include "libs/journal/journal.h"
#include "libs/net/addr.h"
#include "libs/net/listener.h"
#include "libs/ostelsettings/settings.h"
#include "libs/smtp/client.h"
#include "logutils/logutils.h"
#include "mailengine/queue/process_queue.h"
#include "migration/migration.h"
#include "notify/notify.h"
#include "plugins/actions/mailstorage/mailstorage.h"
#include "util/idna.h"
#include "util/own_senders.h"

namespace mailengine::queue {
namespace {

// Bounds dialing a peer only; each later command uses the send timeout from the settings.
constexpr auto kConnectLimit = std::chrono::seconds(60);

// Header fields handed to dkim::Sign as the ones the signature covers.
const std::vector<std::string> kSignedHeaders = {
    "From",        "Reply-To",    "Subject",          "Date",           "To",          "Cc",
    "Resent-Date", "Resent-From", "Resent-To",        "Resent-Cc",      "In-Reply-To", "References",
    "List-Id",     "List-Help",   "List-Unsubscribe", "List-Subscribe", "List-Post",   "List-Owner",
    "List-Archive"};

// Maps the RemoteTLSMinVer setting to a floor version; a string not in the map, such as "1.1",
// gives net::TlsVersion::kDefault.
const std::map<std::string, net::TlsVersion>& tlsVerMap() {
  static const std::map<std::string, net::TlsVersion> m = {{"1.0", net::TlsVersion::kTLS10},
                                                           {"1.2", net::TlsVersion::kTLS12},
                                                           {"1.3", net::TlsVersion::kTLS13}};
  return m;
}

std::string domainOf(const std::string& address) {
  auto at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

// Brackets an address that has a colon and no dot, so "::1" becomes "[::1]"; IPv4 addresses and
// host names pass through unchanged.
std::string bracketed(const std::string& addr) {
  return addr.find(':') != std::string::npos && addr.find('.') == std::string::npos
             ? "[" + addr + "]"
             : addr;
}

// Strips one pair of enclosing brackets, so "[::1]" gives "::1"; dialing, the smtp client and
// address checks all take the bare form.
std::string unbracketed(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

// A stored value of zero or less is written back as 120 and then used, so an unset timeout becomes
// 120 seconds from the first send on; a failed write fails the send.
commerr::Result<std::chrono::seconds> sendTimeout(const ctx::Context& c) {
  auto& leaf = ctx_funcs::GetCtxParams(c)->Queue->SendMessages.TimeoutSec;
  auto t = leaf.Get(c);
  if (!t) return commerr::Err(t.error());
  if (*t <= 0) {
    if (auto e = leaf.Set(c, 120)) return commerr::Err(e);
    *t = 120;
  }
  return std::chrono::seconds(*t);
}

commerr::Result<std::unique_ptr<smtp::Client>> openClient(const ctx::Context& c,
                                                          const std::string& host, int port,
                                                          const std::string& server_name,
                                                          std::chrono::seconds timeout) {
  auto conn = net::Dial(unbracketed(host), port, kConnectLimit);
  if (!conn) return commerr::Err(conn.error());
  (*conn)->BindContext(c);
  auto cl = smtp::Client::New(std::move(*conn), unbracketed(host), timeout);
  if (!cl) return commerr::Err(cl.error());
  // A failed greeting closes the connection before returning, so the caller never gets a half-open
  // client.
  if (auto e = (*cl)->Hello(server_name)) {
    (*cl)->Close();
    return commerr::Err(e);
  }
  return std::move(*cl);
}

std::vector<std::string> lookupHost(const ctx::Context& c, dns::Resolver& r,
                                    const std::string& host, commerr::Error* err) {
  // An IP literal, bracketed or not, is its own only address and skips DNS. A lookup error goes to
  // *err with an empty list, while a lookup that succeeds with no addresses leaves *err empty.
  if (net::IsIPLiteral(unbracketed(host))) return {unbracketed(host)};
  auto a = r.LookupHost(c, host);
  if (!a) {
    *err = a.error();
    return {};
  }
  return *a;
}

}  // namespace

commerr::Result<std::string> sendMail(const ctx::Context& c, const std::string& host, int port,
                                      const std::string& name,
                                      const std::optional<SmtpCreds>& creds,
                                      const std::string& from, const std::string& to,
                                      const std::string& msg) {
  auto params = ctx_funcs::GetCtxParams(c);
  auto server_name = params->Srv->ServerName.Get(c);
  if (!server_name) return commerr::Err(server_name.error());
  auto timeout = sendTimeout(c);
  if (!timeout) return commerr::Err(timeout.error());
  auto cl = openClient(c, host, port, *server_name, *timeout);
  if (!cl) return commerr::Err(cl.error());

  // STARTTLS is tried only when the greeting offers it; otherwise the exchange stays plain without
  // consulting AllowPlainTransferForDomains.
  if ((*cl)->Extension("STARTTLS").first) {
    auto min_ver = params->Queue->SendMessages.RemoteTLSMinVer.Get(c);
    if (!min_ver) return commerr::Err(min_ver.error());
    // An empty setting means a floor of TLS 1.2.
    std::string v = min_ver->empty() ? "1.2" : *min_ver;
    auto it = tlsVerMap().find(v);
    // The second argument is whether credentials will be sent, which the header ties to checking
    // the certificate.
    auto tls = net::NewClientTlsContext(
        it == tlsVerMap().end() ? net::TlsVersion::kDefault : it->second, creds.has_value());
    commerr::Error tls_err = tls ? commerr::Error() : tls.error();
    // The peer's own name, not ours: a server with several names picks its certificate by
    // it (RFC 6066 section 3).
    if (!tls_err) tls_err = (*cl)->StartTLS(*tls, unbracketed(name));
    // A failed context or handshake closes this connection. Plaintext is allowed only when the
    // recipient's domain is listed in AllowPlainTransferForDomains; otherwise the TLS error is
    // returned.
    if (tls_err) {
      (*cl)->Close();
      std::string rdom = domainOf(to);
      if (!params->Queue->SendMessages.AllowPlainTransferForDomains.Contains(c, rdom)) {
        return commerr::Err(tls_err);
      }
      journal::Debug(c, fmt::format("STARTTLS failed. Trying to send in plaintext mode. {} => {} "
                                    "[{}]. error: {}",
                                    from, to, host, commerr::UnTrace(tls_err).Text()));
      // Starts over with a new dial and greeting. STARTTLS is not tried on the new client, so this
      // copy goes in plaintext.
      cl = openClient(c, host, port, *server_name, *timeout);
      if (!cl) return commerr::Err(cl.error());
    }
  }
  auto& client = **cl;
  // Every failure from here on closes the client and logs the error at debug level before
  // returning it.
  auto fail = [&](commerr::Error e) {
    client.Close();
    journal::Debug(c, e);
    return commerr::Err(e);
  };

  if (creds) {
    // Credentials go only to a server that lists AUTH; otherwise ErrNoAuth is returned before any
    // part of them is sent.
    if (!client.Extension("AUTH").first) return fail(smtp::ErrNoAuth);
    auto a = smtp::PlainAuth("", creds->User, creds->Pass, unbracketed(host));
    if (auto e = client.DoAuth(*a)) return fail(e);
  }

  // The system's own notices leave with the null sender.
  std::string mail_from = from == util::kInternalSender ? "" : from;
  std::string rcpt_to = to;
  // Without SMTPUTF8 the domain parts are converted to punycode. The null sender has no domain and
  // stays empty.
  if (!client.Extension("SMTPUTF8").first) {
    if (!mail_from.empty()) {
      auto f = util::IdnaAddressDomainToPunycode(mail_from);
      if (!f) return fail(f.error());
      mail_from = *f;
    }
    auto t = util::IdnaAddressDomainToPunycode(rcpt_to);
    if (!t) return fail(t.error());
    rcpt_to = *t;
  }
  if (auto e = client.Mail(mail_from)) return fail(e);
  if (auto e = client.Rcpt(rcpt_to)) return fail(e);
  // The reply text at the end of data becomes the result of the whole call.
  auto reply = client.Data(msg);
  if (!reply) return fail(reply.error());
  // Accepted at the end of data: the message is delivered, whatever QUIT answers.
  if (auto e = client.Quit()) journal::Debug(c, e);
  client.Close();
  return std::move(*reply);
}

// Has three outcomes. With no key for the domain, the body stays as it is and no error is
// returned. ErrUnsignable is logged and the body is left unsigned. Any other key or signing
// failure is returned traced, so the copy fails this try. Relaxed canonicalization is used for
// both header and body.
commerr::Error dkimSign(const ctx::Context& c, osteltypes::DeliveryItem& item,
                        const std::string& domain) {
  auto ks = dkim::GetPrivKeySelector(c, domain);
  if (!ks) {
    if (commerr::Is(ks.error(), dkim::ErrNoDkimKeyForDomain)) return {};
    return commerr::Trace(ks.error());
  }
  auto signed_msg = dkim::Sign(item.Body, domain, ks->Selector, ks->Key, dkim::Canon::Relaxed,
                               dkim::Canon::Relaxed, kSignedHeaders);
  if (!signed_msg) {
    // Every try would fail alike: the copy goes unsigned rather than bouncing after the
    // whole retry schedule.
    if (commerr::Is(signed_msg.error(), dkim::ErrUnsignable)) {
      journal::Debug(c, fmt::format("sent unsigned: {}", signed_msg.error().Text()));
      return {};
    }
    return commerr::Trace(signed_msg.error());
  }
  // Only a successful signature replaces the body, so every error path leaves item.Body untouched.
  item.Body = std::move(*signed_msg);
  return {};
}

// Only a reply code from 500 to 599 makes the failure permanent. A 550 refusal sends a notice and
// returns ErrQueueSendmailPermanentError, while a 451 or a refused connection is logged as FAIL
// and returned traced.
commerr::Error validateSmtpPermErr(const ctx::Context& c, const osteltypes::DeliveryItem& item,
                                   const commerr::Error& err, const std::string& srv_host,
                                   const std::string& srv_addr, bool smart_host) {
  auto reply = smtp::AsReply(err);
  if (reply && reply->Code >= 500 && reply->Code <= 599) {
    // With a smart host the host name is left out, giving " [addr]".
    std::string server = fmt::format("{} [{}]", smart_host ? "" : srv_host, srv_addr);
    // A notice that fails is only logged; the permanent outcome is returned either way.
    if (auto ne = notify::DeliveryRemoteSrvFail(c, {item.MID, item.Sender, item.Rcpt}, server,
                                                fmt::format("({}) {}", reply->Code, reply->Text))) {
      journal::Debug(c, ne);
    }
    logutils::QueueMessageInfo(
        item.MID, smart_host ? fmt::format("=> {} over smarthost [{}] PERMANENT ERROR: {}",
                                           item.Rcpt, srv_addr, reply->Text)
                             : fmt::format("=> {} to {} [{}] PERMANENT ERROR: {}", item.Rcpt,
                                           srv_host, srv_addr, reply->Text));
    return commerr::Trace(errobjs::ErrQueueSendmailPermanentError);
  }
  // Errors that are not replies are logged by their untraced text. The log line names the smart
  // host, the server or neither, depending on what the caller passed.
  std::string text =
      reply ? fmt::format("{} {}", reply->Code, reply->Text) : commerr::UnTrace(err).Text();
  if (smart_host) {
    logutils::QueueMessageInfo(
        item.MID, fmt::format("=> {} over smarthost [{}] FAIL: {}", item.Rcpt, srv_addr, text));
  } else if (!srv_host.empty()) {
    logutils::QueueMessageInfo(
        item.MID, fmt::format("=> {} to {} [{}] FAIL: {}", item.Rcpt, srv_host, srv_addr, text));
  } else {
    logutils::QueueMessageInfo(item.MID, fmt::format("=> {} FAIL: {}", item.Rcpt, text));
  }
  // An empty err, as when no host was ever tried, still yields a failure: ErrQueueSendmailFailed.
  return err ? commerr::Trace(err) : commerr::Trace(errobjs::ErrQueueSendmailFailed);
}

namespace {

// Holds the most recent failure with the host and address it came from; addr stays empty when the
// host did not resolve.
struct Attempt {
  commerr::Error err;
  std::string host, addr;
};

// Tries each address of each host in turn; true when one took the copy.
bool tryHosts(const ctx::Context& c, osteltypes::DeliveryItem& item, dns::Resolver& r,
              const std::vector<std::pair<std::string, int>>& hosts, const char* what,
              Attempt& last) {
  for (const auto& [host, port] : hosts) {
    commerr::Error lerr;
    auto addrs = lookupHost(c, r, host, &lerr);
    if (addrs.empty()) {
      // A resolver error is kept as it is; a name that resolved to nothing gets a generated error
      // instead.
      last = {lerr ? lerr : commerr::New(fmt::format("failed to resolve hostname: {}", host)), host,
              ""};
      journal::Debug(c, last.err);
      continue;
    }
    if (journal::DebugEnabled(c)) {
      std::string joined;
      for (const auto& a : addrs) joined += (joined.empty() ? "" : ", ") + a;
      logutils::QueueMessageInfo(item.MID, fmt::format("MX ({}) resolved to: {}", host, joined));
    }
    for (const auto& a : addrs) {
      // Each address is dialed, in brackets if it is IPv6, while the MX or server name goes along
      // as the peer name used for SNI.
      std::string addr = bracketed(a);
      if (journal::DebugEnabled(c)) {
        logutils::QueueMessageInfo(item.MID, fmt::format("Trying to send via: {}", addr));
      }
      // No credentials are sent on this path; only the smart host route authenticates.
      auto reply = sendMail(c, addr, port, host, std::nullopt, item.Sender, item.Rcpt, item.Body);
      if (reply) {
        logutils::QueueMessageInfo(item.MID, fmt::format("=> {} to {}({}) OK{}. Remote server "
                                                         "answer: {}",
                                                         item.Rcpt, host, addr, what, *reply));
        // The first accepting address ends the search; the remaining addresses and hosts are not
        // tried.
        return true;
      }
      // Each failure overwrites last, so the caller sees the error of the final attempt, not the
      // first.
      last = {reply.error(), host, addr};
      if (journal::DebugEnabled(c)) {
        logutils::QueueMessageInfo(item.MID, fmt::format("Failed to send via: {}. error: {}", addr,
                                                         commerr::UnTrace(reply.error()).Text()));
      }
    }
  }
  return false;
}

// "host", "host:port", "[v6]" or "[v6]:port"; port 25 when none is given.
std::pair<std::string, int> peerOf(const std::string& entry) {
  // Splits at the last colon only when it can be a port. "mx.test:587" gives ("mx.test", 587) and
  // "[::1]:26" gives ("::1", 26). "[::1]" and a bare "::1", which has more than one colon, keep
  // port 25.
  auto colon = entry.rfind(':');
  if (colon == std::string::npos || entry.back() == ']' ||
      (entry.front() != '[' && entry.find(':') != colon)) {
    return {unbracketed(entry), 25};
  }
  int port = 25;
  try {
    port = std::stoi(entry.substr(colon + 1));
  } catch (...) {
    port = 25;
  }
  return {unbracketed(entry.substr(0, colon)), port};
}

}  // namespace

commerr::Error smtpSendMsg(const ctx::Context& c, osteltypes::DeliveryItem& item,
                           const std::optional<osteltypes::SmartHost>& smart_host_in) {
  // Signing happens once, before any route is chosen, so every route sends the same signed body.
  // The key domain is the sender's domain in lowercase.
  std::string sdom = helpers::utf8::AsciiLower(domainOf(item.Sender));
  if (auto e = dkimSign(c, item, sdom)) return commerr::Trace(e);

  std::optional<osteltypes::SmartHost> smart_host = smart_host_in;
  bool ours = false;
  // The sender's domain counts as ours when it is a local domain or a migration virtual domain; an
  // empty sender domain never does.
  if (!sdom.empty()) {
    auto locals = plugins::actions::mailstorage::GetLocalDomains(c);
    if (!locals) return commerr::Trace(locals.error());
    ours = std::find(locals->begin(), locals->end(), sdom) != locals->end() ||
           migration::DomByVirtual(c, sdom).has_value();
  }
  // A smart host given by the caller wins; otherwise a local sender domain's own smart host
  // setting is used.
  if (!smart_host && ours) {
    auto sh = plugins::actions::mailstorage::GetSmartHost(c, sdom);
    if (!sh) return commerr::Trace(sh.error());
    smart_host = *sh;
  }
  auto res = dns::NewResolver({});
  if (!res) return commerr::Trace(res.error());
  dns::Resolver& r = **res;
  std::string rdom = domainOf(item.Rcpt);

  // Migration mode for the recipient domain comes before both the smart host and MX routes.
  if (migration::Enabled(c) && migration::EnabledForDom(c, rdom)) {
    auto servers = migration::GetOtherServers(c, rdom);
    if (!servers) return commerr::Trace(servers.error());
    // An empty server list fails with a plain error, which validateSmtpPermErr returns as
    // non-permanent because it carries no reply code.
    if (servers->empty()) {
      return validateSmtpPermErr(
          c, item,
          commerr::New(fmt::format("no other servers in migration config for domain: {}", rdom)),
          "", "", false);
    }
    std::vector<std::pair<std::string, int>> peers;
    for (const auto& s : *servers) peers.push_back(peerOf(s));
    Attempt last;
    if (tryHosts(c, item, r, peers, " (migration mode)", last)) return {};
    journal::Debug(c, last.err);
    return validateSmtpPermErr(c, item, last.err, last.host, last.addr, false);
  }

  // A smart host with an empty Host is ignored, and delivery falls through to the MX route.
  if (smart_host && !smart_host->Host.empty()) {
    std::optional<SmtpCreds> creds;
    // Credentials are sent only when both user and password are set.
    if (!smart_host->User.empty() && !smart_host->Pass.empty()) {
      creds = SmtpCreds{smart_host->User, smart_host->Pass};
    }
    // This value is used only in log lines; sendMail gets the host and port separately.
    std::string addr = fmt::format("{}:{}", bracketed(smart_host->Host), smart_host->Port);
    auto reply = sendMail(c, bracketed(smart_host->Host), static_cast<int>(smart_host->Port),
                          smart_host->Host, creds, item.Sender, item.Rcpt, item.Body);
    if (reply) {
      logutils::QueueMessageInfo(
          item.MID, fmt::format("=> {} over smarthost [{}] OK. SmartHost answer: {}", item.Rcpt,
                                addr, *reply));
      return {};
    }
    journal::Debug(c, reply.error());
    return validateSmtpPermErr(c, item, reply.error(), "", addr, true);
  }

  // The MX lookup uses the punycode form of the recipient domain.
  auto adom = util::IdnaDomainToPunycode(rdom);
  if (!adom) return commerr::Trace(adom.error());
  auto mx = r.LookupMX(c, *adom);
  std::vector<std::pair<std::string, int>> hosts;
  if (!mx || mx->empty()) {
    // No MX records: the domain itself is the mail host (RFC 5321 section 5.1). A name
    // that does not exist fails at its address lookup.
    if (!mx && !commerr::Is(mx.error(), dns::ErrNoData) &&
        !commerr::Is(mx.error(), dns::ErrNotFound)) {
      // Any other lookup error ends this try without reaching a host. It carries no 5xx reply, so
      // it is not permanent.
      journal::Debug(c, fmt::format("failed to get mx records for domain: {}", *adom));
      return validateSmtpPermErr(c, item, mx.error(), "", "", false);
    }
    hosts.emplace_back(*adom, 25);
  } else {
    for (const auto& m : *mx) {
      // Leading and trailing dots are trimmed: "mx.remote.test." becomes "mx.remote.test", and a
      // null MX "." becomes empty and is skipped.
      std::string h = m.Host;
      while (!h.empty() && h.front() == '.') h.erase(0, 1);
      while (!h.empty() && h.back() == '.') h.pop_back();
      if (h.empty()) continue;
      // MX hosts are tried in the order LookupMX returns them, each on port 25.
      hosts.emplace_back(h, 25);
    }
    if (hosts.empty()) {
      // Only a null MX: the domain says it takes no mail (RFC 7505).
      journal::Debug(c, fmt::format("no MX-records for domains {}", *adom));
      // A made-up 556 reply sends the null-MX case through the permanent branch.
      return validateSmtpPermErr(
          c, item,
          smtp::ReplyError({556, fmt::format("domain {} does not accept mail (null MX)", *adom)}),
          *adom, "null MX", false);
    }
  }
  Attempt last;
  if (tryHosts(c, item, r, hosts, "", last)) return {};
  return validateSmtpPermErr(c, item, last.err, last.host, last.addr, false);
}

}  // namespace mailengine::queue
