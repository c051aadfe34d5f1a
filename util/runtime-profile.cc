// Copyright (c) the Orvex developers.

#include "util/runtime-profile.h"

#include <iomanip>
#include <memory>
#include <ostream>

#include "gutil/strings/substitute.h"
#include "rpc/thrift-util.h"
#include "util/debug-util.h"
#include "util/object-pool.h"
#include "util/periodic-counter-updater.h"
#include "util/url-coding.h"

using std::string;
using std::vector;

namespace orvex {

// Builds, merges, averages and prints a tree of named counters, info strings, event sequences and
// time series. Each node keeps its counters in a name-ordered map, plus an index from a parent
// counter's name to its child names; objects live in the node's pool, and separate locks guard the
// counters, info strings, sequences, series and children. A tree crosses the wire as a pre-order
// list of nodes, which ValidateThrift walks before CreateFromValidThrift or UpdateFromValidThrift
// consume it unchecked. UpdateAverage first links an instance's counters to averaged ones and then
// folds in what changed. The local times shown by PrettyPrint are those last stored by
// ComputeTimeInProfile or ComputeAveragedTimes.
const string RuntimeProfile::ROOT_COUNTER;  // NOLINT: the empty name
const string RuntimeProfile::TOTAL_TIME_COUNTER_NAME = "TotalTime";
const string RuntimeProfile::ASYNC_TIME_COUNTER_NAME = "AsyncTotalTime";
const string RuntimeProfile::INACTIVE_TIME_COUNTER_NAME = "InactiveTotalTime";

// ---------------------------------------------------------------------------
// Counters, sequences and series

namespace {
// The first block's room: a handful of plain counters.
constexpr size_t kFirstCounterBlockBytes = 256;
// Caps the doubling of block sizes only; a single request for more than this still gets a block of
// its full size.
constexpr size_t kMaxCounterBlockBytes = 4096;
// Room made for a parent counter's first child names.
constexpr size_t kFirstChildNames = 8;
}  // namespace

// Counters of any kind laid out one after another in the memory that follows
// the block's header, each behind a word holding its size; destroyed with the
// block, in the order they were made. A node's start makes dozens of
// counters, and a block makes them without an allocation and a pool entry
// each.
class RuntimeProfile::CounterBlock {
 public:
  // The header and the counters' room are one allocation, so the block must come from here: a
  // CounterBlock made any other way would have nothing behind it for data() to point at.
  static CounterBlock* Make(size_t bytes) {
    void* memory = ::operator new(sizeof(CounterBlock) + bytes);
    return new (memory) CounterBlock(bytes);
  }

  // The space for the object behind the header comes from Make.
  static void operator delete(void* p) { ::operator delete(p); }

  // Room a counter of type T takes.
  template <class T>
  static constexpr size_t Footprint() {
    // One word for the stored size plus the rounded object. New advances by this same amount, so a
    // block of n footprints holds exactly n counters of that type.
    return sizeof(size_t) + RoundUp(sizeof(T));
  }

  // Null when the block has no room left for a T.
  template <class T, class... Args>
  T* New(Args&&... args) {
    static_assert(alignof(T) <= alignof(size_t), "counters align to a word");
    // The subtraction cannot wrap, since used_ grows only after this test has passed. On null the
    // arguments have not been consumed, which lets NewCounterLocked forward them a second time.
    if (capacity_ - used_ < Footprint<T>()) return nullptr;
    unsigned char* at = data() + used_;
    const size_t size = RoundUp(sizeof(T));
    // The destructor reads this word back to step to the next counter, as it no longer knows which
    // type was built here.
    memcpy(at, &size, sizeof(size));
    T* counter = new (at + sizeof(size_t)) T(std::forward<Args>(args)...);
    // Advanced only after the constructor has returned, so a constructor that throws leaves
    // nothing half built for the destructor to visit.
    used_ += Footprint<T>();
    return counter;
  }

  // Walks the size words from the start up to used_. The object is reached as a plain Counter
  // without knowing its type, so a type placed in a block must have its Counter base at its very
  // start and rely on Counter's virtual destructor.
  ~CounterBlock() {
    for (size_t at = 0; at < used_;) {
      size_t size;
      memcpy(&size, data() + at, sizeof(size));
      reinterpret_cast<Counter*>(data() + at + sizeof(size_t))->~Counter();
      at += sizeof(size_t) + size;
    }
  }

  CounterBlock(const CounterBlock&) = delete;
  CounterBlock& operator=(const CounterBlock&) = delete;

 private:
  explicit CounterBlock(size_t capacity) : capacity_(capacity) {}

  // Rounds up to a whole number of words so that the next size word and object stay aligned. With
  // 8-byte words, 20 becomes (20 + 7) / 8 * 8 = 24, and 24 stays 24.
  static constexpr size_t RoundUp(size_t n) {
    return (n + alignof(size_t) - 1) / alignof(size_t) * alignof(size_t);
  }

  // The room begins right after the header, at the address one past this object; that address is
  // valid only because Make allocated beyond it.
  unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }

  const size_t capacity_;
  size_t used_ = 0;
};

// With a whole number of words in a Counter, rounding adds nothing to it, so the footprint of a
// plain counter is just its size and one word.
static_assert(sizeof(RuntimeProfile::Counter) % alignof(size_t) == 0, "word-sized counters");

// Tries the current block and starts a new one when it is full; whatever room the old block had
// left stays unused. The caller holds counter_map_lock_, or owns a node not yet shared, because
// counter_block_ and next_block_bytes_ are changed without a lock here.
template <class T, class... Args>
T* RuntimeProfile::NewCounterLocked(size_t min_bytes, Args&&... args) {
  T* counter = nullptr;
  if (counter_block_ != nullptr) counter = counter_block_->New<T>(std::forward<Args>(args)...);
  if (counter != nullptr) return counter;
  // The largest of the three wins: the growing default, the caller's known need, and one counter
  // of this type. The last guarantees that the second New below cannot return null.
  const size_t bytes = std::max({next_block_bytes_, min_bytes, CounterBlock::Footprint<T>()});
  // The default goes 256, 512, 1024, 2048, 4096 and then stays, so a node with few counters takes
  // little memory and one with many needs few allocations.
  next_block_bytes_ = std::min(next_block_bytes_ * 2, kMaxCounterBlockBytes);
  // The pool owns the block and with it the counters inside, so no counter from a block may be
  // added to a pool or deleted by itself.
  counter_block_ = pool_->Add(CounterBlock::Make(bytes));
  return counter_block_->New<T>(std::forward<Args>(args)...);
}

// Registers a source and returns the cell holding the value last folded from it. LinkAverage calls
// this under the averaged node's counter_map_lock_, which guards the map.
int64_t* RuntimeProfile::AveragedCounter::Source(Counter* source) {
  CHECK(source->type_ == type_);
  // A source seen before keeps its old cell and is not counted twice. Linking the same instance
  // again therefore makes Fold add only what changed since the last time.
  auto inserted = counter_value_map_.emplace(source, 0);
  if (inserted.second) num_sources_.fetch_add(1, std::memory_order_relaxed);
  return &inserted.first->second;
}

// Adds to the sum only the difference from the source's last folded value, so repeated reports do
// not count twice: with 40 folded before and 55 now, 15 is added, and a later drop to 50 adds -5.
// The sum is atomic and can take folds of different sources at once, but the last value is a plain
// word, so two folds of one source must not overlap.
void RuntimeProfile::AveragedCounter::Fold(const Counter* source, int64_t* last) {
  const int64_t new_val = source->value();
  const int64_t old_val = *last;
  // Most counters of a running instance do not move between two reports.
  if (new_val == old_val) return;
  *last = new_val;
  // A double travels as its bit pattern in an int64, and the difference of two bit patterns means
  // nothing, so both are turned back into doubles before subtracting.
  if (type_ == TCounterType::DOUBLE_VALUE) {
    const double delta = BitsToDouble(new_val) - BitsToDouble(old_val);
    double sum = current_double_sum_.load(std::memory_order_relaxed);
    // A failed exchange reloads sum with the current total, so the next attempt adds the same
    // delta to the fresh value and no other thread's addition is lost.
    while (!current_double_sum_.compare_exchange_weak(sum, sum + delta,
                                                      std::memory_order_relaxed)) {
    }
  } else {
    current_int_sum_.fetch_add(new_val - old_val, std::memory_order_relaxed);
  }
}

