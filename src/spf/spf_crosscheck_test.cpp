// The evaluator next to libspf2 over the same records: libspf2 reads them from its
// in-memory zone, ours from the test's dnsmasq.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
extern "C" {
#include <spf2/spf.h>
#include <spf2/spf_dns_zone.h>
}

#include "spf/spf.h"
#include "spf/test_dnsmasq.h"

namespace spf {
namespace {

// One table of records in dnsmasq's option form, fed to both.
const std::vector<std::string> kZone = {
    "--txt-record=p.x.test,v=spf1 ip4:192.0.2.0/24 -all",
    "--txt-record=s.x.test,v=spf1 ip4:10.0.0.1 ~all",
    "--txt-record=q.x.test,v=spf1 ?all",
    "--txt-record=i.x.test,v=spf1 include:p.x.test ?all",
    "--txt-record=r.x.test,v=spf1 redirect=s.x.test",
    "--txt-record=a.x.test,v=spf1 a/24 mx -all",
    "--host-record=a.x.test,198.51.100.9",
    "--mx-host=a.x.test,mx.x.test,10",
    "--host-record=mx.x.test,203.0.113.1",
    "--txt-record=e.x.test,v=spf1 exists:%{l}.ok.x.test -all",
    "--host-record=joe.ok.x.test,127.0.0.2",
};

std::vector<std::string> Fields(const std::string& opt) {
  std::vector<std::string> out;
  // find returns the first '=', which ends the option name, so the '=' inside a TXT text such as
  // "v=spf1" stays in the rest.
  std::string rest = opt.substr(opt.find('=') + 1);
  size_t comma;
  // A TXT text may hold commas of its own: it is everything after the name.
  if (opt.rfind("--txt-record", 0) == 0) {
    // The name ends at the first comma, and f[1] keeps the whole record text.
    comma = rest.find(',');
    return {rest.substr(0, comma), rest.substr(comma + 1)};
  }
  while ((comma = rest.find(',')) != std::string::npos) {
    out.push_back(rest.substr(0, comma));
    rest.erase(0, comma + 1);
  }
  out.push_back(rest);
  return out;
}

// Runs every ip against every sender through both evaluators and compares the two results as text.
TEST(SpfCrossCheck, AgreesWithLibspf2) {
  std::vector<std::string> args = {"--local=/x.test/"};
  args.insert(args.end(), kZone.begin(), kZone.end());
  testing::Dnsmasq dns(args);
  auto res = dns.Resolver();

  SPF_dns_server_t* zone = SPF_dns_zone_new(nullptr, "zone", 0);
  ASSERT_NE(zone, nullptr);
  for (const std::string& opt : kZone) {
    auto f = Fields(opt);
    // The option's kind chooses the record type, and anything that is neither TXT nor a host
    // record is taken as MX. For MX only f[1], the exchange name, is passed, so the preference
    // field is dropped.
    if (opt.rfind("--txt-record", 0) == 0)
      SPF_dns_zone_add_str(zone, f[0].c_str(), ns_t_txt, NETDB_SUCCESS, f[1].c_str());
    else if (opt.rfind("--host-record", 0) == 0)
      SPF_dns_zone_add_str(zone, f[0].c_str(), ns_t_a, NETDB_SUCCESS, f[1].c_str());
    else
      SPF_dns_zone_add_str(zone, f[0].c_str(), ns_t_mx, NETDB_SUCCESS, f[1].c_str());
  }
  SPF_server_t* server = SPF_server_new_dns(zone, 0);
  ASSERT_NE(server, nullptr);

  const char* ips[] = {"192.0.2.7", "198.51.100.20", "203.0.113.1", "10.0.0.1", "198.18.0.1"};
  const char* senders[] = {"joe@p.x.test", "joe@s.x.test", "joe@q.x.test", "joe@i.x.test",
                           "joe@r.x.test", "joe@a.x.test", "joe@e.x.test", "ann@e.x.test",
                           "joe@none.x.test"};
  for (const char* ip : ips) {
    for (const char* sender : senders) {
      SPF_request_t* req = SPF_request_new(server);
      SPF_request_set_ipv4_str(req, ip);
      SPF_request_set_helo_dom(req, "helo.test");
      SPF_request_set_env_from(req, sender);
      SPF_response_t* resp = nullptr;
      SPF_request_query_mailfrom(req, &resp);
      // The check compares names, so it holds only where libspf2's result text is the same as
      // Name's.
      std::string want = SPF_strresult(SPF_response_result(resp));
      SPF_response_free(resp);
      SPF_request_free(req);
      Outcome ours = CheckHost(ctx::Background(), *res, ip, "helo.test", sender);
      EXPECT_EQ(std::string(Name(ours.result)), want) << ip << " " << sender;
    }
  }
  SPF_server_free(server);
  SPF_dns_free(zone);  // a server made over a given resolver leaves it to its maker
}

}  // namespace
}  // namespace spf
