// The Redis store's batched write step by step, without a server: the
// commands it gives, and what it makes of replies written as the server
// would write them (RESP). Which commands go when decides the order a
// subscriber sees; what a refused script does decides whether a store
// without scripting takes the writes.

#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <string>
#include <vector>

#include <kor/rimo/redisStore.hpp>

namespace rr = kor::rimo::redis;
using kor::rimo::RedisStore;
using kor::rimo::StoreWrite;
using kor::rimo::WriteResult;
using Outcome = WriteResult::Outcome;

namespace {

// One reply from its RESP text ("+OK", "-ERR ...", ":1", "*2 ...").
rr::Reply Resp(const std::string& text) {
  redisReader* reader = redisReaderCreate();
  redisReaderFeed(reader, text.data(), text.size());
  void* reply = nullptr;
  redisReaderGetReply(reader, &reply);
  redisReaderFree(reader);
  return rr::Reply(static_cast<redisReply*>(reply));
}

rr::Reply Integer(long long n) { return Resp(":" + std::to_string(n) + "\r\n"); }
rr::Reply Error(const std::string& text) { return Resp("-" + text + "\r\n"); }
// A script's result: 1 for each write stored (and announced).
rr::Reply ScriptStored(std::size_t n) {
  std::string text = "*" + std::to_string(n) + "\r\n";
  for (std::size_t i = 0; i < n; ++i) text += ":1\r\n";
  return Resp(text);
}

StoreWrite Value(const std::string& path, const std::string& text) {
  StoreWrite w;
  w.path = path;
  w.value.text = text;
  w.value.bytes = text;
  w.announcement = kor::rimo::Announcement{"rimo:ann:" + path, "m:" + text};
  return w;
}

// The verb and key of each command: "HSET /p", "PUBLISH /p", "EVAL 2"
// (a script call and the number of its writes).
std::vector<std::string> Shape(const std::vector<rr::Argv>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) {
    const std::string verb(c[0]);
    if (verb == "EVAL") {
      out.push_back("EVAL " + std::to_string((c.size() - 3) / 14));
    } else if (verb == "HSET") {
      out.push_back("HSET " + std::string(c[1]).substr(9));
    } else {
      out.push_back(verb + " " + std::string(c[1]).substr(9));
    }
  }
  return out;
}

std::vector<const StoreWrite*> Pointers(const std::vector<StoreWrite>& writes) {
  std::vector<const StoreWrite*> p;
  for (const auto& w : writes) p.push_back(&w);
  return p;
}

using Shapes = std::vector<std::string>;

// Rounds of up to 32 values as one script call each, as the outbox sends them.
constexpr std::size_t kScripted = 32;

}  // namespace

// Where the store runs scripts, rounds of any size leave at once: a round
// of more values than one call takes is cut into calls of that many, and a
// backlog of such rounds (the cycles of a daemon with many points) is one
// pipeline of calls, each answered with its writes' outcomes, a point's
// writes in their order.
TEST(WriteBatchTest, LargeRoundsAreCutIntoScriptCallsThatAllLeaveAtOnce) {
  const int points = 40;
  const int cycles = 3;
  std::vector<StoreWrite> writes;
  for (int c = 0; c < cycles; ++c) {
    for (int i = 0; i < points; ++i) writes.push_back(Value("/p" + std::to_string(i), std::to_string(c)));
  }
  RedisStore::WriteBatch batch(Pointers(writes), kScripted);
  // 120 values in calls of 32 at most, none holding a point twice: the
  // second call ends the first cycle and begins the second.
  EXPECT_EQ(Shape(batch.TakeCommands()), (Shapes{"EVAL 32", "EVAL 32", "EVAL 32", "EVAL 24"}));
  for (std::size_t n : {32u, 32u, 32u, 24u}) batch.Answer(ScriptStored(n));
  EXPECT_TRUE(batch.TakeCommands().empty());
  EXPECT_TRUE(batch.Done());
  EXPECT_EQ(batch.Completed(), writes.size());
  for (const auto& r : batch.Results()) EXPECT_EQ(r.outcome, Outcome::Stored);
}

