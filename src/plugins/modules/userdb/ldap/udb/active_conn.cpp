/*
 * Talks to LDAP directories through the OpenLDAP C client. Open tries each configured URI in
 * order: Dial connects with LDAPv3, no referrals, network and answer timeouts and a required TLS
 * certificate check, and Bind performs a simple bind. The first URI that both connects and binds
 * becomes the handle of an ActiveConn, which unbinds it in CloseConn or on destruction. Search and
 * Read run PagedSearch, which fetches page after page and copies each result into Entry records
 * whose attributes are looked up case-insensitively. Free helpers escape filter values and extract
 * the first RDN value of a DN.
 */
#include "plugins/modules/userdb/ldap/udb/active_conn.h"

#include <fmt/format.h>
#include <ldap.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "libs/journal/journal.h"
#include "plugins/modules/userdb/ldap/plugin_errors/plugin_errors.h"
#include "plugins/modules/userdb/ldap/tools/settings.h"
#include "plugins/modules/userdb/ldap/udb/dial.h"

namespace plugins::modules::userdb::ldap::udb {
namespace {

// Read on each Dial, so a new value from SetConnectTimeout affects only later connections; atomic
// so that read and write do not race.
std::atomic<int64_t> g_connect_timeout_sec{10};

// Returns the server's diagnostic text for the last operation, or "" when there is none, and frees
// the library's copy.
std::string Diagnostic(LDAP* ld) {
  char* msg = nullptr;
  std::string out;
  if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &msg) == LDAP_OPT_SUCCESS && msg) {
    out = msg;
    ldap_memfree(msg);
  }
  return out;
}

// The library's text for rc, followed by the diagnostic in parentheses when there is one.
std::string ErrText(int rc, const std::string& diag) {
  return diag.empty() ? ldap_err2string(rc) : fmt::format("{} ({})", ldap_err2string(rc), diag);
}

// Copies each entry's DN and every attribute's values into owned strings while the result message
// is still alive. Values are copied by length, so binary values containing NUL bytes survive
// intact.
std::vector<Entry> ReadEntries(LDAP* ld, LDAPMessage* res) {
  std::vector<Entry> out;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
    Entry en;
    if (char* dn = ldap_get_dn(ld, e)) {
      en.DN = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &ber); a; a = ldap_next_attribute(ld, e, ber)) {
      Attribute at{a, {}};
      if (berval** vals = ldap_get_values_len(ld, e, a)) {
        for (int i = 0; vals[i]; ++i) at.Values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
        ldap_value_free_len(vals);
      }
      ldap_memfree(a);
      en.Attributes.push_back(std::move(at));
    }
    if (ber) ber_free(ber, 0);
    out.push_back(std::move(en));
  }
  return out;
}

// rc is the LDAP result code, LDAP_SUCCESS only when every page was read, and diag is the
// accompanying text.
struct SearchOutcome {
  int rc = LDAP_SUCCESS;
  std::string diag;
};

