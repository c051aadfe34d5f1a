// Copyright (c) the Orvex developers.

#include "catalog/catalog-server.h"

#include <chrono>
#include <functional>
#include <sstream>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <thrift/protocol/TDebugProtocol.h>

#include "gutil/strings/substitute.h"
#include "util/debug-util.h"
#include "util/network-util.h"
#include "util/stopwatch.h"
#include "util/thread.h"
#include "util/url-coding.h"

DECLARE_int32(catalog_service_port);
DECLARE_int32(state_store_subscriber_port);
DECLARE_int32(state_store_port);
DECLARE_string(state_store_host);
DECLARE_string(hostname);

namespace orvex {

const char* const CatalogServer::ORVEX_CATALOG_TOPIC = "catalog-update";

namespace {

const char* const TOPIC_PROCESSING_TIME_KEY = "catalog-server.topic-processing-time-s";
const char* const SERIALIZATION_ERRORS_KEY = "catalog-server.serialization-errors";
// The catalog version of the last batch a heartbeat took: what every query
// daemon's "catalog.curr-version" reaches once the topic has carried it.
const char* const LAST_SENT_VERSION_KEY = "catalog-server.last-sent-catalog-version";

// How often (in callbacks that hand a batch over) the versions are logged.
const int64_t VERSION_LOG_INTERVAL = 300;

template <class T>
std::string DebugText(const T& msg) {
  return apache::thrift::ThriftDebugString(msg);
}

}  // namespace

// The catalog service: every call goes to the Java catalog, and its outcome
// is the response's status. Nothing is thrown to the RPC layer; the status
// written is always the native call's own, so a response the Java side
// filled in cannot claim success for a failed call.
class CatalogServer::CatalogServiceThriftIf : public CatalogServiceIf {
 public:
  explicit CatalogServiceThriftIf(CatalogServer* server) : server_(server) {}

  // Steps common to every call: the request logged, the catalog called, a
  // failure logged, the native status handed to 'set_status' (when the
  // response has a status), the response logged.
  template <class Req, class Resp>
  void Serve(const char* name, const Req& req, Resp* resp, const std::function<Status()>& call,
             const std::function<void(const TStatus&)>& set_status) {
    VLOG(2) << name << "(): request=" << DebugText(req);
    Status status = call();
    if (!status.ok()) LOG(ERROR) << status.GetErrorMsg();
    if (set_status) {
      TStatus thrift_status;
      status.ToThrift(&thrift_status);
      set_status(thrift_status);
    }
    VLOG(2) << name << "(): response=" << DebugText(*resp);
  }

  void ExecDdl(TDdlExecResponse& resp, const TDdlExecRequest& req) override {
    Serve("ExecDdl", req, &resp, [&] { return server_->catalog()->ExecDdl(req, &resp); },
          [&](const TStatus& status) { resp.result.__set_status(status); });
  }

  void GetCatalogObject(TGetCatalogObjectResponse& resp,
                        const TGetCatalogObjectRequest& req) override {
    Serve(
        "GetCatalogObject", req, &resp,
        [&] {
          Status status =
              server_->catalog()->GetCatalogObject(req.object_desc, &resp.catalog_object);
          // A half-read answer must not reach the caller as an object.
          if (!status.ok()) resp.catalog_object = TCatalogObject();
          return status;
        },
        nullptr);
  }

  void ResetMetadata(TResetMetadataResponse& resp, const TResetMetadataRequest& req) override {
    Serve("ResetMetadata", req, &resp,
          [&] { return server_->catalog()->ResetMetadata(req, &resp); },
          [&](const TStatus& status) { resp.result.__set_status(status); });
  }

  void UpdateCatalog(TUpdateCatalogResponse& resp, const TUpdateCatalogRequest& req) override {
    Serve("UpdateCatalog", req, &resp,
          [&] { return server_->catalog()->UpdateCatalog(req, &resp); },
          [&](const TStatus& status) { resp.result.__set_status(status); });
  }

  void GetFunctions(TGetFunctionsResponse& resp, const TGetFunctionsRequest& req) override {
    Serve("GetFunctions", req, &resp,
          [&] { return server_->catalog()->GetFunctions(req, &resp); },
          [&](const TStatus& status) { resp.__set_status(status); });
  }

