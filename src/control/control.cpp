#include "control/control.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "cfg/ini.h"
#include "cfg/node_config.h"
#include "control.grpc.pb.h"
#include "control/settings/settings.h"
#include "libs/journal/journal.h"
#include "libs/tools/tools.h"
#include "logutils/logutils.h"

namespace control {

namespace {

// The service, bound to the context of the pass that started it; every call works with
// that context, not with the call's own.
class rpcHandler final : public ctl::CTL::Service {
 public:
  explicit rpcHandler(std::function<ctx::Context()> pass) : pass_(std::move(pass)) {}

  grpc::Status DumpConfig(grpc::ServerContext*, const google::protobuf::Empty*,
                          ctl::Response* out) override {
    const ctx::Context c = pass_();
    structs::Config record;
    record.ServerVersion = cfg::VERSION;
    auto fail = [&](const commerr::Error& e) {
      commerr::Error traced = commerr::Trace(e);
      journal::Debug(c, traced);
      // An error without a code of its own: UNKNOWN (2).
      return grpc::Status(grpc::StatusCode::UNKNOWN, traced.Text());
    };
    auto general = settings::GetGeneralSettings(c);
    if (!general) return fail(general.error());
    record.General = std::move(*general);
    const settings::Sources sources = settings::DefaultSources();
    if (auto e = settings::GetSettingsDbSettings(c, record)) return fail(e);
    if (auto e = settings::GetMailStorageSettings(c, record, sources)) return fail(e);
    if (auto e = settings::GetUserDbSettings(c, record, sources)) return fail(e);
    if (auto e = settings::GetQueueSettings(c, record, sources)) return fail(e);
    auto resp = tools::ToResponse(record);
    if (!resp) return fail(resp.error());
    *out = std::move(*resp);
    return grpc::Status::OK;
  }

 private:
  std::function<ctx::Context()> pass_;
};

// gRPC's own log lines would land on the server's standard error among the journal lines;
// its failures reach us as values anyway.
void QuietGrpcLog(gpr_log_func_args*) {}

// Why the address cannot be listened on, in the words of the system (gRPC keeps them in its
// log only): the error of a bind of our own, tried once the service failed.
std::string ListenError(int port) {
  std::string why = "address not usable";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (port < 0 || port > 65535)
      why = "invalid port";
    else if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      why = std::strerror(errno);
    ::close(fd);
  }
  return fmt::format("listen tcp 127.0.0.1:{}: bind: {}", port, why);
}

}  // namespace

void StartRPCOn(const ctx::Context& pass_ctx, int port,
                const std::function<void(int port)>& on_listen) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { gpr_set_log_function(QuietGrpcLog); });
  rpcHandler handler([pass_ctx] { return pass_ctx; });
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kMaxMessageSize);
  builder.SetMaxSendMessageSize(kMaxMessageSize);
  // A port held by anyone else must fail here, not be shared.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int bound = 0;
  const std::string address = fmt::format("127.0.0.1:{}", port);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound);
  builder.RegisterService(&handler);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound == 0) {
    logutils::SystemError("rpc server listen port error");
    logutils::SystemError(fmt::format("rpc server exited with error: {}", ListenError(port)));
    return;
  }
  logutils::SystemInfo(fmt::format("rpc server started at {}", bound));
  if (on_listen) on_listen(bound);

  pass_ctx.WaitDone();
  // Running calls are cancelled at once; Shutdown returns when every handler has returned.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  logutils::SystemInfo("rpc server stopped successfully");
}

void StartRPC(const ctx::Context& pass_ctx) {
  StartRPCOn(pass_ctx, static_cast<int>(cfg::Ini().WEB.CtlPort));
}

}  // namespace control