// RFC 2696 simple paged search: page after page until the server's cookie is empty.
SearchOutcome PagedSearch(LDAP* ld, const std::string& base, const std::string& filter, Scope scope,
                          const std::vector<std::string>& attrs, std::vector<Entry>& out) {
  // Empty names are dropped and duplicates are removed case-insensitively, so {"mail", "Mail", ""}
  // becomes {"mail"}.
  std::vector<std::string> names;
  for (const auto& a : attrs) {
    if (a.empty()) continue;
    bool dup = std::any_of(names.begin(), names.end(),
                           [&](const std::string& n) { return strcasecmp(n.c_str(), a.c_str()) == 0; });
    if (!dup) names.push_back(a);
  }
  // The pointers point into names, which must outlive every page's search; the array ends with the
  // null that the library requires.
  std::vector<char*> attr_ptrs;
  for (auto& n : names) attr_ptrs.push_back(n.data());
  attr_ptrs.push_back(nullptr);
  // A null attribute list asks the server for all user attributes.
  char** attr_list = names.empty() ? nullptr : attr_ptrs.data();
  // Any scope other than kBase searches the whole subtree.
  const int ldap_scope = scope == Scope::kBase ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE;

  std::string cookie;
  for (;;) {
    // Rebuilt every iteration because it points into cookie, which changes after each page.
    berval cookie_bv{static_cast<ber_len_t>(cookie.size()), cookie.data()};
    LDAPControl* page = nullptr;
    // The control is sent as non-critical, so a server without paging may ignore it. It then
    // returns no cookie, and the loop ends after one page.
    int rc = ldap_create_page_control(ld, kPageSize, cookie.empty() ? nullptr : &cookie_bv, 0, &page);
    if (rc != LDAP_SUCCESS) return {rc, "page control"};
    LDAPControl* sctrls[] = {page, nullptr};
    LDAPMessage* res = nullptr;
    rc = ldap_search_ext_s(ld, base.c_str(), ldap_scope, filter.c_str(), attr_list, 0, sctrls,
                           nullptr, nullptr, LDAP_NO_LIMIT, &res);
    ldap_control_free(page);
    // Without a result message there is nothing to parse, so only the call's code and diagnostic
    // are returned.
    if (!res) return {rc, Diagnostic(ld)};
    auto entries = ReadEntries(ld, res);
    int err = LDAP_SUCCESS;
    char* msg = nullptr;
    LDAPControl** rctrls = nullptr;
    // The last argument frees res, so entries must already have been copied out by ReadEntries
    // above.
    int prc = ldap_parse_result(ld, res, &err, nullptr, &msg, nullptr, &rctrls, 1);
    // A failure to parse the result takes precedence over the server's result code.
    SearchOutcome o{prc != LDAP_SUCCESS ? prc : err, msg ? msg : ""};
    if (msg) ldap_memfree(msg);
    // If the server reported success but the search call itself failed, the call's code is kept.
    if (o.rc == LDAP_SUCCESS) o.rc = rc;
    std::string next;
    // The next cookie is read only from a successful page.
    if (o.rc == LDAP_SUCCESS && rctrls) {
      if (LDAPControl* pr = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, rctrls, nullptr)) {
        ber_int_t count = 0;
        berval nc{0, nullptr};
        if (ldap_parse_pageresponse_control(ld, pr, &count, &nc) == LDAP_SUCCESS && nc.bv_val) {
          next.assign(nc.bv_val, nc.bv_len);
          ber_memfree(nc.bv_val);
        }
      }
    }
    if (rctrls) ldap_controls_free(rctrls);
    // On failure this page's entries are dropped; pages already appended to out remain, but both
    // callers discard out on any error.
    if (o.rc != LDAP_SUCCESS) return o;
    std::move(entries.begin(), entries.end(), std::back_inserter(out));
    // An empty cookie means the server has no more pages; {} is a success outcome.
    if (next.empty()) return {};
    cookie = std::move(next);
  }
}

}  // namespace

namespace detail {

// Bind wraps rejected credentials in this sentinel so callers can tell them apart from other bind
// failures.
const commerr::Error ErrInvalidCredentials = commerr::New("invalid credentials");

// Does nothing for a null handle; otherwise unbinds and releases the handle.
void Unbind(LDAP* ld) {
  if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
}

// Opens a TCP connection (TLS from the first byte for ldaps) without binding.
Result<LDAP*> Dial(const std::string& uri) {
  // The URI is parsed only to check its scheme; ldap_initialize below receives the original
  // string.
  LDAPURLDesc* lud = nullptr;
  if (ldap_url_parse(uri.c_str(), &lud) != LDAP_URL_SUCCESS)
    return commerr::Err(commerr::New(fmt::format("ldap: invalid URI {}", uri)));
  const std::string scheme = lud->lud_scheme ? lud->lud_scheme : "";
  ldap_free_urldesc(lud);
  if (scheme != "ldap" && scheme != "ldaps")
    return commerr::Err(commerr::New(fmt::format("ldap: unsupported URI scheme in {}", uri)));

  // Verify the chain and the host name whatever a system ldap.conf says. Set on the
  // process-wide options, before the shared TLS context is first made from them, so that
  // LDAPTLS_CACERT and the other TLS settings of the environment still apply.
  static std::once_flag demand_once;
  // A null handle sets the library-wide default; call_once makes it happen once per process.
  std::call_once(demand_once, [] {
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  });
  LDAP* ld = nullptr;
  // This only prepares the handle; ldap_connect below is what contacts the server.
  int rc = ldap_initialize(&ld, uri.c_str());
  if (rc != LDAP_SUCCESS)
    return commerr::Err(commerr::New(fmt::format("ldap: dial {}: {}", uri, ldap_err2string(rc))));
  const int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Referrals would send our binds to servers nobody configured.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  timeval tv{static_cast<time_t>(g_connect_timeout_sec.load()), 0};
  ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  // The same bound for every bind and search answer: a server that takes the connection
  // and then stays silent would otherwise hold the caller for good. The requests still ask
  // the server itself for no time limit.
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv);
  rc = ldap_connect(ld);
  if (rc != LDAP_SUCCESS) {
    std::string text = ErrText(rc, Diagnostic(ld));
    // The handle is released on a failed connect, so the caller owns a handle only on success.
    Unbind(ld);
    return commerr::Err(commerr::New(fmt::format("ldap: dial {}: {}", uri, text)));
  }
  return ld;
}

