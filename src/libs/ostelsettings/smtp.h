// Settings section SMTP: the SMTP intake and its checks. Each leaf is bound to its key as spelled
// here.
#pragma once

#include <memory>

#include "libs/ostelsettings/base/leaves.h"

namespace ostelsettings::smtp {

// Three leaves bound by New to SmtpAcl, FullallowedHosts and AllowEmptySenderForFullallowedHosts;
// the keys are spelled differently from the fields, so search by key when tracing stored data.
struct Access {
  base::Bool BlackWhiteLists;
  base::StringList FullAllowedHosts;
  base::Bool AllowEmptySenderForFullAllowedHosts;
};

// Five leaves; CleanExpiredGreyRecordsIntervalSec binds to CleanExpiredGreyrecordsIntervalSec with
// a lowercase r, and Enable binds to CheckGreylist.
struct GreyList {
  base::Bool Enable;
  base::Int64 RecordLifetimeHours;
  base::Int64 WhitelistRecordLifetimeHours;
  base::Int64 CleanExpiredGreyRecordsIntervalSec;
  base::StringList SkipDomains;
};

// Enable binds to CheckDnsbl and ListedAtThreshold to DnsblListedAtThreshold.
struct DNSBL {
  base::Bool Enable;
  base::Int64 ListedAtThreshold;
};

// Both leaves bind to keys spelled like their fields.
struct SPF {
  base::Bool BlockSpfFailedSenders;
  base::Bool AllowSPFNoneOrNeutral;
};

// The top-level SMTP section; the nested groups are plain members filled by New, and the two ports
// bind to SMTPListenPort and SMTPSListenPort.
struct SMTP {
  base::String ListenIP;
  base::Int64 PlainListenPort;
  base::Int64 SslListenPort;
  base::Int64 MaxClients;
  smtp::Access Access;
  smtp::GreyList GreyList;
  smtp::DNSBL DNSBL;
  smtp::SPF SPF;
};

// Builds an immutable section; each leaf holds only cv and its key, so it can be built before any
// database exists, and settings_test checks every key set here.
inline std::shared_ptr<const SMTP> New(const base::CV& cv) {
  return std::make_shared<const SMTP>(
      SMTP{.ListenIP = base::NewString(cv, "SMTPListenIP"),
           .PlainListenPort = base::NewInt64(cv, "SMTPListenPort"),
           .SslListenPort = base::NewInt64(cv, "SMTPSListenPort"),
           .MaxClients = base::NewInt64(cv, "SMTPMaxClients"),
           .Access = {.BlackWhiteLists = base::NewBool(cv, "SmtpAcl"),
                      .FullAllowedHosts = base::NewStringList(cv, "FullallowedHosts"),
                      .AllowEmptySenderForFullAllowedHosts =
                          base::NewBool(cv, "AllowEmptySenderForFullallowedHosts")},
           .GreyList = {.Enable = base::NewBool(cv, "CheckGreylist"),
                        .RecordLifetimeHours = base::NewInt64(cv, "GreylistRecordLifetimeHours"),
                        .WhitelistRecordLifetimeHours =
                            base::NewInt64(cv, "WhitelistRecordLifetimeHours"),
                        .CleanExpiredGreyRecordsIntervalSec =
                            base::NewInt64(cv, "CleanExpiredGreyrecordsIntervalSec"),
                        .SkipDomains = base::NewStringList(cv, "GreylistSkipDomains")},
           .DNSBL = {.Enable = base::NewBool(cv, "CheckDnsbl"),
                     .ListedAtThreshold = base::NewInt64(cv, "DnsblListedAtThreshold")},
           .SPF = {.BlockSpfFailedSenders = base::NewBool(cv, "BlockSpfFailedSenders"),
                   .AllowSPFNoneOrNeutral = base::NewBool(cv, "AllowSPFNoneOrNeutral")}});
}

}  // namespace ostelsettings::smtp
