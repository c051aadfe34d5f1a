// Copyright (c) the Orvex developers.
//
// The query daemon's statestore callbacks: the catalog topic applied to the
// planner's catalog cache (and the waits of statements for a catalog
// version after DDL), and the membership topic that cancels the queries of
// backends that left.
//
// Topic values come from the statestore, which anyone who reaches it can
// write without Kerberos: a value that does not hold what its type needs
// is logged and skipped like one that does not deserialize, never a fatal
// check.

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <openssl/evp.h>

#include "catalog/catalog.h"
#include "generated/CatalogObjects_types.h"
#include "generated/CatalogService_types.h"
#include "generated/Frontend_types.h"
#include "generated/OrvexInternalService.h"
#include "runtime/client-cache.h"
#include "runtime/exec-env.h"
#include "runtime/lib-cache.h"
#include "rpc/thrift-util.h"
#include "service/frontend.h"
#include "service/orvex-server.h"
#include "util/debug-util.h"
#include "util/network-util.h"
#include "util/orvexd-metrics.h"
#include "util/thread-pool.h"

DECLARE_string(hostname);
DECLARE_int32(be_port);

DEFINE_int32(catalog_update_wait_timeout_s, 0,
             "The longest time, in seconds, a statement waits after DDL for the catalog topic "
             "to bring the daemon (and with SYNC_DDL every daemon) to the catalog version the "
             "DDL produced. 0: no limit.");

namespace orvex {

namespace {

const char* const CATALOG_TOPIC = "catalog-update";
const char* const MEMBERSHIP_TOPIC = "orvex-membership";
const uint32_t MAX_CANCELLATION_QUEUE_SIZE = 65536;
// Catalog topic keys remembered as taken (a few hundred bytes each).
const size_t MAX_TAKEN_CATALOG_ENTRIES = 2000000;
// The WARNING about a full cancellation queue: once per this many occasions.
const int64_t QUEUE_FULL_LOG_INTERVAL = 60;

template <class T>
Status DeserializeTopicValue(const std::string& value, T* msg) {
  uint32_t len = static_cast<uint32_t>(value.size());
  if (len != value.size()) return Status("topic value too large");
  return DeserializeThriftMsg(reinterpret_cast<const uint8_t*>(value.data()), &len, false, msg);
}

// SHA-256 of a topic value: entries come from anyone who reaches the
// statestore, so a value must not pass for another one it was made to
// collide with.
std::string TopicValueDigest(const std::string& value) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  CHECK_EQ(1, EVP_Digest(value.data(), value.size(), digest, &len, EVP_sha256(), nullptr));
  return std::string(reinterpret_cast<const char*>(digest), len);
}

void SetCatalogReady(bool ready) {
  if (OrvexdMetrics::CATALOG_READY != nullptr) OrvexdMetrics::CATALOG_READY->Update(ready);
}

std::string LibraryLocation(const TCatalogObject& object) {
  return object.type == TCatalogObjectType::FUNCTION ? object.fn.hdfs_location
                                                     : object.data_source.hdfs_location;
}

}  // namespace

