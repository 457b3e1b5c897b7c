#include "cmd/ostelctl/conn/conn.h"

#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <mutex>

#include "cmd/ostelctl/common/common.h"

namespace ostelctl::conn {

namespace {
// gRPC's own log lines would mix with the tool's output; its failures come back as values.
void QuietGrpcLog(gpr_log_func_args*) {}
}  // namespace

commerr::Result<std::shared_ptr<grpc::Channel>> Connect(const ctx::Context& c) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { gpr_set_log_function(QuietGrpcLog); });

  const common::Global* g = common::GetGlobal(c);
  if (!g) return commerr::Err(commerr::New("no INI record in the context"));
  const std::string target = fmt::format("127.0.0.1:{}", g->Ini.WEB.CtlPort);

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageSize);
  args.SetMaxSendMessageSize(kMaxMessageSize);
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  // The deadline bounds the dial only.
  auto [dial, cancel] = ctx::WithTimeout(c, kDialTimeout);
  const auto left = *dial.Deadline() - ctx::Clock::now();
  const bool ready = channel->WaitForConnected(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  cancel();
  if (!ready) return commerr::Err(ctx::ErrDeadlineExceeded);
  return channel;
}

}  // namespace ostelctl::conn