  void PrioritizeLoad(TPrioritizeLoadResponse& resp, const TPrioritizeLoadRequest& req) override {
    Serve("PrioritizeLoad", req, &resp, [&] { return server_->catalog()->PrioritizeLoad(req); },
          [&](const TStatus& status) { resp.__set_status(status); });
  }

 private:
  CatalogServer* const server_;
};

CatalogServer::CatalogServer(Metrics* metrics)
  : thrift_iface_(std::make_shared<CatalogServiceThriftIf>(this)),
    thrift_serializer_(false, 1024),
    metrics_(metrics) {
  topic_processing_time_metric_ =
      metrics_->RegisterMetric(new StatsMetric<double>(TOPIC_PROCESSING_TIME_KEY));
  serialization_errors_ =
      metrics_->CreateAndRegisterPrimitiveMetric<int64_t>(SERIALIZATION_ERRORS_KEY, 0);
  last_sent_version_metric_ =
      metrics_->CreateAndRegisterPrimitiveMetric<int64_t>(LAST_SENT_VERSION_KEY, 0);
}

CatalogServer::~CatalogServer() {
  if (subscriber_ != nullptr) subscriber_->StopForTesting();
  if (catalog_update_gathering_thread_ != nullptr) {
    {
      std::lock_guard<std::mutex> l(catalog_lock_);
      stop_ = true;
    }
    catalog_update_cv_.notify_all();
    catalog_update_gathering_thread_->Join();
  }
}

Status CatalogServer::StartGathering() {
  if (catalog_ == nullptr) catalog_.reset(new Catalog());
  return Thread::Create("catalog-server", "catalog-update-gathering-thread",
                        [this] { GatherCatalogUpdatesThread(); },
                        &catalog_update_gathering_thread_);
}

Status CatalogServer::StartWithoutSubscriberForTesting() {
  RETURN_IF_ERROR(StartGathering());
  // The gathering thread starts without waiting; the signal only matters
  // to a pass that found a batch ready. Not under the lock: a first pass
  // holds it for as long as the catalog takes to answer.
  catalog_update_cv_.notify_all();
  return Status::OK;
}

Status CatalogServer::Start() {
  TNetworkAddress subscriber_address =
      test_subscriber_address_ != nullptr
          ? *test_subscriber_address_
          : MakeNetworkAddress(FLAGS_hostname, FLAGS_state_store_subscriber_port);
  TNetworkAddress statestore_address =
      test_statestore_address_ != nullptr
          ? *test_statestore_address_
          : MakeNetworkAddress(FLAGS_state_store_host, FLAGS_state_store_port);
  TNetworkAddress server_address = MakeNetworkAddress(FLAGS_hostname, FLAGS_catalog_service_port);

  RETURN_IF_ERROR(StartGathering());

  std::string subscriber_id =
      strings::Substitute("catalog-server@$0", TNetworkAddressToString(server_address));
  subscriber_.reset(
      new StatestoreSubscriber(subscriber_id, subscriber_address, statestore_address, metrics_));
  Status status = subscriber_->AddTopic(
      ORVEX_CATALOG_TOPIC, false,
      [this](const StatestoreSubscriber::TopicDeltaMap& incoming,
             std::vector<TTopicDelta>* outgoing) { UpdateCatalogTopicCallback(incoming, outgoing); });
  if (!status.ok()) {
    status.AddErrorMsg("CatalogService failed to start");
    return status;
  }
  RETURN_IF_ERROR(subscriber_->Start());

  // The gathering thread starts without waiting; the signal only matters
  // to a pass that found a batch ready. Not under the lock: a first pass
  // holds it for as long as the catalog takes to answer.
  catalog_update_cv_.notify_all();
  return Status::OK;
}

void CatalogServer::RegisterWebpages(Webserver* webserver) {
  webserver->RegisterPathHandler(
      "/catalog",
      [this](const Webserver::ArgumentMap& args, std::stringstream* output) {
        CatalogPathHandler(args, output);
      },
      true, true);
  webserver->RegisterPathHandler(
      "/catalog_objects",
      [this](const Webserver::ArgumentMap& args, std::stringstream* output) {
        CatalogObjectsPathHandler(args, output);
      },
      false, false);
}

void CatalogServer::UpdateCatalogTopicCallback(
    const StatestoreSubscriber::TopicDeltaMap& incoming_topic_deltas,
    std::vector<TTopicDelta>* subscriber_topic_updates) {
  auto topic = incoming_topic_deltas.find(ORVEX_CATALOG_TOPIC);
  if (topic == incoming_topic_deltas.end()) return;
  if (!topic->second.is_delta) {
    // The whole topic, as the statestore kept it from before this process
    // started: objects dropped from the catalog directory meanwhile are
    // still in it, and every query daemon would keep them. The statestore
    // sends it once, so it is recorded whether or not a batch is ready.
    std::lock_guard<std::mutex> k(topic_keys_lock_);
    for (const TTopicItem& item : topic->second.topic_entries) {
      // The service entry of an earlier run stays: daemons tell a restart
      // by the new one.
      if (item.key.compare(0, 8, "CATALOG:") != 0) keys_from_topic_.insert(item.key);
    }
  }

  std::unique_lock<std::mutex> l(catalog_lock_, std::try_to_lock);
  // The gathering thread is at work, or has nothing ready: this heartbeat
  // carries nothing from the catalog.
  if (!l.owns_lock() || !topic_updates_ready_) return;

  const TTopicDelta& delta = topic->second;
  if (delta.from_version == 0 && delta.to_version == 0 && catalog_objects_min_version_ != 0) {
    // The statestore holds nothing of the topic the batch builds on (it
    // restarted): publish the whole catalog again, from version 0.
    catalog_topic_entry_keys_.clear();
    last_sent_catalog_version_ = 0;
  } else {
    if (sent_batches_++ % VERSION_LOG_INTERVAL == 0) {
      LOG(INFO) << "Catalog Version: " << catalog_objects_max_version_
                << " Last Catalog Version: " << last_sent_catalog_version_;
    }
    if (!pending_topic_updates_.empty()) {
      if (subscriber_topic_updates->empty()) {
        subscriber_topic_updates->emplace_back();
        subscriber_topic_updates->back().__set_topic_name(ORVEX_CATALOG_TOPIC);
      }
      std::vector<TTopicItem>& entries = subscriber_topic_updates->back().topic_entries;
      entries.insert(entries.end(), pending_topic_updates_.begin(),
                     pending_topic_updates_.end());
    }
    last_sent_catalog_version_ = catalog_objects_max_version_;
  }
  last_sent_version_metric_->Update(last_sent_catalog_version_);
  topic_updates_ready_ = false;
  ++batches_taken_;
  catalog_update_cv_.notify_all();
}

void CatalogServer::GatherCatalogUpdatesThread() {
  while (true) {
    std::unique_lock<std::mutex> l(catalog_lock_);
    while (topic_updates_ready_ && !stop_) catalog_update_cv_.wait(l);
    if (stop_) return;

    MonotonicStopWatch sw;
    sw.Start();
    pending_topic_updates_.clear();

    int64_t current_version = 0;
    bool keys_to_check;
    {
      std::lock_guard<std::mutex> k(topic_keys_lock_);
      keys_to_check = !keys_from_topic_.empty();
    }
    Status status = catalog_->GetCatalogVersion(&current_version);
    if (!status.ok()) {
      LOG(ERROR) << status.GetErrorMsg();
    } else if (current_version != last_sent_catalog_version_ || !retry_keys_.empty() ||
               keys_to_check) {
      TGetAllCatalogObjectsResponse resp;
      // Asked after the objects, so that it holds every removal their
      // version covers.
      TGetAllCatalogObjectsResponse removed;
      status = catalog_->GetAllCatalogObjects(last_sent_catalog_version_, &resp);
      if (status.ok()) {
        status = catalog_->GetRemovedCatalogObjects(last_sent_catalog_version_, &removed);
      }
      if (!status.ok()) {
        LOG(ERROR) << status.GetErrorMsg();
      } else {
        {
          // Known to be in the topic: deleted below unless the catalog
          // returned them.
          std::lock_guard<std::mutex> k(topic_keys_lock_);
          catalog_topic_entry_keys_.insert(keys_from_topic_.begin(), keys_from_topic_.end());
          keys_from_topic_.clear();
        }
        BuildTopicUpdates(resp.objects, removed.objects, resp.max_catalog_version);
        catalog_objects_min_version_ = last_sent_catalog_version_;
        catalog_objects_max_version_ = resp.max_catalog_version;
      }
    }
    topic_processing_time_metric_->Update(static_cast<double>(sw.ElapsedTime()) / 1e9);
    topic_updates_ready_ = true;
    // Wakes tests that wait for a batch; the gathering thread itself waits
    // only while a batch is ready.
    catalog_update_cv_.notify_all();
  }
}

void CatalogServer::BuildTopicUpdates(const std::vector<TCatalogObject>& catalog_objects,
                                      const std::vector<TCatalogObject>& removed_objects,
                                      int64_t max_catalog_version) {
  std::unordered_set<std::string> current_entry_keys;
  std::unordered_set<std::string> failed_keys;
  for (const TCatalogObject& catalog_object : catalog_objects) {
    const std::string entry_key = TCatalogObjectToEntryKey(catalog_object);
    current_entry_keys.insert(entry_key);
    catalog_topic_entry_keys_.erase(entry_key);
    bool retry = retry_keys_.count(entry_key) > 0;
    if (catalog_object.catalog_version <= last_sent_catalog_version_ && !retry) continue;

    VLOG(1) << "Publishing update: " << entry_key << "@" << catalog_object.catalog_version;
    TTopicItem item;
    item.__set_key(entry_key);
    Status status = serialize_hook_ ? serialize_hook_(catalog_object) : Status::OK;
    if (status.ok()) status = thrift_serializer_.Serialize(catalog_object, &item.value);
    if (!status.ok()) {
      LOG(ERROR) << "Error serializing topic value: " << entry_key << ": "
                 << status.GetErrorMsg();
      serialization_errors_->Increment(1);
      failed_keys.insert(entry_key);
      continue;
    }
    pending_topic_updates_.push_back(std::move(item));
  }

  // What the catalog no longer returned has been deleted.
  for (const std::string& key : catalog_topic_entry_keys_) {
    TTopicItem item;
    item.__set_key(key);
    VLOG(1) << "Publishing deletion: " << key;
    pending_topic_updates_.push_back(std::move(item));
  }
  // An object made and removed since the last batch was never published,
  // so the loop above cannot see it go; but the query daemon that made it
  // (or changed it) applied it from its own result and keeps it until told.
  // Its removal goes out like any other. Only removals this batch's objects
  // reflect: the object missing from them and the removal within their
  // version (a later one waits for the next pass, which may find the object
  // made again). Each daemon takes a deletion as of the batch's version, so
  // a copy newer than that, made again there, stays.
  std::unordered_set<std::string> removals_sent;
  for (const TCatalogObject& removed : removed_objects) {
    if (removed.catalog_version <= last_sent_catalog_version_ ||
        removed.catalog_version > max_catalog_version) {
      continue;
    }
    const std::string key = TCatalogObjectToEntryKey(removed);
    if (current_entry_keys.count(key) > 0 || catalog_topic_entry_keys_.count(key) > 0 ||
        !removals_sent.insert(key).second) {
      continue;
    }
    TTopicItem item;
    item.__set_key(key);
    VLOG(1) << "Publishing deletion: " << key << "@" << removed.catalog_version;
    pending_topic_updates_.push_back(std::move(item));
  }
  catalog_topic_entry_keys_.swap(current_entry_keys);
  retry_keys_.swap(failed_keys);
}

bool CatalogServer::WaitForReadyBatchForTesting(int64_t timeout_ms) {
  std::unique_lock<std::mutex> l(catalog_lock_);
  return catalog_update_cv_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                                     [this] { return topic_updates_ready_; });
}