void OrvexServer::CatalogUpdateCallback(const TopicDeltaMap& incoming_topic_deltas,
                                        std::vector<TTopicDelta>* subscriber_topic_updates) {
  auto topic = incoming_topic_deltas.find(CATALOG_TOPIC);
  if (topic == incoming_topic_deltas.end()) return;
  const TTopicDelta& delta = topic->second;
  Frontend* frontend = exec_env_->frontend();

  if (!delta.topic_entries.empty() || !delta.topic_deletions.empty()) {
    TUpdateCatalogCacheRequest update_req;
    update_req.__set_is_delta(delta.is_delta);
    int64_t new_catalog_version;
    int64_t taken_topic_version;
    {
      std::lock_guard<std::mutex> l(catalog_version_lock_);
      new_catalog_version = catalog_update_info_.catalog_version;
      taken_topic_version = catalog_update_info_.catalog_topic_version;
    }
    // The statestore sends a delta again from the same base when the reply
    // to it came too late (a callback busy with a large update): what it
    // carries unchanged was taken here already.
    const bool repeat = delta.is_delta && delta.__isset.from_version &&
                        delta.from_version < taken_topic_version;
    if (repeat) {
      LOG(INFO) << "Catalog topic update from version " << delta.from_version
                << " repeats the versions up to " << taken_topic_version
                << " taken here already (the statestore missed the reply)";
    }
    // A full update replaces what was taken before; what it repeats
    // unchanged of what was refused here is refused again without a word.
    std::unordered_map<std::string, TakenTopicEntry> before;
    if (!delta.is_delta) before.swap(taken_catalog_entries_);
    // Bounded: past the bound, repeats are applied (and refused) anew.
    if (taken_catalog_entries_.size() > MAX_TAKEN_CATALOG_ENTRIES) taken_catalog_entries_.clear();
    int64_t skipped = 0;
    // The topic key of each object handed to the planner, by its position
    // in the request's lists.
    std::vector<const std::string*> updated_keys;
    std::vector<const std::string*> removed_keys;
    auto refuse = [&](const std::string& key) {
      taken_catalog_entries_[key].refused = true;
      ++skipped;
    };
    // True when 'key' holds 'digest' as taken before: a repeated delta
    // passes it over, a full update passes over what was refused.
    auto taken = [&](const std::string& key, const std::string& digest) {
      if (delta.is_delta) {
        if (!repeat) return false;
        auto it = taken_catalog_entries_.find(key);
        return it != taken_catalog_entries_.end() && it->second.digest == digest;
      }
      auto it = before.find(key);
      if (it == before.end() || it->second.digest != digest || !it->second.refused) return false;
      taken_catalog_entries_[key] = it->second;
      return true;
    };
    for (const TTopicItem& item : delta.topic_entries) {
      const std::string digest = TopicValueDigest(item.value);
      if (taken(item.key, digest)) continue;
      taken_catalog_entries_[item.key] = TakenTopicEntry{digest, false};
      TCatalogObject catalog_object;
      Status status = DeserializeTopicValue(item.value, &catalog_object);
      if (status.ok()) {
        bool complete = true;
        switch (catalog_object.type) {
          case TCatalogObjectType::CATALOG: complete = catalog_object.__isset.catalog; break;
          case TCatalogObjectType::FUNCTION: complete = catalog_object.__isset.fn; break;
          case TCatalogObjectType::DATA_SOURCE:
            complete = catalog_object.__isset.data_source;
            break;
          default: break;
        }
        if (!complete) {
          status = Status(std::string("a catalog object of type ") +
                              std::to_string(static_cast<int>(catalog_object.type)) +
                              " without its member",
                          true);
        }
      }
      if (!status.ok()) {
        // One line per entry, naming it: the text of a Thrift error spans
        // lines.
        std::string text = status.GetErrorMsg();
        std::replace(text.begin(), text.end(), '\n', ' ');
        LOG(ERROR) << "Error deserializing item: topic entry " << item.key << ": " << text;
        refuse(item.key);
        continue;
      }
      if (catalog_object.type == TCatalogObjectType::CATALOG) {
        update_req.__set_catalog_service_id(catalog_object.catalog.catalog_service_id);
        new_catalog_version = catalog_object.catalog_version;
      } else if ((catalog_object.type == TCatalogObjectType::FUNCTION ||
                  catalog_object.type == TCatalogObjectType::DATA_SOURCE) &&
                 LibCache::instance() != nullptr) {
        LibCache::instance()->SetNeedsRefresh(LibraryLocation(catalog_object));
      }
      update_req.updated_objects.push_back(std::move(catalog_object));
      updated_keys.push_back(&item.key);
    }

    std::vector<TCatalogObject> dropped_objects;
    for (const std::string& key : delta.topic_deletions) {
      if (taken(key, "")) continue;
      taken_catalog_entries_[key] = TakenTopicEntry();
      LOG(INFO) << "Catalog topic entry deletion: " << key;
      TCatalogObject catalog_object;
      Status status = TCatalogObjectFromEntryKey(key, &catalog_object);
      if (!status.ok()) {
        LOG(ERROR) << "Error parsing catalog topic entry deletion key: " << key << " "
                   << "Error: " << status.GetErrorMsg();
        refuse(key);
        continue;
      }
      if (catalog_object.type == TCatalogObjectType::DATABASE ||
          catalog_object.type == TCatalogObjectType::TABLE ||
          catalog_object.type == TCatalogObjectType::VIEW) {
        // The version the removal belongs to, so the planner keeps a newer
        // copy it already holds (the object dropped and made again here,
        // applied from the DDL's own result before this delta came).
        catalog_object.__set_catalog_version(new_catalog_version);
      }
      update_req.removed_objects.push_back(catalog_object);
      removed_keys.push_back(&key);
      if (catalog_object.type == TCatalogObjectType::FUNCTION ||
          catalog_object.type == TCatalogObjectType::DATA_SOURCE) {
        TCatalogObject dropped_object;
        if (frontend->GetCatalogObject(catalog_object, &dropped_object).ok() &&
            dropped_object.catalog_version <= new_catalog_version) {
          // A newer copy belongs to an object dropped and created again.
          dropped_objects.push_back(dropped_object);
        }
      }
    }

    TUpdateCatalogCacheResponse resp;
    Status status = frontend->UpdateCatalogCache(update_req, &resp);
    if (!status.ok()) {
      LOG(ERROR) << "There was an error processing the orvexd catalog update. Requesting"
                 << " a full topic update to recover: " << status.GetErrorMsg();
      subscriber_topic_updates->emplace_back();
      TTopicDelta& update = subscriber_topic_updates->back();
      update.__set_topic_name(CATALOG_TOPIC);
      update.__set_from_version(0);
      SetCatalogReady(false);
      if (LibCache::instance() != nullptr) LibCache::instance()->DropCache();
      // The planner holds none of it: the full topic asked for is taken
      // whole.
      taken_catalog_entries_.clear();
    } else {
      {
        std::lock_guard<std::mutex> l(catalog_version_lock_);
        catalog_update_info_.catalog_version = new_catalog_version;
        catalog_update_info_.catalog_topic_version = delta.to_version;
        catalog_update_info_.catalog_service_id = resp.catalog_service_id;
        NoteAppliedCatalogServiceId(resp.catalog_service_id);
      }
      SetCatalogReady(new_catalog_version > 0);
      if (OrvexdMetrics::CATALOG_CURR_VERSION != nullptr) {
        OrvexdMetrics::CATALOG_CURR_VERSION->Update(new_catalog_version);
      }
      // The planner's refusals count as the daemon's own: each is logged
      // here once, naming its entry, and one that the object alone decides
      // is passed over like them when a full update repeats it unchanged.
      for (const TCatalogObjectRefusal& refusal : resp.refused_objects) {
        const std::vector<const std::string*>& keys =
            refusal.removal ? removed_keys : updated_keys;
        if (refusal.index < 0 || static_cast<size_t>(refusal.index) >= keys.size()) {
          LOG(ERROR) << "The planner refused a catalog object the update does not hold (index "
                     << refusal.index << ")";
          continue;
        }
        const std::string& key = *keys[static_cast<size_t>(refusal.index)];
        std::string reason = refusal.reason.substr(0, 1024);
        std::replace(reason.begin(), reason.end(), '\n', ' ');
        LOG(ERROR) << "Catalog topic entry not applied by the planner: topic entry " << key << ": "
                   << reason;
        ++skipped;
        if (refusal.lasting) taken_catalog_entries_[key].refused = true;
      }
      UpdateCatalogMetrics().IgnoreError();
      if (skipped > 0 && OrvexdMetrics::CATALOG_SKIPPED_TOPIC_ENTRIES != nullptr) {
        OrvexdMetrics::CATALOG_SKIPPED_TOPIC_ENTRIES->Increment(skipped);
      }
      if (LibCache::instance() != nullptr) {
        for (const TCatalogObject& object : dropped_objects) {
          // A copy the planner answered without its member names no library.
          if ((object.type == TCatalogObjectType::FUNCTION && object.__isset.fn) ||
              (object.type == TCatalogObjectType::DATA_SOURCE && object.__isset.data_source)) {
            LibCache::instance()->RemoveEntry(LibraryLocation(object));
          }
        }
      }
    }
  }

  {
    std::lock_guard<std::mutex> l(catalog_version_lock_);
    min_subscriber_topic_version_ = delta.min_subscriber_topic_version;
  }
  catalog_version_cv_.notify_all();
}