// By plain commands (a store without scripts) a round is a pipeline of its
// stores, and each value's announcement goes as soon as its store is
// answered; a refused store is never announced.
TEST(WriteBatchTest, APlainRoundAnnouncesEachValueOnceItsStoreIsAnswered) {
  const int n = static_cast<int>(kScripted) + 2;
  std::vector<StoreWrite> writes;
  Shapes stores, laterAnnouncements;
  for (int i = 0; i < n; ++i) {
    writes.push_back(Value("/p" + std::to_string(i), std::to_string(i)));
    stores.push_back("HSET /p" + std::to_string(i));
    if (i >= 2) laterAnnouncements.push_back("PUBLISH /p" + std::to_string(i));
  }
  RedisStore::WriteBatch batch(Pointers(writes), 0);
  EXPECT_EQ(Shape(batch.TakeCommands()), stores);
  batch.Answer(Integer(1));
  EXPECT_EQ(Shape(batch.TakeCommands()), (Shapes{"PUBLISH /p0"}));
  batch.Answer(Error("WRONGTYPE Operation against a key holding the wrong kind of value"));
  EXPECT_TRUE(batch.TakeCommands().empty()) << "a refused value was announced";
  for (int i = 2; i < n; ++i) batch.Answer(Integer(1));
  EXPECT_EQ(Shape(batch.TakeCommands()), laterAnnouncements);
  EXPECT_FALSE(batch.Done());
  for (int i = 0; i < n - 1; ++i) batch.Answer(Integer(1));
  EXPECT_TRUE(batch.Done());
  EXPECT_EQ(batch.Completed(), static_cast<std::size_t>(n));
  EXPECT_EQ(batch.Results()[1].outcome, Outcome::Refused);
  EXPECT_EQ(batch.Results()[1].text, "WRONGTYPE Operation against a key holding the wrong kind of value");
  for (int i = 0; i < n; ++i) {
    if (i != 1) {
      EXPECT_EQ(batch.Results()[i].outcome, Outcome::Stored) << i;
    }
  }
}

// A point written twice starts a second round; it is stored only after the
// first round's announcement of it (store, announce, store, announce).
TEST(WriteBatchTest, APointsSecondWriteWaitsForTheAnnouncementOfItsFirst) {
  std::vector<StoreWrite> writes;
  for (int i = 0; i < 6; ++i) writes.push_back(Value("/p" + std::to_string(i), "a"));
  writes.push_back(Value("/p0", "b"));
  RedisStore::WriteBatch batch(Pointers(writes), 0);
  EXPECT_EQ(batch.TakeCommands().size(), 6u);
  for (int i = 0; i < 6; ++i) batch.Answer(Integer(1));
  // The first round's announcements, then the second round's store.
  const auto next = Shape(batch.TakeCommands());
  ASSERT_EQ(next.size(), 7u);
  EXPECT_EQ(next.front(), "PUBLISH /p0");
  EXPECT_EQ(next.back(), "HSET /p0");
}

// A store that refuses the script (its user may not run scripts, or it has
// no EVAL) gets the same round again by plain commands, and the rest of the
// batch too: the writes are stored, not refused.
TEST(WriteBatchTest, ARefusedScriptSendsTheSameWritesByPlainCommands) {
  for (const std::string refusal : {"NOPERM this user has no permissions to run the 'eval' command",
                                    "ERR unknown command 'EVAL', with args beginning with: "}) {
    SCOPED_TRACE(refusal);
    std::vector<StoreWrite> writes = {Value("/a", "1"), Value("/a", "2"), Value("/a", "3")};
    RedisStore::WriteBatch batch(Pointers(writes), kScripted);
    // Three rounds of one: three script calls at once.
    EXPECT_EQ(Shape(batch.TakeCommands()), (Shapes{"EVAL 1", "EVAL 1", "EVAL 1"}));
    for (int i = 0; i < 3; ++i) batch.Answer(Error(refusal));
    EXPECT_EQ(Shape(batch.TakeCommands()), (Shapes{"HSET /a"}));
    batch.Answer(Integer(1));
    EXPECT_EQ(Shape(batch.TakeCommands()), (Shapes{"PUBLISH /a", "HSET /a"}));
    batch.Answer(Integer(1));
    batch.Answer(Integer(1));
    EXPECT_EQ(Shape(batch.TakeCommands()), (Shapes{"PUBLISH /a", "HSET /a"}));
    batch.Answer(Integer(1));
    batch.Answer(Integer(1));
    EXPECT_EQ(Shape(batch.TakeCommands()), (Shapes{"PUBLISH /a"}));
    batch.Answer(Integer(1));
    EXPECT_TRUE(batch.Done());
    for (const auto& r : batch.Results()) EXPECT_EQ(r.outcome, Outcome::Stored);
    ASSERT_TRUE(batch.ScriptRefused());
    EXPECT_EQ(*batch.ScriptRefused(), refusal);
  }
}

