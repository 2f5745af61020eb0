// Reassembling one command's streamed output.

#include "protocol/chunk_aggregator.hpp"

#include <gtest/gtest.h>

#include "printing.hpp"
#include "util/base64.hpp"

namespace zembric::protocol {
namespace {

const util::Uuid kSession = util::Uuid::parse("5d1e8c9a-2b3f-4a6d-9e7c-1f2a3b4c5d6e");
const util::Uuid kCall = util::Uuid::parse("a7b8c9d0-e1f2-4a3b-8c4d-5e6f7a8b9c0d");
// Stands in for a wrong session id as well as a wrong call id.
const util::Uuid kOther = util::Uuid::parse("0f1e2d3c-4b5a-4968-8777-666555444333");

// The data is encoded here, so a test that wants broken base64 has to overwrite data_b64
// afterwards.
RunCommandStreamChunk chunk(std::uint32_t seq, std::string_view data,
                            StreamSource source = StreamSource::stdout_stream, bool final = false) {
  return {kSession, kCall, seq, source, util::encode_base64(data), final};
}

std::string text(const util::Bytes& bytes) {
  return util::bytes_to_string(bytes);
}

// The refusal's message; the aggregator must be unchanged afterwards.
std::string refusal(ChunkAggregator& aggregator, const RunCommandStreamChunk& refused) {
  // The state is captured before the push, because a partly applied chunk would show only in
  // comparison with it.
  const auto before_out = aggregator.stdout_bytes();
  const auto before_err = aggregator.stderr_bytes();
  const auto before_seq = aggregator.next_sequence();
  const auto before_final = aggregator.finalised();
  // Stays in place when push does not throw, so a wrongly accepted chunk fails the caller's
  // comparison with the expected message.
  std::string message = "accepted";
  try {
    aggregator.push(refused);
  } catch (const ChunkAggregatorError& e) {
    message = e.what();
  }
  EXPECT_EQ(aggregator.stdout_bytes(), before_out);
  EXPECT_EQ(aggregator.stderr_bytes(), before_err);
  EXPECT_EQ(aggregator.next_sequence(), before_seq);
  EXPECT_EQ(aggregator.finalised(), before_final);
  return message;
}

TEST(ChunkAggregatorTest, OneSequenceOverBothStreams) {
  ChunkAggregator aggregator(kSession, kCall);
  // The numbers 0, 1 and 2 run across stdout and stderr together. The output is then split by
  // source, with the order kept within each stream.
  aggregator.push(chunk(0, "out 1\n"));
  aggregator.push(chunk(1, "err\n", StreamSource::stderr_stream));
  aggregator.push(chunk(2, "out 2\n", StreamSource::stdout_stream, true));
  EXPECT_TRUE(aggregator.finalised());
  EXPECT_EQ(text(aggregator.stdout_bytes()), "out 1\nout 2\n");
  EXPECT_EQ(text(aggregator.stderr_bytes()), "err\n");
  // The number 3 is the next one due and both ids match, so only the finalised state can cause
  // this refusal.
  EXPECT_EQ(refusal(aggregator, chunk(3, "late")),
            "aggregator already finalised; accepting another chunk after the final=true frame");
  // The finalised check comes before every other.
  auto foreign = chunk(7, "x");
  // This chunk is wrong in its session and in its number, yet the message is still the finalised
  // one.
  foreign.session_id = kOther;
  EXPECT_EQ(refusal(aggregator, foreign),
            "aggregator already finalised; accepting another chunk after the final=true frame");
}

TEST(ChunkAggregatorTest, RefusalsLeaveTheStateAsItWas) {
  ChunkAggregator aggregator(kSession, kCall);
  // Counting starts at 0, so even the first chunk can be out of order.
  EXPECT_EQ(refusal(aggregator, chunk(1, "x")), "expected streaming_seq 0, got 1");
  aggregator.push(chunk(0, "kept"));

  // Number 1 is the one due after "kept", which leaves the session id as the only fault. The call
  // id case below works the same way.
  auto other_session = chunk(1, "x");
  other_session.session_id = kOther;
  EXPECT_EQ(refusal(aggregator, other_session), "chunk session_id " + kOther.to_string() +
                                                    " does not match aggregator session_id " +
                                                    kSession.to_string());
  auto other_call = chunk(1, "x");
  other_call.tool_call_id = kOther;
  EXPECT_EQ(refusal(aggregator, other_call), "chunk tool_call_id " + kOther.to_string() +
                                                 " does not match aggregator tool_call_id " +
                                                 kCall.to_string());

  // In turn: characters of the URL-safe alphabet, missing padding, too little padding, a space
  // inside, and data going on after the padding.
  for (const std::string data : {"a-b_", "YQ", "YQ=", "Y Q==", "YQ==YQ=="}) {
    auto bad = chunk(1, "");
    bad.data_b64 = data;
    EXPECT_TRUE(refusal(aggregator, bad).starts_with("base64 decode failed: ")) << data;
  }
  EXPECT_EQ(text(aggregator.stdout_bytes()), "kept");
  EXPECT_EQ(aggregator.next_sequence(), 1u);
}

TEST(ChunkAggregatorTest, OutputIsCapped) {
  // The cap of 8 counts both streams together. After 5 bytes of stdout, 4 bytes of stderr would
  // make 9 and are refused, while 3 make exactly 8 and are accepted.
  ChunkAggregator aggregator(kSession, kCall, 8);
  aggregator.push(chunk(0, "12345"));
  EXPECT_EQ(refusal(aggregator, chunk(1, "6789", StreamSource::stderr_stream)),
            "tool call output exceeds 8 bytes");
  // Number 1 is used again, because the refused chunk did not take it.
  aggregator.push(chunk(1, "678", StreamSource::stderr_stream));
  EXPECT_EQ(refusal(aggregator, chunk(2, std::string(3000, 'x'))),
            "tool call output exceeds 8 bytes");
  // An empty chunk adds nothing, so the final frame still gets through when the cap is reached.
  aggregator.push(chunk(2, "", StreamSource::stdout_stream, true));
  EXPECT_TRUE(aggregator.finalised());
}

}  // namespace
}  // namespace zembric::protocol
