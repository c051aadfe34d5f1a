// Copyright (c) the Orvex developers.
//
// Runtime profiles: the tree of named counters, info strings, event timelines
// and time series that every query, fragment instance and operator keeps.
//
// Counters are written by execution threads without locks (one atomic
// instruction per update) and read by whoever prints, ships or merges the
// tree. Every container of a node has its own lock; a parent's children lock
// may be held while a child's locks are taken, never the other way round, and
// of two nodes merged into each other the destination is locked first.
//
// A node crosses process boundaries as a flat list of nodes in pre-order
// (TRuntimeProfileTree). Lists arrive from other daemons, so CreateFromThrift
// and Update check the whole list before they build or change anything and
// return an error for a malformed one.

#ifndef ORVEX_UTIL_RUNTIME_PROFILE_H
#define ORVEX_UTIL_RUNTIME_PROFILE_H

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "common/status.h"
#include "generated/RuntimeProfile_types.h"
#include "util/atomic.h"
#include "util/stopwatch.h"
#include "util/streaming-sampler.h"

namespace orvex {

class ObjectPool;

class RuntimeProfile {
 public:
  // A named 64-bit cell with a unit. DOUBLE_VALUE counters keep the bit
  // pattern of a double in the cell.
  class Counter {
   public:
    Counter(TCounterType::type type, int64_t value = 0) : value_(value), type_(type) {}
    virtual ~Counter() {}

    virtual void Update(int64_t delta) { value_ += delta; }

    // A plain store: no read-modify-write.
    virtual void Set(int64_t value) { value_ = value; }
    virtual void Set(double value) { value_ = DoubleToBits(value); }

    virtual int64_t value() const { return value_; }
    virtual double double_value() const { return BitsToDouble(value_); }

    // Atomically ORs 'bits' into the cell (bitmaps such as the disks a scan
    // touched).
    void BitOr(int64_t bits) { value_ |= bits; }

    TCounterType::type type() const { return type_; }

   protected:
    friend class RuntimeProfile;

    static int64_t DoubleToBits(double v) {
      int64_t bits;
      memcpy(&bits, &v, sizeof(bits));
      return bits;
    }
    static double BitsToDouble(int64_t bits) {
      double v;
      memcpy(&v, &bits, sizeof(v));
      return v;
    }

    AtomicInt<int64_t> value_;
    TCounterType::type type_;
  };

  // The inherited cell holds the peak; current_value() the value now. Lock
  // free: a concurrent reader may briefly see a current value above the peak.
  class HighWaterMarkCounter : public Counter {
   public:
    explicit HighWaterMarkCounter(TCounterType::type unit) : Counter(unit) {}

    void Update(int64_t delta) override { UpdateAndFetch(delta); }

    // As Update; returns the new current value, which the caller then need
    // not read again (the counter may be shared by many threads).
    int64_t UpdateAndFetch(int64_t delta) {
      int64_t v = current_value_.UpdateAndFetch(delta);
      RaisePeak(v);
      return v;
    }

    // Stores 'v' as the current value, then raises the peak to it.
    void Set(int64_t v) override {
      current_value_ = v;
      RaisePeak(v);
    }
    using Counter::Set;

    // Adds 'delta' unless the sum would exceed 'max'; a sum equal to 'max'
    // is accepted. False, changing nothing, when it would exceed.
    bool TryUpdate(int64_t delta, int64_t max) {
      while (true) {
        int64_t old_val = current_value_;
        int64_t new_val = old_val + delta;
        if (new_val > max) return false;
        if (current_value_.Swap(old_val, new_val)) {
          RaisePeak(new_val);
          return true;
        }
      }
    }

    int64_t current_value() const { return current_value_; }

   private:
    // The peak only grows, so once it is at least 'v' nothing needs writing;
    // the common case is one load instead of a compare-and-swap.
    void RaisePeak(int64_t v) {
      int64_t peak = value_;
      while (v > peak && !value_.Swap(peak, v)) peak = value_;
    }

    AtomicInt<int64_t> current_value_;
  };

  typedef std::function<int64_t()> DerivedCounterFunction;

  // Computes its value on every read; the inherited cell is not read by
  // value() (double_value() still reads it).
  class DerivedCounter : public Counter {
   public:
    DerivedCounter(TCounterType::type type, const DerivedCounterFunction& counter_fn)
      : Counter(type), counter_fn_(counter_fn) {}

