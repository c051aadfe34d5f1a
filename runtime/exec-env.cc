// Copyright (c) the Orvex developers.

#include "runtime/exec-env.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <jni.h>
#include <glog/logging.h>

#include "common/flag-validators.h"
#include "common/fe-test-info.h"
#include "common/init.h"
#include "exprs/timezone-db.h"
#include "generated/CatalogService.h"
#include "generated/OrvexInternalService.h"
#include "gutil/strings/substitute.h"
#include "resourcebroker/resource-broker.h"
#include "scheduling/resource-resolver.h"
#include "runtime/client-cache.h"
#include "runtime/data-stream-mgr.h"
#include "runtime/disk-io-mgr.h"
#include "runtime/hbase-table-factory.h"
#include "runtime/thread-resource-mgr.h"
#include "scheduling/request-pool-service.h"
#include "service/jni-frontend.h"
#include "statestore/simple-scheduler.h"
#include "statestore/statestore-subscriber.h"
#include "util/cgroups-mgr.h"
#include "util/debug-util.h"
#include "util/default-path-handlers.h"
#include "util/hdfs-bulk-ops.h"
#include "util/mem-info.h"
#include "util/memory-metrics.h"
#include "util/metrics.h"
#include "util/network-util.h"
#include "util/parse-util.h"
#include "util/webserver.h"

DEFINE_bool(use_statestore, true,
            "Use an external statestore process to manage cluster membership");
DEFINE_string(catalog_service_host, "localhost", "hostname where CatalogService is running");
DEFINE_int32(catalog_service_port, 26000, "port where the CatalogService is running");
// No call of the catalog service may hold a statement for good when the
// catalog daemon is stopped or hung: a time-out is the statement's error,
// and the connection is dropped (CallCatalogService).
DEFINE_int32(catalog_client_connection_timeout_ms, 10000,
             "(Advanced) The time, in milliseconds, a connection to the catalog service may "
             "take to open. 0: no limit.");
DEFINE_int32(catalog_client_send_timeout_ms, 300000,
             "(Advanced) The time, in milliseconds, sending one call to the catalog service "
             "may take. 0: no limit.");
DEFINE_int32(catalog_client_rpc_timeout_ms, 300000,
             "(Advanced) The time, in milliseconds, the catalog service may take to answer one "
             "call (DDL, INSERT finalization, load prioritisation). 0: no limit.");

DEFINE_string(state_store_host, "localhost", "hostname where StatestoreService is running");
DEFINE_int32(state_store_subscriber_port, 23000,
             "port where StatestoreSubscriberService should be exported");
DEFINE_int32(num_hdfs_worker_threads, 16,
             "(Advanced) The number of threads in the global HDFS operation pool");
DEFINE_validator(num_hdfs_worker_threads, &orvex::ValidatePositiveFlag);
// enable_rm is defined with the scheduler, which reads it too.
DECLARE_bool(enable_rm);
DEFINE_int32(ruvel_callback_port, 28000,
             "Port where Ruvel notification callback should be started");
DEFINE_string(ruvel_host, "127.0.0.1",
              "Host of Ruvel service that the resource broker should connect to");
DEFINE_int32(ruvel_port, 15000, "Port of Ruvel service that the resource broker should connect to");
DEFINE_string(ruvel_addresses, "127.0.0.1:15000",
              "Ruvel availability group given as a comma-separated list of hostports.");
DEFINE_string(cgroup_hierarchy_path, "",
              "If Resource Management is enabled, this must be set to the Orvex-writeable "
              "root of the cgroups hierarchy into which execution threads are assigned.");
DEFINE_string(staging_cgroup, "orvex_staging",
              "Name of the cgroup that a query's execution threads are moved into once the "
              "query completes.");

DEFINE_int32(datastream_connect_timeout_ms, 10000,
             "Time to wait, in ms, for the connection of a data-stream sender to another "
             "backend. Its calls themselves wait without a limit while the receiver is full, "
             "and end when the query is cancelled. 0 means no limit.");

DEFINE_int32(backend_client_connect_timeout_ms, 10000,
             "Time to wait, in ms, for the connection of a control call to another daemon "
             "(ExecPlanFragment, ReportExecStatus, CancelPlanFragment). 0 means no limit.");
DEFINE_int32(backend_client_rpc_timeout_ms, 60000,
             "Time to wait, in ms, for a control call to another daemon (ExecPlanFragment, "
             "ReportExecStatus, CancelPlanFragment) to be sent and answered, so that a stopped "
             "daemon cannot hold a query's start, reports or cancellation. 0 means no limit.");

