// The sftp runner: argument lists reach the program literally, secrets go
// through the environment, and a program that hangs is ended at its time-out.
#include "ChildProgram.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

TEST(ChildProgram, ArgumentsAndEnvironmentReachTheProgramLiterally)
{
    qelotest::TempDir dir;
    std::string marker = dir.file("ran");
    ChildResult r = RunChildProgram({"/bin/echo", "a b", "$(touch " + marker + ")", "';"}, {}, 10);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.output, "a b $(touch " + marker + ") ';\n");
    EXPECT_FALSE(qelotest::PathExists(marker));

    r = RunChildProgram({"/usr/bin/env"}, {"SSHPASS=pa ss'word", "HOME=/nowhere"}, 10);
    EXPECT_NE(r.output.find("SSHPASS=pa ss'word\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("HOME=/nowhere\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("HOME=/nowhere\nHOME="), std::string::npos);

    r = RunChildProgram({"/bin/sh", "-c", "exit 5"}, {}, 10);
    EXPECT_EQ(r.exitStatus, 5);
    r = RunChildProgram({"/no/such/program"}, {}, 10);
    EXPECT_EQ(r.exitStatus, 127);
}

TEST(ChildProgram, AHangingProgramAndItsChildrenEndAtTheTimeOut)
{
    qelotest::TempDir dir;
    std::string late = dir.file("late");
    // The shell's child keeps the output pipe open: only killing the group ends it.
    ChildResult r = RunChildProgram({"/bin/sh", "-c", "(sleep 3; touch " + late + ") & sleep 60"}, {}, 1);
    EXPECT_TRUE(r.timedOut);
    EXPECT_NE(r.exitStatus, 0);
    sleep(4);
    EXPECT_FALSE(qelotest::PathExists(late)) << "a child of the timed-out program lived on";
}