// A simple bind; an empty DN with an empty password is the anonymous bind. Neither the DN
// nor the password reaches the error text.
Error Bind(LDAP* ld, const std::string& uri, const std::string& dn, const std::string& password) {
  // cred points into password without copying; that is enough because the bind below is
  // synchronous.
  berval cred{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
  int rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc == LDAP_SUCCESS) return {};
  std::string text = fmt::format("ldap: bind on {}: {}", uri, ErrText(rc, Diagnostic(ld)));
  // Both rejection codes count as invalid credentials.
  if (rc == LDAP_INVALID_CREDENTIALS || rc == LDAP_INAPPROPRIATE_AUTH)
    return commerr::Trace(commerr::Wrap(ErrInvalidCredentials, std::move(text)));
  return commerr::Trace(commerr::New(std::move(text)));
}

}  // namespace detail

using detail::Bind;
using detail::Dial;
using detail::Unbind;

// The first attribute whose name matches case-insensitively wins. An absent attribute returns a
// static empty vector, so the reference is always valid.
const std::vector<std::string>& Entry::Values(std::string_view name) const {
  static const std::vector<std::string> none;
  for (const auto& a : Attributes)
    if (a.Name.size() == name.size() && strncasecmp(a.Name.data(), name.data(), name.size()) == 0)
      return a.Values;
  return none;
}

// Returns "" both for a missing attribute and for one with no values, so the two cases cannot be
// told apart.
std::string Entry::First(std::string_view name) const {
  const auto& v = Values(name);
  return v.empty() ? std::string() : v.front();
}