    int64_t value() const override { return counter_fn_(); }

   private:
    DerivedCounterFunction counter_fn_;
  };

  // The mean of the latest value seen from each distinct source counter.
  // Written only through UpdateCounter, which runs under the counter-map
  // locks of both profiles involved; Update and Set are errors.
  class AveragedCounter : public Counter {
   public:
    explicit AveragedCounter(TCounterType::type type)
      : Counter(type), num_sources_(0), current_double_sum_(0.0), current_int_sum_(0) {}

    // Folds in the current value of 'new_counter', replacing what an earlier
    // call took from the same counter.
    void UpdateCounter(Counter* new_counter) { Fold(new_counter, Source(new_counter)); }

    void Update(int64_t delta) override { CHECK(false) << "averaged counters are read-only"; }
    void Set(int64_t value) override { CHECK(false) << "averaged counters are read-only"; }
    void Set(double value) override { CHECK(false) << "averaged counters are read-only"; }

    // The mean, taken when read: folding a source touches only its sum.
    int64_t value() const override;
    double double_value() const override { return BitsToDouble(value()); }

   private:
    friend class RuntimeProfile;

    // The cell that holds the last value (bit pattern) taken from 'source';
    // made, and the source counted, on first sight. Cells never move, so a
    // source's links keep theirs while others join. Callers serialise the
    // calls (an averaged node calls it under its counter lock).
    int64_t* Source(Counter* source);

    // Replaces in the sum what '*last' holds by the source's current value.
    // Lock free; the calls for one source are not concurrent.
    void Fold(const Counter* source, int64_t* last);

    // Source counter to the last value (bit pattern) taken from it.
    std::unordered_map<Counter*, int64_t> counter_value_map_;
    std::atomic<int64_t> num_sources_;
    std::atomic<double> current_double_sum_;
    std::atomic<int64_t> current_int_sum_;
  };

  // A named timeline of labelled events; the name is the key in the
  // profile's map. Timestamps are nanoseconds of the sequence's own
  // stopwatch, which runs from Start().
  class EventSequence {
   public:
    EventSequence() {}

    // Rebuilds a received sequence; its stopwatch never runs. The two lists
    // have the same length.
    EventSequence(const std::vector<int64_t>& timestamps,
                  const std::vector<std::string>& labels);

    virtual ~EventSequence() {}

    void Start() {
      std::lock_guard<std::mutex> l(lock_);
      sw_.Start();
    }

    // Appends (label, time since Start()).
    void MarkEvent(const std::string& label) {
      std::lock_guard<std::mutex> l(lock_);
      events_.push_back(std::make_pair(label, static_cast<int64_t>(sw_.ElapsedTime())));
    }

    // Appends (label, 'timestamp'): an event timed by another clock (one
    // that started before this sequence, or another process's).
    void AddEvent(const std::string& label, int64_t timestamp) {
      std::lock_guard<std::mutex> l(lock_);
      events_.push_back(std::make_pair(label, timestamp));
    }

    int64_t num_events() {
      std::lock_guard<std::mutex> l(lock_);
      return static_cast<int64_t>(events_.size());
    }

    virtual int64_t ElapsedTime() {
      std::lock_guard<std::mutex> l(lock_);
      return sw_.ElapsedTime();
    }

    typedef std::pair<std::string, int64_t> Event;
    typedef std::vector<Event> EventList;

    // Replaces '*events' with the events in marking order.
    void GetEvents(EventList* events) {
      events->clear();
      std::lock_guard<std::mutex> l(lock_);
      events->insert(events->end(), events_.begin(), events_.end());
    }

   private:
    std::mutex lock_;
    EventList events_;
    MonotonicStopWatch sw_;
  };

  typedef StreamingSampler<int64_t, 64> TimeSeriesSampler;

  // A value sampled at a fixed period by the periodic counter updater, or a
  // series rebuilt from another daemon's profile (which is never sampled).
  class TimeSeriesCounter {
   public:
    TimeSeriesCounter(const std::string& name, TCounterType::type type,
                      const DerivedCounterFunction& fn)
      : name_(name), type_(type), sample_fn_(fn), samples_(500) {}

    TimeSeriesCounter(const std::string& name, TCounterType::type type, int period,
                      const std::vector<int64_t>& values)
      : name_(name), type_(type), samples_(period, values) {}

