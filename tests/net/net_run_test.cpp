// The program with the network software present: build/dirmend --gate SOCKET
// against the test peer, checking the output byte for byte, the exit status
// and the calls the peer received.
//
// None of the fixture directories holds a FORKDIR.DBE, so each directory that
// is not refused shows its announcement and question and is left alone.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/net.h"
#include "net_peer_harness.h"
#include "support/app_run.h"

namespace {

using Lines = std::vector<std::string>;

const std::string BANNER =
    "\r\n"
    "DIRMEND - Extended Directory Synchronizing Utility for QORN/DOS Version 3\r\n"
    "Keeps the Macintosh view of exported DOS directories up to date.\r\n"
    "DIRMEND\tVersion 3.0.A.70.6    1/23/90\r\n"
    "\r\n";
const std::string REFUSED = "DIRMEND:  can't update non-local or published drives.\r\n";
const std::string INCOMPATIBLE =
    "DIRMEND:  This version of DIRMEND is incompatible with the installed QORN/DOS.\r\n"
    "        Aborting.\r\n";
// Ends in \n\r, unlike the two messages above, which end in \r\n. The output is compared byte for
// byte, so the two orders must not be made uniform.
const std::string LIST_FAILED = "DIRMEND: Error returned trying to get published volumes.  Aborting\n\r";

std::string ann(const std::string &dir) { return "DIRMEND: Updating FORKDIR.DBE file for directory: " + dir + "\n\r"; }
// echo is the key the program writes back after the question. Leave it empty where no key is
// echoed.
std::string ask(const std::string &echo = "") { return "       Proceed?  (y/n) " + echo + "\r\n"; }
std::string cont(const std::string &echo = "") { return "Continue processing other directories? (y/n) " + echo + "\r\n"; }
std::string pub(const std::string &dir, const std::string &volume) {
  return "DIRMEND: The following directory is currently published.\n\r"
         "\n\r       " + dir + "\n\r"
         "\n\r       The volume '" + volume + "' must be unpublished to update this directory.\n\r";
}

// The calls of a start-up that got the list, and of the end of a run.
const Lines OPENED = {"start", "open QORNCLNT:LocServer@*", "open QORNRDR:LocServer@*", "version 1",
                      "info", "open :VOLHOST@*", "list 3 2760"};
// Handles 1, 2 and 3 are what the peer hands out by default for client, reader and volume, and
// they are closed in the order they were opened. The 2760 at the end of OPENED is the list
// buffer's size: 20 entries of 138 bytes.
const Lines CLOSED = {"close 1", "close 2", "close 3"};

Lines join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// C: holds DOCS (with SUB), DOCS2, WORK and TOP (A with A1, B, C);
// D: holds X. The run starts in C:'s root.
class NetRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    for (const char *d : {"c/DOCS/SUB", "c/DOCS2", "c/WORK", "c/TOP/A/A1", "c/TOP/B", "c/TOP/C", "d/X"})
      ASSERT_TRUE(app_make_dirs(tmp.sub(d)));
  }

  AppRunResult run(const NetPeer &peer, const std::vector<std::string> &dos_args,
                   std::optional<std::string> input = std::nullopt) {
    // The DOS arguments go after "--", behind the harness's own options. Both drives are mapped to
    // folders below tmp, so C:\DOCS is c/DOCS there.
    std::vector<std::string> args = {"--drive", "C=" + tmp.sub("c"), "--drive", "D=" + tmp.sub("d"),
                                     "--gate", peer.socket_path(), "--"};
    args.insert(args.end(), dos_args.begin(), dos_args.end());
    AppRunOptions o;
    o.cwd = tmp.sub("c");
    o.input = std::move(input);
    o.timeout_seconds = 30;
    auto t0 = std::chrono::steady_clock::now();
    AppRunResult r = app_run(args, o);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
  }

  AppTempDir tmp;
  // Wall-clock length of the latest run(), with process start and end included. Tests that call
  // app_run directly do not set it.
  double seconds = 0;
};

// --- start-up ------------------------------------------------------------------

