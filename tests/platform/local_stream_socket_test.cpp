/*
 * Checks the stream sockets that processes of one machine use to reach each other, along with the
 * lock that keeps a second instance out. Connecting and accepting have two kinds of negative
 * answer: an empty result when there is nothing to do right now, and an OsError when the call
 * fails. Each test has a temporary folder of its own, so its socket path starts out unused.
 */
#include "platform/local_stream_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::platform {
namespace {

class LocalStreamSocketTest : public ::testing::Test {
 protected:
  zembric::test::TempDir dir_;
  std::string path_ = (dir_.path() / "s.sock").string();
};

TEST_F(LocalStreamSocketTest, InstanceLockIsExclusiveUntilDropped) {
  auto first = try_lock_instance(path_);
  ASSERT_TRUE(first.has_value());
  // This try comes from the same process, so the lock must also conflict with itself there, not
  // only between processes.
  EXPECT_FALSE(try_lock_instance(path_).has_value());
  first.reset();
  EXPECT_TRUE(try_lock_instance(path_).has_value());
}

TEST_F(LocalStreamSocketTest, ListeningReplacesALeftoverSocketButNotOtherFiles) {
  { auto leftover = listen_local_stream_socket(path_, 4); }
  // Closing a listener leaves its socket file behind. That is the leftover the next call has to
  // replace, since binding to an existing path fails.
  ASSERT_TRUE(std::filesystem::is_socket(path_));
  auto listener = listen_local_stream_socket(path_, 4);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  auto client = connect_local_stream_socket(path_);
  ASSERT_TRUE(client.has_value());
  const int accepted = ::accept(listener.get(), nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(peer_user_id(accepted), current_user_id());
  ::close(accepted);

  const auto regular = (dir_.path() / "file").string();
  std::ofstream(regular) << "keep";
  // Only a socket may be replaced: a regular file at the path is an error and has to survive.
  EXPECT_THROW(listen_local_stream_socket(regular, 4), util::OsError);
  EXPECT_TRUE(std::filesystem::is_regular_file(regular));
}

TEST_F(LocalStreamSocketTest, ConnectingDistinguishesMissingRefusedAndBusy) {
  try {
    connect_local_stream_socket(path_);
    FAIL();
  } catch (const util::OsError& e) {
    EXPECT_EQ(e.errnum(), ENOENT);
  }
  // On Linux a backlog of 0 still queues one connection. The first client fills the queue, and the
  // second gets an empty result instead of waiting.
  auto listener = listen_local_stream_socket(path_, 0);
  auto queued = connect_local_stream_socket(path_);
  ASSERT_TRUE(queued.has_value());
  EXPECT_FALSE(connect_local_stream_socket(path_).has_value());
  // Assigning an empty descriptor closes the listener but keeps the socket file, so the error
  // changes from ENOENT to ECONNREFUSED.
  listener = util::OwnedDescriptor();
  try {
    connect_local_stream_socket(path_);
    FAIL();
  } catch (const util::OsError& e) {
    EXPECT_EQ(e.errnum(), ECONNREFUSED);
  }
}

// Every descriptor of the pipe, the listener's and both ends of a
// connection, closes when this process starts another program.
TEST_F(LocalStreamSocketTest, AcceptingTakesPendingConnectionsCloseOnExec) {
  const auto close_on_exec = [](int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; };
  auto listener = listen_local_stream_socket(path_, 4);
  // The listener does not block: with no client waiting, accepting returns empty at once. The last
  // check sees the same after the one client was taken.
  EXPECT_FALSE(accept_local_stream_connection(listener.get()).has_value());
  auto client = connect_local_stream_socket(path_);
  ASSERT_TRUE(client.has_value());
  auto accepted = accept_local_stream_connection(listener.get());
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(peer_user_id(accepted->get()), current_user_id());
  for (const int fd : {listener.get(), client->get(), accepted->get()}) {
    EXPECT_TRUE(close_on_exec(fd)) << fd;
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK) << fd;
  }
  EXPECT_FALSE(accept_local_stream_connection(listener.get()).has_value());
}

}  // namespace
}  // namespace zembric::platform