void OrvexServer::WakeCatalogUpdateWaiters() {
  {
    // Taken so that a waiter between its test and its sleep cannot miss it.
    std::lock_guard<std::mutex> l(catalog_version_lock_);
  }
  catalog_version_cv_.notify_all();
}

Status OrvexServer::ProcessCatalogUpdateResult(const TCatalogUpdateResult& catalog_update_result,
                                               bool wait_for_all_subscribers,
                                               const std::function<Status()>& cancel_status) {
  const bool carries_object = catalog_update_result.__isset.updated_catalog_object ||
                              catalog_update_result.__isset.removed_catalog_object;
  // Without a subscriber no catalog delta ever arrives: a wait would hold
  // the client's thread for good. Apply what the result carries instead.
  if (carries_object && (!wait_for_all_subscribers || !catalog_updates_arrive_)) {
    TUpdateCatalogCacheRequest update_req;
    update_req.__set_is_delta(true);
    update_req.__set_catalog_service_id(catalog_update_result.catalog_service_id);
    if (catalog_update_result.__isset.updated_catalog_object) {
      update_req.updated_objects.push_back(catalog_update_result.updated_catalog_object);
    }
    if (catalog_update_result.__isset.removed_catalog_object) {
      update_req.removed_objects.push_back(catalog_update_result.removed_catalog_object);
    }
    TUpdateCatalogCacheResponse resp;
    Status status = exec_env_->frontend()->UpdateCatalogCache(update_req, &resp);
    if (!status.ok()) LOG(ERROR) << status.GetErrorMsg();
    return status;
  }
  if (!catalog_updates_arrive_) return Status::OK;

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(FLAGS_catalog_update_wait_timeout_s);
  // Waits while 'waiting' holds; OK, or the statement's cancel status, or
  // the time-out.
  auto wait = [&](std::unique_lock<std::mutex>* l, const std::function<bool()>& waiting,
                  const std::function<std::string()>& timeout_text) -> Status {
    while (waiting()) {
      if (cancel_status) {
        // Asked without the version lock: the statement's own lock may be
        // taken inside.
        l->unlock();
        Status cancelled = cancel_status();
        l->lock();
        if (!cancelled.ok()) return cancelled;
        if (!waiting()) break;
      }
      if (FLAGS_catalog_update_wait_timeout_s > 0) {
        if (catalog_version_cv_.wait_until(*l, deadline) == std::cv_status::timeout &&
            waiting()) {
          return Status(timeout_text());
        }
      } else {
        catalog_version_cv_.wait(*l);
      }
    }
    return Status::OK;
  };

  std::unique_lock<std::mutex> l(catalog_version_lock_);
  const int64_t min_req_catalog_version = catalog_update_result.version;
  const TUniqueId& service_id = catalog_update_result.catalog_service_id;
  // A catalog service other than the one applied here either was replaced
  // (its result is covered by what its successor publishes: nothing to wait
  // for) or is the successor itself, restarted while its topic has not
  // reached this daemon yet: then the result's version is only reached once
  // that service's objects are applied here, and the wait goes on until
  // they are, or until yet another service takes over. (The catalog keeps
  // its version across restarts, so a daemon already at the result's
  // version, whichever service it came from, has nothing to wait for.)
  const TUniqueId waited_from_service_id = catalog_update_info_.catalog_service_id;
  const bool from_unseen_service =
      service_id != waited_from_service_id &&
      std::find(applied_catalog_service_ids_.begin(), applied_catalog_service_ids_.end(),
                service_id) == applied_catalog_service_ids_.end();
  auto awaiting_service = [&] {
    return from_unseen_service &&
           catalog_update_info_.catalog_service_id == waited_from_service_id &&
           catalog_update_info_.catalog_version < min_req_catalog_version;
  };
  VLOG(1) << "Waiting for catalog version: " << min_req_catalog_version
          << " current version: " << catalog_update_info_.catalog_version;
  RETURN_IF_ERROR(wait(
      &l,
      [&] {
        return awaiting_service() ||
               (catalog_update_info_.catalog_service_id == service_id &&
                catalog_update_info_.catalog_version < min_req_catalog_version);
      },
      [&] {
        return "Timed out waiting for catalog version " + std::to_string(min_req_catalog_version) +
               " (applied " + std::to_string(catalog_update_info_.catalog_version) + ")";
      }));
  if (!wait_for_all_subscribers) return Status::OK;
  // A restarted catalog daemon publishes everything anew: nothing of the
  // old service's result is left to wait for.
  if (catalog_update_info_.catalog_service_id != service_id) return Status::OK;

  // The topic version at which this daemon saw the result's version, from
  // the result's own service.
  const int64_t min_req_topic_version = catalog_update_info_.catalog_topic_version;
  VLOG(1) << "Waiting for min subscriber topic version: " << min_req_topic_version
          << " current version: " << min_subscriber_topic_version_;
  return wait(
      &l,
      [&] {
        return catalog_update_info_.catalog_service_id == service_id &&
               min_subscriber_topic_version_ < min_req_topic_version;
      },
      [&] {
        return "Timed out waiting for min subscriber topic version " +
               std::to_string(min_req_topic_version) + " (applied " +
               std::to_string(min_subscriber_topic_version_) + ")";
      });
}

