/*
 * Checks the shared default NSNotificationCenter. Observers are registered by name, or by the
 * empty name to hear every post. They are called synchronously, on the posting thread, in
 * registration order, and the token from addObserverForName removes them. The center is shared by
 * the whole process, so these tests use names beginning with "Test" and remove every observer they
 * add.
 */
#include "foundation/NSNotificationCenter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(NotificationCenter, DeliversSynchronouslyToMatchingObserversOnThePostingThread) {
  auto& center = NSNotificationCenter::defaultCenter();
  std::vector<std::string> heard;
  std::thread::id deliveredOn;
  auto a = center.addObserverForName("TestNoteA", [&](const NSNotification& n) {
    deliveredOn = std::this_thread::get_id();
    heard.push_back("A:" + n.userInfo.at("Email") + ":" + std::to_string(std::any_cast<int>(n.object)));
  });
  // The empty name hears every post on the shared center, so this observer keeps only this test's
  // names.
  auto all = center.addObserverForName("", [&](const NSNotification& n) {
    if (n.name.rfind("TestNote", 0) == 0) heard.push_back("all:" + n.name);
  });

  std::thread poster([&] { center.postNotificationName("TestNoteA", 7, {{"Email", "a@b.c"}}); });
  // Delivery is synchronous, so once the poster thread has joined, its observers have already run.
  poster.join();
  center.postNotificationName("TestNoteB", {});
  EXPECT_EQ(heard, (std::vector<std::string>{"A:a@b.c:7", "all:TestNoteA", "all:TestNoteB"}));
  EXPECT_NE(deliveredOn, std::this_thread::get_id());

  center.removeObserver(a);
  center.removeObserver(all);
  center.postNotificationName("TestNoteA", 1, {{"Email", "x"}});
  EXPECT_EQ(heard.size(), 3u);
}

TEST(NotificationCenter, ObserversMayChangeTheObserverListWhileCalled) {
  auto& center = NSNotificationCenter::defaultCenter();
  std::vector<std::string> heard;
  NSNotificationCenter::Token first = 0, second = 0, added = 0;
  // The tokens start at 0 and are read through captured references only when the post runs, by
  // which time both are assigned.
  first = center.addObserverForName("TestReentrant", [&](const NSNotification&) {
    heard.push_back("first");
    center.removeObserver(first);   // itself
    center.removeObserver(second);  // one not yet called in this post
    added = center.addObserverForName("TestReentrant", [&](const NSNotification&) {
      heard.push_back("added");
    });
    center.postNotificationName("TestNested", {});
  });
  second = center.addObserverForName("TestReentrant", [&](const NSNotification&) {
    heard.push_back("second");
  });
  auto nested = center.addObserverForName("TestNested", [&](const NSNotification&) {
    heard.push_back("nested");
  });

  // Within this one post, first removes itself, removes second before second's turn, and adds a
  // new observer. The nested post is delivered inside first's call.
  center.postNotificationName("TestReentrant", {});
  // The observer added during the post hears only later posts; the removed ones hear nothing.
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "nested"}));
  center.postNotificationName("TestReentrant", {});
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "nested", "added"}));
  center.removeObserver(added);
  center.removeObserver(nested);
}

}  // namespace
