// Copyright (c) the Orvex developers.
//
// A first-in, first-out queue whose elements carry their own links. An
// element class derives from InternalQueue<T>::Node, so enqueuing allocates
// nothing, an element leaves the middle of its queue in constant time and
// knows which queue holds it.

#ifndef ORVEX_UTIL_INTERNAL_QUEUE_H
#define ORVEX_UTIL_INTERNAL_QUEUE_H

#include <atomic>
#include <cstdint>

#include <glog/logging.h>

#include "util/spinlock.h"

namespace orvex {

// Any thread may call any operation, but the caller serialises the
// operations that concern one element: it must not be enqueued, dequeued or
// removed by two threads at once. empty(), size() and Contains() read without
// the lock and give a snapshot that may already be stale.
template <typename T>
class InternalQueue {
 public:
  class Node {
   public:
    Node() : parent_queue_(nullptr), next_(nullptr), prev_(nullptr) {}
    // Links belong to the object that is queued: a copy is in no queue, and
    // assignment leaves the target's links as they are.
    Node(const Node&) : Node() {}
    Node& operator=(const Node&) { return *this; }
    // Destroying an element that is still linked is not detected; its owner
    // takes it out of its queue first.
    virtual ~Node() {}

   private:
    friend class InternalQueue<T>;
    // Written by Enqueue before it takes the lock and read by Contains
    // without it.
    std::atomic<InternalQueue<T>*> parent_queue_;
    T* next_;
    T* prev_;
  };

  InternalQueue() : head_(nullptr), tail_(nullptr), size_(0) {}
  InternalQueue(const InternalQueue&) = delete;
  InternalQueue& operator=(const InternalQueue&) = delete;

  // Appends 'n' at the tail. 'n' must be in no queue.
  void Enqueue(T* n) { Link(n, false); }

  // Puts 'n' before the head, for an element that should be taken first.
  // 'n' must be in no queue.
  void PushFront(T* n) { Link(n, true); }

  // Removes and returns the head; null when the queue is empty.
  T* Dequeue() {
    T* result;
    {
      ScopedSpinLock l(&lock_);
      if (head_ == nullptr) return nullptr;
      size_.store(size_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
      result = head_;
      head_ = AsNode(result)->next_;
      if (head_ != nullptr) {
        AsNode(head_)->prev_ = nullptr;
      } else {
        tail_ = nullptr;
      }
    }
    CHECK(result != nullptr);
    Node* node = result;
    node->next_ = nullptr;
    node->prev_ = nullptr;
    node->parent_queue_.store(nullptr, std::memory_order_relaxed);
    return result;
  }

  // Takes 'n' out of this queue wherever it stands. An element in no queue is
  // left alone; one in another queue is a fatal error.
  void Remove(T* n) {
    Node* node = n;
    InternalQueue<T>* parent = node->parent_queue_.load(std::memory_order_relaxed);
    if (parent == nullptr) return;
    CHECK(parent == this);
    {
      ScopedSpinLock l(&lock_);
      if (node->next_ == nullptr && node->prev_ == nullptr) {
        // The only element.
        CHECK(n == head_);
        CHECK(n == tail_);
        head_ = nullptr;
        tail_ = nullptr;
        size_.store(size_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        node->parent_queue_.store(nullptr, std::memory_order_relaxed);
        return;
      }
      if (head_ == n) {
        CHECK(node->prev_ == nullptr);
        head_ = node->next_;
      } else {
        CHECK(node->prev_ != nullptr);
        AsNode(node->prev_)->next_ = node->next_;
      }
      if (tail_ == n) {
        CHECK(node->next_ == nullptr);
        tail_ = node->prev_;
      } else if (node->next_ != nullptr) {
        AsNode(node->next_)->prev_ = node->prev_;
      }
      size_.store(size_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
    node->next_ = nullptr;
    node->prev_ = nullptr;
    node->parent_queue_.store(nullptr, std::memory_order_relaxed);
  }

  // True when 'n' is in this queue.
  bool Contains(const T* n) const {
    const Node* node = n;
    return node->parent_queue_.load(std::memory_order_relaxed) == this;
  }

  // The first element without removing it; null when the queue is empty.
  T* head() const {
    ScopedSpinLock l(&lock_);
    return head_;
  }

  // The last element without removing it; null when the queue is empty.
  T* tail() const {
    ScopedSpinLock l(&lock_);
    return tail_;
  }

  bool empty() const { return size() == 0; }
  int size() const { return size_.load(std::memory_order_relaxed); }

 private:
  static Node* AsNode(T* t) { return t; }

  void Link(T* n, bool at_front) {
    Node* node = n;
    CHECK(node->next_ == nullptr);
    CHECK(node->prev_ == nullptr);
    CHECK(node->parent_queue_.load(std::memory_order_relaxed) == nullptr);
    node->parent_queue_.store(this, std::memory_order_relaxed);
    ScopedSpinLock l(&lock_);
    if (at_front) {
      if (head_ != nullptr) AsNode(head_)->prev_ = n;
      node->next_ = head_;
      head_ = n;
      if (tail_ == nullptr) tail_ = n;
    } else {
      if (tail_ != nullptr) AsNode(tail_)->next_ = n;
      node->prev_ = tail_;
      tail_ = n;
      if (head_ == nullptr) head_ = n;
    }
    size_.store(size_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  mutable SpinLock lock_;
  T* head_;
  T* tail_;
  // Changed only under the lock; an atomic so that size() and empty() may
  // read it without the lock.
  std::atomic<int32_t> size_;
};

}  // namespace orvex

#endif
