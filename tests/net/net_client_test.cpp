// The network client against the test peer: the frames it sends, the order
// of its calls, and how it takes failed, late and malformed replies.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/net.h"
#include "net_peer_harness.h"

namespace {

using Lines = std::vector<std::string>;

// The client's functions take no handle, so gate path, time-out and open connections are state
// shared by the whole process. Resetting on both sides of a test keeps one test's connections out
// of the next. TearDown runs after the test body's locals are destroyed, so the peer is already
// gone by then.
class NetClient : public ::testing::Test {
 protected:
  void SetUp() override { net_reset(); }
  void TearDown() override { net_reset(); }
};

// --- pure helpers -------------------------------------------------------------

TEST(NetMakeName, BuildsEveryKind) {
  // The text is built as prefix:p1@p2*p3, and a null part adds nothing. Kind 0 with "A", "Z", "3"
  // gives QORNCLNT:A@Z*3, while a lone p1 ends in "@*". Kinds 1 and 4 ignore the parts, and the
  // unlisted kind 9 takes the prefix of kind 0.
  struct Case {
    int kind;
    const char *p1, *p2, *p3;
    const char *want;
  } cases[] = {
      {0, "LocServer", nullptr, nullptr, "QORNCLNT:LocServer@*"},
      {3, "LocServer", nullptr, nullptr, "QORNRDR:LocServer@*"},
      {2, "LocServer", nullptr, nullptr, "QORNPRTR:LocServer@*"},
      {1, "LocServer", "x", "y", ":VOLHOST@*"},
      {4, nullptr, nullptr, nullptr, ":VOLHOST@*"},
      {9, nullptr, nullptr, nullptr, "QORNCLNT:@*"},
      {0, "A", "Z", "3", "QORNCLNT:A@Z*3"},
  };
  for (const Case &c : cases) {
    char buf[NET_NAME_SIZE];
    // The junk fill lets the loop below prove that the whole rest of the buffer is zeroed, not
    // just one terminating byte.
    std::memset(buf, 'x', sizeof(buf));
    net_make_name(c.kind, buf, c.p1, c.p2, c.p3);
    EXPECT_STREQ(buf, c.want) << "kind " << c.kind;
    for (size_t i = std::strlen(c.want); i < sizeof(buf); ++i) ASSERT_EQ(buf[i], 0) << "kind " << c.kind;
  }
  char buf[NET_NAME_SIZE];
  std::string long_part(200, 'L');
  // A part too long for the buffer is cut so that the last byte stays free for the NUL.
  net_make_name(0, buf, long_part.c_str(), nullptr, nullptr);
  EXPECT_EQ(std::strlen(buf), size_t{NET_NAME_SIZE - 1});
}

// Builds a zeroed entry and copies at most one byte less than each field holds. The last byte of
// path and name therefore stays zero, which is what terminates both texts.
std::unique_ptr<PublishedVolume> volume(char letter, const char *path, const char *name = "VOL") {
  auto v = std::make_unique<PublishedVolume>();
  std::memset(v.get(), 0, sizeof(PublishedVolume));
  v->drive_letter = letter;
  v->colon = ':';
  std::memcpy(v->volume_path, path, strnlen(path, sizeof(v->volume_path) - 1));
  std::memcpy(v->volume_name, name, strnlen(name, sizeof(v->volume_name) - 1));
  return v;
}

// The answer is 1 when the directory is the volume's own or lies below it on the same drive. Case
// and a trailing backslash on the volume path do not matter, but a match must end at a component
// boundary: \DOCS covers \DOCS\SUB and not \DOCS2.
TEST(NetPathInVolume, RootAndPrefixRules) {
  struct Case {
    char letter;
    const char *vpath;
    // Drives count from zero, so 0 is A: and 2 is C:. The letter C with drive 3 is therefore a
    // mismatch even when the paths are equal.
    int drive;
    const char *dir;
    int want;
  } cases[] = {
      {'C', "\\DOCS", 2, "\\DOCS", 1},
      {'C', "\\DOCS", 2, "\\DOCS\\SUB\\DEEP", 1},
      {'C', "\\DOCS", 2, "\\docs\\sub", 1},
      {'c', "\\docs", 2, "\\DOCS", 1},
      {'C', "\\DOCS", 2, "\\DOCS2", 0},
      {'C', "\\DOCS", 2, "\\DOC", 0},
      {'C', "\\DOCS", 2, "\\", 0},
      {'C', "\\DOCS", 2, "\\OTHER\\DOCS", 0},
      {'C', "\\DOCS\\", 2, "\\DOCS\\SUB", 1},
      {'C', "\\DOCS\\", 2, "\\DOCS", 1},
      // A volume at the root covers the whole drive.
      {'C', "\\", 2, "\\", 1},
      {'C', "\\", 2, "\\DOCS", 1},
      {'C', "\\", 2, "\\A\\B\\C", 1},
      // Other drives never match, whatever the paths.
      {'D', "\\", 2, "\\DOCS", 0},
      {'D', "\\DOCS", 2, "\\DOCS", 0},
      {'C', "\\DOCS", 3, "\\DOCS", 0},
      {'A', "\\X", 0, "\\X", 1},
  };
  for (const Case &c : cases) {
    auto v = volume(c.letter, c.vpath);
    EXPECT_EQ(net_path_in_volume(v.get(), c.drive, c.dir), c.want)
        << c.letter << ":" << c.vpath << " drive " << c.drive << " dir " << c.dir;
  }
}

TEST(NetPathInVolume, ReadsNoFurtherThanTheFields) {
  // Heap entries without any NUL: a read past a field would run into the
  // sanitizer's red zone.
  auto v = std::make_unique<PublishedVolume>();
  std::memset(v.get(), 'A', sizeof(PublishedVolume));
  v->drive_letter = 'C';
  v->volume_path[0] = '\\';
  // One backslash and 113 letters fill the 114-byte path field exactly, so the comparison must
  // stop at the field's size, there being no NUL to stop at.
  std::string dir = "\\" + std::string(113, 'A');
  EXPECT_EQ(net_path_in_volume(v.get(), 2, dir.c_str()), 1);
  EXPECT_EQ(net_path_in_volume(v.get(), 2, (dir + "\\SUB").c_str()), 1);
  // This directory is a leading part of the volume's path, so it lies above the volume and not in
  // it.
  EXPECT_EQ(net_path_in_volume(v.get(), 2, "\\AAA"), 0);

  char out[20];
  // The name field holds 18 bytes and has no NUL here. The copy must stop after 18 and add its own
  // terminator, for which the 20-byte buffer has room.
  net_copy_volume_name(v.get(), out, sizeof(out));
  EXPECT_EQ(std::string(out), std::string(18, 'A'));
  // With a destination smaller than the name, its size sets the limit: four letters and the NUL.
  char small[5];
  net_copy_volume_name(v.get(), small, sizeof(small));
  EXPECT_STREQ(small, "AAAA");
  auto named = volume('C', "\\", "SHARE");
  net_copy_volume_name(named.get(), out, sizeof(out));
  EXPECT_STREQ(out, "SHARE");
}

// --- the gate ---------------------------------------------------------------------

TEST_F(NetClient, WithoutGatePathNothingIsCalled) {
  NetPeer peer;
  ASSERT_TRUE(peer.started());
  // The peer is running and could answer, so its empty log at the end shows that the missing path
  // alone keeps the client from connecting.
  net_set_gate_path(nullptr);
  EXPECT_EQ(net_gate_init(), -1);
  EXPECT_EQ(net_call(NET_FN_START), -1);
  EXPECT_EQ(net_open_client(), -1);
  EXPECT_EQ(net_open_volumes(), -1);
  char text[NET_VERSION_TEXT_SIZE];
  // Version reports failure as 0, where the other queries give a negative number.
  EXPECT_EQ(net_get_version(text), 0);
  uint8_t reply[NET_DRIVE_REPLY_FULL];
  EXPECT_LT(net_drive_status(2, "\\", reply, sizeof(reply)), 0);
  PublishedVolume list[NET_MAX_VOLUMES];
  EXPECT_LT(net_list_volumes(list, sizeof(list)), 0);
  // Closing after a failed open must be harmless and send nothing.
  net_close_client();
  net_close_volumes();
  EXPECT_TRUE(peer.log().empty());
}

TEST_F(NetClient, NoAnswerToTheSignatureMeansAbsentForTheRun) {
  struct Case {
    const char *script;
    bool listening;
  } cases[] = {
      {"signature 00", true},
      {"signature fe", true},
      {"signature close", true},
      {"signature silent", true},
      {"", false},  // nothing listens on the path
  };
  net_set_timeout_ms(400);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    // The verdict that the gate is absent lasts until a reset, so each case needs one to make its
    // own attempt.
    net_reset();
    net_set_timeout_ms(400);
    NetPeer peer(c.script);
    ASSERT_TRUE(peer.started());
    std::string path = c.listening ? peer.socket_path() : peer.socket_path() + ".none";
    net_set_gate_path(path.c_str());
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(net_open_client(), -1);
    EXPECT_EQ(net_open_client(), -1);
    EXPECT_EQ(net_gate_init(), -1);
    EXPECT_EQ(net_call(NET_FN_START), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // One wait lasts 400 ms, so two would take at least 800. A limit of 790 catches a second wait
    // and still leaves slack for a slow machine.
    EXPECT_LT(ms, 790) << "the wait for the signature is paid once";
    net_close_client();
    EXPECT_TRUE(peer.calls().empty()) << ::testing::PrintToString(peer.log());
    // Connecting is logged but is not among the calls. The count is 0 where nothing listens, and
    // may not exceed 1 elsewhere in spite of four attempts.
    EXPECT_LE(peer.count("connect"), 1);
  }
}

TEST_F(NetClient, StartNotReadyRefusesTheOpen) {
  NetPeer peer("start 5");
  ASSERT_TRUE(peer.started());
  net_set_gate_path(peer.socket_path().c_str());
  // The init call passes the peer's start result through unchanged, while the open below turns the
  // same refusal into -1.
  EXPECT_EQ(net_gate_init(), 5);
  // Without this reset the second half would not ask the peer again, and the count of two starts
  // below would fail.
  net_reset();
  net_set_gate_path(peer.socket_path().c_str());
  EXPECT_EQ(net_open_client(), -1);
  EXPECT_EQ(peer.count("start"), 2);
  EXPECT_EQ(peer.count("open QORNCLNT:LocServer@*"), 0);
}

TEST_F(NetClient, WholeRunInOrderWithEachConnectionClosedOnce) {
  // Distinct handles 11, 12 and 13 make the log show which connection carries each request:
  // version goes to the client, drive status to the reader and the list to the volume connection.
  NetPeer peer("open client 0 11\nopen reader 0 12\nopen volume 0 13\n"
               "version 0 0 0x00020007 QORN/DOS 2.07\n"
               "volume C \\DOCS DOCS\nvolume D \\ ALL OF D\n");
  ASSERT_TRUE(peer.started());
  net_set_gate_path(peer.socket_path().c_str());
  ASSERT_EQ(net_open_client(), NET_READY);
  EXPECT_EQ(net_open_client(), NET_READY);  // a second open is a no-op
  char text[NET_VERSION_TEXT_SIZE];
  EXPECT_EQ(net_get_version(text), 0x00020007);
  EXPECT_STREQ(text, "QORN/DOS 2.07");
  ASSERT_EQ(net_open_volumes(), NET_READY);
  EXPECT_EQ(net_open_volumes(), NET_READY);
  PublishedVolume list[NET_MAX_VOLUMES];
  ASSERT_EQ(net_list_volumes(list, sizeof(list)), 2);
  EXPECT_STREQ(list[0].volume_name, "DOCS");
  EXPECT_EQ(list[0].drive_letter, 'C');
  EXPECT_STREQ(list[0].volume_path, "\\DOCS");
  EXPECT_STREQ(list[1].volume_name, "ALL OF D");
  // Letter, colon and path lie next to each other in the entry, so reading from the letter gives
  // the full DOS path as one string.
  EXPECT_STREQ(&list[1].drive_letter, "D:\\");
  uint8_t reply[NET_DRIVE_REPLY_FULL];
  EXPECT_EQ(net_drive_status(2, "\\", reply, sizeof(reply)), 1);
  EXPECT_EQ(reply[0], 1);
  net_close_client();
  net_close_volumes();
  // The repeated closes must add nothing to the log, where each handle appears in one close line.
  net_close_client();
  net_close_volumes();
  EXPECT_EQ(peer.calls(), (Lines{"start", "open QORNCLNT:LocServer@*", "open QORNRDR:LocServer@*",
                                 "version 11", "info", "open :VOLHOST@*", "list 13 2760",
                                 "drive 12 C \\", "close 11", "close 12", "close 13"}));
}

TEST_F(NetClient, VolumesClosedFirstStillClosesTheReaderOnce) {
  NetPeer peer;
  ASSERT_TRUE(peer.started());
  net_set_gate_path(peer.socket_path().c_str());
  ASSERT_EQ(net_open_client(), NET_READY);
  ASSERT_EQ(net_open_volumes(), NET_READY);
  net_close_volumes();
  net_close_client();
  Lines calls = peer.calls();
  // Unscripted handles count up in order of opening: client 1, reader 2, volumes 3. The successful
  // opens above guarantee more than three calls, so stepping back three from the end is valid.
  EXPECT_EQ(Lines(calls.end() - 3, calls.end()), (Lines{"close 3", "close 2", "close 1"}));
}

TEST_F(NetClient, FailedOpens) {
  {
    // The client is refused: no reader, and the handle it came back with is
    // no connection to close.
    NetPeer peer("open client -2 9");
    ASSERT_TRUE(peer.started());
    net_set_gate_path(peer.socket_path().c_str());
    EXPECT_EQ(net_open_client(), -1);
    net_close_client();
    net_close_volumes();
    EXPECT_EQ(peer.calls(), (Lines{"start", "open QORNCLNT:LocServer@*"}));
  }
  // The next block starts a new peer on its own socket, so the state tied to the last one has to
  // be dropped first.
  net_reset();
  {
    // The reader is refused: the client stays open and is closed once.
    NetPeer peer("open reader 0x8000");
    ASSERT_TRUE(peer.started());
    net_set_gate_path(peer.socket_path().c_str());
    EXPECT_EQ(net_open_client(), -1);
    net_close_client();
    net_close_volumes();
    EXPECT_EQ(peer.calls(),
              (Lines{"start", "open QORNCLNT:LocServer@*", "open QORNRDR:LocServer@*", "close 1"}));
  }
  net_reset();
  {
    // Opening the volumes sends an info request first. Its failure does not stop the open, which
    // is still attempted and is what gives the -1.
    NetPeer peer("open volume -1\ninfo -7");
    ASSERT_TRUE(peer.started());
    net_set_gate_path(peer.socket_path().c_str());
    ASSERT_EQ(net_open_client(), NET_READY);
    EXPECT_EQ(net_open_volumes(), -1);
    net_close_client();
    net_close_volumes();
    EXPECT_EQ(peer.calls(), (Lines{"start", "open QORNCLNT:LocServer@*", "open QORNRDR:LocServer@*",
                                   "info", "open :VOLHOST@*", "close 1", "close 2"}));
  }
}

// --- the queries ------------------------------------------------------------------

struct Session {
  NetPeer peer;
  // The peer is a member, so it is started before this body runs. The reset comes before the
  // time-out and path are set, which gives each case of a loop a new connection.
  explicit Session(const std::string &script) : peer(script) {
    net_reset();
    net_set_timeout_ms(400);
    if (peer.started()) net_set_gate_path(peer.socket_path().c_str());
  }
  // A failed client open skips the volumes. Tests that need only the client or reader call
  // net_open_client themselves, which keeps their call log at three lines before the first query.
  bool open() { return net_open_client() == NET_READY && net_open_volumes() == NET_READY; }
};

TEST_F(NetClient, VersionAndItsFailures) {
  struct Case {
    // A version line gives the call's result, the status word, the version and the text. A nonzero
    // result or a status with its top bit set means the request was not carried out.
    const char *script;
    int32_t want;
    const char *text;
  } cases[] = {
      {"version 0 0 0x0002ffff Two", 0x0002FFFF, "Two"},
      {"version 0 0 0x00030000", 0x00030000, ""},
      {"version 0 0 0x00020000 0123456789012345678901234567890123456789", 0x00020000,
       "0123456789012345678901234567890"},
      // Requests that were not carried out give version 0.
      {"version 1 0 0x00020000 x", 0, ""},
      {"version -5 0 0x00020000 x", 0, ""},
      {"version 0 0x8000ffff 0x00020000 x", 0, ""},
      {"version 0 0 0x00020000 x\nmisbehave version short", 0, ""},
      {"version 0 0 0x00020000 x\nmisbehave version long", 0, ""},
      {"version 0 0 0x00020000 x\nmisbehave version hangup", 0, ""},
      {"version 0 0 0x00020000 x\nmisbehave version silent", 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    Session s(c.script);
    ASSERT_TRUE(s.peer.started());
    ASSERT_EQ(net_open_client(), NET_READY);
    char text[NET_VERSION_TEXT_SIZE];
    // The fill shows that a failed query still writes an empty string. On success a 40-character
    // text is cut to 31 and a NUL.
    std::memset(text, 'q', sizeof(text));
    EXPECT_EQ(net_get_version(text), c.want);
    EXPECT_STREQ(text, c.text);
  }
}

TEST_F(NetClient, DriveStatus) {
  struct Case {
    const char *script;
    int reply_len;
    // The reply's first byte is taken as signed: 0x85 is 133, and 133 - 256 gives -123. Failures
    // keep a negative code and turn a positive one into -1. Status 0xfffffff6 has the low half
    // 0xfff6, which is -10, while 0x80000005 has 5 there and so gives -1.
    int16_t want;
    int first_byte;
    // A first byte of 2 leads to a second request, provided the buffer has the full 216 bytes.
    // Only the answer 1 changes the outcome, to result 1 and first byte 4; with 0 or 7 the drive
    // stays kind 2.
    bool second;
  } cases[] = {
      {"drive C 0 0 1", 216, 1, 1, false},
      {"drive C 0 0 3", 216, 3, 3, false},
      {"drive C 0 0 0x85", 216, -123, 0x85, false},
      {"drive * 0 0 2 0x0102 1", 216, 1, 4, true},
      {"drive C 0 0 2 0x0102 0", 216, 2, 2, true},
      {"drive C 0 0 2 0x0102 7", 216, 2, 2, true},
      {"drive C 0 0 2 0x0102 1", 86, 2, 2, false},  // no room for the second reply
      // Not carried out: never a drive kind, and reply_out stays zero.
      {"drive C 1 0 1", 216, -1, 0, false},
      {"drive C -3 0 1", 216, -3, 0, false},
      {"drive C 0 0x80000005 1", 216, -1, 0, false},
      {"drive C 0 0xfffffff6 1", 216, -10, 0, false},
      {"drive C 0 0 1\nmisbehave drive short", 216, -1, 0, false},
      // The second request failing is a failure too.
      {"drive C 0 0 2 0x0102 1\nsecond 4 0", 216, -1, 2, true},
      {"drive C 0 0 2 0x0102 1\nsecond 0 0x80000000", 216, -1, 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    Session s(c.script);
    ASSERT_TRUE(s.peer.started());
    ASSERT_EQ(net_open_client(), NET_READY);
    // Eight guard bytes follow the largest reply. With a length of 86, bytes 86 to 215 act as
    // guards too, since the check starts at the length passed in.
    std::vector<uint8_t> reply(216 + 8, 0xEE);
    EXPECT_EQ(net_drive_status(2, "\\", reply.data(), c.reply_len), c.want);
    EXPECT_EQ(reply[0], c.first_byte);
    for (size_t i = c.reply_len; i < reply.size(); ++i) ASSERT_EQ(reply[i], 0xEE) << "byte " << i;
    if (c.want > 0 && c.first_byte == 4) {
      EXPECT_EQ(reply[1], 0xC3);  // the second reply's bytes
    }
    Lines calls = s.peer.calls();
    ASSERT_GE(calls.size(), 4u);
    // Index 3 is the first query, after the start and the two opens.
    EXPECT_EQ(calls[3], "drive 2 C \\");
    if (c.second) {
      // The number is the 0x0102 from the first reply, handed back in decimal. This request goes
      // to connection 1, the client, not to the reader.
      EXPECT_EQ(calls.at(4), "second 1 258");
    } else {
      EXPECT_EQ(calls.size(), 4u);
    }
  }
}

TEST_F(NetClient, VolumeList) {
  std::string three = "volume C \\A ONE\nvolume D \\B TWO\nvolume E \\C THREE\n";
  struct Case {
    std::string script;
    int size;
    // An entry takes 138 bytes, so 2760 bytes hold 20 and 276 hold 2. The result is the peer's
    // count cut to what fits: a claim of 30 gives 20 or 2. A status with its top bit set is an
    // error and never a count.
    int want;
  } cases[] = {
      {three, 2760, 3},
      {"", 2760, 0},
      {three + "list 0 2", 2760, 2},  // the third entry is not one
      {three + "list 0 0x0000ffff", 2760, 20},
      {three + "list 0 30", 2760, 20},
      {three + "list 0 30", 276, 2},
      {three + "list 1 3", 2760, -1},
      {three + "list -4 3", 2760, -4},
      {three + "list 0 0x80000003", 2760, -1},
      {three + "list 0 0xffffffe0", 2760, -32},
      {three + "misbehave list long", 2760, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script + " size " + std::to_string(c.size));
    Session s(c.script);
    ASSERT_TRUE(s.peer.started());
    ASSERT_TRUE(s.open());
    std::vector<uint8_t> raw(2760, 0x11);
    auto *list = reinterpret_cast<PublishedVolume *>(raw.data());
    EXPECT_EQ(net_list_volumes(list, c.size), c.want);
    if (c.want >= 0) {
      // Everything in the buffer after the counted entries must be zero. For a count of 2 in 2760
      // bytes that is bytes 276 to 2759, even though the peer holds a third volume.
      for (size_t i = c.want * sizeof(PublishedVolume); i < static_cast<size_t>(c.size); ++i)
        ASSERT_EQ(raw[i], 0) << "byte " << i << " beyond the count";
    }
    if (c.want >= 2) {
      EXPECT_STREQ(&list[1].drive_letter, "D:\\B");
    }
    // Bytes past the size passed in belong to the caller and keep their fill; this matters in the
    // 276-byte case.
    for (size_t i = c.size; i < raw.size(); ++i) ASSERT_EQ(raw[i], 0x11);
    EXPECT_EQ(s.peer.calls().back(), "list 3 " + std::to_string(c.size));
  }
}

TEST_F(NetClient, OverlongTextsEndWithinTheirFields) {
  std::string path = "\\" + std::string(140, 'P');
  Session s("volume C " + path + " NAME-OF-EIGHTEEN-AND-MORE\n");
  ASSERT_TRUE(s.peer.started());
  ASSERT_TRUE(s.open());
  PublishedVolume list[NET_MAX_VOLUMES];
  ASSERT_EQ(net_list_volumes(list, sizeof(list)), 1);
  // The 18-byte name field keeps 17 characters and a NUL. The path likewise keeps 113 of its 141.
  EXPECT_EQ(std::string(list[0].volume_name), "NAME-OF-EIGHTEEN-");
  EXPECT_EQ(std::string(list[0].volume_path), path.substr(0, 113));
  // Reading from the letter runs through the colon into the path, and stops there only because the
  // cut path has its own NUL.
  EXPECT_EQ(std::string(&list[0].drive_letter), "C:" + path.substr(0, 113));
}

// --- replies that are late or malformed -------------------------------------------

TEST_F(NetClient, ABrokenReplyEndsTheGateForTheRun) {
  for (const char *how : {"silent", "short", "long", "hangup"}) {
    SCOPED_TRACE(how);
    Session s(std::string("misbehave drive ") + how);
    ASSERT_TRUE(s.peer.started());
    ASSERT_TRUE(s.open());
    uint8_t reply[NET_DRIVE_REPLY_FULL];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(net_drive_status(2, "\\", reply, sizeof(reply)), -1);
    // This call and the queries after it must fail at once. If each waited for a reply of its own,
    // the "silent" case would take several time-outs.
    EXPECT_EQ(net_drive_status(2, "\\", reply, sizeof(reply)), -1);
    PublishedVolume list[NET_MAX_VOLUMES];
    EXPECT_EQ(net_list_volumes(list, sizeof(list)), -1);
    char text[NET_VERSION_TEXT_SIZE];
    EXPECT_EQ(net_get_version(text), 0);
    net_close_client();
    net_close_volumes();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(ms, 790) << "at most one time-out";
    // Nothing was sent after the broken reply, and the socket was closed.
    EXPECT_TRUE(s.peer.wait_for("hangup"));
    EXPECT_EQ(s.peer.calls().back(), "drive 2 C \\");
    // A single connect shows that the client does not try to reach the peer again after giving up.
    EXPECT_EQ(s.peer.count("connect"), 1);
  }
}

TEST_F(NetClient, CallLeavesBuffersOfAFailedCallAlone) {
  Session s("misbehave version short");
  ASSERT_TRUE(s.peer.started());
  ASSERT_EQ(net_open_client(), NET_READY);
  // Known values in both buffers reveal any partial copy. Results reach the caller only after the
  // whole reply has proved well formed, so a short one leaves both as they were.
  uint8_t status[4] = {9, 9, 9, 9};
  uint8_t reply[36];
  std::memset(reply, 7, sizeof(reply));
  EXPECT_EQ(net_call(NET_FN_REQUEST, {net_word(1), net_buffer(status, 4), net_word(NET_REQ_VERSION),
                                      net_text("R"), net_buffer(reply, 36), net_word(36)}),
            -1);
  EXPECT_EQ(status[0], 9);
  EXPECT_EQ(reply[35], 7);
}

TEST_F(NetClient, OversizeRequestIsNotSent) {
  Session s("");
  ASSERT_TRUE(s.peer.started());
  ASSERT_EQ(net_open_client(), NET_READY);
  std::string huge(70000, 'X');
  uint8_t reply[86];
  // The request is refused before anything is sent, so the connection is still in step with the
  // peer. That is why this failure, unlike a broken reply, does not end the gate for later calls.
  EXPECT_EQ(net_drive_status(2, huge.c_str(), reply, sizeof(reply)), -1);
  // The gate is still good.
  EXPECT_EQ(net_drive_status(2, "\\", reply, sizeof(reply)), 1);
  EXPECT_EQ(s.peer.calls().back(), "drive 2 C \\");
}

}  // namespace
