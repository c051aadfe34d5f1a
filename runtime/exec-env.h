// Copyright (c) the Orvex developers.
//
// The query daemon's registry of process-wide services. It creates them in a
// fixed order, starts those that need starting (StartServices), owns them for
// the life of the process and hands them out. Fragment instances reach them
// through their RuntimeState; the query server, coordinator, scheduler and
// frontend bridge call the accessors directly.
//
// The first environment constructed in a process is the process-wide one
// (GetInstance). Tests of fragment code build a reduced environment with
// CreateForTests: the I/O manager, the thread manager, metrics, the time
// zones and a process tracker, and none of the services that need a JVM, a
// planner or peers.

#ifndef ORVEX_RUNTIME_EXEC_ENV_H
#define ORVEX_RUNTIME_EXEC_ENV_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "generated/Types_types.h"
#include "runtime/mem-tracker.h"

namespace orvex {

class CgroupsMgr;
class DataStreamMgr;
class DiskIoMgr;
class Frontend;
class HBaseTableFactory;
class HdfsOp;
class Metrics;
class CatalogServiceClient;
class OrvexInternalServiceClient;
class OrvexServer;
class RequestPoolService;
class ResourceBroker;
class Scheduler;
class StatestoreSubscriber;
class ThreadResourceMgr;
class TimezoneDatabase;
class Webserver;
template <class T>
class ClientCache;
template <typename T>
class ThreadPool;

typedef ClientCache<OrvexInternalServiceClient> OrvexInternalServiceClientCache;
typedef ClientCache<CatalogServiceClient> CatalogServiceClientCache;
typedef ThreadPool<HdfsOp> HdfsOpThreadPool;

class ExecEnv {
 public:
  // The query daemon's environment, configured from flags.
  ExecEnv();

  // The same with these values in place of the flags hostname, be_port,
  // state_store_subscriber_port, webserver_port, state_store_host and
  // state_store_port. A web-server port of 0 disables the web server and a
  // statestore port of 0 the statestore.
  ExecEnv(const std::string& hostname, int backend_port, int subscriber_port,
          int webserver_port, const std::string& statestore_host, int statestore_port);

  virtual ~ExecEnv();

  ExecEnv(const ExecEnv&) = delete;
  ExecEnv& operator=(const ExecEnv&) = delete;

  // An environment with only the data-stream manager, the internal-service
  // client cache, the I/O manager (started, its disk threads running), the
  // thread manager, metrics and a process tracker limited to
  // 'process_mem_limit' bytes (-1: none). No web server, JVM, statestore
  // or scheduler. It becomes the process-wide one when none exists yet.
  // Each one's data-stream manager holds only its own receivers.
  static std::unique_ptr<ExecEnv> CreateForTests(int64_t process_mem_limit = -1);

  // The I/O manager of a test environment; 0 counts take the machine's
  // disks and the usual threads per disk.
  struct TestIoMgrConfig {
    int num_disks = 0;
    int threads_per_disk = 0;
    int min_buffer_size = 1024;
    int max_buffer_size = 8 * 1024 * 1024;
  };
  static std::unique_ptr<ExecEnv> CreateForTests(int64_t process_mem_limit,
                                                 const TestIoMgrConfig& io_config);

  // The process-wide environment, or null before the first one is made.
  // The maintenance thread reads it while main creates it, so it is
  // published with release and read with acquire semantics.
  static ExecEnv* GetInstance() { return exec_env_.load(std::memory_order_acquire); }

  // Starts the services: the resource broker and cgroups (with resource
  // management), the process tracker with the memory limit, metrics, the
  // disk threads, the web server, the scheduler and the statestore
  // subscription. Returns the first failure; nothing after it runs.
  virtual Status StartServices();

  // Creates the process tracker, labelled "Process", with no limit. Starts
  // nothing.
  Status InitForFeTests();

  void SetOrvexServer(OrvexServer* server) { orvex_server_ = server; }

  // For tests of the serving layer without a JVM: the planner the
  // environment hands out (a test environment has none). Before any caller
  // asks for it.
  void SetFrontendForTests(std::unique_ptr<Frontend> frontend);

  // For tests that schedule queries without the membership: the scheduler
  // the environment hands out. Before any caller asks for it.
  void SetSchedulerForTests(std::unique_ptr<Scheduler> scheduler);

  // For tests of resource management in a test environment: the resource
  // broker and cgroups manager that enable_rm makes the daemon build
  // (either may be null). Before any fragment instance uses them.
  void SetResourceMgmtForTests(std::unique_ptr<ResourceBroker> broker,
                               std::unique_ptr<CgroupsMgr> cgroups_mgr);

