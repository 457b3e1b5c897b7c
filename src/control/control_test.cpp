/*
 * Runs the control service on a loopback port and calls it as a gRPC client. The fixture builds a
 * cancellable pass context that carries an in-memory settings database, and it captures the
 * journal. Start launches StartRPCOn on a thread with port 0 and waits for the port it reports.
 * TearDown cancels the pass before joining, and that cancel is what lets the server thread return.
 * The tests check the dumped record and its error path, the node's own INI ports, and the refusal
 * to start on a port that is already taken.
 */
#include "control/control.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "cfg/ini.h"
#include "cfg/node_config.h"
#include "control.grpc.pb.h"
#include "libs/ctx_funcs/ctx_funcs.h"
#include "libs/journal/journal.h"
#include "libs/ostelsettings/settings.h"
#include "libs/ostelsettings/testing/memory_settings_db.h"

namespace control {
namespace {

class ControlServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cv_->Debug = true;
    cv_->Settings = db_;
    // WithCancel wraps the context of values and params, so cancel_ ends the pass. Ending the pass
    // is the only thing that makes StartRPCOn leave its watch loop and return.
    auto [c, cancel] =
        ctx::WithCancel(ctx_funcs::SetCtxParams(ctx_funcs::SetCtxValues(ctx::Background(), cv_),
                                                std::make_shared<ostelsettings::Settings>(cv_)));
    pass_ = c;
    cancel_ = cancel;
  }
  void TearDown() override {
    cancel_();
    // joinable guards tests that never call Start, such as the one that runs StartRPCOn directly
    // on the test's own thread.
    if (server_.joinable()) server_.join();
  }

  // Starts the service on a port of the system's choice and returns a client of it.
  std::unique_ptr<ctl::CTL::Stub> Start() {
    // The promise is filled from on_listen, which StartRPCOn calls only once the server is up. So
    // get() returns the port actually bound when 0 was asked for.
    std::promise<int> port;
    server_ =
        std::thread([this, &port] { StartRPCOn(pass_, 0, [&port](int p) { port.set_value(p); }); });
    int p = port.get_future().get();
    grpc::ChannelArguments args;
    // The client raises its receive limit to the server's kMaxMessageSize; without this, gRPC's
    // default client limit of 4 MB would reject a larger record.
    args.SetMaxReceiveMessageSize(kMaxMessageSize);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(p),
                                             grpc::InsecureChannelCredentials(), args);
    return ctl::CTL::NewStub(channel);
  }

  std::shared_ptr<osteltypes::CtxValuesStruct> cv_ =
      std::make_shared<osteltypes::CtxValuesStruct>();
  std::shared_ptr<ostelsettings::testing::MemorySettingsDb> db_ =
      std::make_shared<ostelsettings::testing::MemorySettingsDb>();
  ctx::Context pass_;
  ctx::CancelFunc cancel_;
  std::thread server_;
  // Captures journal output while the fixture lives, so the service's log lines can be checked
  // through sink().
  journal::ScopedCapture log_;
};