bool CatalogServer::batch_ready_for_testing() {
  std::lock_guard<std::mutex> l(catalog_lock_);
  return topic_updates_ready_;
}

int64_t CatalogServer::batches_taken_for_testing() {
  std::lock_guard<std::mutex> l(catalog_lock_);
  return batches_taken_;
}

int64_t CatalogServer::last_sent_version() {
  std::lock_guard<std::mutex> l(catalog_lock_);
  return last_sent_catalog_version_;
}

namespace {

std::string Escaped(const std::string& text) {
  std::stringstream out;
  EscapeForHtml(text, &out);
  return out.str();
}

std::string UrlEncoded(const std::string& text) {
  std::string out;
  UrlEncode(text, &out, false);
  return out;
}

}  // namespace

void CatalogServer::CatalogPathHandler(const Webserver::ArgumentMap& args,
                                       std::stringstream* output) {
  TGetDbsResult get_dbs_result;
  Status status = catalog_->GetDbNames(nullptr, &get_dbs_result);
  if (!status.ok()) {
    // The page is HTML unless "raw" is asked for; an error text may hold
    // a user's name.
    if (args.count("raw") > 0) {
      (*output) << "Error: " << status.GetErrorMsg();
    } else {
      (*output) << "Error: " << Escaped(status.GetErrorMsg());
    }
    return;
  }
  const std::vector<std::string>& db_names = get_dbs_result.dbs;

  if (args.count("raw") == 0) {
    // Names come from DDL anyone with the catalog port can run: escaped in
    // text and attributes, and percent-encoded inside links.
    (*output) << "<h2>Catalog</h2>" << std::endl;
    (*output) << "[ ";
    for (size_t i = 0; i < db_names.size(); ++i) {
      if (i > 0) (*output) << " | ";
      (*output) << "<a href='#" << UrlEncoded(db_names[i]) << "'>" << Escaped(db_names[i])
                << "</a>";
    }
    (*output) << " ] ";

    for (const std::string& db : db_names) {
      (*output) << "<a href='catalog_objects?object_type=DATABASE&object_name=" << UrlEncoded(db)
                << "' id='" << Escaped(db) << "'><h3>" << Escaped(db) << "</h3></a>";
      TGetTablesResult get_table_results;
      status = catalog_->GetTableNames(db, nullptr, &get_table_results);
      if (!status.ok()) {
        (*output) << "Error: " << Escaped(status.GetErrorMsg());
        continue;
      }
      const std::vector<std::string>& table_names = get_table_results.tables;
      (*output) << "<p>" << Escaped(db) << " contains <b>" << table_names.size()
                << "</b> tables</p>";
      (*output) << "<ul>" << std::endl;
      for (const std::string& table : table_names) {
        (*output) << "<li><a href='catalog_objects?object_type=TABLE&object_name="
                  << UrlEncoded(db + "." + table) << "'>" << Escaped(table) << "</a></li>"
                  << std::endl;
      }
      (*output) << "</ul>" << std::endl;
    }
  } else {
    (*output) << "Catalog" << std::endl << std::endl;
    (*output) << "List of databases:" << std::endl;
    for (size_t i = 0; i < db_names.size(); ++i) {
      if (i > 0) (*output) << std::endl;
      (*output) << db_names[i];
    }
    (*output) << std::endl << std::endl;
    for (const std::string& db : db_names) {
      TGetTablesResult get_table_results;
      status = catalog_->GetTableNames(db, nullptr, &get_table_results);
      if (!status.ok()) {
        (*output) << "Error: " << status.GetErrorMsg();
        continue;
      }
      const std::vector<std::string>& table_names = get_table_results.tables;
      (*output) << db << " contains " << table_names.size() << " tables" << std::endl;
      for (const std::string& table : table_names) (*output) << "- " << table << std::endl;
      (*output) << std::endl << std::endl;
    }
  }
}

