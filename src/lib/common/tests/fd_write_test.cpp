#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "quor/fd_write.hpp"

TEST(WriteAll, DeliversEveryByteInOrderThroughAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Far more than a pipe holds, so the writer waits on the reader many times over.
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  std::string received;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(quor::write_all(p[1], sent));
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes";
}

TEST(WriteAll, AFailedWriteAnswersFalseWithItsErrno) {
  errno = 0;
  EXPECT_FALSE(quor::write_all(-1, "x"));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(quor::write_all(-1, ""));  // nothing to write is not an error
}
