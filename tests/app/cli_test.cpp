// The program as a user meets it: DOS command lines run through the built
// binary, standard output compared byte for byte, and the exit status.
//
// The directory step is observed through the announcement that the update of
// each directory writes ("DIRMEND: Updating FORKDIR.DBE file for directory:
// ...") and its question. None of the fixture directories holds a
// FORKDIR.DBE, so the update stops after the question and changes nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "support/app_run.h"

namespace {

const std::string BANNER =
    "\r\n"
    "DIRMEND - Extended Directory Synchronizing Utility for QORN/DOS Version 3\r\n"
    "Keeps the Macintosh view of exported DOS directories up to date.\r\n"
    "DIRMEND\tVersion 3.0.A.70.6    1/23/90\r\n"
    "\r\n";

const std::string USAGE =
    "DIRMEND:  QORN Utility to ensure that the QORN extended directory\r\n"
    "        is up to date for exported directories.  It cannot be run\r\n"
    "        in a published directory while MACHOST is installed.\r\n"
    "\r\n"
    "  Syntax:\r\n"
    "        dirmend [/s][/d][/y] [[pathspec] ...]\r\n"
    "\r\n"
    "        If no paths are specified, DIRMEND will synchronize the\r\n"
    "        QORN extended directory in the current drive:directory.\r\n"
    "\r\n"
    "  Options:\r\n"
    "        /s     recursively synchronizes subdirectories.\r\n"
    "        /d     deletes Macintosh Desktop files before sync.\r\n"
    "        /r     deletes zero-length Macintosh resource forks.\r\n"
    "        /y     does every directory without confirmation.\r\n"
    "        ?      displays this screen.\r\n"
    "\r\n"
    "  Please see the PC-QORN Guide for more information on the use of DIRMEND.\r\n"
    "\r\n";

// The announcement of one directory (shown even with /q).
std::string ann(const std::string &dir) { return "DIRMEND: Updating FORKDIR.DBE file for directory: " + dir + "\n\r"; }
// The question after it, answered with key ("" when the key is not echoed).
std::string ask(const std::string &echo = "") { return "       Proceed?  (y/n) " + echo + "\r\n"; }
std::string invalid(const std::string &arg) { return "DIRMEND: Invalid option: " + arg + "\n\r"; }
std::string chdir_error(int error, const std::string &where) {
  return "DIRMEND: Error " + std::to_string(error) + " trying to change to " + where + "\n\r";
}

// Two drives: C: with DOCS (holding INNER) and WORK, D: with X (holding SUB).
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    c = tmp.sub("c");
    d = tmp.sub("d");
    for (const char *dir : {"c/DOCS/INNER", "c/WORK", "d/X/SUB"}) ASSERT_TRUE(app_make_dirs(tmp.sub(dir)));
    ASSERT_TRUE(app_write_file(tmp.sub("c/DOCS/NOTE.TXT"), "x"));
  }

  // Runs with C: and D: mapped, in the host directory cwd (relative to the
  // temporary tree), standard input from input or /dev/null.
  AppRunResult run(const std::vector<std::string> &dos_args, const std::string &cwd = "c",
                   std::optional<std::string> input = std::nullopt) {
    std::vector<std::string> args = {"--drive", "C=" + c, "--drive", "D=" + d, "--"};
    args.insert(args.end(), dos_args.begin(), dos_args.end());
    AppRunOptions o;
    o.cwd = tmp.sub(cwd);
    o.input = std::move(input);
    o.timeout_seconds = 20;
    return app_run(args, o);
  }

  AppTempDir tmp;
  std::string c, d;
};

struct CliCase {
  const char *name;
  std::vector<std::string> args;
  const char *cwd;  // in the temporary tree
  std::optional<std::string> input;
  std::string out;
  int status;
  std::string err = "";  // standard error, byte for byte
};

void PrintTo(const CliCase &c, std::ostream *os) { *os << c.name; }

class CliTable : public Cli, public ::testing::WithParamInterface<CliCase> {};