void CatalogServer::CatalogObjectsPathHandler(const Webserver::ArgumentMap& args,
                                              std::stringstream* output) {
  auto object_type_arg = args.find("object_type");
  auto object_name_arg = args.find("object_name");
  if (object_type_arg == args.end() || object_name_arg == args.end()) {
    (*output) << "Please specify values for the object_type and object_name parameters.";
    return;
  }
  // Unless "raw" is asked for, the page goes out as HTML: the name typed
  // into the URL comes back in the error texts, and the object's own text
  // holds names and locations from DDL.
  const bool raw = args.count("raw") > 0;
  auto text = [raw](const std::string& s) { return raw ? s : Escaped(s); };
  TCatalogObjectType::type object_type = TCatalogObjectTypeFromName(object_type_arg->second);
  TCatalogObject request;
  Status status = TCatalogObjectFromObjectName(object_type, object_name_arg->second, &request);
  if (!status.ok()) {
    (*output) << text(status.GetErrorMsg());
    return;
  }
  TCatalogObject result;
  status = catalog_->GetCatalogObject(request, &result);
  if (!status.ok()) {
    (*output) << text(status.GetErrorMsg());
    return;
  }
  if (!raw) (*output) << "<pre>";
  (*output) << text(DebugText(result));
  if (!raw) (*output) << "</pre>";
}

}  // namespace orvex