// A script call refused for what the plain commands are refused alike (a
// read-only replica) is a refusal of the writes, not of the script.
TEST(WriteBatchTest, AScriptRefusedLikeItsWritesIsNoRefusalOfTheScript) {
  const std::string readOnly = "READONLY You can't write against a read only replica.";
  std::vector<StoreWrite> writes = {Value("/a", "1")};
  RedisStore::WriteBatch batch(Pointers(writes), kScripted);
  EXPECT_EQ(Shape(batch.TakeCommands()), (Shapes{"EVAL 1"}));
  batch.Answer(Error(readOnly));
  EXPECT_EQ(Shape(batch.TakeCommands()), (Shapes{"HSET /a"}));
  batch.Answer(Error(readOnly));
  EXPECT_TRUE(batch.TakeCommands().empty());
  EXPECT_TRUE(batch.Done());
  EXPECT_EQ(batch.Results()[0].outcome, Outcome::Refused);
  EXPECT_FALSE(batch.ScriptRefused());
}

// The store starts running scripts between two calls: the earlier round,
// sent again by plain commands, does not overwrite a point that the later
// round stored already; its value there is superseded, the others stored.
TEST(WriteBatchTest, ARoundSentAgainNeverOverwritesALaterValue) {
  std::vector<StoreWrite> writes = {Value("/a", "1"), Value("/b", "1"), Value("/a", "2")};
  RedisStore::WriteBatch batch(Pointers(writes), kScripted);
  EXPECT_EQ(Shape(batch.TakeCommands()), (Shapes{"EVAL 2", "EVAL 1"}));
  batch.Answer(Error("NOPERM this user has no permissions to run the 'eval' command"));
  batch.Answer(ScriptStored(1));
  EXPECT_EQ(Shape(batch.TakeCommands()), (Shapes{"HSET /b"}));
  batch.Answer(Integer(1));
  EXPECT_EQ(Shape(batch.TakeCommands()), (Shapes{"PUBLISH /b"}));
  batch.Answer(Integer(1));
  EXPECT_TRUE(batch.Done());
  EXPECT_EQ(batch.Results()[0].outcome, Outcome::Superseded);
  EXPECT_EQ(batch.Results()[1].outcome, Outcome::Stored);
  EXPECT_EQ(batch.Results()[2].outcome, Outcome::Stored);
}

// A script's own result: a write it could not store is refused with the
// store's text, and its announcement was not published.
TEST(WriteBatchTest, AScriptsResultGivesEachWriteItsOwnOutcome) {
  std::vector<StoreWrite> writes = {Value("/a", "1"), Value("/b", "1")};
  RedisStore::WriteBatch batch(Pointers(writes), kScripted);
  EXPECT_EQ(Shape(batch.TakeCommands()), (Shapes{"EVAL 2"}));
  batch.Answer(Resp("*2\r\n-OOM command not allowed when used memory > 'maxmemory'.\r\n:1\r\n"));
  EXPECT_TRUE(batch.Done());
  EXPECT_EQ(batch.Results()[0].outcome, Outcome::Refused);
  EXPECT_EQ(batch.Results()[0].text, "OOM command not allowed when used memory > 'maxmemory'.");
  EXPECT_EQ(batch.Results()[1].outcome, Outcome::Stored);
  EXPECT_FALSE(batch.ScriptRefused());
  EXPECT_EQ(batch.ScriptsRun(), 1u);
}