    // Takes one sample from the sample function covering 'ms' milliseconds.
    // Called by the periodic counter updater.
    void AddSample(int ms) { samples_.AddSample(sample_fn_(), ms); }

    void ToThrift(TTimeSeriesCounter* counter);

    std::string DebugString() const {
      return "Counter=" + name_ + "\n" + samples_.DebugString("");
    }

    const std::string& name() const { return name_; }
    TCounterType::type type() const { return type_; }

   private:
    friend class RuntimeProfile;

    std::string name_;
    TCounterType::type type_;
    DerivedCounterFunction sample_fn_;
    TimeSeriesSampler samples_;
  };

  // The counters one thread's resource use is added to (AddThreadCounters).
  struct ThreadCounters {
    Counter* total_time_;                // wall clock, TIME_NS
    Counter* user_time_;                 // user CPU, TIME_NS
    Counter* sys_time_;                  // system CPU, TIME_NS
    Counter* voluntary_context_switches_;
    Counter* involuntary_context_switches_;
  };

  // Name of the parent of top-level counters in the child-counter map.
  static const std::string ROOT_COUNTER;
  static const std::string TOTAL_TIME_COUNTER_NAME;
  static const std::string ASYNC_TIME_COUNTER_NAME;
  static const std::string INACTIVE_TIME_COUNTER_NAME;

  // 'pool' owns everything the node creates and must outlive the node.
  // An averaged node (is_averaged_profile) is written only by UpdateAverage.
  RuntimeProfile(ObjectPool* pool, const std::string& name, bool is_averaged_profile = false);

  // Stops every periodic counter, bucket list and time series the node
  // registered, so the updater no longer touches them; frees nothing.
  ~RuntimeProfile();

  RuntimeProfile(const RuntimeProfile&) = delete;
  RuntimeProfile& operator=(const RuntimeProfile&) = delete;

  // Wire form ------------------------------------------------------------

  // Rebuilds a tree received from another daemon into 'pool'; '*profile' is
  // null for an empty list. A malformed list (see Update) gives an error
  // and builds nothing.
  static Status CreateFromThrift(ObjectPool* pool, const TRuntimeProfileTree& profiles,
                                 RuntimeProfile** profile);

  // Rebuilds the subtree that starts at '*idx' and advances '*idx' past it.
  // On error nothing is built and '*idx' is unchanged.
  static Status CreateFromThrift(ObjectPool* pool, const std::vector<TRuntimeProfileNode>& nodes,
                                 int* idx, RuntimeProfile** profile);

  // Merges a received tree into this one; the list's root is this node.
  // Counter values, info strings and time series samples are replaced by the
  // received ones; new counters, info strings, series and children are
  // added; nothing is removed; a received counter whose unit differs from
  // the local one is logged and dropped. A list that is malformed (ends before every
  // announced child, has nodes after the root's subtree, an unknown counter
  // unit, a display-order key without a value, unequal timestamp and label
  // lists, a series of more samples than a sampler holds, nesting deeper than
  // kMaxWireDepth) is rejected as a whole with an error and changes nothing.
  Status Update(const TRuntimeProfileTree& thrift_profile);
  // As Update, and sets '*grew' when a counter, a child counter entry or a
  // child was added anywhere in the tree (left alone otherwise).
  Status Update(const TRuntimeProfileTree& thrift_profile, bool* grew);

  // Merges the subtree at '*idx' into this node and advances '*idx' past it.
  // On error nothing changes and '*idx' is unchanged.
  Status Update(const std::vector<TRuntimeProfileNode>& nodes, int* idx);

  // Replaces 'tree->nodes' with this subtree in pre-order.
  void ToThrift(TRuntimeProfileTree* tree) const;
  // Appends this node and its subtree to 'nodes' in pre-order.
  void ToThrift(std::vector<TRuntimeProfileNode>* nodes) const;

  // Received trees may nest at most this deep: deeper ones are refused
  // rather than risk the stack of the thread that rebuilds or prints them.
  static constexpr int kMaxWireDepth = 1000;

  // Merging and averaging --------------------------------------------------

