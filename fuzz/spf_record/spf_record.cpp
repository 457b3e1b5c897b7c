// Feeds arbitrary bytes to the SPF record parser, and evaluates them as the record of every
// domain so that macro expansion and the lookup limits run over them too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "spf/spf.h"

namespace {

// Every name has the input as its one TXT record and an address; MX and PTR find nothing.
class RecordEverywhere : public dns::Resolver {
 public:
  explicit RecordEverywhere(std::string r) : record_(std::move(r)) {}
  commerr::Result<std::vector<dns::MX>> LookupMX(const ctx::Context&, const std::string&) override {
    return commerr::Err(dns::ErrNoData);
  }
  commerr::Result<std::vector<std::string>> LookupA(const ctx::Context&,
                                                    const std::string& name) override {
    if (name.size() > 253) std::abort();  // expansion keeps names within the DNS limit
    return std::vector<std::string>{"192.0.2.1"};
  }
  commerr::Result<std::vector<std::string>> LookupAAAA(const ctx::Context&,
                                                       const std::string&) override {
    return commerr::Err(dns::ErrNotFound);
  }
  commerr::Result<std::vector<std::string>> LookupHost(const ctx::Context& c,
                                                       const std::string& name) override {
    return LookupA(c, name);
  }
  commerr::Result<std::vector<std::string>> LookupTXT(const ctx::Context&,
                                                      const std::string&) override {
    if (++lookups_ > 40) std::abort();  // the limits bound the lookups of one check
    return std::vector<std::string>{record_};
  }
  commerr::Result<std::vector<std::string>> LookupPTR(const ctx::Context&,
                                                      const std::string&) override {
    return commerr::Err(dns::ErrNotFound);
  }

 private:
  std::string record_;
  int lookups_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<spf::Term> terms;
  if (spf::ParseRecord(in, terms)) {
    for (const spf::Term& t : terms)
      if (t.cidr4 > 32 || t.cidr6 > 128 || (t.qualifier != 0 && t.name.empty())) std::abort();
  }
  RecordEverywhere r{std::string(in)};
  (void)spf::CheckHost(ctx::Background(), r, "192.0.2.7", "helo.test", "a.b-c@x.example.test");
  RecordEverywhere r6{std::string(in)};
  (void)spf::CheckHost(ctx::Background(), r6, "2001:db8::7", "helo.test", "x.example.test");
  return 0;
}