// Escapes NUL, the three filter specials, the backslash and every byte above 0x7F as a backslash
// plus two lowercase hex digits. For example, "a*(b)" becomes "a\2a\28b\29".
std::string EscapeFilter(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (unsigned char ch : value) {
    if (ch == 0 || ch == '(' || ch == ')' || ch == '*' || ch == '\\' || ch > 0x7F) {
      out += '\\';
      out += kHex[ch >> 4];
      out += kHex[ch & 0xF];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

// Only checks for an '@' anywhere in the text.
bool IsEmail(std::string_view text) { return text.find('@') != std::string_view::npos; }

// Returns the value of the first attribute of the first RDN: "uid=jo,ou=people,dc=x" gives "jo".
// An unparsable or empty DN gives "".
std::string FirstRDNValue(const std::string& dn) {
  LDAPDN parsed = nullptr;
  if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || !parsed)
    return {};
  std::string out;
  if (parsed[0] && parsed[0][0]) out.assign(parsed[0][0]->la_value.bv_val, parsed[0][0]->la_value.bv_len);
  ldap_dnfree(parsed);
  return out;
}

void SetConnectTimeout(std::chrono::seconds timeout) { g_connect_timeout_sec = timeout.count(); }

// Takes ownership of conn; it is unbound when the object closes or is destroyed.
ActiveConn::ActiveConn(LDAP* conn, LdapConnectionParams params)
    : Params(std::move(params)), Conn(conn) {}

ActiveConn::~ActiveConn() { CloseConn(); }

// Nulling the handle prevents a second unbind from the destructor, and makes later Search and Read
// calls report "connection closed".
void ActiveConn::CloseConn() {
  Unbind(Conn);
  Conn = nullptr;
}

Result<std::vector<Entry>> ActiveConn::Search(const Context& c, const std::string& base,
                                              const std::string& filter, Scope scope,
                                              const std::vector<std::string>& attrs) {
  // An empty base searches from the source's configured base DN.
  const std::string& from = base.empty() ? Params.ConnectBaseDN : base;
  std::vector<Entry> out;
  // A closed connection yields LDAP_SERVER_DOWN without calling the library.
  SearchOutcome o = Conn ? PagedSearch(Conn, from, filter, scope, attrs, out)
                         : SearchOutcome{LDAP_SERVER_DOWN, "connection closed"};
  if (o.rc == LDAP_SUCCESS) return out;
  auto err = commerr::Trace(commerr::New(
      fmt::format("ldap: search {} under {}: {}", filter, from, ErrText(o.rc, o.diag))));
  // The failure is logged at debug level and also returned to the caller.
  journal::Debug(c, err);
  return commerr::Unexpected(err);
}

Result<std::vector<Entry>> ActiveConn::Read(const Context& c, const std::string& dn,
                                            const std::string& filter,
                                            const std::vector<std::string>& attrs) {
  std::vector<Entry> out;
  SearchOutcome o = Conn ? PagedSearch(Conn, dn, filter, Scope::kBase, attrs, out)
                         : SearchOutcome{LDAP_SERVER_DOWN, "connection closed"};
  if (o.rc == LDAP_SUCCESS) return out;
  // A member or group DN that names nothing is stale data, not a directory failure.
  if (o.rc == LDAP_NO_SUCH_OBJECT || o.rc == LDAP_INVALID_DN_SYNTAX) {
    journal::Debug(c, fmt::format("ldap: no entry {}: {}", dn, ErrText(o.rc, o.diag)));
    return std::vector<Entry>{};
  }
  auto err = commerr::Trace(
      commerr::New(fmt::format("ldap: read {} {}: {}", dn, filter, ErrText(o.rc, o.diag))));
  journal::Debug(c, err);
  return commerr::Unexpected(err);
}

// With an extra user filter "(ou=x)", f "(uid=jo)" becomes "(&(uid=jo)(ou=x))"; both parts must
// already be parenthesised.
std::string ActiveConn::WithUserFilter(const std::string& f) const {
  return Params.UserAddSearchFilter.empty() ? f : fmt::format("(&{}{})", f, Params.UserAddSearchFilter);
}

std::string ActiveConn::WithGroupFilter(const std::string& f) const {
  return Params.GroupAddSearchFilter.empty() ? f : fmt::format("(&{}{})", f, Params.GroupAddSearchFilter);
}

Result<std::unique_ptr<ActiveConn>> Open(const Context& c, LdapConnectionParams params) {
  // If either the DN or the password is empty, the connection binds anonymously.
  const bool anonymous = params.ConnectBindDN.empty() || params.ConnectPassword.empty();
  // URIs are tried in order; each failed dial or bind is logged at debug level, and its handle is
  // released before moving on.
  for (const std::string& uri : params.ConnectURIs) {
    auto ld = Dial(uri);
    if (!ld) {
      journal::Debug(c, commerr::Trace(ld.error()));
      continue;
    }
    Error e = anonymous ? Bind(*ld, uri, "", "")
                        : Bind(*ld, uri, params.ConnectBindDN, params.ConnectPassword);
    if (e) {
      journal::Debug(c, commerr::Trace(e));
      Unbind(*ld);
      continue;
    }
    // params is moved only here, when leaving the loop, so every retry still sees the full
    // settings.
    return std::make_unique<ActiveConn>(*ld, std::move(params));
  }
  // Also returned when ConnectURIs is empty.
  return commerr::Unexpected(plugin_errors::ErrNotConnected);
}

Result<std::unique_ptr<ActiveConn>> OpenConnection(const Context& c, const std::string& root,
                                                   const std::string& source_id) {
  // A settings error, such as ErrNoSuchID, is returned without dialing any server.
  auto params = tools::GetSettings(c, root, source_id);
  if (!params) return commerr::Err(params.error());
  return Open(c, std::move(*params));
}

}  // namespace plugins::modules::userdb::ldap::udb