// The mean over all sources registered by Source, whether or not their values are folded in yet:
// with sources at 10 and 25 the sum 35 gives 17, as integers truncate. Between linking and folding
// a new source counts as zero. The count and the sum are read separately, so a reader running
// beside a fold may see one without the other.
int64_t RuntimeProfile::AveragedCounter::value() const {
  const int64_t num_sources = num_sources_.load(std::memory_order_relaxed);
  if (num_sources == 0) return 0;
  if (type_ == TCounterType::DOUBLE_VALUE) {
    return DoubleToBits(current_double_sum_.load(std::memory_order_relaxed) / num_sources);
  }
  return current_int_sum_.load(std::memory_order_relaxed) / num_sources;
}

RuntimeProfile::EventSequence::EventSequence(const vector<int64_t>& timestamps,
                                             const vector<string>& labels) {
  // The loop below indexes both lists by one position. Lists from the wire have passed the same
  // test in ValidateNode, so a malformed report is refused there and does not stop the process
  // here.
  CHECK(timestamps.size() == labels.size());
  events_.reserve(timestamps.size());
  for (size_t i = 0; i < timestamps.size(); ++i) events_.emplace_back(labels[i], timestamps[i]);
}

void RuntimeProfile::TimeSeriesCounter::ToThrift(TTimeSeriesCounter* counter) {
  counter->name = name_;
  counter->type = type_;
  int num_samples;
  int period;
  SpinLock* lock;
  // GetSamples returns with the spin lock held and a pointer into the sampler's own buffer, so the
  // samples are copied before the Unlock and the pointer is not used after it.
  const int64_t* samples = samples_.GetSamples(&num_samples, &period, &lock);
  counter->values.assign(samples, samples + num_samples);
  lock->Unlock();
  counter->period_ms = period;
}

// Turns a total and a timer into a rate, for example 3000 units in 1,500,000,000 ns are 1.5 s and
// give 2000 per second. The fraction is dropped.
int64_t RuntimeProfile::UnitsPerSecond(const Counter* total_counter, const Counter* timer) {
  CHECK(total_counter->type() == TCounterType::BYTES
        || total_counter->type() == TCounterType::UNIT);
  CHECK(timer->type() == TCounterType::TIME_NS);
  int64_t time_ns = timer->value();
  // A timer that has not run yet gives a rate of zero instead of a division by zero.
  if (time_ns == 0) return 0;
  double secs = time_ns / 1000.0 / 1000.0 / 1000.0;
  return static_cast<int64_t>(total_counter->value() / secs);
}

// Adds the raw integer values without looking at types, so the counters should share one integer
// unit; a double counter would contribute its bit pattern.
int64_t RuntimeProfile::CounterSum(const vector<Counter*>* counters) {
  int64_t sum = 0;
  for (const Counter* counter : *counters) sum += counter->value();
  return sum;
}

// Takes the starting point for the wall clock and for the thread's resource usage. RUSAGE_THREAD
// reports on the calling thread, so Stop has to run on the same thread as this constructor for the
// differences to mean anything.
ThreadCounterMeasurement::ThreadCounterMeasurement(RuntimeProfile::ThreadCounters* counters)
  : stop_(false), counters_(counters) {
  CHECK(counters != nullptr);
  sw_.Start();
  int ret = getrusage(RUSAGE_THREAD, &usage_base_);
  CHECK(ret == 0);
}

