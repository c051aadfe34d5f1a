// Copyright (c) the Orvex developers.

#include "util/internal-queue.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvex {
namespace {

struct Item : public InternalQueue<Item>::Node {
  explicit Item(int v = 0) : value(v) {}
  int value;
};

typedef InternalQueue<Item> Queue;

// Drains 'q' and returns the values in the order they came out.
std::vector<int> Drain(Queue* q) {
  std::vector<int> out;
  while (Item* i = q->Dequeue()) out.push_back(i->value);
  return out;
}

TEST(InternalQueueTest, FirstInFirstOut) {
  Queue q;
  Item items[4] = {Item(0), Item(1), Item(2), Item(3)};
  for (Item& i : items) q.Enqueue(&i);
  EXPECT_EQ(4, q.size());
  EXPECT_FALSE(q.empty());
  EXPECT_EQ(&items[0], q.head());
  EXPECT_EQ(&items[3], q.tail());
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), Drain(&q));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(0, q.size());
}

TEST(InternalQueueTest, EmptyQueue) {
  Queue q;
  EXPECT_EQ(nullptr, q.Dequeue());
  EXPECT_EQ(nullptr, q.head());
  EXPECT_EQ(nullptr, q.tail());
  EXPECT_EQ(0, q.size());
  EXPECT_TRUE(q.empty());
}

TEST(InternalQueueTest, RemoveFromAnyPositionKeepsTheOthersInOrder) {
  struct Case {
    int queued;
    int removed;
    std::vector<int> rest;
  };
  const Case cases[] = {
      {1, 0, {}},            // the only element
      {4, 0, {1, 2, 3}},     // the head
      {4, 3, {0, 1, 2}},     // the tail
      {4, 1, {0, 2, 3}},     // the middle
      {4, 2, {0, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.queued << " queued, removing " << c.removed);
    Queue q;
    std::vector<Item> items;
    for (int i = 0; i < c.queued; ++i) items.emplace_back(i);
    for (Item& i : items) q.Enqueue(&i);
    Item* removed = &items[c.removed];
    q.Remove(removed);
    EXPECT_FALSE(q.Contains(removed));
    EXPECT_EQ(c.queued - 1, q.size());
    // The tail follows a removed last element.
    Item* tail = c.rest.empty() ? nullptr : &items[c.rest.back()];
    EXPECT_EQ(tail, q.tail());
    EXPECT_EQ(c.rest, Drain(&q));
    EXPECT_EQ(nullptr, q.head());
    // The removed element can go straight into a queue again.
    q.Enqueue(removed);
    EXPECT_EQ(removed, q.Dequeue());
  }
}

// Elements put at the front come out first, newest first, before those
// enqueued at the tail; the links stay right both ways (a removal from the
// middle and the tail after each mix).
TEST(InternalQueueTest, PushFrontMixedWithEnqueue) {
  struct Case {
    std::string ops;  // 'e': Enqueue the next item, 'f': PushFront it
    int removed;      // index of the item taken out of the middle, or -1
    std::vector<int> order;
  };
  const Case cases[] = {
      {"f", -1, {0}},
      {"ff", -1, {1, 0}},
      {"eef", -1, {2, 0, 1}},
      {"fee", -1, {0, 1, 2}},
      {"efef", -1, {3, 1, 0, 2}},
      {"efef", 1, {3, 0, 2}},
      {"efef", 2, {3, 1, 0}},
      {"ffe", 2, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ops + " removing " + std::to_string(c.removed));
    Queue q;
    std::vector<Item> items;
    for (size_t i = 0; i < c.ops.size(); ++i) items.emplace_back(static_cast<int>(i));
    for (size_t i = 0; i < c.ops.size(); ++i) {
      if (c.ops[i] == 'f') {
        q.PushFront(&items[i]);
      } else {
        q.Enqueue(&items[i]);
      }
      EXPECT_TRUE(q.Contains(&items[i]));
    }
    if (c.removed >= 0) q.Remove(&items[c.removed]);
    EXPECT_EQ(static_cast<int>(c.order.size()), q.size());
    EXPECT_EQ(&items[c.order.front()], q.head());
    EXPECT_EQ(&items[c.order.back()], q.tail());
    // The tail's backward links: removing the tail repeatedly walks the
    // order from its end.
    Queue copy;
    std::vector<int> backwards;
    while (Item* t = q.tail()) {
      q.Remove(t);
      backwards.push_back(t->value);
      copy.PushFront(t);
    }
    EXPECT_EQ(std::vector<int>(c.order.rbegin(), c.order.rend()), backwards);
    EXPECT_EQ(c.order, Drain(&copy));
  }
}

TEST(InternalQueueTest, RemoveOfAnElementInNoQueueChangesNothing) {
  Queue q;
  Item a(1), loose(2);
  q.Enqueue(&a);
  q.Remove(&loose);
  EXPECT_EQ(1, q.size());
  EXPECT_EQ(&a, q.head());
}

TEST(InternalQueueTest, ContainsAndMovesBetweenQueues) {
  Queue q1, q2;
  Item a(1), b(2);
  q1.Enqueue(&a);
  EXPECT_TRUE(q1.Contains(&a));
  EXPECT_FALSE(q2.Contains(&a));
  EXPECT_FALSE(q1.Contains(&b));
  EXPECT_EQ(&a, q1.Dequeue());
  EXPECT_FALSE(q1.Contains(&a));
  q2.Enqueue(&a);
  EXPECT_TRUE(q2.Contains(&a));
  EXPECT_TRUE(q1.empty());
  EXPECT_EQ(&a, q2.head());
}

TEST(InternalQueueTest, ConcurrentProducersAndConsumersSeeEveryElementOnce) {
  const int kProducers = 4;
  const int kPerProducer = 5000;
  Queue q;
  std::vector<Item> items(kProducers * kPerProducer);
  std::vector<std::atomic<int>> seen(items.size());
  std::atomic<int> taken(0);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        Item* item = &items[p * kPerProducer + i];
        item->value = p * kPerProducer + i;
        q.Enqueue(item);
      }
    });
  }
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&] {
      while (taken.load() < static_cast<int>(items.size())) {
        Item* item = q.Dequeue();
        if (item == nullptr) {
          std::this_thread::yield();
          continue;
        }
        ++seen[item->value];
        ++taken;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(1, seen[i].load()) << i;
  EXPECT_TRUE(q.empty());
}

TEST(InternalQueueDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Queue q1, q2;
  Item a(1), b(2);
  q1.Enqueue(&a);
  q1.Enqueue(&b);
  // Still in a queue: its own or another.
  EXPECT_DEATH(q1.Enqueue(&a), "Check failed");
  EXPECT_DEATH(q2.Enqueue(&b), "Check failed");
  // Belongs to another queue.
  EXPECT_DEATH(q2.Remove(&a), "Check failed: parent == this");
}

}  // namespace
}  // namespace orvex
