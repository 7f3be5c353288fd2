/*
 * Tests the memory-limit helpers. cgroup_limit_files is given literal cgroup and mountinfo text
 * and must return the limit files to read, starting with the process's own cgroup and then each
 * ancestor. smallest_memory_limit is given a hand-built MemorySources, whose limit files are
 * written into a per-test temporary directory, and must pick the tightest bound and describe it.
 * ensure_state_fits then turns that bound into a StateTooLargeError whose message repeats the
 * description. The last test checks only that the live system sources agree with
 * physical_memory_bytes.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/memory_limit.hpp"

using namespace lumo::core;

namespace {

// One gibibyte, 2^30 = 1073741824 bytes; the expected byte counts in the messages below are built
// from it.
constexpr std::size_t GiB = std::size_t{1} << 30;

// Each row pairs a cgroup file and a mountinfo text with the exact ordered list of files expected.
// For example, the first row has /user.slice/app.scope under a mount at / on /sys/fs/cgroup, which
// gives three memory.max files walking up to the mount point. The sixth row's cgroup lies outside
// the mount root /mine, so only the mount point itself is used. Rows with no memory controller, or
// with unparsable text, expect an empty list.
TEST(CgroupLimitFiles, FoundThroughMountinfoForEveryLayout) {
    const struct {
        const char* label;
        const char* cgroup;
        const char* mountinfo;
        std::vector<std::string> want;
    } rows[] = {
        {"v2 host: the own cgroup and every ancestor",
         "0::/user.slice/app.scope\n",
         "24 1 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec - cgroup2 cgroup2 rw,nsdelegate\n",
         {"/sys/fs/cgroup/user.slice/app.scope/memory.max", "/sys/fs/cgroup/user.slice/memory.max",
          "/sys/fs/cgroup/memory.max"}},
        {"v2 container with its own cgroup namespace", "0::/\n",
         "550 540 0:30 / /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n", {"/sys/fs/cgroup/memory.max"}},
        {"v1 container: the mount root is the container's cgroup",
         "12:pids:/docker/abc\n11:memory:/docker/abc\n1:name=systemd:/docker/abc\n",
         "600 590 0:40 /docker/abc /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n"
         "601 590 0:41 /docker/abc /sys/fs/cgroup/pids ro,nosuid - cgroup cgroup rw,pids\n",
         {"/sys/fs/cgroup/memory/memory.limit_in_bytes"}},
        {"v1 with controllers mounted together, and a hybrid v2 mount",
         "5:cpu,memory:/jobs/7\n0::/\n",
         "36 32 0:33 / /sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n"
         "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
         {"/sys/fs/cgroup/cpu,memory/jobs/7/memory.limit_in_bytes",
          "/sys/fs/cgroup/cpu,memory/jobs/memory.limit_in_bytes", "/sys/fs/cgroup/cpu,memory/memory.limit_in_bytes",
          "/sys/fs/cgroup/unified/memory.max"}},
        {"optional mountinfo fields and an escaped blank in the mount point", "0::/a\n",
         "24 1 0:22 / /mnt/my\\040cgroups rw shared:9 master:2 - cgroup2 none rw\n",
         {"/mnt/my cgroups/a/memory.max", "/mnt/my cgroups/memory.max"}},
        {"a cgroup outside the mount's root uses the mount point itself", "0::/elsewhere\n",
         "24 1 0:22 /mine /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", {"/sys/fs/cgroup/memory.max"}},
        {"no memory controller, no cgroup2", "3:cpu:/x\n",
         "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", {}},
        {"garbage", "no colons here\n::\n", "- - -\nshort line\n", {}},
    };
    // The label is streamed into each expectation so that a failure names its row. EXPECT rather
    // than ASSERT lets every row run even after one fails.
    for (const auto& row : rows) {
        EXPECT_EQ(cgroup_limit_files(row.cgroup, row.mountinfo), row.want) << row.label;
    }
}

// Fixture that gives each test a fresh directory for fake limit files and removes it in TearDown.
class FakeCgroup : public ::testing::Test {
protected:
    void SetUp() override {
        // The name joins gtest's random seed with the fixture's address, so two fixtures alive at
        // the same time get different directories.
        dir_ = std::filesystem::temp_directory_path() /
               ("lumo-cgroup-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string file(const std::string& name, const std::string& content) {
        const auto path = (dir_ / name).string();
        // The temporary ofstream is flushed and closed at the end of this statement, so the file
        // is complete before its path is returned.
        std::ofstream(path) << content;
        return path;
    }

    std::filesystem::path dir_;
};

// Expects the smallest limit to win and to be named by its file. If junk were read by its leading
// digits it would give a limit of 12 bytes, so the expected 1 GiB shows that a partly numeric line
// is ignored. The missing file, the "max" file and the near-2^63 v1 value are all larger or
// unbounded.
TEST_F(FakeCgroup, TightestLimitRefusesAndIsNamed) {
    const std::string v2 = file("memory.max", "1073741824\n");
    const std::string unlimited = file("parent.max", "max\n");
    const std::string v1 = file("memory.limit_in_bytes", "9223372036854771712\n");
    const std::string junk = file("junk", "12abc\n");
    const std::string missing = (dir_ / "missing").string();

    MemorySources s;
    s.physical_bytes = 8 * GiB;
    s.cgroup_files = {missing, unlimited, v2, v1, junk};
    MemoryLimit lim = smallest_memory_limit(s);
    EXPECT_EQ(lim.bytes, GiB);
    EXPECT_EQ(lim.description, "the cgroup memory limit of 1073741824 bytes (" + v2 + ")");
    try {
        // 27 qubits at 16 bytes per amplitude need 2^27 * 16 = 2^31 = 2147483648 bytes, twice the
        // limit, so this call must throw.
        ensure_state_fits("state vector", 27, 27, 16, lim);
        ADD_FAILURE() << "27 qubits accepted under 1 GiB";
    } catch (const StateTooLargeError& e) {
        EXPECT_EQ(e.n_qubits(), 27u);
        EXPECT_EQ(std::string(e.what()), "state vector of 27 qubits needs 2147483648 bytes, more than the cgroup "
                                         "memory limit of 1073741824 bytes (" + v2 + ")");
    }
    // A size equal to the limit is accepted: 2^26 * 16 = 2^30.
    EXPECT_NO_THROW(ensure_state_fits("state vector", 26, 26, 16, lim));  // exactly 1 GiB

    // The rlimits count what the process already holds.
    s.address_space_limit = 2 * GiB;
    // A 2 GiB limit minus GiB + 1 bytes already used leaves GiB - 1 = 1073741823 bytes. That is
    // now tighter than the 1 GiB cgroup file, so it becomes the limit that is named.
    s.address_space_used = GiB + 1;
    lim = smallest_memory_limit(s);
    EXPECT_EQ(lim.bytes, GiB - 1);
    EXPECT_EQ(lim.description,
              "the 1073741823 bytes left under the address-space limit RLIMIT_AS of 2147483648 bytes");
    try {
        // A 13-qubit density matrix has 2^26 entries of 16 bytes, exactly 1 GiB, which is one byte
        // more than what is left.
        ensure_state_fits("density matrix", 13, 26, 16, lim);
        ADD_FAILURE();
    } catch (const StateTooLargeError& e) {
        EXPECT_EQ(std::string(e.what()), "density matrix of 13 qubits needs 1073741824 bytes, more than the "
                                         "1073741823 bytes left under the address-space limit RLIMIT_AS of "
                                         "2147483648 bytes");
    }
    s.data_limit = GiB;
    s.data_used = 2 * GiB;  // already past it
    // Usage above the limit is expected to count as 0 bytes left rather than a huge wrapped value,
    // and 0 is tighter than every other source.
    lim = smallest_memory_limit(s);
    EXPECT_EQ(lim.bytes, 0u);
    EXPECT_EQ(lim.description, "the 0 bytes left under the data-segment limit RLIMIT_DATA of 1073741824 bytes");

    // Equal limits name the machine; nothing tighter leaves the old message.
    MemorySources plain;
    plain.physical_bytes = GiB;
    // The unlimited file holds "max" and sets no bound, so the 1 GiB file is the only cgroup limit
    // and it ties with physical memory.
    plain.cgroup_files = {v2, unlimited};
    EXPECT_EQ(smallest_memory_limit(plain).description, "this machine's 1073741824 bytes of memory");
}

// Runs against the live process, so it checks only properties that hold on any host. Physical
// bytes must match, every discovered file must be a v2 or v1 limit file, and the usable limit must
// be positive, at most physical memory, and described.
TEST(MemoryLimit, SystemSourcesDescribeThisProcess) {
    const MemorySources s = system_memory_sources();
    EXPECT_EQ(s.physical_bytes, physical_memory_bytes());
    for (const std::string& f : s.cgroup_files) {
        EXPECT_TRUE(f.ends_with("/memory.max") || f.ends_with("/memory.limit_in_bytes")) << f;
    }
    const MemoryLimit lim = usable_memory();
    EXPECT_GT(lim.bytes, 0u);
    EXPECT_LE(lim.bytes, physical_memory_bytes());
    EXPECT_FALSE(lim.description.empty());
}

}  // namespace