DECLARE_bool(enable_webserver);
DECLARE_string(hostname);
DECLARE_int32(be_port);
DECLARE_int32(webserver_port);
DECLARE_string(mem_limit);
DECLARE_int32(num_cores);
DECLARE_int32(num_threads_per_core);

namespace orvex {

namespace {

// The statestore's port flag belongs to the statestore's side, which not
// every program that builds an environment links; its default otherwise.
int StatestorePortFlag() {
  std::string value;
  if (gflags::GetCommandLineOption("state_store_port", &value)) {
    try {
      return std::stoi(value);
    } catch (const std::exception&) {
    }
  }
  return 24000;
}

// One connect attempt bounded by --datastream_connect_timeout_ms, no send
// or receive time-out.
OrvexInternalServiceClientCache* NewDataStreamClientCache() {
  auto* cache = new OrvexInternalServiceClientCache();
  cache->SetConnectTimeoutMs(std::max(FLAGS_datastream_connect_timeout_ms, 0));
  return cache;
}

// The control calls' clients: one connect attempt, each step bounded by
// the --backend_client_* time-outs.
OrvexInternalServiceClientCache* NewControlClientCache() {
  int32_t rpc_timeout_ms = std::max(FLAGS_backend_client_rpc_timeout_ms, 0);
  auto* cache = new OrvexInternalServiceClientCache(1, 0, rpc_timeout_ms, rpc_timeout_ms);
  cache->SetConnectTimeoutMs(std::max(FLAGS_backend_client_connect_timeout_ms, 0));
  return cache;
}

CatalogServiceClientCache* NewCatalogClientCache() {
  auto* cache = new CatalogServiceClientCache(1, 0, std::max(FLAGS_catalog_client_send_timeout_ms, 0),
                                              std::max(FLAGS_catalog_client_rpc_timeout_ms, 0));
  cache->SetConnectTimeoutMs(std::max(FLAGS_catalog_client_connection_timeout_ms, 0));
  return cache;
}

bool JvmCreated() {
  JavaVM* vm = nullptr;
  jsize num_vms = 0;
  return JNI_GetCreatedJavaVMs(&vm, 1, &num_vms) == JNI_OK && num_vms > 0;
}

std::string ToLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// One piece of the Ruvel address list: "", "host" or "host:port" with a
// decimal port of at most 65535.
Status ParseRuvelAddress(const std::string& piece, TNetworkAddress* address) {
  *address = MakeNetworkAddress(piece);
  size_t colon = piece.find(':');
  if (colon == std::string::npos) return Status::OK;
  std::string port = piece.substr(colon + 1);
  bool valid = !port.empty() && port.size() <= 5 &&
               std::all_of(port.begin(), port.end(),
                           [](unsigned char c) { return std::isdigit(c) != 0; }) &&
               piece.find(':', colon + 1) == std::string::npos && std::stoi(port) <= 65535;
  if (!valid) {
    return Status(strings::Substitute(
        "Invalid Ruvel address '$0' in --ruvel_addresses: expected host:port", piece));
  }
  return Status::OK;
}

}  // namespace

std::atomic<ExecEnv*> ExecEnv::exec_env_{nullptr};

ExecEnv::ExecEnv() {
  Init(FLAGS_hostname, FLAGS_be_port, FLAGS_state_store_subscriber_port, -1,
       FLAGS_state_store_host, StatestorePortFlag(), FLAGS_use_statestore,
       FLAGS_enable_webserver);
}

ExecEnv::ExecEnv(const std::string& hostname, int backend_port, int subscriber_port,
                 int webserver_port, const std::string& statestore_host, int statestore_port) {
  Init(hostname, backend_port, subscriber_port, webserver_port, statestore_host,
       statestore_port, FLAGS_use_statestore && statestore_port > 0,
       FLAGS_enable_webserver && webserver_port > 0);
}

ExecEnv::ExecEnv(TestServicesOnly)
  : stream_mgr_(new DataStreamMgr()),
    orvexd_client_cache_(NewControlClientCache()),
    datastream_client_cache_(NewDataStreamClientCache()),
    corvane_client_cache_(NewCatalogClientCache()),
    htable_factory_(new HBaseTableFactory()),
    metrics_(new Metrics()),
    thread_mgr_(new ThreadResourceMgr()),
    tz_database_(new TimezoneDatabase()),
    test_services_only_(true) {}

void ExecEnv::Init(const std::string& hostname, int backend_port, int subscriber_port,
                   int webserver_port, const std::string& statestore_host,
                   int statestore_port, bool use_statestore, bool enable_webserver) {
  stream_mgr_.reset(new DataStreamMgr());
  orvexd_client_cache_.reset(NewControlClientCache());
  datastream_client_cache_.reset(NewDataStreamClientCache());
  corvane_client_cache_.reset(NewCatalogClientCache());
  htable_factory_.reset(new HBaseTableFactory());
  disk_io_mgr_.reset(new DiskIoMgr());
  // -1: the flags choose the interface and port.
  webserver_.reset(webserver_port < 0 ? new Webserver() : new Webserver(webserver_port));
  metrics_.reset(new Metrics());
  thread_mgr_.reset(new ThreadResourceMgr(0));
  hdfs_op_thread_pool_.reset(
      CreateHdfsOpThreadPool("hdfs-worker-pool", FLAGS_num_hdfs_worker_threads, 1024));
  request_pool_service_.reset(new RequestPoolService());
  // The planner runs in the process's JVM; a process without one (tools,
  // native tests) has no planner, as a test environment has none.
  // A Java process that loaded the support library is the planner itself:
  // it gets no second one.
  if (JvmCreated() && !FeTestInfo::is_fe_tests()) frontend_.reset(new JniFrontend());
  enable_webserver_ = enable_webserver;
  tz_database_.reset(new TimezoneDatabase());
  is_pseudo_distributed_ruvel_ = false;

  if (FLAGS_enable_rm) InitRm();

  TNetworkAddress backend_address = MakeNetworkAddress(hostname, backend_port);
  if (use_statestore) {
    TNetworkAddress subscriber_address = MakeNetworkAddress(hostname, subscriber_port);
    TNetworkAddress statestore_address = MakeNetworkAddress(statestore_host, statestore_port);
    std::string subscriber_id =
        strings::Substitute("orvexd@$0", TNetworkAddressToString(backend_address));
    subscriber_.reset(new StatestoreSubscriber(subscriber_id, subscriber_address,
                                               statestore_address, metrics_.get()));
    scheduler_.reset(new SimpleScheduler(subscriber_.get(), subscriber_id, backend_address,
                                         metrics_.get(), webserver_.get(),
                                         resource_broker_.get(), request_pool_service_.get()));
  } else {
    std::vector<TNetworkAddress> backends{backend_address};
    scheduler_.reset(new SimpleScheduler(backends, metrics_.get(), webserver_.get(),
                                         resource_broker_.get(),
                                         request_pool_service_.get()));
  }

  RegisterInstance();
  if (FLAGS_enable_rm && resource_broker_ != nullptr) {
    resource_broker_->set_scheduler(scheduler_.get());
  }
}

void ExecEnv::SetFrontendForTests(std::unique_ptr<Frontend> frontend) {
  frontend_ = std::move(frontend);
}

void ExecEnv::SetHdfsOpThreadPoolForTesting(HdfsOpThreadPool* pool) {
  hdfs_op_thread_pool_.reset(pool);
}

void ExecEnv::SetSchedulerForTests(std::unique_ptr<Scheduler> scheduler) {
  scheduler_ = std::move(scheduler);
}

std::unique_ptr<ExecEnv> ExecEnv::CreateForTests(int64_t process_mem_limit) {
  return CreateForTestsWithIoMgr(process_mem_limit, new DiskIoMgr());
}

std::unique_ptr<ExecEnv> ExecEnv::CreateForTests(int64_t process_mem_limit,
                                                 const TestIoMgrConfig& io_config) {
  return CreateForTestsWithIoMgr(
      process_mem_limit, new DiskIoMgr(io_config.num_disks, io_config.threads_per_disk,
                                       io_config.min_buffer_size, io_config.max_buffer_size));
}

std::unique_ptr<ExecEnv> ExecEnv::CreateForTestsWithIoMgr(int64_t process_mem_limit,
                                                          DiskIoMgr* io_mgr) {
  std::unique_ptr<ExecEnv> env(new ExecEnv(TestServicesOnly()));
  env->disk_io_mgr_.reset(io_mgr);
  // A tracker that sums what is charged to it, so tests see their own
  // charges whatever allocator the test program runs on.
  env->SetProcessMemTracker(new MemTracker(process_mem_limit, "Process"));
  Status status = env->disk_io_mgr_->Init(env->process_mem_tracker());
  CHECK(status.ok()) << status.GetErrorMsg();
  env->RegisterInstance();
  return env;
}

ExecEnv::~ExecEnv() {
  // Nothing may reach this environment through the instance or the
  // maintenance hook once it is gone. The daemon's own environment lives
  // until the process ends; this matters for tests and tools that make
  // several in turn.
  ExecEnv* self = this;
  if (exec_env_.compare_exchange_strong(self, nullptr)) SetMaintenanceHook(nullptr);
  if (is_pseudo_distributed_ruvel_) ResourceResolver::SetPseudoDistributed(nullptr);
  tz_database_.reset();
  // The I/O manager gives its buffers back to the process tracker as it
  // goes, so it must go before the tracker.
  disk_io_mgr_.reset();
}

void ExecEnv::SetResourceMgmtForTests(std::unique_ptr<ResourceBroker> broker,
                                      std::unique_ptr<CgroupsMgr> cgroups_mgr) {
  resource_broker_ = std::move(broker);
  cgroups_mgr_ = std::move(cgroups_mgr);
}

void ExecEnv::RegisterInstance() {
  // Last, once everything above is built: readers on other threads see a
  // complete environment.
  ExecEnv* expected = nullptr;
  if (exec_env_.compare_exchange_strong(expected, this, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    MemTracker* tracker = process_mem_tracker();
    if (tracker != nullptr) SetMaintenanceHook([tracker] { tracker->Release(0); });
  }
}

Status ExecEnv::ParseRuvelAddresses(const std::string& addresses, const std::string& host,
                                    int port, std::vector<TNetworkAddress>* result) {
  result->clear();
  auto add = [result](const TNetworkAddress& address) {
    if (std::find(result->begin(), result->end(), address) == result->end()) {
      result->push_back(address);
    }
  };
  size_t start = 0;
  while (true) {
    size_t comma = addresses.find(',', start);
    std::string piece = ToLower(addresses.substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    TNetworkAddress address;
    RETURN_IF_ERROR(ParseRuvelAddress(piece, &address));
    add(address);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  add(MakeNetworkAddress(ToLower(host), port));
  return Status::OK;
}

void ExecEnv::InitRm() {
  // The flag's own value is changed, so that every reader sees the host in
  // the form the addresses were compared in.
  FLAGS_ruvel_host = ToLower(FLAGS_ruvel_host);
  std::vector<TNetworkAddress> ruvel_addresses;
  Status status = ParseRuvelAddresses(FLAGS_ruvel_addresses, FLAGS_ruvel_host,
                                      FLAGS_ruvel_port, &ruvel_addresses);
  if (!status.ok()) {
    // Construction reports nothing: start-up fails with this before it
    // starts anything.
    init_status_ = status;
    return;
  }
  for (size_t i = 0; i < ruvel_addresses.size(); ++i) {
    LOG(INFO) << "Ruvel address " << i << ": " << TNetworkAddressToString(ruvel_addresses[i]);
  }
  TNetworkAddress callback_address = MakeNetworkAddress(FLAGS_hostname, FLAGS_ruvel_callback_port);
  resource_broker_.reset(new ResourceBroker(ruvel_addresses, callback_address, metrics_.get()));
  cgroups_mgr_.reset(new CgroupsMgr(metrics_.get()));
  resource_broker_->set_cgroups_mgr(cgroups_mgr_.get());

  TGetHadoopConfigRequest config_request;
  config_request.__set_name("yarn.scheduler.include-port-in-node-name");
  TGetHadoopConfigResponse config_response;
  // Without an answer the cluster is taken to be a real one.
  frontend_->GetHadoopConfig(config_request, &config_response).IgnoreError();
  if (config_response.__isset.value) {
    is_pseudo_distributed_ruvel_ = ToLower(config_response.value) == "true";
  }
  if (is_pseudo_distributed_ruvel_) {
    LOG(INFO) << "Pseudo-distributed Ruvel cluster detected";
    ResourceResolver::SetPseudoDistributed(resource_broker_.get());
  }
}

void ExecEnv::CreateProcessMemTracker(int64_t bytes_limit) {
  MemTracker* tracker;
  // Without tcmalloc the metric stays 0 while the charges of the trackers
  // below still reach this one; each read of the metric put the figure back
  // to 0, and the releases after it took it below zero. Such a process
  // counts the charges instead.
  if (TcmallocMetric::PHYSICAL_BYTES_RESERVED != nullptr && TcmallocMetric::AllocatorFound()) {
    tracker = new MemTracker(TcmallocMetric::PHYSICAL_BYTES_RESERVED, bytes_limit, "Process");
  } else {
    tracker = new MemTracker(bytes_limit, "Process");
  }
  // Over its limit, the process first gives the allocator's free pages back
  // to the system: they count as reserved until then.
  tracker->AddGcFunction([tracker] { tracker->GcTcmalloc(); });
  SetProcessMemTracker(tracker);
}

Status ExecEnv::StartServices() {
  LOG(INFO) << "Starting global services";
  RETURN_IF_ERROR(init_status_);
  // A pool that could not start its workers runs no HDFS operation.
  if (hdfs_op_thread_pool_ != nullptr) {
    RETURN_IF_ERROR(hdfs_op_thread_pool_->start_status());
  }
  if (test_services_only_) return Status::OK;

  if (FLAGS_enable_rm) {
    CHECK(resource_broker_ != nullptr);
    RETURN_IF_ERROR(resource_broker_->Init());
    CHECK(cgroups_mgr_ != nullptr);
    RETURN_IF_ERROR(cgroups_mgr_->Init(FLAGS_cgroup_hierarchy_path, FLAGS_staging_cgroup));
  }

  bool is_percent = false;
  int64_t bytes_limit = ParseUtil::ParseMemSpec(FLAGS_mem_limit, &is_percent);
  if (bytes_limit < 0) {
    return Status("Failed to parse mem limit from '" + FLAGS_mem_limit + "'.");
  }
  // Enough for every disk thread of every core to have its queue of buffers
  // in flight. The num_cores flag is 0 unless set, and so is the minimum.
  int64_t min_requirement = static_cast<int64_t>(DiskIoMgr::DEFAULT_QUEUE_CAPACITY) *
                            disk_io_mgr_->max_read_buffer_size() *
                            FLAGS_num_threads_per_core * FLAGS_num_cores;
  if (bytes_limit < min_requirement) {
    LOG(WARNING) << "Memory limit " << PrettyPrinter::Print(bytes_limit, TCounterType::BYTES)
                 << " does not meet minimal memory requirement of "
                 << PrettyPrinter::Print(min_requirement, TCounterType::BYTES);
  }

  // Only the pages fail; the metrics are there either way.
  metrics_->Init(enable_webserver_ ? webserver_.get() : nullptr).IgnoreError();
  orvexd_client_cache_->InitMetrics(metrics_.get(), "orvex-server.backends");
  datastream_client_cache_->InitMetrics(metrics_.get(), "orvex-server.datastream");
  RETURN_IF_ERROR(RegisterMemoryMetrics(metrics_.get(), true));

  CreateProcessMemTracker(bytes_limit > 0 ? bytes_limit : -1);
  process_mem_tracker()->RegisterMetrics(metrics_.get(), "mem-tracker.process");
  if (bytes_limit > MemInfo::physical_mem()) {
    LOG(WARNING) << "Memory limit " << PrettyPrinter::Print(bytes_limit, TCounterType::BYTES)
                 << " exceeds physical memory of "
                 << PrettyPrinter::Print(MemInfo::physical_mem(), TCounterType::BYTES);
  }
  LOG(INFO) << "Using global memory limit: "
            << PrettyPrinter::Print(bytes_limit, TCounterType::BYTES);

  RETURN_IF_ERROR(disk_io_mgr_->Init(process_mem_tracker()));

  if (enable_webserver_) {
    AddDefaultPathHandlers(webserver_.get(), process_mem_tracker());
    RETURN_IF_ERROR(webserver_->Start());
  } else {
    LOG(INFO) << "Not starting webserver";
  }

  if (scheduler_ != nullptr) RETURN_IF_ERROR(scheduler_->Init());

  if (subscriber_ != nullptr) {
    Status status = subscriber_->Start();
    if (!status.ok()) {
      status.AddErrorMsg("State Store Subscriber did not start up.");
      return status;
    }
  }
  return Status::OK;
}

Status ExecEnv::InitForFeTests() {
  SetProcessMemTracker(new MemTracker(-1, "Process"));
  return Status::OK;
}

void ExecEnv::SetProcessMemTracker(MemTracker* tracker) {
  DCHECK(process_mem_tracker_ == nullptr);
  process_mem_tracker_.reset(tracker);
  process_mem_tracker_view_.store(tracker, std::memory_order_release);
  // The process-wide environment's tracker follows the allocator: the
  // maintenance thread makes it re-read its consumption every round.
  if (GetInstance() == this) SetMaintenanceHook([tracker] { tracker->Release(0); });
}

}  // namespace orvex