  DataStreamMgr* stream_mgr() { return stream_mgr_.get(); }
  // Null unless resource management is on.
  ResourceBroker* resource_broker() { return resource_broker_.get(); }
  Scheduler* scheduler() { return scheduler_.get(); }
  // Null without a statestore.
  StatestoreSubscriber* subscriber() { return subscriber_.get(); }
  // The control calls' clients (ExecPlanFragment, ReportExecStatus,
  // CancelPlanFragment): connect, send and receive are bounded by the
  // --backend_client_* time-outs, so a stopped peer cannot hold a caller.
  OrvexInternalServiceClientCache* orvexd_client_cache() { return orvexd_client_cache_.get(); }
  // The internal-service clients of data-stream senders' TransmitData calls,
  // kept apart from the control calls' cache: a data call blocks by design
  // while its receiver is full, so these clients have a connect time-out
  // (--datastream_connect_timeout_ms) but no receive time-out.
  OrvexInternalServiceClientCache* datastream_client_cache() {
    return datastream_client_cache_.get();
  }
  // The catalog service's clients (catalog-service-client.h makes the calls).
  CatalogServiceClientCache* corvane_client_cache() { return corvane_client_cache_.get(); }
  HBaseTableFactory* htable_factory() { return htable_factory_.get(); }
  DiskIoMgr* disk_io_mgr() { return disk_io_mgr_.get(); }
  Webserver* webserver() { return webserver_.get(); }
  Metrics* metrics() { return metrics_.get(); }
  // Null until the services have started; safe to read from any thread.
  MemTracker* process_mem_tracker() {
    return process_mem_tracker_view_.load(std::memory_order_acquire);
  }
  ThreadResourceMgr* thread_mgr() { return thread_mgr_.get(); }
  // Null unless resource management is on.
  CgroupsMgr* cgroups_mgr() { return cgroups_mgr_.get(); }
  HdfsOpThreadPool* hdfs_op_thread_pool() { return hdfs_op_thread_pool_.get(); }
  // Test environments start without one; takes ownership.
  void SetHdfsOpThreadPoolForTesting(HdfsOpThreadPool* pool);
  // Null in a process that hosts no JVM.
  Frontend* frontend() { return frontend_.get(); }
  OrvexServer* orvex_server() { return orvex_server_; }
  bool is_pseudo_distributed_ruvel() const { return is_pseudo_distributed_ruvel_; }
  bool enable_webserver() const { return enable_webserver_; }

  // The resource manager's addresses from the comma-separated 'addresses'
  // and then 'host':'port', each turned to lower case and kept once, in
  // that order. An empty piece is kept as an address with an empty host and
  // port 0. A piece that is not "host" or "host:port" with a port from 0
  // to 65535 fails with a message naming it.
  static Status ParseRuvelAddresses(const std::string& addresses, const std::string& host,
                                    int port, std::vector<TNetworkAddress>* result);

 protected:
  // Takes ownership of the process tracker and publishes it. Called once.
  void SetProcessMemTracker(MemTracker* tracker);

 private:
  struct TestServicesOnly {};
  explicit ExecEnv(TestServicesOnly);

  // Both full constructors: 'use_statestore' and 'enable_webserver' already
  // combine the flags with the given ports; 'webserver_port' -1 means the
  // web server's own flags.
  void Init(const std::string& hostname, int backend_port, int subscriber_port,
            int webserver_port, const std::string& statestore_host, int statestore_port,
            bool use_statestore, bool enable_webserver);

  // Creates the resource broker and the cgroups manager.
  void InitRm();

  // The process tracker with 'bytes_limit' (-1: none), its consumption
  // taken from the allocator when it reports one.
  void CreateProcessMemTracker(int64_t bytes_limit);

  // Becomes the process-wide environment when there is none yet.
  void RegisterInstance();

  static std::atomic<ExecEnv*> exec_env_;

  std::unique_ptr<DataStreamMgr> stream_mgr_;
  std::unique_ptr<ResourceBroker> resource_broker_;
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<StatestoreSubscriber> subscriber_;
  std::unique_ptr<OrvexInternalServiceClientCache> orvexd_client_cache_;
  std::unique_ptr<OrvexInternalServiceClientCache> datastream_client_cache_;
  std::unique_ptr<CatalogServiceClientCache> corvane_client_cache_;
  std::unique_ptr<HBaseTableFactory> htable_factory_;
  std::unique_ptr<DiskIoMgr> disk_io_mgr_;
  std::unique_ptr<Webserver> webserver_;
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<MemTracker> process_mem_tracker_;
  // process_mem_tracker_ for readers on other threads.
  std::atomic<MemTracker*> process_mem_tracker_view_{nullptr};
  std::unique_ptr<ThreadResourceMgr> thread_mgr_;
  std::unique_ptr<CgroupsMgr> cgroups_mgr_;
  std::unique_ptr<HdfsOpThreadPool> hdfs_op_thread_pool_;
  std::unique_ptr<RequestPoolService> request_pool_service_;
  std::unique_ptr<Frontend> frontend_;
  OrvexServer* orvex_server_ = nullptr;
  bool enable_webserver_ = false;
  std::unique_ptr<TimezoneDatabase> tz_database_;
  bool is_pseudo_distributed_ruvel_ = false;

  // A flag that failed to parse while constructing (the Ruvel addresses);
  // StartServices returns it before starting anything.
  Status init_status_;
  static std::unique_ptr<ExecEnv> CreateForTestsWithIoMgr(int64_t process_mem_limit,
                                                          DiskIoMgr* io_mgr);

  // Set by CreateForTests: StartServices has nothing more to start.
  bool test_services_only_ = false;
};

}  // namespace orvex

#endif
