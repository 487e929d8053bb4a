// The exchange's deadline and name resolution under it: a lookup that does
// not end in time is given up, a numeric host needs no lookup.
#include "client/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// A resolver the test holds up: lookups of names wait until released, then
// resolve 127.0.0.1; a numeric lookup is refused as for a name.
std::mutex held_mu;
std::condition_variable held_cv;
bool released = false;
std::atomic<int> name_lookups{0};
std::atomic<int> finished{0};

int held_resolver(const char*, const char* service, const addrinfo* hints, addrinfo** found) {
  if ((hints->ai_flags & AI_NUMERICHOST) != 0) return EAI_NONAME;
  ++name_lookups;
  {
    std::unique_lock<std::mutex> lock(held_mu);
    held_cv.wait(lock, [] { return released; });
  }
  addrinfo plain = *hints;
  const int rc = getaddrinfo("127.0.0.1", service, &plain, found);
  ++finished;
  return rc;
}

void release_held() {
  std::lock_guard<std::mutex> lock(held_mu);
  released = true;
  held_cv.notify_all();
}

TEST(Deadline, NoneWaitsAndOneCountsDown) {
  EXPECT_TRUE(Deadline().none());
  EXPECT_EQ(Deadline().left_ms(), -1);
  EXPECT_TRUE(Deadline(0).none());
  const Deadline d(30);
  EXPECT_FALSE(d.none());
  EXPECT_GT(d.left_ms(), 0);
  EXPECT_LE(d.left_ms(), 30000);
}

TEST(Deadline, ANumericHostIsReadAtOnce) {
  addrinfo* found = nullptr;
  ASSERT_EQ(resolve("127.0.0.1", "9876", Deadline(1), &found), Resolved::kFound);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ai_socktype, SOCK_STREAM);
  freeaddrinfo(found);
  EXPECT_EQ(resolve("::1", "9876", Deadline(1), &found), Resolved::kFound);
  if (found != nullptr) freeaddrinfo(found);
}

TEST(Deadline, ALookupThatDoesNotEndInTimeIsGivenUp) {
  addrinfo* found = nullptr;
  EXPECT_EQ(resolve("inventory.example", "9876", Deadline(1), &found, held_resolver),
            Resolved::kTimedOut);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(name_lookups, 1);
  // The lookup left behind ends and frees what it found once released.
  release_held();
  for (int i = 0; i < 1000 && finished == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(finished, 1);
  // A lookup that ends in time gives its addresses.
  ASSERT_EQ(resolve("inventory.example", "9876", Deadline(30), &found, held_resolver),
            Resolved::kFound);
  ASSERT_NE(found, nullptr);
  freeaddrinfo(found);
  EXPECT_EQ(name_lookups, 2);
}

}  // namespace