TEST_F(ControlServiceTest, DumpConfigAnswersTheRecordAndStopsWithThePass) {
  ASSERT_FALSE(db_->SetString(pass_, "ServerName", "mail.example.test"));
  ASSERT_FALSE(db_->SetIntList(pass_, "SMTPRetryStrategy", {300}));
  auto stub = Start();

  std::string first;
  // Two calls in a row: each call builds the record afresh from the settings, so equal text shows
  // that the second call reads the same state.
  for (int i = 0; i < 2; ++i) {
    grpc::ClientContext call;
    ctl::Response resp;
    google::protobuf::Empty empty;
    grpc::Status st = stub->DumpConfig(&call, empty, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    if (i == 0) first = resp.data();
    EXPECT_EQ(resp.data(), first);  // nothing changed in between
  }
  auto j = nlohmann::ordered_json::parse(first);
  EXPECT_EQ(j["ServerVersion"], cfg::VERSION);
  EXPECT_EQ(j["General"]["ServerName"], "mail.example.test");
  EXPECT_EQ(j["General"]["SMTPRetryStrategy"].dump(), "[300]");
  EXPECT_EQ(j["SettingsDb"]["Name"], "memorySettingsDB");
  EXPECT_EQ(j["SettingsDb"]["PluginName"], "memorySettingsDB");
  EXPECT_TRUE(j["SettingsDb"]["Config"].is_null());
  // The default sources list no storages and no queue store is set in the context, so those parts
  // stay unset and dump as null.
  EXPECT_TRUE(j["MailStorages"].is_null());
  EXPECT_TRUE(j["SMTPQueue"].is_null());
  EXPECT_TRUE(log_.sink().HasSubstr("[System] rpc server started at "));

  // A failing read fails the call with code 2 and the error's text; nothing of the record.
  db_->FailReads(true);
  grpc::ClientContext call;
  ctl::Response resp;
  grpc::Status st = stub->DumpConfig(&call, google::protobuf::Empty(), &resp);
  // GetGeneralSettings is the first step of DumpConfig, so the refused read ends the call before
  // any plugin part is read.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(st.error_message().find("refused by the test database"), std::string::npos);
  EXPECT_NE(st.error_message().find("TRACE:"), std::string::npos);
  // out is assigned only when every step succeeds, so the response stays empty.
  EXPECT_TRUE(resp.data().empty());

  // Cancelling the pass stops the server. join returns only after Stop has waited for every
  // handler, and only then is the stop line logged.
  cancel_();
  server_.join();
  EXPECT_TRUE(log_.sink().Has(6, "[System] rpc server stopped successfully"));
}

// A node whose INI file gives ports of its own listens on those, and the record says so;
// the settings it shares with other nodes stay as they are.
TEST_F(ControlServiceTest, DumpConfigShowsTheNodesOwnPorts) {
  // The INI is process-wide. Restore's destructor puts the saved copy back even when an ASSERT
  // returns early, so later tests see the original.
  const cfg::IniStruct saved = cfg::Ini();
  cfg::IniStruct ini = saved;
  // Traced: SMTPListenPort is 2525 shared and 2535 in the INI, so the dump shows 2535.
  // IMAPSListenPort 993 becomes 1003. IMAPListenPort and LMTPPort have no INI entry and keep 1143
  // and 24.
  ini.Ports = {{"SMTPListenPort", 2535}, {"IMAPSListenPort", 1003}, {"DAVPortHTTP", 8818}};
  cfg::SetIni(ini);
  struct Restore {
    cfg::IniStruct ini;
    ~Restore() { cfg::SetIni(ini); }
  } restore{saved};
  ASSERT_FALSE(db_->SetInt(pass_, "SMTPListenPort", 2525));
  ASSERT_FALSE(db_->SetInt(pass_, "IMAPListenPort", 1143));
  ASSERT_FALSE(db_->SetInt(pass_, "IMAPSListenPort", 993));
  ASSERT_FALSE(db_->SetInt(pass_, "LMTPPort", 24));
  auto stub = Start();

  grpc::ClientContext call;
  ctl::Response resp;
  grpc::Status st = stub->DumpConfig(&call, google::protobuf::Empty(), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  const auto general = nlohmann::ordered_json::parse(resp.data())["General"];
  EXPECT_EQ(general["SMTPListenPort"], 2535);
  EXPECT_EQ(general["IMAPSListenPort"], 1003);
  EXPECT_EQ(general["IMAPListenPort"], 1143);  // none of its own: the shared setting
  EXPECT_EQ(general["LMTPPort"], 24);
}

// A socket bound to port 0 and listening holds a port chosen by the system, and getsockname reads
// it back. Port reuse is turned off in the server builder, so StartRPCOn cannot bind that port. It
// returns without calling on_listen, and the logged reason comes from ListenError's own bind
// attempt.
TEST_F(ControlServiceTest, PortTakenLeavesTheServiceDown) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bool listened = false;
  // Returns at once although the pass goes on.
  StartRPCOn(pass_, ntohs(a.sin_port), [&](int) { listened = true; });
  ::close(fd);
  EXPECT_FALSE(listened);
  EXPECT_TRUE(log_.sink().Has(3, "[System error] rpc server listen port error"));
  EXPECT_TRUE(
      log_.sink().HasSubstr("[System error] rpc server exited with error: listen tcp 127.0.0.1:" +
                            std::to_string(ntohs(a.sin_port)) + ": bind: Address already in use"));
}

}  // namespace
}  // namespace control