// The microsecond part may be negative and is made good by the seconds: from 1 s 900000 us to 2 s
// 100000 us is 1000000000 - 800000000 = 200000000 ns. Widening before the multiplication keeps the
// arithmetic in 64 bits.
static int64_t TimevalDeltaNanos(const timeval& end, const timeval& start) {
  return (static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000000000LL
      + (static_cast<int64_t>(end.tv_usec) - start.tv_usec) * 1000LL;
}

void ThreadCounterMeasurement::Stop() {
  // Only the first call reports; a repeated call returns here and the counters do not receive the
  // same span twice.
  if (stop_) return;
  stop_ = true;
  sw_.Stop();
  rusage usage;
  int ret = getrusage(RUSAGE_THREAD, &usage);
  CHECK(ret == 0);
  counters_->total_time_->Update(static_cast<int64_t>(sw_.ElapsedTime()));
  counters_->user_time_->Update(TimevalDeltaNanos(usage.ru_utime, usage_base_.ru_utime));
  counters_->sys_time_->Update(TimevalDeltaNanos(usage.ru_stime, usage_base_.ru_stime));
  counters_->voluntary_context_switches_->Update(usage.ru_nvcsw - usage_base_.ru_nvcsw);
  counters_->involuntary_context_switches_->Update(usage.ru_nivcsw - usage_base_.ru_nivcsw);
}

// ---------------------------------------------------------------------------
// The node

RuntimeProfile::RuntimeProfile(ObjectPool* pool, const string& name, bool is_averaged_profile)
  : pool_(pool),
    name_(name),
    metadata_(-1),
    is_averaged_profile_(is_averaged_profile),
    counter_total_time_(TCounterType::TIME_NS),
    total_async_timer_(TCounterType::TIME_NS),
    inactive_timer_(TCounterType::TIME_NS),
    local_time_percent_(0),
    local_time_ns_(0) {
  next_block_bytes_ = kFirstCounterBlockBytes;
  // An averaged node needs AveragedCounter objects even for its built-in times, because
  // LinkAverage casts the counter it finds under a name to that type. An ordinary node uses its
  // own member counters and allocates nothing.
  if (is_averaged_profile) {
    total_time_ = pool_->Add(new AveragedCounter(TCounterType::TIME_NS));
    async_time_ = pool_->Add(new AveragedCounter(TCounterType::TIME_NS));
    inactive_time_ = pool_->Add(new AveragedCounter(TCounterType::TIME_NS));
  } else {
    total_time_ = &counter_total_time_;
    async_time_ = &total_async_timer_;
    inactive_time_ = &inactive_timer_;
  }
  // The three times are entered by name but under no parent, so the constructor alone gives them
  // no counter line in the text form; PrettyPrint shows the total in the node's heading instead.
  counter_map_[TOTAL_TIME_COUNTER_NAME] = total_time_;
  counter_map_[ASYNC_TIME_COUNTER_NAME] = async_time_;
  counter_map_[INACTIVE_TIME_COUNTER_NAME] = inactive_time_;
}

// The periodic updater holds bare pointers to these counters, so they are withdrawn before the
// node goes. No record is kept of which counters are periodic, hence every one is offered to both
// stop calls.
RuntimeProfile::~RuntimeProfile() {
  for (const auto& entry : counter_map_) {
    PeriodicCounterUpdater::StopRateCounter(entry.second);
    PeriodicCounterUpdater::StopSamplingCounter(entry.second);
  }
  for (vector<Counter*>* buckets : bucketing_counters_) {
    PeriodicCounterUpdater::StopBucketingCounters(buckets, false);
  }
  for (const auto& entry : time_series_counter_map_) {
    PeriodicCounterUpdater::StopTimeSeriesCounter(entry.second);
  }
}

// Adds the child at the end, or right after location when one is given. A second child of the same
// name is ignored and the first stays. The map and the ordered list must change together under
// children_lock_, as lookups use the one and output uses the other.
void RuntimeProfile::AddChild(RuntimeProfile* child, bool indent, RuntimeProfile* location) {
  CHECK(child != nullptr);
  std::lock_guard<std::mutex> l(children_lock_);
  if (child_map_.count(child->name_) != 0) return;
  child_map_[child->name_] = child;
  if (location == nullptr) {
    children_.emplace_back(child, indent);
    return;
  }
  auto it = std::find_if(children_.begin(), children_.end(),
                         [location](const ChildVector::value_type& c) {
                           return c.first == location;
                         });
  // A location that is not a direct child of this node stops the process.
  CHECK(it != children_.end()) << "Invalid loc";
  children_.emplace(it + 1, child, indent);
}

// Replaces the contents of the vector with the direct children in name order, not in display
// order.
void RuntimeProfile::GetChildren(vector<RuntimeProfile*>* children) {
  children->clear();
  std::lock_guard<std::mutex> l(children_lock_);
  for (const auto& entry : child_map_) children->push_back(entry.second);
}

// Appends without clearing, because the recursion collects into the same vector: each child is
// followed by its own descendants. This node's lock stays held while the subtree below is visited,
// so locks are taken from parent to child.
void RuntimeProfile::GetAllChildren(vector<RuntimeProfile*>* children) {
  std::lock_guard<std::mutex> l(children_lock_);
  for (const auto& entry : child_map_) {
    children->push_back(entry.second);
    entry.second->GetAllChildren(children);
  }
}

void RuntimeProfile::AddInfoString(const string& key, const string& value) {
  std::lock_guard<std::mutex> l(info_strings_lock_);
  AddInfoStringLocked(key, value);
}

// Setting an existing key replaces its value but keeps its place in the display order; only a new
// key is appended. So each key in the map is listed once. The caller holds info_strings_lock_.
void RuntimeProfile::AddInfoStringLocked(const string& key, const string& value) {
  auto it = info_strings_.find(key);
  if (it == info_strings_.end()) {
    info_strings_.emplace(key, value);
    info_strings_display_order_.push_back(key);
  } else {
    it->second = value;
  }
}

// Returns a copy, since a reference into the map could change under the caller once the lock is
// released.
std::optional<string> RuntimeProfile::GetInfoString(const string& key) const {
  std::lock_guard<std::mutex> l(info_strings_lock_);
  auto it = info_strings_.find(key);
  if (it == info_strings_.end()) return std::nullopt;
  return it->second;
}

// Enters an already built counter into the map and under its parent. The position must come from
// FindCounterPosLocked under the same hold of counter_map_lock_, with the name found absent: for a
// name already present the hint insertion would leave the old counter in place while this returns
// the new one.
template <class T>
T* RuntimeProfile::AddCounterLocked(CounterMap::iterator pos, const string& name, T* counter,
                                    const string& parent_counter_name) {
  auto entry = counter_map_.emplace_hint(pos, name, counter);
  ChildNames& names = child_counter_map_[parent_counter_name];
  // Most counters of a node sit under one parent: room for several at once.
  if (names.capacity() == 0) names.reserve(kFirstChildNames);
  // The child list stores a pointer to the map's own key and not another copy of the name. Map
  // entries are not removed, so the pointer stays good for the life of the node.
  AddChildNameLocked(entry->first, &names, &entry->first);
  return counter;
}

RuntimeProfile::CounterMap::iterator RuntimeProfile::FindCounterPosLocked(const string& name,
                                                                          bool* found) {
  // One descent finds the counter or the place a new one goes: a fragment
  // instance's start adds a few dozen counters.
  auto it = counter_map_.lower_bound(name);
  *found = it != counter_map_.end() && it->first == name;
  return it;
}

// Returns the existing counter when the name is taken, with the type and parent it already has;
// the ones passed in are then ignored. A new counter needs a parent that is the root or already
// exists, so parents must be added before their children.
RuntimeProfile::Counter* RuntimeProfile::AddCounter(const string& name, TCounterType::type type,
                                                    const string& parent_counter_name) {
  CHECK(is_averaged_profile_ == false);
  std::lock_guard<std::mutex> l(counter_map_lock_);
  bool found;
  auto it = FindCounterPosLocked(name, &found);
  if (found) return it->second;
  CHECK(parent_counter_name == ROOT_COUNTER
        || counter_map_.find(parent_counter_name) != counter_map_.end());
  return AddCounterLocked(it, name, NewCounterLocked<Counter>(0, type), parent_counter_name);
}

RuntimeProfile::HighWaterMarkCounter* RuntimeProfile::AddHighWaterMarkCounter(
    const string& name, TCounterType::type type, const string& parent_counter_name) {
  CHECK(is_averaged_profile_ == false);
  std::lock_guard<std::mutex> l(counter_map_lock_);
  bool found;
  auto it = FindCounterPosLocked(name, &found);
  if (found) {
    // The name may already belong to a counter of another kind, and handing that out as a
    // high-water mark would be a bad cast, so the process stops instead.
    HighWaterMarkCounter* existing = dynamic_cast<HighWaterMarkCounter*>(it->second);
    CHECK(existing != nullptr) << "Counter " << name << " is not a high-water-mark counter";
    return existing;
  }
  CHECK(parent_counter_name == ROOT_COUNTER
        || counter_map_.find(parent_counter_name) != counter_map_.end());
  return AddCounterLocked(it, name, NewCounterLocked<HighWaterMarkCounter>(0, type),
                          parent_counter_name);
}

// A taken name yields null here, unlike AddCounter, so the caller must test the result: the
// existing counter does not compute its value with the function passed in.
RuntimeProfile::DerivedCounter* RuntimeProfile::AddDerivedCounter(
    const string& name, TCounterType::type type, const DerivedCounterFunction& counter_fn,
    const string& parent_counter_name) {
  CHECK(is_averaged_profile_ == false);
  std::lock_guard<std::mutex> l(counter_map_lock_);
  bool found;
  auto it = FindCounterPosLocked(name, &found);
  if (found) return nullptr;
  return AddCounterLocked(it, name, NewCounterLocked<DerivedCounter>(0, type, counter_fn),
                          parent_counter_name);
}

// The wall clock total is added first because the user and system times name it as their parent,
// and AddCounter stops on an unknown parent. ThreadCounterMeasurement::Stop later feeds all five
// counters.
RuntimeProfile::ThreadCounters* RuntimeProfile::AddThreadCounters(const string& prefix) {
  ThreadCounters* counter = pool_->Add(new ThreadCounters());
  const string total_name = prefix + "TotalWallClockTime";
  counter->total_time_ = AddCounter(total_name, TCounterType::TIME_NS);
  counter->user_time_ = AddCounter(prefix + "UserTime", TCounterType::TIME_NS, total_name);
  counter->sys_time_ = AddCounter(prefix + "SysTime", TCounterType::TIME_NS, total_name);
  counter->voluntary_context_switches_ =
      AddCounter(prefix + "VoluntaryContextSwitches", TCounterType::UNIT);
  counter->involuntary_context_switches_ =
      AddCounter(prefix + "InvoluntaryContextSwitches", TCounterType::UNIT);
  return counter;
}

RuntimeProfile::Counter* RuntimeProfile::GetCounter(const string& name) {
  std::lock_guard<std::mutex> l(counter_map_lock_);
  auto it = counter_map_.find(name);
  return it == counter_map_.end() ? nullptr : it->second;
}

// Appends the match of this node and then those of its descendants in display order, without
// clearing the vector. GetCounter has released the counter lock before the children lock is taken.
void RuntimeProfile::GetCounters(const string& name, vector<Counter*>* counters) {
  Counter* counter = GetCounter(name);
  if (counter != nullptr) counters->push_back(counter);
  std::lock_guard<std::mutex> l(children_lock_);
  for (const auto& child : children_) child.first->GetCounters(name, counters);
}

// The rate's unit follows from the source: UNIT gives UNIT_PER_SECOND and BYTES gives
// BYTES_PER_SECOND; other units stop the process. The updater gets the source as a pointer, so the
// source must live as long as the rate is being updated.
RuntimeProfile::Counter* RuntimeProfile::AddRateCounter(const string& name,
                                                        Counter* src_counter) {
  TCounterType::type dst_type = TCounterType::UNIT_PER_SECOND;
  switch (src_counter->type()) {
    case TCounterType::UNIT:
      dst_type = TCounterType::UNIT_PER_SECOND;
      break;
    case TCounterType::BYTES:
      dst_type = TCounterType::BYTES_PER_SECOND;
      break;
    default:
      CHECK(false) << "Unsupported src counter type: " << src_counter->type();
  }
  Counter* dst_counter = AddCounter(name, dst_type);
  PeriodicCounterUpdater::RegisterPeriodicCounter(src_counter, nullptr, dst_counter,
                                                  PeriodicCounterUpdater::RATE_COUNTER);
  return dst_counter;
}

RuntimeProfile::Counter* RuntimeProfile::AddRateCounter(const string& name,
                                                        const DerivedCounterFunction& fn,
                                                        TCounterType::type dst_type) {
  Counter* dst_counter = AddCounter(name, dst_type);
  PeriodicCounterUpdater::RegisterPeriodicCounter(nullptr, fn, dst_counter,
                                                  PeriodicCounterUpdater::RATE_COUNTER);
  return dst_counter;
}

RuntimeProfile::Counter* RuntimeProfile::AddSamplingCounter(const string& name,
                                                            Counter* src_counter) {
  // Only plain unit counts can be sampled; the destination is a double so that it can hold
  // fractional values.
  CHECK(src_counter->type() == TCounterType::UNIT);
  Counter* dst_counter = AddCounter(name, TCounterType::DOUBLE_VALUE);
  PeriodicCounterUpdater::RegisterPeriodicCounter(src_counter, nullptr, dst_counter,
                                                  PeriodicCounterUpdater::SAMPLING_COUNTER);
  return dst_counter;
}

RuntimeProfile::Counter* RuntimeProfile::AddSamplingCounter(const string& name,
                                                            const DerivedCounterFunction& fn) {
  Counter* dst_counter = AddCounter(name, TCounterType::DOUBLE_VALUE);
  PeriodicCounterUpdater::RegisterPeriodicCounter(nullptr, fn, dst_counter,
                                                  PeriodicCounterUpdater::SAMPLING_COUNTER);
  return dst_counter;
}

void RuntimeProfile::RegisterBucketingCounters(Counter* src_counter,
                                               vector<Counter*>* buckets) {
  {
    // The set lets the destructor stop these buckets by the same vector pointer, so the vector
    // must outlive the node. The lock is released before calling the updater and is not held
    // across that call.
    std::lock_guard<std::mutex> l(counter_map_lock_);
    bucketing_counters_.insert(buckets);
  }
  PeriodicCounterUpdater::RegisterBucketingCounters(src_counter, buckets);
}

// Asking again for a name returns the existing sequence, so separate callers may add events to one
// sequence. GetEventSequence only looks and gives null for an unknown name.
RuntimeProfile::EventSequence* RuntimeProfile::AddEventSequence(const string& name) {
  std::lock_guard<std::mutex> l(event_sequences_lock_);
  auto it = event_sequence_map_.find(name);
  if (it != event_sequence_map_.end()) return it->second;
  EventSequence* sequence = pool_->Add(new EventSequence());
  event_sequence_map_[name] = sequence;
  return sequence;
}

RuntimeProfile::EventSequence* RuntimeProfile::GetEventSequence(const string& name) const {
  std::lock_guard<std::mutex> l(event_sequences_lock_);
  auto it = event_sequence_map_.find(name);
  return it == event_sequence_map_.end() ? nullptr : it->second;
}

RuntimeProfile::TimeSeriesCounter* RuntimeProfile::AddTimeSeriesCounter(
    const string& name, TCounterType::type type, const DerivedCounterFunction& fn) {
  CHECK(fn != nullptr);
  std::lock_guard<std::mutex> l(time_series_counter_map_lock_);
  auto it = time_series_counter_map_.find(name);
  // An existing series comes back unchanged and the function passed in is dropped. Since lookup,
  // insertion and registration share one hold of the lock, two threads adding the same name
  // register it only once.
  if (it != time_series_counter_map_.end()) return it->second;
  TimeSeriesCounter* counter = pool_->Add(new TimeSeriesCounter(name, type, fn));
  time_series_counter_map_[name] = counter;
  PeriodicCounterUpdater::RegisterTimeSeriesCounter(counter);
  return counter;
}

RuntimeProfile::TimeSeriesCounter* RuntimeProfile::AddTimeSeriesCounter(const string& name,
                                                                        Counter* src_counter) {
  CHECK(src_counter != nullptr);
  // The function keeps the bare source pointer and reads it at each sample, so the source has to
  // outlive the series.
  return AddTimeSeriesCounter(name, src_counter->type(),
                              [src_counter]() { return src_counter->value(); });
}

namespace {

// The sum of the totals of a node's children (under its children lock).
template <class Children>
int64_t TotalTimeOf(const Children& children) {
  int64_t total = 0;
  for (const auto& child : children) total += child.first->total_time_counter()->value();
  return total;
}

}  // namespace

void RuntimeProfile::ComputeTimeInProfile() {
  ComputeTimeInProfile(total_time_counter()->value());
}

// The total handed down is that of the node where the call began and serves only as a test for
// zero; the percentages are taken against each node's own total. When the starting total is zero,
// the whole tree keeps the figures it had.
void RuntimeProfile::ComputeTimeInProfile(int64_t total) {
  if (total == 0) return;
  std::lock_guard<std::mutex> l(children_lock_);
  SetLocalTime(total_time_counter()->value(), TotalTimeOf(children_));
  for (const auto& child : children_) child.first->ComputeTimeInProfile(total);
}

// Time spent in the node itself: its total less its children's, plus asynchronous time, less
// inactive time. With a total of 100, children 70, async 10 and inactive 20 this gives 20, or 20%.
// The caller supplies the children's sum so that it can be read under the children lock.
void RuntimeProfile::SetLocalTime(int64_t own_total, int64_t total_child_time) {
  int64_t local_time = own_total - total_child_time;
  // LinkAverage leaves the async and inactive times out of an average, so an averaged node has
  // nothing to correct with.
  if (!is_averaged_profile_) {
    local_time += total_async_timer()->value() - inactive_timer()->value();
  }
  // Children that ran in parallel can add up to more than their parent, say 130 against 100, and
  // the result is then held at zero. Async time can push it the other way, which the percentage
  // caps at 100.
  local_time = std::max<int64_t>(0, local_time);
  local_time_ns_ = local_time;
  // With no total of its own, the node's share is all of it (the quotient
  // would not be a number).
  local_time_percent_ =
      own_total == 0 ? 100.0 : std::min(1.0, static_cast<double>(local_time) / own_total) * 100.0;
}

// Computes a node if it or some node above it has a total, and passes that on to its children.
// Under a root with zero total, a child with a total of 50 is still computed and so is everything
// below it, while the root keeps its former figures.
void RuntimeProfile::ComputeAveragedTimes(bool enclosing_total) {
  const int64_t own_total = total_time_counter()->value();
  const bool computed = enclosing_total || own_total != 0;
  std::lock_guard<std::mutex> l(children_lock_);
  if (computed) SetLocalTime(own_total, TotalTimeOf(children_));
  for (const auto& child : children_) child.first->ComputeAveragedTimes(computed);
}

// ---------------------------------------------------------------------------
// Wire form

void RuntimeProfile::ToThrift(TRuntimeProfileTree* tree) const {
  tree->nodes.clear();
  ToThrift(&tree->nodes);
}

void RuntimeProfile::ToThrift(vector<TRuntimeProfileNode>* nodes) const {
  // The counters of the node being written, reused by its children and by
  // the thread's next report: a node is done with it before its children
  // are written.
  thread_local vector<Counter*> counters;
  // The node is remembered by position because appending the children may move the vector's
  // storage; the child count is filled in through this index once they are known.
  int index = static_cast<int>(nodes->size());
  nodes->push_back(TRuntimeProfileNode());
  {
    // 'node' is not used once children are appended, which may move it.
    TRuntimeProfileNode& node = (*nodes)[index];
    node.name = name_;
    node.metadata = metadata_;
    node.indent = true;

    // The names are copied into the wire form under the lock, the values
    // read after it (derived counters call out). Counters are never
    // removed, so the counters the entries point at stay put; copying the
    // whole map instead cost a tree node and a name per counter for every
    // report.
    {
      std::lock_guard<std::mutex> l(counter_map_lock_);
      // Names go in by position and the pointers are pushed in the same order, so that the loop
      // after the lock can match value i with name i.
      node.counters.resize(counter_map_.size());
      counters.clear();
      counters.reserve(counter_map_.size());
      size_t i = 0;
      for (const auto& entry : counter_map_) {
        node.counters[i++].name = entry.first;
        counters.push_back(entry.second);
      }
      // Both are in name order: each entry goes in at the end.
      for (const auto& entry : child_counter_map_) {
        std::set<string>& names =
            node.child_counters_map.emplace_hint(node.child_counters_map.end(), entry.first,
                                                 std::set<string>())
                ->second;
        for (const string* name : entry.second) names.emplace_hint(names.end(), *name);
      }
    }
    for (size_t i = 0; i < counters.size(); ++i) {
      node.counters[i].value = counters[i]->value();
      node.counters[i].type = counters[i]->type();
    }

    {
      std::lock_guard<std::mutex> l(info_strings_lock_);
      node.info_strings = info_strings_;
      node.info_strings_display_order = info_strings_display_order_;
    }

    {
      std::lock_guard<std::mutex> l(event_sequences_lock_);
      // The optional field is set only when there is something to send, so its presence flag stays
      // false for a node without sequences and readers skip it.
      if (!event_sequence_map_.empty()) {
        vector<TEventSequence> sequences;
        EventSequence::EventList events;
        for (const auto& entry : event_sequence_map_) {
          TEventSequence sequence;
          sequence.name = entry.first;
          entry.second->GetEvents(&events);
          for (const EventSequence::Event& event : events) {
            sequence.labels.push_back(event.first);
            sequence.timestamps.push_back(event.second);
          }
          sequences.push_back(std::move(sequence));
        }
        node.__set_event_sequences(std::move(sequences));
      }
    }

    {
      std::lock_guard<std::mutex> l(time_series_counter_map_lock_);
      if (!time_series_counter_map_.empty()) {
        vector<TTimeSeriesCounter> series;
        for (const auto& entry : time_series_counter_map_) {
          TTimeSeriesCounter counter;
          entry.second->ToThrift(&counter);
          series.push_back(std::move(counter));
        }
        node.__set_time_series_counters(std::move(series));
      }
    }
  }

  // The list is copied so that children_lock_ is not held while whole subtrees are written. The
  // copied pointers stay usable because children are not dropped from a profile.
  ChildVector children;
  {
    std::lock_guard<std::mutex> l(children_lock_);
    children = children_;
  }
  (*nodes)[index].num_children = static_cast<int32_t>(children.size());
  for (const auto& child : children) {
    // The child's position is taken before it writes itself and its subtree. A node does not know
    // its own indentation and writes true; the parent, which keeps the flag beside the pointer,
    // then corrects it.
    int child_index = static_cast<int>(nodes->size());
    child.first->ToThrift(nodes);
    (*nodes)[child_index].indent = child.second;
  }
}

namespace {

// Relies on the enum values between UNIT and DOUBLE_VALUE being contiguous; a type added outside
// that range would be refused in every report.
bool IsKnownCounterType(TCounterType::type type) {
  return type >= TCounterType::UNIT && type <= TCounterType::DOUBLE_VALUE;
}

Status MalformedNode(int idx, const string& name, const string& problem) {
  return Status(strings::Substitute("Malformed runtime profile: node $0 ('$1') $2", idx, name,
                                    problem));
}

// The checks of one node that do not depend on its place in the tree.
Status ValidateNode(const TRuntimeProfileNode& node, int idx) {
  // A negative count would pass the walk as if the node were a leaf, so it is refused by itself.
  if (node.num_children < 0) {
    return MalformedNode(idx, node.name,
                         strings::Substitute("announces $0 children", node.num_children));
  }
  for (const TCounter& counter : node.counters) {
    if (!IsKnownCounterType(counter.type)) {
      return MalformedNode(idx, node.name,
                           strings::Substitute("has counter '$0' of unknown unit $1",
                                               counter.name, counter.type));
    }
  }
  // UpdateFromValidThrift looks up each listed key and uses the result without a test, so a key
  // without a value must be stopped here.
  for (const string& key : node.info_strings_display_order) {
    if (node.info_strings.find(key) == node.info_strings.end()) {
      return MalformedNode(idx, node.name,
                           strings::Substitute("lists info string '$0' without a value", key));
    }
  }
  if (node.__isset.event_sequences) {
    for (const TEventSequence& sequence : node.event_sequences) {
      // The EventSequence constructor stops the process on unequal lists; here the same condition
      // only rejects the report.
      if (sequence.timestamps.size() != sequence.labels.size()) {
        return MalformedNode(idx, node.name,
            strings::Substitute("has event sequence '$0' with $1 timestamps and $2 labels",
                                sequence.name, sequence.timestamps.size(),
                                sequence.labels.size()));
      }
    }
  }
  if (node.__isset.time_series_counters) {
    for (const TTimeSeriesCounter& series : node.time_series_counters) {
      if (!IsKnownCounterType(series.type)) {
        return MalformedNode(idx, node.name,
                             strings::Substitute("has time series '$0' of unknown unit $1",
                                                 series.name, series.type));
      }
      if (series.values.size() > static_cast<size_t>(64)) {
        return MalformedNode(idx, node.name,
            strings::Substitute("has time series '$0' of $1 samples, more than 64",
                                series.name, series.values.size()));
      }
    }
  }
  return Status::OK;
}

}  // namespace

// Checks the subtree starting at idx and sets end to the position just past it, changing no
// profile. For child counts 2, 0, 1, 0 the pending stack goes [2], [1], [0, 1], [0, 0], at which
// point both levels are popped and end is 4. On an error end is left unset.
Status RuntimeProfile::ValidateThrift(const vector<TRuntimeProfileNode>& nodes, int idx,
                                      int* end) {
  int num_nodes = static_cast<int>(nodes.size());
  if (idx < 0 || idx >= num_nodes) {
    return Status(strings::Substitute(
        "Malformed runtime profile: no node at index $0 of a list of $1", idx, num_nodes));
  }
  // Children still to come at each open level of the walk, innermost last;
  // iterative so that a hostile nesting cannot exhaust the stack here.
  vector<int32_t> pending;
  do {
    if (idx >= num_nodes) {
      return Status(strings::Substitute(
          "Malformed runtime profile: the list of $0 nodes ends before all announced "
          "children", num_nodes));
    }
    const TRuntimeProfileNode& node = nodes[idx];
    RETURN_IF_ERROR(ValidateNode(node, idx));
    // The node just checked is one of the children its parent announced. This comes before the
    // node's own count is pushed, or it would be deducted from itself.
    if (!pending.empty()) --pending.back();
    if (node.num_children > 0) {
      pending.push_back(node.num_children);
      // A level that has reached zero stays on the stack until its last child's subtree is
      // complete, so the size is the true nesting depth. The limit also bounds the recursion of
      // the functions that consume the list afterwards.
      if (pending.size() > static_cast<size_t>(kMaxWireDepth)) {
        return Status(strings::Substitute(
            "Malformed runtime profile: nodes nested deeper than $0 levels", kMaxWireDepth));
      }
    }
    while (!pending.empty() && pending.back() == 0) pending.pop_back();
    ++idx;
  } while (!pending.empty());
  *end = idx;
  return Status::OK;
}

// A tree must be the root's subtree and nothing else.
static Status CheckNoNodesLeftOver(const TRuntimeProfileTree& tree, int end) {
  if (end == static_cast<int>(tree.nodes.size())) return Status::OK;
  return Status(strings::Substitute(
      "Malformed runtime profile: $0 nodes left over after the root's subtree of $1",
      tree.nodes.size() - end, end));
}

Status RuntimeProfile::CreateFromThrift(ObjectPool* pool, const TRuntimeProfileTree& profiles,
                                        RuntimeProfile** profile) {
  *profile = nullptr;
  // An empty tree is no error here and gives a null profile, so callers must test the pointer as
  // well as the status. Update, in contrast, reports an error for an empty tree.
  if (profiles.nodes.empty()) return Status::OK;
  int end;
  RETURN_IF_ERROR(ValidateThrift(profiles.nodes, 0, &end));
  RETURN_IF_ERROR(CheckNoNodesLeftOver(profiles, end));
  int idx = 0;
  *profile = CreateFromValidThrift(pool, profiles.nodes, &idx);
  return Status::OK;
}

Status RuntimeProfile::CreateFromThrift(ObjectPool* pool,
                                        const vector<TRuntimeProfileNode>& nodes, int* idx,
                                        RuntimeProfile** profile) {
  int end;
  // The walk covers the subtree before anything is built, so on an error neither idx nor the
  // profile pointer has been touched.
  RETURN_IF_ERROR(ValidateThrift(nodes, *idx, &end));
  *profile = CreateFromValidThrift(pool, nodes, idx);
  DCHECK_EQ(*idx, end);
  return Status::OK;
}

// Recursively builds the node at idx and its subtree and leaves idx just past them. It tests
// nothing, so ValidateThrift must have accepted the range first.
RuntimeProfile* RuntimeProfile::CreateFromValidThrift(ObjectPool* pool,
                                                      const vector<TRuntimeProfileNode>& nodes,
                                                      int* idx) {
  const TRuntimeProfileNode& node = nodes[*idx];
  RuntimeProfile* profile = pool->Add(new RuntimeProfile(pool, node.name));
  profile->metadata_ = node.metadata;
  // The node's counters are known: one block holds them all.
  const size_t block_bytes = node.counters.size() * CounterBlock::Footprint<Counter>();
  // With 40 counters the first request asks for 40 footprints, and the remaining 39 fit in the
  // same block. If a name is listed twice, the later entry takes the place in the map.
  for (const TCounter& counter : node.counters) {
    profile->counter_map_[counter.name] =
        profile->NewCounterLocked<Counter>(block_bytes, counter.type, counter.value);
  }
  // A received time counter takes the built-in one's place (the node is not
  // shared yet).
  profile->total_time_ = profile->counter_map_[TOTAL_TIME_COUNTER_NAME];
  // When the report lacks one of these names, the entry made by the constructor is still there, so
  // the lookup gives back the built-in counter and not null.
  profile->async_time_ = profile->counter_map_[ASYNC_TIME_COUNTER_NAME];
  profile->inactive_time_ = profile->counter_map_[INACTIVE_TIME_COUNTER_NAME];
  if (node.__isset.event_sequences) {
    for (const TEventSequence& sequence : node.event_sequences) {
      profile->event_sequence_map_[sequence.name] =
          pool->Add(new EventSequence(sequence.timestamps, sequence.labels));
    }
  }
  if (node.__isset.time_series_counters) {
    for (const TTimeSeriesCounter& series : node.time_series_counters) {
      profile->time_series_counter_map_[series.name] = pool->Add(
          new TimeSeriesCounter(series.name, series.type, series.period_ms, series.values));
    }
  }
  // Done after the counters are in the map, so that the child lists can point at the map's keys;
  // names without a counter are kept apart in foreign_child_names_.
  profile->MergeChildCounters(node.child_counters_map);
  profile->info_strings_ = node.info_strings;
  profile->info_strings_display_order_ = node.info_strings_display_order;
  // Moved past this node before the children, because each recursive call expects idx at its own
  // node and leaves it at the next sibling. A child with a repeated name is still consumed, though
  // AddChild does not keep it.
  ++*idx;
  for (int i = 0; i < node.num_children; ++i) {
    profile->AddChild(CreateFromValidThrift(pool, nodes, idx));
  }
  return profile;
}

Status RuntimeProfile::Update(const TRuntimeProfileTree& thrift_profile) {
  bool grew = false;
  return Update(thrift_profile, &grew);
}

// Sets grew to true when a counter, a child counter name or a child node is new, and otherwise
// leaves it as it was, so the caller initialises it. The list is checked in full before the first
// change, so a refused report leaves the profile as it was.
Status RuntimeProfile::Update(const TRuntimeProfileTree& thrift_profile, bool* grew) {
  int end;
  RETURN_IF_ERROR(ValidateThrift(thrift_profile.nodes, 0, &end));
  RETURN_IF_ERROR(CheckNoNodesLeftOver(thrift_profile, end));
  int idx = 0;
  UpdateFromValidThrift(thrift_profile.nodes, &idx, grew);
  return Status::OK;
}

Status RuntimeProfile::Update(const vector<TRuntimeProfileNode>& nodes, int* idx) {
  int end;
  RETURN_IF_ERROR(ValidateThrift(nodes, *idx, &end));
  UpdateFromValidThrift(nodes, idx);
  DCHECK_EQ(*idx, end);
  return Status::OK;
}

// Keeps each child list sorted by name and free of duplicates, and returns whether the name was
// new. The order matters to ToThrift, which inserts the names with a hint at the end. The caller
// holds counter_map_lock_, or the node is not shared yet.
bool RuntimeProfile::AddChildNameLocked(const string& name, ChildNames* names,
                                        const string* stored) {
  auto pos = std::lower_bound(names->begin(), names->end(), name,
                              [](const string* a, const string& b) { return *a < b; });
  if (pos != names->end() && **pos == name) return false;
  if (stored == nullptr) {
    // The list needs a string owned by this node, not the caller's. The counter map's key serves
    // when there is one; otherwise a copy is stored. Should a counter of that name arrive later,
    // the copy still works, as names are compared by value.
    auto counter = counter_map_.find(name);
    if (counter != counter_map_.end()) {
      stored = &counter->first;
    } else {
      stored = &*foreign_child_names_.insert(name).first;
    }
  }
  names->insert(pos, stored);
  return true;
}

bool RuntimeProfile::MergeChildCounters(const ChildCounterMap& src) {
  bool added = false;
  for (const auto& entry : src) {
    ChildNames& names = child_counter_map_[entry.first];
    // The compound assignment calls the function for each name even once added is true; a
    // short-circuiting test would skip the remaining names.
    for (const string& name : entry.second) added |= AddChildNameLocked(name, &names);
  }
  return added;
}

bool RuntimeProfile::MergeChildCounters(const ChildIndex& src) {
  bool added = false;
  for (const auto& entry : src) {
    ChildNames& names = child_counter_map_[entry.first];
    // The pointers in src belong to another profile, which may go away first. Only the text is
    // passed on, so this node stores a pointer to a string of its own.
    for (const string* name : entry.second) added |= AddChildNameLocked(*name, &names);
  }
  return added;
}

void RuntimeProfile::UpdateFromValidThrift(const vector<TRuntimeProfileNode>& nodes, int* idx,
                                           bool* grew) {
  const TRuntimeProfileNode& node = nodes[*idx];
  bool added = false;
  {
    std::lock_guard<std::mutex> l(counter_map_lock_);
    for (const TCounter& tcounter : node.counters) {
      auto it = counter_map_.find(tcounter.name);
      if (it == counter_map_.end()) {
        counter_map_[tcounter.name] = NewCounterLocked<Counter>(0, tcounter.type, tcounter.value);
        added = true;
      } else if (it->second->type() == tcounter.type) {
        // Reported values are totals, so they replace the old value and are not added to it;
        // receiving the same report twice has no further effect.
        it->second->Set(tcounter.value);
      } else {
        // The counter keeps its old value and type, and the rest of the report is still merged.
        LOG(ERROR) << "Cannot update counters with the same name (" << tcounter.name
                   << ") but different types.";
      }
    }
    added |= MergeChildCounters(node.child_counters_map);
  }
  if (added && grew != nullptr) *grew = true;

  {
    std::lock_guard<std::mutex> l(info_strings_lock_);
    for (const string& key : node.info_strings_display_order) {
      // The lookup is used without a test because ValidateNode has made sure that each listed key
      // has a value. A key already known keeps its place in the display order.
      AddInfoStringLocked(key, node.info_strings.find(key)->second);
    }
  }

  if (node.__isset.time_series_counters) {
    std::lock_guard<std::mutex> l(time_series_counter_map_lock_);
    for (const TTimeSeriesCounter& series : node.time_series_counters) {
      auto it = time_series_counter_map_.find(series.name);
      if (it == time_series_counter_map_.end()) {
        time_series_counter_map_[series.name] = pool_->Add(
            new TimeSeriesCounter(series.name, series.type, series.period_ms, series.values));
      } else {
        // The samples held so far are replaced by the ones in the report; the two are not joined.
        it->second->samples_.SetSamples(series.period_ms, series.values);
      }
    }
  }

  // Event sequences are not merged: a sequence is only ever read where it
  // was recorded.

  ++*idx;
  for (int i = 0; i < node.num_children; ++i) {
    const TRuntimeProfileNode& tchild = nodes[*idx];
    RuntimeProfile* child;
    {
      // Not held while the child's subtree merges: children are never
      // removed, and a deep tree would otherwise hold a lock per level.
      std::lock_guard<std::mutex> l(children_lock_);
      auto it = child_map_.find(tchild.name);
      if (it != child_map_.end()) {
        child = it->second;
      } else {
        child = pool_->Add(new RuntimeProfile(pool_, tchild.name));
        child->metadata_ = tchild.metadata;
        child_map_[tchild.name] = child;
        children_.emplace_back(child, tchild.indent);
        if (grew != nullptr) *grew = true;
      }
    }
    // Takes idx from the child's own node to just past its subtree, which is where the loop
    // expects the next sibling. It runs for known and new children alike.
    child->UpdateFromValidThrift(nodes, idx, grew);
  }
}

// ---------------------------------------------------------------------------
// Averaging and scaling

void RuntimeProfile::UpdateAverage(RuntimeProfile* other) {
  AverageLinks links;
  UpdateAverage(other, &links);
}

// Rebuilds the links from nothing and applies them. A caller that keeps the links can later call
// Apply alone to fold in changed values, but counters or nodes added to the instance since then
// are only picked up by linking again. The profiles must outlive the links, which hold bare
// pointers into both.
void RuntimeProfile::UpdateAverage(RuntimeProfile* other, AverageLinks* links) {
  CHECK(other != nullptr);
  CHECK(is_averaged_profile_);
  links->links_.clear();
  links->averaged_ = this;
  LinkAverage(other, &links->links_);
  links->Apply();
}

// Folds every linked counter before computing any time, because a node's local time depends on its
// children's totals. It takes no counter map lock, since the links point straight at the counters.
// Links that were never filled have no profile to compute.
void RuntimeProfile::AverageLinks::Apply() {
  for (const Link& link : links_) link.averaged->Fold(link.source, link.last);
  if (averaged_ != nullptr) averaged_->ComputeAveragedTimes(false);
}

// Pairs each counter of the other node with an averaged one, making those that are missing, and
// then does the same for the children. No values move here; Apply does that. Two locks of the same
// kind are held together, this node's first, so other must not be this profile itself.
void RuntimeProfile::LinkAverage(RuntimeProfile* other, std::vector<AverageLinks::Link>* links) {
  {
    std::lock_guard<std::mutex> l(counter_map_lock_);
    std::lock_guard<std::mutex> other_l(other->counter_map_lock_);
    for (const auto& entry : other->counter_map_) {
      // SetLocalTime does not use these two for averaged nodes, so they get no source and their
      // averaged value stays zero.
      if (entry.first == INACTIVE_TIME_COUNTER_NAME || entry.first == ASYNC_TIME_COUNTER_NAME) {
        continue;
      }
      AveragedCounter* averaged;
      auto it = counter_map_.find(entry.first);
      if (it == counter_map_.end()) {
        // The averaged counter takes the unit of the first instance that brings it; instances with
        // another unit for that name are passed over below.
        averaged = pool_->Add(new AveragedCounter(entry.second->type()));
        counter_map_[entry.first] = averaged;
      } else {
        // The instance trees are built from other daemons' reports, which
        // may disagree on a unit; such a counter is left out of the average
        // rather than stopping the coordinator.
        if (it->second->type() != entry.second->type()) {
          LOG(ERROR) << "Cannot average counters with the same name (" << entry.first
                     << ") but different types.";
          continue;
        }
        averaged = dynamic_cast<AveragedCounter*>(it->second);
        CHECK(averaged != nullptr) << "Counter " << entry.first << " is not averaged";
      }
      // Source returns the cell with the last folded value, so the link carries all that Fold
      // needs without another map lookup.
      links->push_back({averaged, entry.second, averaged->Source(entry.second)});
    }
    MergeChildCounters(other->child_counter_map_);
  }

  // The pairs are found under the two children locks, and each child is
  // linked after they are released: held over the whole subtree they made
  // every instance's report of a fragment wait for the one before it (the
  // children stay: profiles never drop one).
  std::vector<std::pair<RuntimeProfile*, RuntimeProfile*>> pairs;
  {
    std::lock_guard<std::mutex> l(children_lock_);
    std::lock_guard<std::mutex> other_l(other->children_lock_);
    pairs.reserve(other->children_.size());
    for (const auto& other_child : other->children_) {
      RuntimeProfile* child;
      auto it = child_map_.find(other_child.first->name_);
      if (it != child_map_.end()) {
        child = it->second;
      } else {
        // The last argument makes the new node an averaged one. Without it the built-in total
        // would be a plain counter and the cast above would stop the process when the child is
        // linked.
        child = pool_->Add(new RuntimeProfile(pool_, other_child.first->name_, true));
        child->metadata_ = other_child.first->metadata_;
        child_map_[child->name_] = child;
        children_.emplace_back(child, other_child.second);
      }
      pairs.emplace_back(child, other_child.first);
    }
  }
  for (const auto& pair : pairs) pair.first->LinkAverage(pair.second, links);
}

// Scales each counter of the subtree in place, for instance to turn a sum over n instances into a
// mean. Integers truncate, so 7 divided by 2 becomes 3. The stored local times are not recomputed.
void RuntimeProfile::Divide(int n) {
  CHECK_GT(n, 0);
  {
    std::lock_guard<std::mutex> l(counter_map_lock_);
    for (const auto& entry : counter_map_) {
      Counter* counter = entry.second;
      if (counter->type() == TCounterType::DOUBLE_VALUE) {
        counter->Set(counter->double_value() / n);
      } else {
        // Straight into the cell: a high-water mark's peak is scaled, its
        // current value is not.
        counter->value_ = counter->value() / n;
      }
    }
  }
  std::lock_guard<std::mutex> l(children_lock_);
  for (const auto& entry : child_map_) entry.second->Divide(n);
}

// ---------------------------------------------------------------------------
// Text form

void RuntimeProfile::PrettyPrint(std::ostream* s, const string& prefix) const {
  string text;
  PrettyPrint(&text, prefix);
  // The text is already formatted and write() ignores these settings; they stay on the stream and
  // affect what the caller prints next.
  s->flags(std::ios::fixed);
  s->precision(2);
  s->write(text.data(), text.size());
}

void RuntimeProfile::PrettyPrint(string* out, const string& prefix) const {
  // Only the counters' places are gathered under the lock; values are read
  // and formatted after it (derived counters call out, and formatting a
  // large tree takes a while). Counters are never removed, so the names
  // the lines point at stay put.
  vector<CounterLine> counter_lines;
  Counter* total_time;
  {
    std::lock_guard<std::mutex> l(counter_map_lock_);
    auto it = counter_map_.find(TOTAL_TIME_COUNTER_NAME);
    CHECK(it != counter_map_.end());
    total_time = it->second;
    vector<const string*> path;
    // Depth starts at 0 for the root's direct children. Counters that no parent lists are not
    // reached, and so are not printed as lines.
    CollectChildCounters(ROOT_COUNTER, counter_map_, child_counter_map_, 0, &path,
                         &counter_lines);
  }

  string& o = *out;
  o += prefix;
  o += name_;
  o += ':';
  int64_t total = total_time->value();
  // A node without time of its own prints only its name. The non-child figures are the stored
  // ones, so they are current only if the times were computed after the last change.
  if (total != 0) {
    o += "(Total: ";
    PrettyPrinter::Append(total, total_time->type(), false, &o);
    o += ", non-child: ";
    PrettyPrinter::Append(local_time_ns_, TCounterType::TIME_NS, false, &o);
    o += ", % non-child: ";
    PrettyPrinter::AppendFixed2(local_time_percent_.load(), &o);
    o += "%)";
  }
  o += '\n';

  {
    std::lock_guard<std::mutex> l(info_strings_lock_);
    for (const string& key : info_strings_display_order_) {
      auto it = info_strings_.find(key);
      if (it == info_strings_.end()) continue;
      o += prefix;
      o += "  ";
      o += key;
      o += ": ";
      o += it->second;
      o += '\n';
    }
  }

  {
    std::lock_guard<std::mutex> l(event_sequences_lock_);
    EventSequence::EventList events;
    for (const auto& entry : event_sequence_map_) {
      o += prefix;
      o += "  ";
      o += entry.first;
      o += ": ";
      PrettyPrinter::Append(entry.second->ElapsedTime(), TCounterType::TIME_NS, false, &o);
      o += '\n';
      entry.second->GetEvents(&events);
      // Timestamps count from the sequence's start, so the first event's step is measured from
      // zero: events at 5 and 12 show steps of 5 and 7.
      int64_t last = 0;
      for (const EventSequence::Event& event : events) {
        o += prefix;
        o += "     - ";
        o += event.first;
        o += ": ";
        PrettyPrinter::Append(event.second, TCounterType::TIME_NS, false, &o);
        o += " (";
        PrettyPrinter::Append(event.second - last, TCounterType::TIME_NS, false, &o);
        o += ")\n";
        last = event.second;
      }
    }
  }

  {
    std::lock_guard<std::mutex> l(time_series_counter_map_lock_);
    vector<int64_t> samples;
    for (const auto& entry : time_series_counter_map_) {
      // Copied under the sampler's spin lock, which the updater thread spins
      // on; formatted after releasing it.
      int num_samples;
      int period;
      SpinLock* lock;
      const int64_t* data = entry.second->samples_.GetSamples(&num_samples, &period, &lock);
      samples.assign(data, data + num_samples);
      lock->Unlock();
      if (samples.empty()) continue;
      o += prefix;
      o += "  ";
      o += entry.first;
      o += '(';
      // The period is kept in milliseconds and the printer is given nanoseconds, so 500 becomes
      // 500000000; the cast comes first to keep the product in 64 bits.
      PrettyPrinter::Append(static_cast<int64_t>(period) * 1000000, TCounterType::TIME_NS, false,
                            &o);
      o += "): ";
      for (size_t i = 0; i < samples.size(); ++i) {
        if (i != 0) o += ", ";
        PrettyPrinter::Append(samples[i], entry.second->type(), false, &o);
      }
      o += '\n';
    }
  }

  PrintCounterLines(prefix, counter_lines, out);

  ChildVector children;
  {
    std::lock_guard<std::mutex> l(children_lock_);
    children = children_;
  }
  // A child that is not indented is printed with this node's own prefix and so lines up with its
  // parent.
  string child_prefix = prefix + "  ";
  for (const auto& child : children) {
    child.first->PrettyPrint(out, child.second ? child_prefix : prefix);
  }
}

// Prints the counters below one name from maps the caller supplies, so any locking is the caller's
// affair. It shares the collecting and printing steps with PrettyPrint, which gives both the same
// layout.
void RuntimeProfile::PrintChildCounters(const string& prefix, const string& counter_name,
                                        const CounterMap& counter_map,
                                        const ChildCounterMap& child_counter_map,
                                        std::ostream* s) {
  vector<CounterLine> lines;
  vector<const string*> path;
  CollectChildCounters(counter_name, counter_map, child_counter_map, 0, &path, &lines);
  string text;
  PrintCounterLines(prefix, lines, &text);
  s->write(text.data(), text.size());
}

namespace {
// These two overloads let CollectChildCounters read both forms of the child index, the one holding
// strings and the one holding pointers to them.
const string& ChildName(const string& name) { return name; }
const string& ChildName(const string* name) { return *name; }
}  // namespace

// Lists the counters below a name depth first, each parent before its children. With A under the
// root, B under A and A again under B, it gives A at depth 0 and B at depth 1, then stops because
// A is on the path. The lines point into counter_map, which must outlive them.
template <class Children>
void RuntimeProfile::CollectChildCounters(const string& counter_name,
                                          const CounterMap& counter_map,
                                          const Children& child_counter_map, int depth,
                                          vector<const string*>* path,
                                          vector<CounterLine>* lines) {
  auto children = child_counter_map.find(counter_name);
  if (children == child_counter_map.end()) return;
  path->push_back(&counter_name);
  for (const auto& child : children->second) {
    const string& child_name = ChildName(child);
    auto counter = counter_map.find(child_name);
    // A child name that has no counter here is skipped together with anything nested below it.
    if (counter == counter_map.end()) continue;
    // Reports merged from several daemons may nest two counters under each
    // other; a name already on the way down is not printed again. The way
    // down is short (a few levels), so a list serves.
    bool on_path = false;
    for (const string* name : *path) on_path = on_path || *name == child_name;
    // Only names on the current way down are refused, so a counter listed under two separate
    // parents appears under both.
    if (on_path) continue;
    lines->push_back({depth, &counter->first, counter->second});
    CollectChildCounters(child_name, counter_map, child_counter_map, depth + 1, path, lines);
  }
  // Matches the push above, so the path again holds only the names leading to the caller; the
  // early return happens before that push.
  path->pop_back();
}

void RuntimeProfile::PrintCounterLines(const string& prefix, const vector<CounterLine>& lines,
                                       string* out) {
  for (const CounterLine& line : lines) {
    *out += prefix;
    // Each level adds two spaces to the three that precede the dash, so depth 0 has three and
    // depth 2 has seven after the prefix.
    out->append(2 * line.depth, ' ');
    *out += "   - ";
    *out += *line.name;
    *out += ": ";
    PrettyPrinter::Append(line.counter->value(), line.counter->type(), true, out);
    *out += '\n';
  }
}

}  // namespace orvex