  // Folds 'other', a plain tree, into this averaged tree: each counter
  // becomes the mean over the source trees' latest values (AsyncTotalTime and
  // InactiveTotalTime are left out), missing children are created. A counter
  // whose unit differs from the averaged one is logged and left out. Then
  // computes the local times. Calls for one source are not concurrent.
  void UpdateAverage(RuntimeProfile* other);

  // Which averaged counter each counter of one source tree feeds, kept by
  // the caller for that source: a later average of a source of the same
  // shape folds its values along the links, without finding counters and
  // children by name under the average's locks and without allocating.
  class AverageLinks {
   public:
    bool empty() const { return links_.empty(); }

    // Folds the source's current values in and computes the averaged tree's
    // local times. The source must have gained no counter or child since
    // the links were made (UpdateAverage makes them again).
    void Apply();

   private:
    friend class RuntimeProfile;
    struct Link {
      AveragedCounter* averaged;
      const Counter* source;
      int64_t* last;
    };
    std::vector<Link> links_;
    RuntimeProfile* averaged_ = nullptr;
  };

  // As UpdateAverage(other), and makes 'links' anew for 'other'.
  void UpdateAverage(RuntimeProfile* other, AverageLinks* links);

  // Divides every counter of the subtree by 'n' (> 0), truncating.
  void Divide(int n);

  // Children --------------------------------------------------------------

  // Adds 'child' (not owned) at the end, or directly after 'location' when
  // given (which must be a child). A child name already present is ignored.
  // 'indent' shifts the child's printed lines two more spaces.
  void AddChild(RuntimeProfile* child, bool indent = true, RuntimeProfile* location = nullptr);

  // Replaces '*children' with the children in name order.
  void GetChildren(std::vector<RuntimeProfile*>* children);

  // Appends every descendant in pre-order, siblings in name order.
  void GetAllChildren(std::vector<RuntimeProfile*>* children);

  // Sorts the display order of the children with 'cmp' on (child, indent)
  // pairs. Not stable.
  template <class Compare>
  void SortChildren(const Compare& cmp) {
    std::lock_guard<std::mutex> l(children_lock_);
    std::sort(children_.begin(), children_.end(), cmp);
  }

  // Info strings -----------------------------------------------------------

  // A new key goes to the end of the display order; an existing one gets the
  // new value and keeps its place.
  void AddInfoString(const std::string& key, const std::string& value);

  // A copy of the value, taken under the lock, or nothing for an absent key.
  std::optional<std::string> GetInfoString(const std::string& key) const;

  // Counters ---------------------------------------------------------------

  // The counter of that name, created (with value 0) under 'parent_counter_name'
  // when missing. An existing counter is returned as it is, whatever its
  // unit. The parent must be ROOT_COUNTER or an existing counter.
  Counter* AddCounter(const std::string& name, TCounterType::type type,
                      const std::string& parent_counter_name = ROOT_COUNTER);

  // As AddCounter, for a high-water-mark counter. A name held by a counter
  // of another kind is a programming error.
  HighWaterMarkCounter* AddHighWaterMarkCounter(
      const std::string& name, TCounterType::type type,
      const std::string& parent_counter_name = ROOT_COUNTER);

  // A counter computed by 'counter_fn' on each read; null (and nothing added)
  // when the name is taken.
  DerivedCounter* AddDerivedCounter(const std::string& name, TCounterType::type type,
                                    const DerivedCounterFunction& counter_fn,
                                    const std::string& parent_counter_name = ROOT_COUNTER);

  // The five counters of a ThreadCounterMeasurement, named 'prefix' followed
  // by TotalWallClockTime (with UserTime and SysTime below it),
  // VoluntaryContextSwitches and InvoluntaryContextSwitches.
  ThreadCounters* AddThreadCounters(const std::string& prefix);

  // The counter of that name or null.
  Counter* GetCounter(const std::string& name);

  // Appends this node's counter of that name, then its descendants' in
  // display order (pre-order).
  void GetCounters(const std::string& name, std::vector<Counter*>* counters);

  // Periodic counters (kept by the periodic counter updater) -------------

  // The rate per second of 'src_counter' (UNIT or BYTES) since creation.
  Counter* AddRateCounter(const std::string& name, Counter* src_counter);
  Counter* AddRateCounter(const std::string& name, const DerivedCounterFunction& fn,
                          TCounterType::type dst_type);

