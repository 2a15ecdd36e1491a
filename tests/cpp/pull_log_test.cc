#include "lib/pull_log.h"

#include <gtest/gtest.h>

#include <string>

namespace quenrith {
namespace {

// A record may name the path a request went to, never what a URL carries beside it.
TEST(PullLog, LoggablePathDropsEverythingButThePath) {
  struct Case {
    const char* url;
    const char* path;
  };
  for (const Case& c : {
           Case{"https://acct.blob.example/c/r/d/transfer.json?sv=2024&sig=SECRET",
                "/c/r/d/transfer.json"},
           Case{"http://user:password@127.0.0.1:9000/vault/r/p1", "/vault/r/p1"},
           Case{"https://storage.example/storage/v1/b/bkt/o/r%2Fd?alt=media#frag",
                "/storage/v1/b/bkt/o/r%2Fd"},
           Case{"https://host.example", ""},
           Case{"https://host.example?token=SECRET", ""},
           Case{"/already/a/path?x=1", "/already/a/path"},
       }) {
    EXPECT_EQ(loggable_path(c.url), c.path) << c.url;
  }
}

TEST(PullLog, RecordsAreTakenInOrderAndOnlyWhereWanted) {
  PullLog log({.pull_debug = true, .http_debug = false});
  EXPECT_TRUE(log.wants(LogChannel::Pull));
  EXPECT_FALSE(log.wants(LogChannel::Http));
  log.debug(LogChannel::Pull, "one");
  log.debug(LogChannel::Pull, "two", {{"n", std::int64_t{2}}});
  const auto records = log.take();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "one");
  EXPECT_EQ(records[1].fields.at(0).name, "n");
  EXPECT_FALSE(log.has_records());
}

}  // namespace
}  // namespace quenrith
