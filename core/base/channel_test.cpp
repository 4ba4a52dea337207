/*
 * Checks the channel's ordering, closing, time-outs, capacity and draining through its public
 * calls. Each test makes its own channel; where a wait must be ended from outside, a second thread
 * holds a sender and is joined before the test returns. The closing checks depend on which senders
 * are still alive, so where a sender is moved, copied or reset matters as much as what is sent.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace ov {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndClosesWhenTheLastSenderGoes) {
  auto [tx, rx] = Channel<std::string>::make();
  Channel<std::string>::Sender copy = tx;
  tx.send("a");
  copy.send("b");
  tx.reset();
  EXPECT_EQ(rx.recv(), "a");
  // This call also takes "b" off the queue, which is why the next recv() expects "c".
  EXPECT_TRUE(std::holds_alternative<TimedOut>(rx.recv_for(0ns)) == false);  // "b" is waiting
  std::thread later([s = std::move(copy)]() mutable {
    s.send("c");
    s.reset();
  });
  EXPECT_EQ(rx.recv(), "c");
  EXPECT_EQ(rx.recv(), std::nullopt);
  later.join();
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.recv_for(1s)));
}

TEST(Channel, TellsATimeOutFromAClosedChannel) {
  auto [tx, rx] = Channel<int>::make();
  // tx is still alive here, so an empty queue runs into the time-out instead of reading as closed.
  EXPECT_TRUE(std::holds_alternative<TimedOut>(rx.recv_for(10ms)));
  tx.send(4);
  tx.reset();
  auto got = rx.recv_for(10ms);
  ASSERT_TRUE(std::holds_alternative<int>(got));
  EXPECT_EQ(std::get<int>(got), 4);
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.recv_for(10ms)));
}

// A limit the clock cannot hold (the trial watchdog's "no limit") is no
// limit at all, not a wait that ends at once.
TEST(Channel, ATimeOutPastTheClocksRangeWaitsForTheValueOrTheClose) {
  for (const bool sends : {true, false}) {
    auto [tx, rx] = Channel<int>::make();
    // Moving tx leaves the thread with the only sender, so when nothing is sent, the closure's
    // destruction closes the channel.
    std::thread later([s = std::move(tx), sends]() mutable {
      std::this_thread::sleep_for(20ms);
      if (sends) s.send(7);
    });
    auto got = rx.recv_for(std::chrono::nanoseconds::max());
    later.join();
    if (sends) {
      ASSERT_TRUE(std::holds_alternative<int>(got));
      EXPECT_EQ(std::get<int>(got), 7);
    } else {
      EXPECT_TRUE(std::holds_alternative<Closed>(got));
    }
  }
}

TEST(Channel, ABoundedChannelWaitsForRoomAndDropsForAGoneReceiver) {
  auto [tx, rx] = Channel<int>::make(1);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(2));
  std::thread blocked([s = tx]() mutable { s.send(3); });  // waits until 1 is taken
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 3);
  blocked.join();

  // The queue was emptied above, so 5 takes the single place at once and 6 has to wait.
  tx.send(5);
  std::thread released([s = tx]() mutable { s.send(6); });  // full: waits until the receiver goes
  rx.reset();
  released.join();
  tx.send(7);  // dropped without waiting or failing
  EXPECT_TRUE(tx.try_send(8));
}

TEST(Channel, DrainTakesWhatIsQueuedWithoutWaiting) {
  auto [tx, rx] = Channel<int>::make();
  EXPECT_TRUE(rx.drain().empty());
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.drain(), (std::vector<int>{1, 2}));
  Channel<int>::Sender unconnected;
  unconnected.send(3);
  EXPECT_TRUE(rx.drain().empty());
}

}  // namespace
}  // namespace ov
