// The zone records to publish for each mail domain, as zone-file lines ready to copy.
#include <fmt/format.h>

#include "ctl_ng/actions/dashboard/blocks.h"
#include "ctl_ng/actions/dashboard/dashboard.h"
#include "dkim/dkim.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/ostelsettings/settings.h"
#include "util/idna.h"

namespace ctl_ng::actions::dashboard {

namespace e = plaztk::elements;
using blocks::Row;

namespace {

// The lines of one domain. The owner column is fixed-width (14 characters counting the
// domain as two, 18 in the secure-mode lines) so the records line up when pasted.
commerr::Result<std::string> Records(const ctx::Context& c, const std::string& domain,
                                     bool secure) {
  // ServerName.MustGet is read before anything else, so the server name is required even for a
  // domain with no DKIM key.
  const auto& settings = *ctx_funcs::GetCtxParams(c);
  const std::string server = settings.Srv->ServerName.MustGet(c);
  std::string dkimLine;
  // A domain with no key gets no DKIM line rather than an error; any other store failure aborts
  // the block.
  if (auto txt = ::dkim::GetDnsTxt(c, domain)) {
    dkimLine = std::move(*txt);
  } else if (!commerr::Is(txt.error(), ::dkim::ErrNoDkimKeyForDomain)) {
    return commerr::Err(txt.error());
  }
  // Zone files need ASCII labels, so both names are converted to punycode; a failure of either
  // aborts.
  auto d = util::IdnaDomainToPunycode(domain);
  if (!d) return commerr::Err(d.error());
  auto s = util::IdnaDomainToPunycode(server);
  if (!s) return commerr::Err(s.error());
  const std::string& D = *d;
  const std::string& S = *s;

  // These three are always emitted: MX with preference 10 to the server, SPF allowing only the MX
  // hosts, and DMARC quarantine with reports to abuse@ the domain.
  std::vector<std::string> lines{
      fmt::format("{}.           \tIN\tMX\t10\t{}.", D, S),
      fmt::format("{}.           \tIN\tTXT\t\"v=spf1 mx -all\"", D),
      fmt::format("_dmarc.{}.    \tIN\tTXT\t\"v=DMARC1; p=quarantine; rua=mailto:abuse@{}\"", D, D),
  };
  // The DKIM line, when a key exists, comes right after DMARC.
  if (!dkimLine.empty()) lines.push_back(std::move(dkimLine));
  lines.push_back(fmt::format("imap.{}.      \tIN\tCNAME\t{}.", D, S));
  lines.push_back(fmt::format("smtp.{}.      \tIN\tCNAME\t{}.", D, S));
  // Submission SRV uses the plain SMTP port at priority 10. With port 25 and server
  // mail.example.test the target reads "25 mail.example.test.".
  lines.push_back(fmt::format("_smtp._tcp.{}.\tIN\tSRV\t10\t0\t{}\t{}.", D,
                              settings.SMTP->PlainListenPort.MustGet(c), S));
  // In secure mode the TLS SRV records use priority 0. CardDAV and CalDAV share
  // blocks::DavHttpsPort and also get TXT path records.
  if (secure) {
    const int64_t dav = blocks::DavHttpsPort(c);
    lines.push_back(fmt::format("_smtps._tcp.{}.   \tIN\tSRV\t0\t0\t{}\t{}.", D,
                                settings.SMTP->SslListenPort.MustGet(c), S));
    lines.push_back(fmt::format("_imaps._tcp.{}.   \tIN\tSRV\t0\t0\t{}\t{}.", D,
                                settings.IMAP->SslListenPort.MustGet(c), S));
    lines.push_back(fmt::format("_carddavs._tcp.{}.\tIN\tSRV\t0\t0\t{}\t{}.", D, dav, S));
    lines.push_back(fmt::format("_caldavs._tcp.{}. \tIN\tSRV\t0\t0\t{}\t{}.", D, dav, S));
    lines.push_back(fmt::format("_carddavs._tcp.{}.\tIN\tTXT\t\"path=/carddav\"", D));
    lines.push_back(fmt::format("_caldavs._tcp.{}. \tIN\tTXT\t\"path=/caldav\"", D));
  }
  // Lines are joined by '\n' with no trailing newline.
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// One row per domain; any domain's failure fails the whole block.
commerr::Result<El> GetDnsBlock(const ctx::Context& c) {
  auto domains = getAllDomains(c);
  if (!domains) return commerr::Err(domains.error());
  const bool secure = blocks::SecureMode(c);
  e::Els rows;
  for (const auto& domain : *domains) {
    auto text = Records(c, domain, secure);
    if (!text) return commerr::Err(text.error());
    // Records has converted the domain already, so this conversion succeeds.
    auto ascii = util::IdnaDomainToPunycode(domain);
    const std::string caption =
        ascii && *ascii != domain ? fmt::format("{} ({})", domain, *ascii) : domain;
    // Read-only, unwrapped text area of 80 columns and 7 rows, so the fixed-width owner column
    // stays aligned.
    rows.push_back(
        Row(caption, e::TextArea({{"style",
                                   "margin-left: auto; margin-right: auto; display: flex; "
                                   "justify-content: center;"},
                                  {"cols", "80"},
                                  {"rows", "7"},
                                  {"overflow-x", "scroll"},
                                  {"wrap", "off"},
                                  {"disabled", "true"}},
                                 *text)));
  }
  return Row("Рекомендации для зоны DNS", blocks::Table("table w-auto", std::move(rows)));
}

}  // namespace ctl_ng::actions::dashboard