TEST_P(CliTable, OutputAndStatus) {
  const CliCase &k = GetParam();
  auto r = run(k.args, k.cwd, k.input);
  EXPECT_EQ(r.out, k.out);
  EXPECT_EQ(r.status, k.status);
  EXPECT_EQ(r.err, k.err);
}

const std::string LONG_99(99, 'N');  // a path as long as a path argument may be

std::vector<std::string> repeated(const std::string &arg, int times, std::vector<std::string> tail) {
  std::vector<std::string> args(static_cast<size_t>(times), arg);
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, CliTable,
    ::testing::Values(
        // Nothing named: the current directory, once; the key from /dev/null is end of input, a no.
        CliCase{"NoArguments", {}, "c/DOCS", std::nullopt, BANNER + ann("C:\\DOCS") + ask(), 0},
        CliCase{"NoArgumentsInRoot", {}, "c", std::nullopt, BANNER + ann("C:\\") + ask(), 0},
        // Only switches: the current directory with all of them (/s: bottom up).
        CliCase{"OnlySwitches", {"/s", "/y"}, "c/DOCS", std::nullopt,
                BANNER + ann("C:\\DOCS\\INNER") + ann("C:\\DOCS"), 0},
        CliCase{"SwitchLettersEitherCaseRestIgnored", {"/Sx", "-yes"}, "c/DOCS", std::nullopt,
                BANNER + ann("C:\\DOCS\\INNER") + ann("C:\\DOCS"), 0},
        CliCase{"AcceptedWithoutEffectAndTrace", {"/2", "/v", "/k", "+x", "+", "/y"}, "c/DOCS", std::nullopt,
                BANNER + ann("C:\\DOCS"), 0},
        // A switch given 256 times is still given.
        CliCase{"SwitchCountersDoNotWrap", repeated("/y", 256, {"DOCS"}), "c", std::nullopt,
                BANNER + ann("C:\\DOCS"), 0},
        // /q only in first position: no banner and no questions, messages still shown.
        CliCase{"QuietFirst", {"/q", "/s"}, "c/DOCS", std::nullopt, ann("C:\\DOCS\\INNER") + ann("C:\\DOCS"), 0},
        CliCase{"QuietLowerCaseWithTail", {"/quiet"}, "c/DOCS", std::nullopt, ann("C:\\DOCS"), 0},
        CliCase{"QuietSecondIsInvalid", {"/s", "/q"}, "c/DOCS", std::nullopt, BANNER + invalid("/q"), 255},
        CliCase{"DashQIsInvalid", {"-q"}, "c/DOCS", std::nullopt, BANNER + invalid("-q"), 255},
        CliCase{"QuietStillShowsInvalidOption", {"/q", "/z"}, "c", std::nullopt, invalid("/z"), 255},
        CliCase{"QuietStillShowsChangeError", {"/q", "NOPE"}, "c", std::nullopt, chdir_error(3, "C:NOPE"), 0, "dirmend: cannot change to C:NOPE: DOS error 3 (path not found); skipped\n"},
        // Usage text.
        CliCase{"UsageText", {"?x"}, "c", std::nullopt, BANNER + USAGE, 0},
        CliCase{"UsageAfterSwitchesBeforePaths", {"/s", "?", "DOCS"}, "c", std::nullopt, BANNER + USAGE, 0},
        CliCase{"QuietUsageShowsNothing", {"/q", "?"}, "c", std::nullopt, "", 0},
        CliCase{"SlashQuestionIsInvalid", {"/?"}, "c", std::nullopt, BANNER + invalid("/?"), 255},
        CliCase{"LoneSlashIsInvalid", {"/"}, "c", std::nullopt, BANNER + invalid("/"), 255},
        CliCase{"DoubleDashAfterHostOptionsIsInvalid", {"--x"}, "c", std::nullopt, BANNER + invalid("--x"), 255},
        // An invalid option ends the run where it stands: paths before it are done, after it not.
        CliCase{"InvalidAfterPath", {"/y", "DOCS", "/z", "WORK"}, "c", std::nullopt,
                BANNER + ann("C:\\DOCS") + invalid("/z"), 255},
        // A path that cannot be entered counts as a path: no fallback to the current directory.
        CliCase{"PathNotEntered", {"/y", "NOPE"}, "c", std::nullopt, BANNER + chdir_error(3, "C:NOPE"), 0, "dirmend: cannot change to C:NOPE: DOS error 3 (path not found); skipped\n"},
        CliCase{"PathIsAFile", {"/y", "DOCS\\NOTE.TXT", "WORK"}, "c", std::nullopt,
                BANNER + chdir_error(3, "C:DOCS\\NOTE.TXT") + ann("C:\\WORK"), 0, "dirmend: cannot change to C:DOCS\\NOTE.TXT: DOS error 3 (path not found); skipped\n"},
        // Relative, absolute, upward, either separator, either letter case.
        CliCase{"PathForms", {"/y", "inner", "\\work", "..", "\\docs/inner"}, "c/DOCS", std::nullopt,
                BANNER + ann("C:\\DOCS\\INNER") + ann("C:\\WORK") + ann("C:\\") + ann("C:\\DOCS\\INNER"), 0},
        CliCase{"DotDotInRootFails", {"/y", "..", "."}, "c", std::nullopt,
                BANNER + chdir_error(3, "C:..") + ann("C:\\"), 0, "dirmend: cannot change to C:..: DOS error 3 (path not found); skipped\n"},
        // A drive letter alone: that drive's current directory.
        CliCase{"DriveAlone", {"/y", "D:"}, "c", std::nullopt, BANNER + ann("D:\\"), 0},
        CliCase{"StartDriveAlone", {"/y", "c:"}, "c/DOCS", std::nullopt, BANNER + ann("C:\\DOCS"), 0},
        // Another drive: afterwards both drives are where they were. D:X only works from
        // D:'s root, "D:" shows D:'s directory, INNER only works from C:\DOCS.
        CliCase{"OtherDriveIsPutBack", {"/y", "D:\\X\\SUB", "D:X", "D:", "C:", "INNER"}, "c/DOCS", std::nullopt,
                BANNER + ann("D:\\X\\SUB") + ann("D:\\X") + ann("D:\\") + ann("C:\\DOCS") + ann("C:\\DOCS\\INNER"),
                0},
        CliCase{"FailedChangeOnOtherDrive", {"/y", "D:\\NOPE", "INNER", "D:"}, "c/DOCS", std::nullopt,
                BANNER + chdir_error(3, "D:\\NOPE") + ann("C:\\DOCS\\INNER") + ann("D:\\"), 0, "dirmend: cannot change to D:\\NOPE: DOS error 3 (path not found); skipped\n"},
        // Switches take effect for the paths to their right only.
        CliCase{"SwitchOnlyForPathsToItsRight", {"/y", "c:\\docs", "/s", "d:\\x"}, "c", std::nullopt,
                BANNER + ann("C:\\DOCS") + ann("D:\\X\\SUB") + ann("D:\\X"), 0},
        // A drive that is not mapped is not entered under another drive's directory.
        CliCase{"UnmappedDrive", {"/y", "Q:\\DOCS", "q:", "INNER"}, "c/DOCS", std::nullopt,
                BANNER + chdir_error(15, "Q:\\DOCS") + chdir_error(15, "Q:") + ann("C:\\DOCS\\INNER"), 0, "dirmend: cannot change to Q:\\DOCS: drive Q: is not mapped; skipped\ndirmend: cannot change to Q:: drive Q: is not mapped; skipped\n"},
        CliCase{"UnmappedDriveOnly", {"/y", "Q:DOCS"}, "c", std::nullopt, BANNER + chdir_error(15, "Q:DOCS"), 0, "dirmend: cannot change to Q:DOCS: drive Q: is not mapped; skipped\n"},
        // Long paths: the message is never cut; beyond what a path argument holds, refused by name.
        CliCase{"LongPathMessageWhole", {"/y", LONG_99, "WORK"}, "c", std::nullopt,
                BANNER + chdir_error(3, "C:" + LONG_99) + ann("C:\\WORK"), 0, "dirmend: cannot change to C:" + LONG_99 + ": DOS error 3 (path not found); skipped\n"},
        CliCase{"PathTooLong", {"/y", "D:" + LONG_99 + "N", "WORK"}, "c", std::nullopt,
                BANNER + "DIRMEND: Path too long: D:" + LONG_99 + "N\n\r" + ann("C:\\WORK"), 0, "dirmend: path too long, skipped: D:" + LONG_99 + "N\n"},
        CliCase{"InvalidOptionMessageWhole", {"/z" + std::string(600, 'z')}, "c", std::nullopt,
                BANNER + invalid("/z" + std::string(600, 'z')), 255},
        // Answers from standard input: y and Y yes, everything else no; echo only above 20h.
        CliCase{"Answers", {"/s", "\\"}, "c", std::string("nY \r"),
                BANNER + ann("C:\\DOCS\\INNER") + ask("n") + ann("C:\\DOCS") + ask("Y") + ann("C:\\WORK") + ask(" ") +
                    ann("C:\\") + ask(),
                0},
        // ESC or Ctrl-C at a directory question: the run ends at once, status 0.
        CliCase{"EscEndsRun", {"/s", "DOCS", "WORK"}, "c", std::string("y\x1b" "yy"),
                BANNER + ann("C:\\DOCS\\INNER") + ask("y") + ann("C:\\DOCS") + ask(), 0},
        CliCase{"CtrlCEndsRun", {"D:", "WORK"}, "c", std::string("\x03"), BANNER + ann("D:\\") + ask(), 0}),
    [](const ::testing::TestParamInfo<CliCase> &param_info) { return std::string(param_info.param.name); });