void OrvexServer::NoteAppliedCatalogServiceId(const TUniqueId& service_id) {
  // Enough to recognise the services of recent restarts.
  const size_t MAX_REMEMBERED = 32;
  if (!applied_catalog_service_ids_.empty() && applied_catalog_service_ids_.back() == service_id) {
    return;
  }
  auto it = std::find(applied_catalog_service_ids_.begin(), applied_catalog_service_ids_.end(),
                      service_id);
  if (it != applied_catalog_service_ids_.end()) applied_catalog_service_ids_.erase(it);
  applied_catalog_service_ids_.push_back(service_id);
  if (applied_catalog_service_ids_.size() > MAX_REMEMBERED) applied_catalog_service_ids_.pop_front();
}

Status OrvexServer::UpdateCatalogMetrics() {
  Frontend* frontend = exec_env_->frontend();
  TGetDbsResult dbs;
  RETURN_IF_ERROR(frontend->GetDbNames(nullptr, nullptr, &dbs));
  if (OrvexdMetrics::CATALOG_NUM_DBS != nullptr) {
    OrvexdMetrics::CATALOG_NUM_DBS->Update(static_cast<int64_t>(dbs.dbs.size()));
  }
  if (OrvexdMetrics::CATALOG_NUM_TABLES != nullptr) OrvexdMetrics::CATALOG_NUM_TABLES->Update(0);
  for (const std::string& db : dbs.dbs) {
    TGetTablesResult tables;
    RETURN_IF_ERROR(frontend->GetTableNames(db, nullptr, nullptr, &tables));
    if (OrvexdMetrics::CATALOG_NUM_TABLES != nullptr) {
      OrvexdMetrics::CATALOG_NUM_TABLES->Increment(static_cast<int64_t>(tables.tables.size()));
    }
  }
  return Status::OK;
}