TEST_F(NetRun, CompatibleSoftwareAllowedDriveNothingPublished) {
  // 0x0002ffff has 2 in its high word and the largest possible low word: only the high word
  // decides whether the version fits. No drive is scripted, so the peer answers with its defaults,
  // result 0, status 0 and kind 1, which lets both drives through.
  NetPeer peer("open client 0 1\nversion 0 0 0x0002ffff x");
  ASSERT_TRUE(peer.started());
  AppRunResult r = run(peer, {"/y", "C:\\DOCS", "D:"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BANNER + ann("C:\\DOCS") + ann("D:\\"));
  EXPECT_EQ(peer.calls(), join({OPENED, {"drive 2 C \\", "drive 2 D \\"}, CLOSED}));
}

TEST_F(NetRun, GateOptionWithEqualsSign) {
  NetPeer peer("drive C 0 0 0");
  ASSERT_TRUE(peer.started());
  AppRunOptions o;
  o.cwd = tmp.sub("c");
  // No directory is named, so the run takes the current one and asks about C: once. Kind 0 refuses
  // the drive, and that refusal can only come from the peer, which shows that the option was
  // understood.
  AppRunResult r = app_run({"--drive=C=" + tmp.sub("c"), "--gate=" + peer.socket_path(), "/y"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BANNER + REFUSED);
  EXPECT_EQ(peer.calls(), join({OPENED, {"drive 2 C \\"}, CLOSED}));
}

TEST_F(NetRun, IncompatibleVersionEndsTheRun) {
  // The first two numbers have 2 in the low word and 3 or 1 in the high word, so a check of the
  // wrong half would let them pass. The next two carry a good number, 0x00020000, but a nonzero
  // result or a status with the top bit set makes the answer count as a failure.
  for (const char *version : {"version 0 0 0x00030002", "version 0 0 0x00010002", "version 0 0 0",
                              "version 1 0 0x00020000",           // not carried out
                              "version 0 0x80000001 0x00020000",  // failed status
                              "version 0 0 0x00020000\nmisbehave version short"}) {
    SCOPED_TRACE(version);
    NetPeer peer(version);
    ASSERT_TRUE(peer.started());
    AppRunResult r = run(peer, {"/y", "C:\\DOCS"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, BANNER + INCOMPATIBLE);
    Lines calls = {"start", "open QORNCLNT:LocServer@*", "open QORNRDR:LocServer@*", "version 1"};
    // The client and reader are closed; the volume connection was never
    // opened. After a malformed reply nothing more is sent.
    if (std::string(version).find("misbehave") == std::string::npos) calls = join({calls, {"close 1", "close 2"}});
    EXPECT_EQ(peer.calls(), calls);
  }
}

TEST_F(NetRun, FailedVolumeListEndsTheRun) {
  // A nonzero result fails the list whatever its sign, as -1 and 2 show. A status with the top bit
  // set is a failure and not a count: 0xffff0001 would look like one volume if only its low half
  // were read.
  for (const char *list : {"list -1 0", "list 2 0", "list 0 0x80000000", "list 0 0xffff0001", "misbehave list long"}) {
    SCOPED_TRACE(list);
    NetPeer peer(std::string(list) + "\nvolume C \\DOCS DOCS");
    ASSERT_TRUE(peer.started());
    AppRunResult r = run(peer, {"/y", "C:\\WORK"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, BANNER + LIST_FAILED);
    if (std::string(list).find("misbehave") == std::string::npos) {
      EXPECT_EQ(peer.calls(), join({OPENED, CLOSED}));
    } else {
      EXPECT_EQ(peer.calls(), OPENED);
    }
  }
}

TEST_F(NetRun, VolumeConnectionRefusedMeansNothingIsPublished) {
  // The peer fills in a handle even for a refused open, 0x77, which is 119. The program must not
  // use it: a "list 119" or "close 119" in the log would fail the comparison below. Drives are
  // still queried, since the reader connection is open.
  NetPeer peer("open volume -1\nvolume C \\DOCS DOCS");
  ASSERT_TRUE(peer.started());
  AppRunResult r = run(peer, {"/y", "C:\\DOCS"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BANNER + ann("C:\\DOCS"));
  EXPECT_EQ(peer.calls(), (Lines{"start", "open QORNCLNT:LocServer@*", "open QORNRDR:LocServer@*",
                                 "version 1", "info", "open :VOLHOST@*", "drive 2 C \\", "close 1",
                                 "close 2"}));
}

TEST_F(NetRun, AbsentSoftwareRefusesNothing) {
  // Four ways to count as absent: a signature answer other than ff, a hangup, a nonzero start
  // result and a refused client connection. The lines added to the script would refuse every drive
  // and publish all of C:, so a run that went on asking would show it in its output.
  for (const char *script : {"signature 00", "signature close", "start 3", "open client -1"}) {
    SCOPED_TRACE(script);
    NetPeer peer(std::string(script) + "\ndrive * 0 0 0\nvolume C \\ ALL");
    ASSERT_TRUE(peer.started());
    AppRunResult r = run(peer, {"/y", "C:\\DOCS"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + ann("C:\\DOCS"));
    // Only these two calls may appear, so this also rules out a close for the refused client,
    // whose handle is no connection.
    for (const std::string &call : peer.calls()) {
      EXPECT_TRUE(call == "start" || call == "open QORNCLNT:LocServer@*") << call;
    }
  }
  // A path where nothing listens.
  NetPeer peer;
  ASSERT_TRUE(peer.started());
  std::vector<std::string> args = {"--drive", "C=" + tmp.sub("c"), "--gate", tmp.sub("none"), "--", "/y", "C:\\DOCS"};
  AppRunOptions o;
  o.cwd = tmp.sub("c");
  AppRunResult r = app_run(args, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BANNER + ann("C:\\DOCS"));
}

TEST_F(NetRun, ReaderRefusedClosesTheClientOnce) {
  // Without a reader the run goes on as if the software were absent: no version request follows,
  // and the scripted kind 0, which would refuse the drive, is never asked for.
  NetPeer peer("open reader -1\ndrive * 0 0 0");
  ASSERT_TRUE(peer.started());
  AppRunResult r = run(peer, {"/y", "C:\\DOCS"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BANNER + ann("C:\\DOCS"));
  EXPECT_EQ(peer.calls(), (Lines{"start", "open QORNCLNT:LocServer@*", "open QORNRDR:LocServer@*", "close 1"}));
}

TEST_F(NetRun, EveryWayOutClosesEachConnectionOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
  } cases[] = {
      {{"?"}, "", 0},
      {{"/z"}, "", 255},
      {{"C:\\DOCS"}, "\x1b", 0},  // ESC at the question
      {{"C:\\DOCS"}, "n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.input);
    NetPeer peer;
    ASSERT_TRUE(peer.started());
    AppRunResult r = run(peer, c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    Lines calls = peer.calls();
    // Must stay an ASSERT: with fewer than three lines, calls.end() - 3 would point before the
    // start of the vector. The last three lines alone would not reveal an additional close earlier
    // in the log, so the loop below counts over the whole log.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(Lines(calls.end() - 3, calls.end()), CLOSED);
    for (const char *h : {"close 1", "close 2", "close 3"}) EXPECT_EQ(peer.count(h), 1) << h;
  }
}

// --- drives --------------------------------------------------------------------

TEST_F(NetRun, RefusedDriveGoesOnWithTheNextArgument) {
  // Kind 0x81 is 1 with the top bit added and is refused, so the kind is not judged by its low
  // bits. For kind 2 the peer puts the value 0x1234 into the drive reply as bytes 34 and 12, and
  // the program has to send it back in the second request, where it is logged as decimal 4660.
  struct Case {
    const char *script;
    Lines drive_calls;
  } cases[] = {
      {"drive C 0 0 0", {"drive 2 C \\"}},
      {"drive C 0 0 3", {"drive 2 C \\"}},
      {"drive C 0 0 0x81", {"drive 2 C \\"}},
      {"drive C -2 0 1", {"drive 2 C \\"}},
      {"drive C 1 0 1", {"drive 2 C \\"}},           // not carried out, though kind 1
      {"drive C 0 0x80000001 1", {"drive 2 C \\"}},  // failed status, low half positive
      // Kind 2: the second request on the client connection; refused either way.
      {"drive C 0 0 2 0x1234 1", {"drive 2 C \\", "second 1 4660"}},
      {"drive C 0 0 2 0x1234 0", {"drive 2 C \\", "second 1 4660"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    NetPeer peer(c.script);
    ASSERT_TRUE(peer.started());
    // The single key answers the question for D:\X. A question for the refused C:\DOCS would use
    // it up first and change the output. D: is not scripted and so gets the peer's default kind 1.
    AppRunResult r = run(peer, {"C:\\DOCS", "D:\\X"}, "n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + REFUSED + ann("D:\\X") + ask("n"));
    EXPECT_EQ(peer.calls(), join({OPENED, c.drive_calls, {"drive 2 D \\"}, CLOSED}));
  }
}

// --- published directories -----------------------------------------------------

TEST_F(NetRun, PublishedDirectoryWithoutSwitchesStopsTheRun) {
  NetPeer peer("volume C \\DOCS Docs");
  ASSERT_TRUE(peer.started());
  AppRunResult r = run(peer, {"C:\\DOCS", "C:\\WORK"});
  // The drive is queried before the directory is looked up among the volumes, so DOCS still causes
  // one query. The run ends there with 202, and the second argument causes none.
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.out, BANNER + pub("C:\\DOCS", "Docs"));
  EXPECT_EQ(peer.calls(), join({OPENED, {"drive 2 C \\"}, CLOSED}));
}

TEST_F(NetRun, PublishedDirectoryWithYesIsSkipped) {
  NetPeer peer("volume C \\DOCS Docs");
  ASSERT_TRUE(peer.started());
  // SUB is no volume itself but lies below \DOCS, and that is enough to count as published. With
  // /y the run passes over it without a question, and the status stays 0.
  AppRunResult r = run(peer, {"/y", "C:\\DOCS\\SUB", "C:\\DOCS2", "C:\\WORK"});
  EXPECT_EQ(r.status, 0);
  // \DOCS2 only begins with the volume's letters.
  EXPECT_EQ(r.out, BANNER + pub("C:\\DOCS\\SUB", "Docs") + ann("C:\\DOCS2") + ann("C:\\WORK"));
}

TEST_F(NetRun, PublishedDirectoryKeepsItsDesktopFiles) {
  ASSERT_TRUE(app_write_file(tmp.sub("c/DOCS/DESKTOP"), "d"));
  ASSERT_TRUE(app_write_file(tmp.sub("c/WORK/DESKTOP"), "d"));
  NetPeer peer("volume C \\DOCS Docs");
  ASSERT_TRUE(peer.started());
  // The published check has to come before /d takes effect, or DOCS would lose its file. WORK is
  // the counterpart that proves /d does delete DESKTOP in this run.
  AppRunResult r = run(peer, {"/y", "/d", "C:\\DOCS", "C:\\WORK"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BANNER + pub("C:\\DOCS", "Docs") + ann("C:\\WORK"));
  EXPECT_TRUE(app_path_exists(tmp.sub("c/DOCS/DESKTOP")));
  EXPECT_FALSE(app_path_exists(tmp.sub("c/WORK/DESKTOP")));
}

TEST_F(NetRun, PublishedSubdirectoryWithRecursionAsksWhetherToGoOn) {
  // /s C:\TOP walks A1, A, B, C, TOP; B is published.
  struct Case {
    // One key per question, in the order of the walk. In "nnYnnn" the keys go to A1, A, the
    // question after B, then C, TOP and WORK. In "nnnnn" the third n ends the run and the last two
    // are never read.
    std::string keys;
    std::string out;
    int status;
    // A recursive walk asks about its drive once, not per directory: going on reaches WORK and
    // makes 2 queries, stopping leaves 1.
    int drive_queries;  // one per path argument that was reached
  } cases[] = {
      {"nnYnnn", ann("C:\\TOP\\A\\A1") + ask("n") + ann("C:\\TOP\\A") + ask("n") + pub("C:\\TOP\\B", "Bee") +
                    cont("Y") + ann("C:\\TOP\\C") + ask("n") + ann("C:\\TOP") + ask("n") + ann("C:\\WORK") + ask("n"),
       0, 2},
      // No: later siblings (C), ancestors (TOP) and later arguments are not updated.
      {"nnnnn", ann("C:\\TOP\\A\\A1") + ask("n") + ann("C:\\TOP\\A") + ask("n") + pub("C:\\TOP\\B", "Bee") +
                    cont("n"),
       202, 1},
      {"nn", ann("C:\\TOP\\A\\A1") + ask("n") + ann("C:\\TOP\\A") + ask("n") + pub("C:\\TOP\\B", "Bee") + cont(),
       202, 1},  // end of input is a no
      // ESC ends the run at once with status 0.
      {"nn\x1b", ann("C:\\TOP\\A\\A1") + ask("n") + ann("C:\\TOP\\A") + ask("n") + pub("C:\\TOP\\B", "Bee") + cont(),
       0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keys);
    // The D: volume comes first and covers its whole drive, so a lookup that ignored the drive
    // letter would report "Whole D" for the C: directories.
    NetPeer peer("volume D \\ Whole D\nvolume C \\TOP\\B Bee");
    ASSERT_TRUE(peer.started());
    AppRunResult r = run(peer, {"/s", "C:\\TOP", "C:\\WORK"}, c.keys);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, BANNER + c.out);
    // Parentheses matter here: this makes drive_queries copies of the line, where braces would
    // mean a list of elements.
    Lines drives(c.drive_queries, "drive 2 C \\");
    EXPECT_EQ(peer.calls(), join({OPENED, drives, CLOSED}));
  }
}

TEST_F(NetRun, PublishedWithRecursionAndYesAsksNothing) {
  NetPeer peer("volume C \\TOP\\B Bee");
  ASSERT_TRUE(peer.started());
  AppRunResult r = run(peer, {"/s", "/y", "C:\\TOP"});
  EXPECT_EQ(r.status, 0);
  // B is passed over, yet its sibling C and its parent TOP are still announced, so a published
  // directory does not block the ones around it.
  EXPECT_EQ(r.out, BANNER + ann("C:\\TOP\\A\\A1") + ann("C:\\TOP\\A") + pub("C:\\TOP\\B", "Bee") +
                       ann("C:\\TOP\\C") + ann("C:\\TOP"));
}

TEST_F(NetRun, QuietStillAsksWhetherToGoOnUnseen) {
  NetPeer peer("volume C \\TOP\\B Bee");
  ASSERT_TRUE(peer.started());
  // One key is enough, because the announcements before B ask nothing under /q. Had A1 read the n,
  // its echo would not stand at the very end of the output. The banner is missing as well.
  AppRunResult r = run(peer, {"/q", "/s", "C:\\TOP"}, "n");
  EXPECT_EQ(r.status, 202);
  // The question and its line end are not shown; the key's echo is.
  EXPECT_EQ(r.out, ann("C:\\TOP\\A\\A1") + ann("C:\\TOP\\A") + pub("C:\\TOP\\B", "Bee") + "n");
}

TEST_F(NetRun, VolumeAtTheRootCoversTheWholeDrive) {
  // Also: a name that fills its field is shown within it, and volumes on
  // other drives never match.
  NetPeer peer("volume D \\X Ex\nvolume C \\ NAME-OF-EIGHTEEN-AND-MORE");
  ASSERT_TRUE(peer.started());
  AppRunResult r = run(peer, {"/y", "C:\\DOCS\\SUB", "C:\\", "D:\\"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BANNER + pub("C:\\DOCS\\SUB", "NAME-OF-EIGHTEEN-") + pub("C:\\", "NAME-OF-EIGHTEEN-") +
                       ann("D:\\"));
}

TEST_F(NetRun, EntriesBeyondTheCountAreNotVolumes) {
  // A number in the second field replaces the automatic count, but the peer still writes both
  // entries into the buffer. With a count of 1 only the first, D:\X, is valid; with 0 neither is,
  // though their bytes are there.
  struct Case {
    const char *count;
    std::string out;
  } cases[] = {
      {"list 0 1", ann("C:\\DOCS") + pub("D:\\X", "Ex")},
      {"list 0 0", ann("C:\\DOCS") + ann("D:\\X")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.count);
    NetPeer peer(std::string("volume D \\X Ex\nvolume C \\DOCS Docs\n") + c.count);
    ASSERT_TRUE(peer.started());
    AppRunResult r = run(peer, {"/y", "C:\\DOCS", "D:\\X"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + c.out);
  }
}

// --- a peer that stops answering ------------------------------------------------

// These take the real time-out: once per run, not once per call.
TEST_F(NetRun, SilentAtTheSignatureCostsOneTimeOut) {
  NetPeer peer("signature silent\nvolume C \\ ALL");
  ASSERT_TRUE(peer.started());
  AppRunResult r = run(peer, {"/y", "C:\\DOCS", "D:\\X"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BANNER + ann("C:\\DOCS") + ann("D:\\X"));
  // The lower bound, with 0.2 s of slack, shows that the program really waited. The upper bound
  // lies below two time-outs, so a second wait anywhere in the run fails the test.
  EXPECT_GE(seconds, NET_TIMEOUT_MS / 1000.0 - 0.2);
  EXPECT_LT(seconds, 2 * NET_TIMEOUT_MS / 1000.0 - 0.5);
  EXPECT_TRUE(peer.calls().empty());
}

TEST_F(NetRun, SilentAtStartCostsOneTimeOut) {
  NetPeer peer("misbehave start silent\nvolume C \\ ALL");
  ASSERT_TRUE(peer.started());
  AppRunResult r = run(peer, {"/y", "C:\\DOCS", "D:\\X"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, BANNER + ann("C:\\DOCS") + ann("D:\\X"));
  EXPECT_GE(seconds, NET_TIMEOUT_MS / 1000.0 - 0.2);
  EXPECT_LT(seconds, 2 * NET_TIMEOUT_MS / 1000.0 - 0.5);
  // The peer logs a call before it withholds the reply, so start is there. No open or close
  // follows, because the program gives up the connection after the time-out.
  EXPECT_EQ(peer.calls(), Lines{"start"});
}

TEST_F(NetRun, SilentAtADriveQueryCostsOneTimeOut) {
  // The failed query refuses the drive; every later query fails unsent.
  NetPeer peer("misbehave drive silent");
  ASSERT_TRUE(peer.started());
  AppRunResult r = run(peer, {"/y", "C:\\DOCS", "D:\\X", "C:\\WORK"});
  EXPECT_EQ(r.status, 0);
  // Silence here refuses drives, unlike silence at start, which leaves every drive allowed: by now
  // the software is known to be present, so a failed query counts as a no.
  EXPECT_EQ(r.out, BANNER + REFUSED + REFUSED + REFUSED);
  EXPECT_GE(seconds, NET_TIMEOUT_MS / 1000.0 - 0.2);
  EXPECT_LT(seconds, 2 * NET_TIMEOUT_MS / 1000.0 - 0.5);
  // CLOSED is left out on purpose: after the time-out not even the closes are sent.
  EXPECT_EQ(peer.calls(), join({OPENED, {"drive 2 C \\"}}));
}

TEST_F(NetRun, WrongLengthAtADriveQueryCostsNoWait) {
  // For short and long the peer changes the length field together with the data, so the frame
  // arrives complete but with the wrong size. The program can reject it at once, and a hangup
  // shows as end of stream; neither needs the time-out.
  for (const char *how : {"short", "long", "hangup"}) {
    SCOPED_TRACE(how);
    NetPeer peer(std::string("misbehave drive ") + how);
    ASSERT_TRUE(peer.started());
    AppRunResult r = run(peer, {"/y", "C:\\DOCS", "D:\\X"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, BANNER + REFUSED + REFUSED);
    // A full second below the time-out, so a run that waited even once cannot pass.
    EXPECT_LT(seconds, NET_TIMEOUT_MS / 1000.0 - 1);
    EXPECT_EQ(peer.calls(), join({OPENED, {"drive 2 C \\"}}));
  }
}

}  // namespace