// /h runs the table cleanup instead of the update: no directory is announced.
TEST_F(Cli, TableCleanupInsteadOfUpdate) {
  auto r = run({"/y", "/h", "DOCS", "D:\\X"});
  EXPECT_EQ(r.out, BANNER);
  EXPECT_EQ(r.status, 0);
}

// The directory step opens the drive table of the argument's own drive (a
// missing FORKDIR.DBD is created in that drive's root), and nothing at all
// for a path that is not entered.
TEST_F(Cli, DriveTableOfTheArgumentsDrive) {
  auto r = run({"/y", "Q:\\DOCS", "D:\\NOPE", "NOPE"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(app_path_exists(c + "/FORKDIR.DBD"));
  EXPECT_FALSE(app_path_exists(d + "/FORKDIR.DBD"));
  r = run({"/y", "D:\\X"});
  EXPECT_EQ(r.out, BANNER + ann("D:\\X"));
  EXPECT_TRUE(app_path_exists(d + "/FORKDIR.DBD"));
  EXPECT_FALSE(app_path_exists(c + "/FORKDIR.DBD"));
  r = run({"/y", "/h"});
  EXPECT_EQ(r.out, BANNER);
  EXPECT_TRUE(app_path_exists(c + "/FORKDIR.DBD"));
}

// Output into a pipe whose reader has gone: the run still finishes normally.
TEST_F(Cli, ReaderGoneDoesNotEndTheRun) {
  AppRunOptions o;
  o.binary = "/bin/bash";
  o.cwd = c;
  auto r = app_run({"-c", "exec 3>&1; { sleep 0.3; \"$0\" --drive C=. /y /s; echo \"status $?\" >&3; } | true",
                    DIRMEND_BINARY},
                   o);
  EXPECT_EQ(r.out, "status 0\n");
}

// --- Host options ---------------------------------------------------------------------

AppRunResult host(const std::vector<std::string> &args, const std::string &cwd) {
  AppRunOptions o;
  o.cwd = cwd;
  o.timeout_seconds = 20;
  return app_run(args, o);
}

bool one_host_error_line(const std::string &err) {
  return err.rfind("dirmend: ", 0) == 0 && err.find('\n') == err.size() - 1;
}

TEST_F(Cli, HelpAndVersion) {
  auto help = host({"--help"}, c);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: dirmend [HOST OPTIONS] [--] [DOS ARGUMENTS ...]\n", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  auto version = host({"--drive", "C=" + c, "--version", "/z"}, c);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "dirmend 3.0.A.70.6\n");
}

TEST_F(Cli, BadHostOptions) {
  struct Bad {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Bad> cases = {
      {{"--bogus"}, 255},
      {{"--drive"}, 255},
      {{"--drive", "C"}, 255},
      {{"--drive", "C="}, 255},
      {{"--drive", "1=" + c}, 255},
      {{"--drive", "C=" + c, "--drive=c=" + d}, 255},
      {{"--gate"}, 255},
      {{"--help=x"}, 255},
      {{"--names"}, 255},
      {{"--names", "unix"}, 255},
      {{"--names=samba:0"}, 255},
      {{"--names=samba:7"}, 255},
      {{"--names", "samba:"}, 255},
      {{"--names", "samba:12"}, 255},
      {{"--drive", "C=" + tmp.sub("missing")}, 1},
      {{"--drive", "C=" + tmp.sub("c/DOCS/NOTE.TXT")}, 1},
  };
  for (const auto &k : cases) {
    auto r = host(k.args, c);
    std::string line = k.args[0] + (k.args.size() > 1 ? " " + k.args[1] : "");
    EXPECT_EQ(r.status, k.status) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_TRUE(one_host_error_line(r.err)) << line << ": " << r.err;
  }
}

TEST_F(Cli, HostOptionForms) {
  // --drive=X=DIR, a lower-case letter, "--" before a DOS argument that starts with "--".
  auto r = host({"--drive=c=" + c, "--drive", "d=" + d, "--", "/q", "D:"}, c);
  EXPECT_EQ(r.out, ann("D:\\"));
  EXPECT_EQ(r.status, 0);
  // A gate socket that nobody serves: the network software is absent, nothing is refused.
  r = host({"--drive", "C=" + c, "--gate", tmp.sub("no-gate.sock"), "/q"}, c);
  EXPECT_EQ(r.out, ann("C:\\"));
  EXPECT_EQ(r.status, 0);
  // --names: the start-up directory is named in the view chosen, and the
  // last --names given counts.
  ASSERT_TRUE(app_make_dirs(tmp.sub("c/Long Folder")));
  r = host({"--drive", "C=" + c, "--names", "samba", "/q"}, tmp.sub("c/Long Folder"));
  EXPECT_EQ(r.out, ann("C:\\LQ3UG5~H"));
  EXPECT_EQ(r.status, 0);
  r = host({"--drive", "C=" + c, "--names=samba:6", "/q"}, tmp.sub("c/Long Folder"));
  EXPECT_EQ(r.out, ann("C:\\LONG_F~H"));
  r = host({"--drive", "C=" + c, "--names=samba", "--names", "dos", "/q"}, tmp.sub("c/Long Folder"));
  EXPECT_EQ(r.status, 1) << "the plain view cannot name the folder";
  EXPECT_TRUE(one_host_error_line(r.err)) << r.err;
  auto help = host({"--help"}, c);
  EXPECT_NE(help.out.find("--names MODE"), std::string::npos);
  // Host options end at the first argument that does not start with "--".
  r = host({"--drive", "C=" + c, "/q", "--drive", "D=" + d}, c);
  EXPECT_EQ(r.out, invalid("--drive"));
  EXPECT_EQ(r.status, 255);
}

TEST_F(Cli, StartDriveAndDirectory) {
  // Working directory outside every root: the first --drive, at its root.
  auto r = host({"--drive", "D=" + d, "--drive", "C=" + c, "/q"}, tmp.path());
  EXPECT_EQ(r.out, ann("D:\\"));
  // Nested roots: the deepest one holding the working directory.
  r = host({"--drive", "C=" + c, "--drive", "E=" + tmp.sub("c/DOCS"), "/q"}, tmp.sub("c/DOCS/INNER"));
  EXPECT_EQ(r.out, ann("E:\\INNER"));
  // A lower-case host name is seen by its upper-case DOS name.
  ASSERT_TRUE(app_make_dirs(tmp.sub("c/lower")));
  r = host({"--drive", "C=" + c, "/q"}, tmp.sub("c/lower"));
  EXPECT_EQ(r.out, ann("C:\\LOWER"));
  EXPECT_EQ(r.status, 0);
}

TEST_F(Cli, WorkingDirectoryWithoutDosName) {
  ASSERT_TRUE(app_make_dirs(tmp.sub("c/Long Name Here")));
  auto r = host({"--drive", "C=" + c, "/q"}, tmp.sub("c/Long Name Here"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(one_host_error_line(r.err)) << r.err;
  // A case twin that DOS does not see (DOCS sorts before docs, so docs is
  // hidden) cannot be the start directory either: it would stand for DOCS.
  ASSERT_TRUE(app_make_dirs(tmp.sub("c/DOCS")));
  ASSERT_TRUE(app_make_dirs(tmp.sub("c/docs")));
  r = host({"--drive", "C=" + c, "/q"}, tmp.sub("c/docs"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(one_host_error_line(r.err)) << r.err;
  r = host({"--drive", "C=" + c, "/q"}, tmp.sub("c/DOCS"));
  EXPECT_EQ(r.out, ann("C:\\DOCS"));
  EXPECT_EQ(r.status, 0);
}

TEST_F(Cli, DefaultDriveIsNearestTableRoot) {
  // The nearest directory upwards holding a FORKDIR.DBD, in any letter case.
  ASSERT_TRUE(app_write_file(tmp.sub("c/forkdir.dbd"), ""));
  ASSERT_TRUE(app_make_dirs(tmp.sub("c/DOCS/FORKDIR.DBD")));  // a directory of that name is no table
  auto r = host({"/q"}, tmp.sub("c/DOCS/INNER"));
  EXPECT_EQ(r.out, ann("C:\\DOCS\\INNER"));
  EXPECT_EQ(r.status, 0);
  // Without one anywhere above, the working directory itself is C:'s root.
  for (auto p = std::filesystem::path(tmp.path()).parent_path();; p = p.parent_path()) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(p, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::string n = it->path().filename().string();
      for (char &ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (n == "FORKDIR.DBD") GTEST_SKIP() << "a FORKDIR.DBD above the temporary directory: " << p;
    }
    if (p == p.parent_path()) break;
  }
  // Without one anywhere above: no share, so nothing is created, and only
  // the help, the version and the usage text work there.
  const std::string refusal = "dirmend: no FORKDIR.DBD at or above '" + d +
                              "': this is no share; map one with --drive X=DIR (see dirmend --help)\n";
  struct Case {
    std::vector<std::string> args;
    std::string out_start;  // the start of standard output
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"/q"}, "", refusal, 1},
      {{"/y", "X"}, "", refusal, 1},
      {{"-h"}, "", refusal, 1},  // a DOS switch, the table cleanup: refused like any run
      {{"--dry-run", "/y"}, "", refusal, 1},
      {{"?"}, BANNER + USAGE, "", 0},
      {{"/s", "?"}, BANNER + USAGE, "", 0},
      {{"--help"}, "Usage: dirmend", "", 0},
      {{"--version"}, "dirmend ", "", 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.args));
    r = host(k.args, d);
    EXPECT_EQ(r.out.substr(0, k.out_start.size()), k.out_start);
    if (k.out_start.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(r.status, k.status);
    EXPECT_FALSE(app_path_exists(d + "/FORKDIR.DBD"));
  }
}

// The host's warnings and the statuses they give, with and without --strict:
// standard output stays the DOS program's own.
TEST_F(Cli, WarningsAndStrictStatus) {
  ASSERT_TRUE(app_write_file(tmp.sub("c/WORK/FORKDIR.DBE"), std::string(3000, 'x')));  // no catalog
  const std::string nope = "dirmend: cannot change to C:NOPE: DOS error 3 (path not found); skipped\n";
  const std::string bad_catalog =
      "dirmend: cannot open the catalog C:\\WORK\\FORKDIR.DBE: error 15; directory left as it was\n";
  struct Case {
    std::vector<std::string> host;
    std::vector<std::string> dos;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, {"/y", "NOPE"}, BANNER + chdir_error(3, "C:NOPE"), nope, 0},
      {{"--strict"}, {"/y", "NOPE"}, BANNER + chdir_error(3, "C:NOPE"), nope, 3},
      {{"--strict"}, {"/y", "DOCS"}, BANNER + ann("C:\\DOCS"), "", 0},
      {{}, {"/y", "WORK"}, BANNER + ann("C:\\WORK") + "DIRMEND: Error (15) opening FORKDIR.DBE.\n\r", bad_catalog, 0},
      {{"--strict"}, {"/y", "WORK"}, BANNER + ann("C:\\WORK") + "DIRMEND: Error (15) opening FORKDIR.DBE.\n\r",
       bad_catalog, 3},
      {{"--drive", "Q=" + tmp.sub("nowhere")}, {"/y"}, "",
       "dirmend: drive Q: '" + tmp.sub("nowhere") + "' is not an existing directory\n", 1},
      {{"--strict=1"}, {}, "", "dirmend: option '--strict' takes no value\n", 255},
      {{"--dry-run=yes"}, {}, "", "dirmend: option '--dry-run' takes no value\n", 255},
      {{"--newline", "crlf"}, {}, "", "dirmend: option '--newline' wants lf or dos, not 'crlf'\n", 255},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.host) + " " + testing::PrintToString(k.dos));
    std::vector<std::string> args = {"--drive", "C=" + c};
    args.insert(args.end(), k.host.begin(), k.host.end());
    args.push_back("--");
    args.insert(args.end(), k.dos.begin(), k.dos.end());
    auto r = host(args, c);
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.err, k.err);
    EXPECT_EQ(r.status, k.status);
  }
}

// --newline lf: every DOS line end on standard output is one line feed, so
// that logs and pipes see whole lines.
TEST_F(Cli, NewlineLfGivesPlainLines) {
  auto r = host({"--drive", "C=" + c, "--newline", "lf", "--", "/s", "\\"}, c);
  auto dos = host({"--drive", "C=" + c, "--", "/s", "\\"}, c);
  std::string expected;
  for (size_t i = 0; i < dos.out.size(); ++i) {
    char b = dos.out[i];
    if (b == '\n' || b == '\r') {
      expected += '\n';
      if (i + 1 < dos.out.size() && (dos.out[i + 1] == '\n' || dos.out[i + 1] == '\r') && dos.out[i + 1] != b) ++i;
    } else {
      expected += b;
    }
  }
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.status, 0);
  // Each announcement starts a line of its own.
  size_t lines = 0;
  for (size_t at = 0; (at = r.out.find("\nDIRMEND: Updating", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 4u);
}

// A standard output that cannot be written (a full disk, not a closed pipe)
// ends the run as a failure with one message; nothing more is worked on.
TEST_F(Cli, FailedOutputEndsTheRunWithStatusOne) {
  AppRunOptions o;
  o.cwd = c;
  o.binary = "/bin/sh";
  auto r = app_run({"-c", "exec \"$0\" --drive C=. /y /s > /dev/full", DIRMEND_BINARY}, o);
  EXPECT_EQ(r.err, "dirmend: cannot write the output: No space left on device; the run stops here\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(app_path_exists(c + "/FORKDIR.DBD")) << "the run went on unseen";
}

}  // namespace
