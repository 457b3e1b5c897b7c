#include "cmd/ostelctl/conn/conn.h"

#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <mutex>

#include "cmd/ostelctl/common/common.h"

namespace ostelctl::conn {

const commerr::Error ErrUnreachable = commerr::New("no connection to the control service");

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
  const auto deadline = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            *dial.Deadline() - ctx::Clock::now());
  cancel();
  // gRPC would try again and again until the deadline; a refused connection is not going
  // to change in that time, so the first failed attempt ends the dial.
  for (grpc_connectivity_state state = channel->GetState(true); state != GRPC_CHANNEL_READY;
       state = channel->GetState(true)) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
      return commerr::Err(commerr::Wrap(
          ErrUnreachable,
          fmt::format("no connection to the control service at {} (ctlPort of the INI file): "
                      "is ostelsrv running with its settings database chosen?",
                      target)));
    if (!channel->WaitForStateChange(state, deadline))
      return commerr::Err(commerr::Wrap(
          ctx::ErrDeadlineExceeded,
          fmt::format("the control service at {} was not ready within {} s: {}", target,
                      kDialTimeout.count(), ctx::ErrDeadlineExceeded.Text())));
  }
  return channel;
}

}  // namespace ostelctl::conn
