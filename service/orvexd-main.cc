// Copyright (c) the Orvex developers.
//
// orvexd, the query daemon: one per data node. It hosts the Java planner,
// serves the Quendle and HiveServer2 clients and the internal service of
// the other daemons, and runs the fragment instances coordinators send it.
// "Orvex has started." marks the moment both client ports accept.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "codegen/llvm-codegen.h"
#include "common/flag-validators.h"
#include "common/init.h"
#include "common/logging.h"
#include "common/status.h"
#include "exec/hbase-table-scanner.h"
#include "exec/hbase-table-writer.h"
#include "rpc/thrift-server.h"
#include "runtime/exec-env.h"
#include "runtime/hbase-table-factory.h"
#include "service/morrow.h"
#include "service/orvex-server.h"
#include "util/jni-util.h"
#include "util/metrics.h"
#include "util/orvexd-metrics.h"
#include "util/thread.h"

// The statestore's port as its subscribers reach it; the statestore daemon
// defines its own (it serves on it), and the environment reads it by name.
DEFINE_int32(state_store_port, 24000, "port where StatestoreService is running");

DECLARE_string(principal);
DECLARE_bool(enable_ldap_auth);
DECLARE_bool(use_statestore);
DECLARE_int32(state_store_subscriber_port);

namespace {

[[noreturn]] void ExitWithError(const std::string& message) {
  LOG(ERROR) << message;
  google::FlushLogFiles(google::GLOG_INFO);
  exit(1);
}

void ExitIfError(const orvex::Status& status) {
  if (!status.ok()) ExitWithError(status.GetErrorMsg());
}

// Settings that cannot work, refused before anything starts.
void CheckStartupFlags() {
  std::vector<orvex::ServedPort> ports = {{"quendle_port", FLAGS_quendle_port},
                                          {"hs2_port", FLAGS_hs2_port},
                                          {"be_port", FLAGS_be_port}};
  // The subscriber's port is served only while the daemon follows a statestore.
  if (FLAGS_use_statestore) {
    ports.push_back({"state_store_subscriber_port", FLAGS_state_store_subscriber_port});
  }
  ExitIfError(orvex::CheckServedPorts("orvexd", ports));
  // Without client authentication HiveServer2 takes the user a client
  // names, so any client could claim to be a proxy user.
  if (!FLAGS_authorized_proxy_user_config.empty() && FLAGS_principal.empty() &&
      !FLAGS_enable_ldap_auth) {
    ExitWithError(
        "--authorized_proxy_user_config needs client authentication: user delegation "
        "requires Kerberos (--principal) or LDAP (--enable_ldap_auth) on the client ports, "
        "since without it any client can claim to be a proxy user");
  }
}

}  // namespace

int main(int argc, char** argv) {
  orvex::InitCommonRuntime(argc, argv, true);
  CheckStartupFlags();

  orvex::LlvmCodeGen::InitializeLlvm(false);
  orvex::JniUtil::InitLibhdfs();
  // The HBase client's classes, once for every scan, table and sink.
  ExitIfError(orvex::HBaseTableScanner::Init());
  ExitIfError(orvex::HBaseTableFactory::Init());
  ExitIfError(orvex::HBaseTableWriter::InitJNI());
  orvex::InitMorrow();

  orvex::ExecEnv exec_env;
  orvex::StartThreadInstrumentation(exec_env.metrics(), exec_env.webserver()).IgnoreError();

  orvex::ThriftServer* quendle_server = nullptr;
  orvex::ThriftServer* hs2_server = nullptr;
  orvex::ThriftServer* be_server = nullptr;
  orvex::Status status = orvex::CreateOrvexServer(
      &exec_env, FLAGS_quendle_port, FLAGS_hs2_port, FLAGS_be_port, &quendle_server,
      &hs2_server, &be_server, nullptr);
  ExitIfError(status);

  ExitIfError(be_server->Start());

  status = exec_env.StartServices();
  if (!status.ok()) {
    LOG(ERROR) << "Orvexd services did not start correctly, exiting.  Error: "
               << status.GetErrorMsg();
    orvex::ShutdownLogging();
    exit(1);
  }

  ExitIfError(quendle_server->Start());
  ExitIfError(hs2_server->Start());

  orvex::OrvexdMetrics::ORVEX_SERVER_READY->Update(true);
  LOG(INFO) << "Orvex has started.";

  quendle_server->Join();
  hs2_server->Join();

  delete be_server;
  delete quendle_server;
  delete hs2_server;
  return 0;
}
