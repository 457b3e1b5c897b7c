/*
 * Connects to the control service, calls DumpConfig with an empty request, converts the response
 * into a structs::Config and prints it as YAML through common::Object2StdOut. Failures of the
 * connection, the call, the conversion or the output are returned traced.
 */
#include "cmd/ostelctl/app/dump/dump.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "cmd/ostelctl/common/common.h"
#include "cmd/ostelctl/conn/conn.h"
#include "control.grpc.pb.h"
#include "libs/tools/tools.h"

namespace ostelctl::app::dump {

namespace {

const char* CodeName(grpc::StatusCode code) {
  // Indexed by the numeric gRPC status code, 0 to 16; code 14 gives "Unavailable", and anything
  // outside that range gives "Unknown".
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const int i = static_cast<int>(code);
  return i >= 0 && i < 17 ? kNames[i] : "Unknown";
}

}  // namespace

commerr::Error Dump(const ctx::Context& c) {
  auto channel = conn::Connect(c);
  if (!channel) return commerr::Trace(channel.error());
  auto stub = ctl::CTL::NewStub(*channel);
  grpc::ClientContext call;
  ctl::Response resp;
  grpc::Status st = stub->DumpConfig(&call, google::protobuf::Empty(), &resp);
  // A failed call becomes text such as "rpc error: code = Unavailable desc = …", where the
  // description is the server's message.
  if (!st.ok()) {
    return commerr::Trace(commerr::New(fmt::format("rpc error: code = {} desc = {}",
                                                   CodeName(st.error_code()), st.error_message())));
  }
  structs::Config record;
  if (auto e = tools::FromResponse(resp, record)) return commerr::Trace(e);
  if (auto e = common::Object2StdOut(record)) return commerr::Trace(e);
  return {};
}

}  // namespace ostelctl::app::dump