  // The running average (DOUBLE_VALUE) of a UNIT counter or a function.
  Counter* AddSamplingCounter(const std::string& name, Counter* src_counter);
  Counter* AddSamplingCounter(const std::string& name, const DerivedCounterFunction& fn);

  // Counts 'src_counter''s value into 'buckets' (the caller's) at every
  // update pass, until the node is destroyed.
  void RegisterBucketingCounters(Counter* src_counter, std::vector<Counter*>* buckets);

  // Event sequences and time series ----------------------------------------

  // The sequence of that name, created empty when missing.
  EventSequence* AddEventSequence(const std::string& name);
  EventSequence* GetEventSequence(const std::string& name) const;

  // The series of that name, created and registered with the updater when
  // missing. 'fn' runs on the updater's thread and must not take this node's
  // locks.
  TimeSeriesCounter* AddTimeSeriesCounter(const std::string& name, TCounterType::type type,
                                          const DerivedCounterFunction& fn);
  TimeSeriesCounter* AddTimeSeriesCounter(const std::string& name, Counter* src_counter);

  // Identity and time ----------------------------------------------------

  const std::string& name() const { return name_; }
  // Does not re-key the node in its parent. For set-up time only.
  void set_name(const std::string& name) { name_ = name; }
  int64_t metadata() const { return metadata_; }
  void set_metadata(int64_t md) { metadata_ = md; }

  // The built-in time counters are made with the node and never replaced.
  Counter* total_time_counter() { return total_time_; }
  Counter* total_async_timer() { return async_time_; }
  Counter* inactive_timer() { return inactive_time_; }
  int64_t local_time() const { return local_time_ns_; }

  // Splits each node's TotalTime into its own share and its children's,
  // recursively. Does nothing when 'total_time' is 0.
  void ComputeTimeInProfile();
  void ComputeTimeInProfile(int64_t total_time);

  // Text and archive forms -------------------------------------------------

  // The indented text of the subtree; every line of this node starts with
  // 'prefix'. Leaves 's' in fixed-point notation with precision 2.
  void PrettyPrint(std::ostream* s, const std::string& prefix = "") const;
  // The same text appended to 'out'.
  void PrettyPrint(std::string* out, const std::string& prefix = "") const;

  typedef std::map<std::string, Counter*> CounterMap;
  typedef std::map<std::string, std::set<std::string>> ChildCounterMap;

  // The lines of the counters below 'counter_name', recursively. A counter
  // reached again below itself (a cycle that merged reports can form) is
  // not followed a second time.
  static void PrintChildCounters(const std::string& prefix, const std::string& counter_name,
                                 const CounterMap& counter_map,
                                 const ChildCounterMap& child_counter_map, std::ostream* s);

  // base64(zlib(compact Thrift(ToThrift()))): one line of text for the
  // profile log. Empty when the tree cannot be serialised or compressed.
  // Defined in library orvex_profile_archive (util/runtime-profile-archive.cc).
  std::string SerializeToArchiveString() const;
  void SerializeToArchiveString(std::stringstream* out) const;

  // Static helpers ------------------------------------------------------------

  // 'total_counter' (BYTES or UNIT) per second of 'timer' (TIME_NS); 0 for a
  // timer at 0.
  static int64_t UnitsPerSecond(const Counter* total_counter, const Counter* timer);

  static int64_t CounterSum(const std::vector<Counter*>* counters);

 private:
  friend class RuntimeProfileTestPeer;

  typedef std::vector<std::pair<RuntimeProfile*, bool>> ChildVector;
  typedef std::map<std::string, EventSequence*> EventSequenceMap;
  typedef std::map<std::string, TimeSeriesCounter*> TimeSeriesCounterMap;

  // Checks the subtree of 'nodes' that starts at 'idx'; '*end' becomes the
  // index after it.
  static Status ValidateThrift(const std::vector<TRuntimeProfileNode>& nodes, int idx,
                               int* end);

  // The recursive steps behind the public forms, on lists already checked.
  static RuntimeProfile* CreateFromValidThrift(ObjectPool* pool,
                                               const std::vector<TRuntimeProfileNode>& nodes,
                                               int* idx);
  // 'grew', when given, is set as Update's.
  void UpdateFromValidThrift(const std::vector<TRuntimeProfileNode>& nodes, int* idx,
                             bool* grew = nullptr);