OrvexServer::CatalogUpdateVersionInfo OrvexServer::catalog_update_info() {
  std::lock_guard<std::mutex> l(catalog_version_lock_);
  return catalog_update_info_;
}

int64_t OrvexServer::min_subscriber_topic_version() {
  std::lock_guard<std::mutex> l(catalog_version_lock_);
  return min_subscriber_topic_version_;
}

bool OrvexServer::OfferBackendCancellations(
    const std::map<TUniqueId, std::vector<TNetworkAddress>>& lost) {
  if (lost.empty()) return true;
  uint32_t queue_size = cancellation_queue_size_hook_ ? cancellation_queue_size_hook_()
                                                      : cancellation_pool_->GetQueueSize();
  if (queue_size + lost.size() > MAX_CANCELLATION_QUEUE_SIZE) return false;
  for (const auto& entry : lost) {
    std::stringstream cause;
    cause << "Cancelled due to unreachable orvexd(s): ";
    for (size_t i = 0; i < entry.second.size(); ++i) {
      if (i > 0) cause << ", ";
      cause << TNetworkAddressToString(entry.second[i]);
    }
    cancellation_pool_->Offer(CancellationWork(entry.first, Status(cause.str(), true), false));
  }
  return true;
}

int OrvexServer::CancelQueriesOnBackends(const std::vector<TNetworkAddress>& lost) {
  std::map<TUniqueId, std::vector<TNetworkAddress>> to_cancel;
  {
    std::lock_guard<std::mutex> l(query_locations_lock_);
    for (const TNetworkAddress& backend : lost) {
      auto it = query_locations_.find(backend);
      if (it == query_locations_.end()) continue;
      for (const TUniqueId& id : it->second) to_cancel[id].push_back(backend);
    }
  }
  return OfferBackendCancellations(to_cancel) ? static_cast<int>(to_cancel.size()) : 0;
}

