// scripts/setup.sh installs only what the make target asked for needs, as
// root or through sudo (keeping DEBIAN_FRONTEND), and without either names
// the packages instead of failing on a missing sudo. The tools are stubs on
// a PATH of their own, so nothing is installed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "harness/run_tessu.h"
#include "harness/temp_dir.h"

namespace {

using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::write_file;

struct Setup : ::testing::Test {
    TempDir dir;
    std::string bin = dir.file("bin");
    std::string log = dir.file("log");

    void stub(const std::string& name, const std::string& body) {
        write_file(bin + "/" + name, "#!/bin/sh\n" + body);
        ::chmod((bin + "/" + name).c_str(), 0755);
    }
    // A machine with none of the tools, the user `uid`, with or without sudo
    // and apt-get.
    void machine(int uid, bool sudo, bool apt = true) {
        std::filesystem::create_directories(bin);
        stub("id", "echo " + std::to_string(uid) + "\n");
        if (apt) stub("apt-get", "echo \"apt-get $* DEBIAN_FRONTEND=$DEBIAN_FRONTEND\" >> " + log + "\n");
        if (sudo) stub("sudo", "echo \"sudo $*\" >> " + log + "\nexec \"$@\"\n");
        ::symlink("/usr/bin/env", (bin + "/env").c_str());
    }
    testing_support::RunResult run(const std::string& purpose) {
        RunOptions o;
        o.cwd = dir.path().string();
        o.env["PATH"] = bin;
        return run_program({"/bin/bash", std::string(TESSU_SOURCE_DIR) + "/scripts/setup.sh", purpose}, o);
    }
    std::string logged() { return std::filesystem::exists(log) ? read_file(log) : ""; }
};

TEST_F(Setup, WithoutRootOrSudoItNamesThePackages) {
    machine(1000, false);
    auto r = run("example");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "setup.sh: these packages are missing: cmake g++ make\n"
                     "setup.sh: install them as root: apt-get install cmake g++ make\n");
    EXPECT_EQ(logged(), "");
}

TEST_F(Setup, SudoKeepsTheNoninteractiveFrontEnd) {
    machine(1000, true);
    auto r = run("example");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(logged(), "sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q\n"
                        "apt-get update -q DEBIAN_FRONTEND=noninteractive\n"
                        "sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q cmake g++ make\n"
                        "apt-get install -y -q cmake g++ make DEBIAN_FRONTEND=noninteractive\n");
}

// make example needs the compiler alone; the tests add GoogleTest, groff,
// GnuCOBOL and libcrypto; clang only for fuzzing.
TEST_F(Setup, EachTargetGetsOnlyWhatItNeeds) {
    machine(0, false);
    struct Case {
        const char* purpose;
        bool cobol, clang;
    } cases[] = {{"example", false, false}, {"test", true, false}, {"fuzz", true, true}};
    for (const Case& c : cases) {
        std::filesystem::remove(log);
        auto r = run(c.purpose);
        EXPECT_EQ(r.status, 0) << c.purpose << r.err;
        const std::string install = logged().substr(logged().find("apt-get install"));
        EXPECT_EQ(install.rfind("apt-get install -y -q cmake g++ make", 0), 0u) << install;
        EXPECT_EQ(install.find("gnucobol3") != std::string::npos, c.cobol) << c.purpose << ": " << install;
        EXPECT_EQ(install.find("groff-base") != std::string::npos, c.cobol) << c.purpose << ": " << install;
        EXPECT_EQ(install.find(" sqlite3") != std::string::npos, c.cobol) << c.purpose << ": " << install;
        EXPECT_EQ(install.find("clang") != std::string::npos, c.clang) << c.purpose << ": " << install;
    }
    std::filesystem::remove(log);
    auto bad = run("everything");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "setup.sh: unknown purpose 'everything' (example, test or fuzz)\n");
}

TEST_F(Setup, WithoutAptGetItNamesThePackages) {
    machine(0, false, false);
    auto r = run("example");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "setup.sh: these packages are missing: cmake g++ make\n"
                     "setup.sh: install them with the system's package manager\n");
}

}  // namespace