  // The structural half of UpdateAverage: finds or makes the averaged
  // counter and child for each of 'other''s, and appends a link per counter.
  void LinkAverage(RuntimeProfile* other, std::vector<AverageLinks::Link>* links);

  // ComputeTimeInProfile as running it at every node of an averaged tree
  // from the leaves up leaves it: a node's times are computed when it or a
  // node above it ('enclosing_total') has a total.
  void ComputeAveragedTimes(bool enclosing_total);

  // Sets the local times from the node's total and its children's.
  void SetLocalTime(int64_t own_total, int64_t total_child_time);

  // Storage for the counters a node makes: one allocation (and one pool
  // entry) serves many counters, which live as long as the pool, as before.
  class CounterBlock;

  // A counter of type T made in the node's current block, or in a new one
  // of at least 'min_bytes' of room when it is full (caller holds
  // counter_map_lock_, or owns a node no other thread sees yet).
  template <class T, class... Args>
  T* NewCounterLocked(size_t min_bytes, Args&&... args);

  // Enters 'counter' under 'name' at 'pos' (FindCounterPosLocked's answer
  // for it) and below 'parent_counter_name' (caller holds
  // counter_map_lock_).
  template <class T>
  T* AddCounterLocked(CounterMap::iterator pos, const std::string& name, T* counter,
                      const std::string& parent_counter_name);
  // Where 'name' is or would go in counter_map_ (caller holds
  // counter_map_lock_); '*found' says which.
  CounterMap::iterator FindCounterPosLocked(const std::string& name, bool* found);

  // AddInfoString with info_strings_lock_ held.
  void AddInfoStringLocked(const std::string& key, const std::string& value);

  // A parent counter's children: their names in name order, pointing at
  // the keys of counter_map_ (or of foreign_child_names_), so that a new
  // counter costs no tree node and no name copy here.
  typedef std::vector<const std::string*> ChildNames;
  typedef std::map<std::string, ChildNames> ChildIndex;

  // Merges 'src' into child_counter_map_ (caller holds counter_map_lock_);
  // true when an entry was added.
  bool MergeChildCounters(const ChildCounterMap& src);
  bool MergeChildCounters(const ChildIndex& src);
  // Enters 'name' among '*names' unless it is there (caller holds
  // counter_map_lock_); true when entered. 'stored', when given, is where
  // the name is kept (a key of counter_map_).
  bool AddChildNameLocked(const std::string& name, ChildNames* names,
                          const std::string* stored = nullptr);

  // One line of PrintChildCounters: a counter 'depth' levels below the
  // counter the walk started from, its name pointing into the walked map.
  struct CounterLine {
    int depth;
    const std::string* name;
    Counter* counter;
  };
  // The lines below 'counter_name' in print order; 'path' holds the names on
  // the way down (empty at the start).
  template <class Children>
  static void CollectChildCounters(const std::string& counter_name,
                                   const CounterMap& counter_map, const Children& child_counter_map,
                                   int depth, std::vector<const std::string*>* path,
                                   std::vector<CounterLine>* lines);
  static void PrintCounterLines(const std::string& prefix, const std::vector<CounterLine>& lines,
                                std::string* out);

  ObjectPool* pool_;
  std::string name_;
  int64_t metadata_;
  bool is_averaged_profile_;

  // Guards counter_map_, child_counter_map_ and bucketing_counters_.
  mutable std::mutex counter_map_lock_;
  CounterMap counter_map_;
  // Parent counter name to the names of its child counters; top-level ones
  // under ROOT_COUNTER.
  ChildIndex child_counter_map_;
  // The names a received tree lists as child counters without sending the
  // counter itself: they need storage of their own.
  std::set<std::string> foreign_child_names_;
  std::set<std::vector<Counter*>*> bucketing_counters_;
  // Where the next counter is made (owned by pool_); null until the first.
  CounterBlock* counter_block_ = nullptr;
  // Room of the next block made: it doubles from block to block, so a node
  // of few counters wastes little and one of many allocates rarely.
  size_t next_block_bytes_;

  // Guards child_map_ and children_.
  mutable std::mutex children_lock_;
  std::map<std::string, RuntimeProfile*> child_map_;
  // Display order, with each child's indent flag.
  ChildVector children_;

  mutable std::mutex info_strings_lock_;
  std::map<std::string, std::string> info_strings_;
  std::vector<std::string> info_strings_display_order_;

