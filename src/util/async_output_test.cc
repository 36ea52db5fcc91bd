#include "src/util/async_output.h"

#include <unistd.h>

#include <string>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tavrin {
namespace {

using ::testing::EndsWith;

// A reader that does not read holds up no writer: what does not fit is
// dropped and counted at once. Once the reader reads again it gets what
// was queued, in order, then a note of how much it missed before the next
// text.
TEST(AsyncOutputTest, AStalledReaderHoldsUpNoWriterAndIsToldWhatItMissed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  std::thread reader;
  {
    AsyncOutput out(fds[1], 1 << 16);
    const std::string chunk(4096, 'x');
    // 4 MB into a pipe nobody reads (64 KiB) and a queue of 64 KiB: every
    // call returns, or this test would never end.
    for (int i = 0; i < 1000; ++i) out.Write(chunk);
    const int64_t dropped = out.dropped();
    EXPECT_GT(dropped, 3'000'000);

    reader = std::thread([&] {
      char buffer[1 << 16];
      ssize_t n;
      while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, n);
    });
    EXPECT_TRUE(out.Flush(std::chrono::seconds(30)));
    out.Write("after\n");
    EXPECT_TRUE(out.Flush(std::chrono::seconds(30)));
    EXPECT_EQ(out.dropped(), dropped);
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  // Everything not dropped came, and the notes account for the rest.
  EXPECT_THAT(got, EndsWith(" bytes of output were not shown here because nothing was "
                            "reading it; the job logs hold all of it]\nafter\n"));
  int64_t xs = 0;
  for (char c : got) xs += c == 'x';
  int64_t noted = 0;
  const std::string kNote = "[tavrin-daemon: ";
  for (size_t at = got.find(kNote); at != std::string::npos; at = got.find(kNote, at + 1)) {
    int64_t bytes = 0;
    const size_t start = at + kNote.size();
    ASSERT_TRUE(absl::SimpleAtoi(got.substr(start, got.find(' ', start) - start), &bytes));
    noted += bytes;
  }
  EXPECT_EQ(xs + noted, 4'096'000);
  EXPECT_GT(noted, 3'000'000);
}

}  // namespace
}  // namespace tavrin