void OrvexServer::MembershipCallback(const TopicDeltaMap& incoming_topic_deltas,
                                     std::vector<TTopicDelta>* subscriber_topic_updates) {
  auto topic = incoming_topic_deltas.find(MEMBERSHIP_TOPIC);
  if (topic == incoming_topic_deltas.end()) return;
  const TTopicDelta& delta = topic->second;

  if (!delta.is_delta) known_backends_.clear();
  for (const TTopicItem& item : delta.topic_entries) {
    TBackendDescriptor backend_descriptor;
    if (!DeserializeTopicValue(item.value, &backend_descriptor).ok()) {
      VLOG(2) << "Error deserializing topic item with key: " << item.key;
      continue;
    }
    known_backends_.insert(std::make_pair(item.key, backend_descriptor.address));
  }
  for (const std::string& key : delta.topic_deletions) known_backends_.erase(key);

  std::set<TNetworkAddress> current_membership;
  for (const auto& entry : known_backends_) current_membership.insert(entry.second);
  // This daemon's own backend is never lost to it: a daemon the statestore
  // dropped for missed heartbeats (stopped, or too busy) sees itself deleted
  // from the topic until it registers again, and cancelling its own
  // statements then would end work that nothing interrupted.
  current_membership.insert(MakeNetworkAddress(FLAGS_hostname, FLAGS_be_port));

  // What an earlier pass could not offer comes first; each query is
  // cancelled once, naming every lost backend once.
  std::map<TUniqueId, std::vector<TNetworkAddress>> queries_to_cancel;
  queries_to_cancel.swap(pending_backend_cancellations_);
  {
    std::lock_guard<std::mutex> l(query_locations_lock_);
    for (auto loc = query_locations_.begin(); loc != query_locations_.end();) {
      if (current_membership.count(loc->first) > 0) {
        ++loc;
        continue;
      }
      for (const TUniqueId& query_id : loc->second) {
        std::vector<TNetworkAddress>& addresses = queries_to_cancel[query_id];
        if (std::find(addresses.begin(), addresses.end(), loc->first) == addresses.end()) {
          addresses.push_back(loc->first);
        }
      }
      if (!loc->second.empty()) exec_env_->orvexd_client_cache()->CloseConnections(loc->first);
      loc = query_locations_.erase(loc);
    }
  }

  if (!OfferBackendCancellations(queries_to_cancel)) {
    if (cancellation_queue_full_count_++ % QUEUE_FULL_LOG_INTERVAL == 0) {
      LOG(WARNING) << "Cancellation queue is full";
    }
    pending_backend_cancellations_.swap(queries_to_cancel);
  }
}

}  // namespace orvex