  mutable std::mutex event_sequences_lock_;
  EventSequenceMap event_sequence_map_;

  mutable std::mutex time_series_counter_map_lock_;
  TimeSeriesCounterMap time_series_counter_map_;

  // The built-in time counters of a plain node; an averaged node's are
  // AveragedCounters in the pool.
  Counter counter_total_time_;
  Counter total_async_timer_;
  Counter inactive_timer_;

  // What total_time_counter() and the other two return: the entries of
  // counter_map_ under their names.
  Counter* total_time_;
  Counter* async_time_;
  Counter* inactive_time_;

  // Results of the last ComputeTimeInProfile; read by printing. Atomic so
  // that a page printing the tree while a report recomputes them reads whole
  // values.
  std::atomic<double> local_time_percent_;
  std::atomic<int64_t> local_time_ns_;
};

// A profile's archive string as the tree stood when the snapshot was taken.
// Taking it writes only the compact wire bytes; the compression and the
// base64 text are made once, on the first read of 'text' (most archived
// statements are never read back), and give the bytes that
// SerializeToArchiveString would have given at the moment of the snapshot.
// Shared between copies of a record; 'text' may be read from any thread.
// Defined in library orvex_profile_archive (util/runtime-profile-archive.cc).
class ProfileArchive {
 public:
  // The tree's wire form now. A tree that cannot be serialised reads as "".
  static std::shared_ptr<const ProfileArchive> Take(const RuntimeProfile& profile);
  // An archive whose text is already known.
  static std::shared_ptr<const ProfileArchive> FromText(std::string text);

  // The archive string; computed on the first call.
  const std::string& text() const;
  // Whether the text has been computed (for tests and memory accounting).
  bool encoded() const;

  ProfileArchive() = default;

 private:
  mutable std::once_flag once_;
  mutable std::atomic<bool> encoded_{false};
  // The compact wire bytes until the text is made, then released.
  mutable std::string wire_;
  mutable std::string text_;
};

// Adds its running time to a TIME_NS counter when it goes out of scope. A
// null counter makes an inactive timer that reads no clock. One thread only.
template <class T>
class ScopedTimer {
 public:
  explicit ScopedTimer(RuntimeProfile::Counter* counter) : counter_(counter), running_(false) {
    if (counter == nullptr) return;
    CHECK(counter->type() == TCounterType::TIME_NS);
    Start();
  }

  // Pause and resume; only running time is counted.
  void Stop() {
    if (counter_ == nullptr) return;
    sw_.Stop();
    running_ = false;
  }
  void Start() {
    if (counter_ == nullptr) return;
    sw_.Start();
    running_ = true;
  }

  // Adds the time counted since construction or the last update, every
  // interval since then included, and goes on counting from now.
  void UpdateCounter() {
    if (counter_ != nullptr) counter_->Update(TakeElapsed());
  }

  // Adds the time counted so far and detaches from the counter, so that
  // nothing more is added.
  void ReleaseCounter() {
    UpdateCounter();
    counter_ = nullptr;
  }

  ~ScopedTimer() {
    Stop();
    UpdateCounter();
  }

  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  // While it runs, the stopwatch reports only its open interval; stopping it
  // closes that interval into the total of the paused ones.
  int64_t TakeElapsed() {
    sw_.Stop();
    int64_t total = static_cast<int64_t>(sw_.ElapsedTime());
    sw_ = T();
    if (running_) sw_.Start();
    return total;
  }

  T sw_;
  RuntimeProfile::Counter* counter_;
  bool running_;
};

// Measures the calling thread's wall time, CPU times and context switches
// from construction to Stop() (or destruction) and adds them to a
// ThreadCounters record once. Lives on the measured thread's stack.
class ThreadCounterMeasurement {
 public:
  explicit ThreadCounterMeasurement(RuntimeProfile::ThreadCounters* counters);
  ~ThreadCounterMeasurement() { Stop(); }

  ThreadCounterMeasurement(const ThreadCounterMeasurement&) = delete;
  ThreadCounterMeasurement& operator=(const ThreadCounterMeasurement&) = delete;

  // Adds the deltas; later calls do nothing.
  void Stop();

 private:
  bool stop_;
  rusage usage_base_;
  MonotonicStopWatch sw_;
  RuntimeProfile::ThreadCounters* counters_;
};

}  // namespace orvex

#endif
