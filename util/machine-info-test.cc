// Copyright (c) the Orvex developers.

#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "util/cpu-info.h"
#include "util/disk-info.h"
#include "util/mem-info.h"
#include "util/os-info.h"
#include "util/scoped-temp-dir.h"

// Builds small proc and sys trees in temporary directories, checks what the CPU, disk, memory and
// OS readers make of them, and then runs the same readers on the real machine. The readers keep
// their results in static state, so a test calls InitFromRoot or Init before it queries, and a
// later InitFromRoot replaces what an earlier one read. FLAGS_num_cores is shared between tests
// too: the test that sets it puts it back to 0, which the last test insists on.
DECLARE_int32(num_cores);

namespace orvex {
namespace {

// A final newline gives no empty last element: "a\nb\n" yields two lines. The line counts expected
// below rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Eight processors at two clock rates, as the kernel lists them.
std::string EightProcessors(const std::string& flags) {
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += "processor\t: " + std::to_string(i) + "\n";
    text += "vendor_id\t: TestVendor\n";
    text += "model name\t: Test CPU @ " + std::to_string(i) + "\n";
    // Even processors get 1200 MHz and odd ones 2400 MHz.
    text += std::string("cpu MHz\t\t: ") + (i % 2 == 0 ? "1200.000" : "2400.000") + "\n";
    text += "flags\t\t: " + flags + "\n";
    text += "\n";
  }
  return text;
}

TEST(CpuInfoTest, ReadsFixture) {
  ScopedTempDir root;
  root.WriteFile("proc/cpuinfo", EightProcessors("fpu sse2 ssse3 cx16 sse4_2 popcnt aes"));
  CpuInfo::InitFromRoot(root.path());

  EXPECT_EQ(8, CpuInfo::num_cores());
  // The faster of the two rates: 2400 MHz is 2,400,000 cycles in a millisecond.
  EXPECT_EQ(2400000, CpuInfo::cycles_per_ms());
  EXPECT_TRUE(CpuInfo::IsSupported(CpuInfo::SSSE3));
  // sse4_1 is missing from the fixture although sse4_2 is there, so one feature must not be
  // inferred from another.
  EXPECT_FALSE(CpuInfo::IsSupported(CpuInfo::SSE4_1));
  EXPECT_TRUE(CpuInfo::IsSupported(CpuInfo::SSE4_2));
  EXPECT_TRUE(CpuInfo::IsSupported(CpuInfo::POPCNT));
  // A mask of several features is supported when at least one of them is: here SSE4_1 is absent
  // and POPCNT present.
  EXPECT_TRUE(CpuInfo::IsSupported(CpuInfo::SSE4_1 | CpuInfo::POPCNT));

  std::vector<std::string> lines = Lines(CpuInfo::DebugString());
  // Heading, model, cores, three caches and the feature heading make seven lines, and the three
  // listed features make ten. The flags fpu, sse2, cx16 and aes add no line.
  ASSERT_EQ(10, lines.size()) << CpuInfo::DebugString();
  EXPECT_EQ("Cpu Info:", lines[0]);
  // The last "model name" line wins.
  EXPECT_EQ("  Model: Test CPU @ 7", lines[1]);
  EXPECT_EQ("  Cores: 8", lines[2]);
  // Only the start of the line is compared, because the fixture says nothing about cache sizes.
  EXPECT_EQ(0, lines[3].find("  L1 Cache: "));
  EXPECT_EQ(0, lines[4].find("  L2 Cache: "));
  EXPECT_EQ(0, lines[5].find("  L3 Cache: "));
  EXPECT_EQ("  Hardware Supports:", lines[6]);
  EXPECT_EQ("    ssse3", lines[7]);
  EXPECT_EQ("    sse4_2", lines[8]);
  EXPECT_EQ("    popcnt", lines[9]);
}

// AVX2 chooses the parsers' wider loops but stays out of the listed
// features; without it those loops are never taken.
TEST(CpuInfoTest, Avx2IsDetectedButNotListed) {
  ScopedTempDir root;
  root.WriteFile("proc/cpuinfo", EightProcessors("fpu sse4_2 popcnt avx avx2 bmi2"));
  CpuInfo::InitFromRoot(root.path());
  EXPECT_TRUE(CpuInfo::IsSupported(CpuInfo::AVX2));
  std::vector<std::string> lines = Lines(CpuInfo::DebugString());
  // The seven fixed lines plus sse4_2 and popcnt; avx2 adds none.
  ASSERT_EQ(9, lines.size()) << CpuInfo::DebugString();
  EXPECT_EQ("    sse4_2", lines[7]);
  EXPECT_EQ("    popcnt", lines[8]);
  CpuInfo::EnableFeature(CpuInfo::AVX2, false);
  EXPECT_FALSE(CpuInfo::IsSupported(CpuInfo::AVX2));
  EXPECT_TRUE(CpuInfo::IsSupported(CpuInfo::SSE4_2));

  // The second file has avx but not avx2, so the result must come from the new read and must not
  // take the shorter name for the longer one.
  root.WriteFile("proc/cpuinfo", EightProcessors("fpu sse4_2 popcnt avx"));
  CpuInfo::InitFromRoot(root.path());
  EXPECT_FALSE(CpuInfo::IsSupported(CpuInfo::AVX2));
}

TEST(CpuInfoTest, FeatureNamesAreMatchedExactly) {
  ScopedTempDir root;
  // One space on each side of the colon instead of the kernel's tabs, so the reader can't depend
  // on the tabs.
  root.WriteFile("proc/cpuinfo", "processor : 0\nflags : fpu sse4_1\n");
  CpuInfo::InitFromRoot(root.path());
  EXPECT_TRUE(CpuInfo::IsSupported(CpuInfo::SSE4_1));
  EXPECT_FALSE(CpuInfo::IsSupported(CpuInfo::SSE4_2));
  EXPECT_FALSE(CpuInfo::IsSupported(CpuInfo::SSSE3));
  EXPECT_EQ(1, CpuInfo::num_cores());
}

TEST(CpuInfoTest, DefaultsWithoutFile) {
  ScopedTempDir root;
  CpuInfo::InitFromRoot(root.path());
  EXPECT_EQ(1, CpuInfo::num_cores());
  EXPECT_EQ(1000000, CpuInfo::cycles_per_ms());
  // With a mask of four this is false only if none of the four is set.
  EXPECT_FALSE(CpuInfo::IsSupported(CpuInfo::SSSE3 | CpuInfo::SSE4_1 | CpuInfo::SSE4_2
                                    | CpuInfo::POPCNT));
  std::string text = CpuInfo::DebugString();
  EXPECT_NE(std::string::npos, text.find("  Model: unknown\n"));
  // The heading starts exactly its own length before the end of the text, so no feature line
  // follows it.
  EXPECT_EQ(text.size() - strlen("  Hardware Supports:\n"), text.find("  Hardware Supports:"));
}

TEST(CpuInfoTest, NumCoresFlagOverridesTheCount) {
  ScopedTempDir root;
  root.WriteFile("proc/cpuinfo", EightProcessors("sse4_2"));
  FLAGS_num_cores = 3;
  CpuInfo::InitFromRoot(root.path());
  // The flag is taken over during InitFromRoot, so the count stays 3 after this reset. Resetting
  // before the checks also keeps a failure from leaking the 3 into other tests.
  FLAGS_num_cores = 0;
  EXPECT_EQ(3, CpuInfo::num_cores());
  CpuInfo::InitFromRoot(root.path());
  EXPECT_EQ(8, CpuInfo::num_cores());
}

TEST(CpuInfoTest, EnableFeatureSwitchesCodePaths) {
  ScopedTempDir root;
  root.WriteFile("proc/cpuinfo", EightProcessors("ssse3 sse4_2 popcnt"));
  CpuInfo::InitFromRoot(root.path());

  CpuInfo::EnableFeature(CpuInfo::SSE4_2, false);
  EXPECT_FALSE(CpuInfo::IsSupported(CpuInfo::SSE4_2));
  EXPECT_TRUE(CpuInfo::IsSupported(CpuInfo::POPCNT));
  EXPECT_EQ(std::string::npos, CpuInfo::DebugString().find("sse4_2"));
  // Switching a feature back on works because the file listed it. SSE4_1 was not listed, so
  // enabling it below ends the process.
  CpuInfo::EnableFeature(CpuInfo::SSE4_2, true);
  EXPECT_TRUE(CpuInfo::IsSupported(CpuInfo::SSE4_2));

  EXPECT_DEATH(CpuInfo::EnableFeature(CpuInfo::SSE4_1, true),
               "original_hardware_flags_ & flag");
}

// Device numbers of the fixture's partitions: three made up, and sda2 the
// real device of the fixture directory, so that paths in it lie on sda.
struct FixtureDevices {
  // The four must differ, since a device listed twice is fatal to the reader.
  dev_t sda, sda1, sda2, sdb;
};

FixtureDevices MakeDevices(const std::string& dir) {
  struct stat s;
  EXPECT_EQ(0, stat(dir.c_str(), &s));
  FixtureDevices d;
  d.sda2 = s.st_dev;
  std::vector<dev_t> fake;
  // Tries 3:0, 3:16, 3:32 and so on, skipping the fixture directory's own device. At most one
  // candidate can equal it, so the loop ends after four steps at the latest.
  for (unsigned minor = 0; fake.size() < 3; minor += 16) {
    dev_t dev = makedev(3, minor);
    if (dev != d.sda2) fake.push_back(dev);
  }
  d.sda = fake[0];
  d.sda1 = fake[1];
  d.sdb = fake[2];
  return d;
}

// Writes major, minor, block count and name as /proc/partitions does: device 3:16 named sda1 gives
// "   3  16   1024000 sda1".
std::string PartitionLine(dev_t dev, const std::string& name) {
  return "   " + std::to_string(major(dev)) + "  " + std::to_string(minor(dev))
      + "   1024000 " + name + "\n";
}

TEST(DiskInfoTest, ReadsFixture) {
  ScopedTempDir root;
  FixtureDevices d = MakeDevices(root.path());
  root.WriteFile("proc/partitions", "major minor  #blocks  name\n\n"
      + PartitionLine(d.sda, "sda") + PartitionLine(d.sda1, "sda1")
      + PartitionLine(d.sda2, "sda2") + PartitionLine(d.sdb, "sdb"));
  root.WriteFile("sys/block/sda/queue/rotational", "1\n");
  root.WriteFile("sys/block/sdb/queue/rotational", "0\n");
  DiskInfo::InitFromRoot(root.path());

  // sda, sda1 and sda2 fold into disk 0, and sdb becomes disk 1.
  EXPECT_EQ(2, DiskInfo::num_disks());
  EXPECT_TRUE(DiskInfo::is_rotational(0));
  EXPECT_FALSE(DiskInfo::is_rotational(1));
  root.WriteFile("data/file", "x");
  EXPECT_EQ(0, DiskInfo::disk_id(root.path().c_str()));
  EXPECT_EQ(0, DiskInfo::disk_id((root.path() + "/data/file").c_str()));
  EXPECT_EQ(-1, DiskInfo::disk_id((root.path() + "/missing").c_str()));
  // procfs has a device number of its own, which the fixture doesn't list.
  EXPECT_EQ(-1, DiskInfo::disk_id("/proc/self"));

  EXPECT_EQ("Disk Info: \n"
            "  Num disks 2: \n"
            "    sda (rotational=true)\n"
            "    sdb (rotational=false)\n"
            "\n",
            DiskInfo::DebugString());
}

TEST(DiskInfoTest, DiskNamesDropTrailingDigits) {
  ScopedTempDir root;
  root.WriteFile("proc/partitions",
      "major minor  #blocks  name\n"
      " 9 127 100 md127\n"
      " 9 1 100 md1\n"
      " 1 2 3\n"
      " 1 2 3 4 5\n"
      "259 0 100 nvme0n1\n");
  // Anything but exactly "0" leaves a disk rotational.
  root.WriteFile("sys/block/md/queue/rotational", "0 \n");
  DiskInfo::InitFromRoot(root.path());
  // md127 and md1 both shorten to md and count once, the lines with three and five fields are
  // skipped, and nvme0n1 loses just its last digit. nvme0n has no rotational file and stays
  // rotational.
  EXPECT_EQ("Disk Info: \n"
            "  Num disks 2: \n"
            "    md (rotational=true)\n"
            "    nvme0n (rotational=true)\n"
            "\n",
            DiskInfo::DebugString());
}

TEST(DiskInfoTest, EmptyPartitionsGiveOneRotationalDisk) {
  ScopedTempDir root;
  root.WriteFile("proc/partitions", "");
  DiskInfo::InitFromRoot(root.path());
  EXPECT_EQ(1, DiskInfo::num_disks());
  EXPECT_TRUE(DiskInfo::is_rotational(0));
  // The fallback disk has no device number behind it, so no path is matched to it, not even the
  // root directory.
  EXPECT_EQ(-1, DiskInfo::disk_id(root.path().c_str()));
  EXPECT_EQ(-1, DiskInfo::disk_id("/"));
  EXPECT_NE(std::string::npos, DiskInfo::DebugString().find("    sda (rotational=true)\n"));
}

TEST(DiskInfoTest, SameDeviceTwiceIsFatal) {
  ScopedTempDir root;
  // Two names for device 8:0 would make the mapping from device to disk ambiguous.
  root.WriteFile("proc/partitions", " 8 0 100 sda\n 8 0 100 sdb\n");
  EXPECT_DEATH(DiskInfo::InitFromRoot(root.path()), "device_id_to_disk_id_.find");
}

TEST(MemInfoTest, ReadsFixture) {
  ScopedTempDir root;
  root.WriteFile("proc/meminfo",
      "MemTotal:       16314352 kB\n"
      "MemFree:         1234567 kB\n");
  MemInfo::InitFromRoot(root.path());
  // 16314352 kB times 1024 is 16705896448 bytes, which is 15.56 when divided by 2^30.
  EXPECT_EQ(16705896448LL, MemInfo::physical_mem());
  EXPECT_EQ("Physical Memory: 15.56 GB\n", MemInfo::DebugString());

  // MemTotal now comes second and holds no number. The result has to be -1 and not the figure of
  // the first read.
  root.WriteFile("proc/meminfo", "MemFree:         1234567 kB\nMemTotal: lots kB\n");
  MemInfo::InitFromRoot(root.path());
  EXPECT_EQ(-1, MemInfo::physical_mem());
}

TEST(OsInfoTest, ReadsFixture) {
  ScopedTempDir root;
  root.WriteFile("proc/version", "Linux version 9.9.9-test (gcc 1.0)\nsecond line\n");
  OsInfo::InitFromRoot(root.path());
  EXPECT_EQ("OS version: Linux version 9.9.9-test (gcc 1.0)\n", OsInfo::DebugString());
  // A root without proc/version gives "Unknown" and drops the text read before.
  ScopedTempDir empty;
  OsInfo::InitFromRoot(empty.path());
  EXPECT_EQ("OS version: Unknown\n", OsInfo::DebugString());
}

// The same readers on the real /proc and /sys of this machine, checked
// against what other interfaces say.
TEST(MachineInfoTest, ThisMachine) {
  // A value other than 0 would replace the real count that is compared below.
  ASSERT_EQ(0, FLAGS_num_cores);
  CpuInfo::Init();
  EXPECT_EQ(sysconf(_SC_NPROCESSORS_CONF), CpuInfo::num_cores());
  EXPECT_GT(CpuInfo::cycles_per_ms(), 0);
  __builtin_cpu_init();
  // The builtin returns an int that is merely non-zero when the feature exists; the comparison
  // makes it a bool.
  EXPECT_EQ(__builtin_cpu_supports("ssse3") != 0, CpuInfo::IsSupported(CpuInfo::SSSE3));
  EXPECT_EQ(__builtin_cpu_supports("sse4.1") != 0, CpuInfo::IsSupported(CpuInfo::SSE4_1));
  EXPECT_EQ(__builtin_cpu_supports("sse4.2") != 0, CpuInfo::IsSupported(CpuInfo::SSE4_2));
  EXPECT_EQ(__builtin_cpu_supports("popcnt") != 0, CpuInfo::IsSupported(CpuInfo::POPCNT));

  MemInfo::Init();
  struct sysinfo info;
  ASSERT_EQ(0, sysinfo(&info));
  // totalram is counted in units of mem_unit bytes.
  EXPECT_EQ(static_cast<int64_t>(info.totalram) * info.mem_unit, MemInfo::physical_mem());

  DiskInfo::Init();
  ASSERT_GE(DiskInfo::num_disks(), 1);
  // Every listed disk's flag agrees with the kernel's, and the root file
  // system, when it lies on a listed device, lies on its disk.
  std::map<std::string, int> disk_of_name;
  for (const std::string& line : Lines(DiskInfo::DebugString())) {
    size_t open = line.find(" (rotational=");
    // Disk lines are indented by four spaces and carry the rotational mark; other lines are passed
    // over.
    if (line.find("    ") != 0 || open == std::string::npos) continue;
    std::string name = line.substr(4, open - 4);
    // Ids follow the order of the listing. The size is read before the insertion, so the first
    // disk gets 0 and the second 1.
    int id = static_cast<int>(disk_of_name.size());
    disk_of_name[name] = id;
    std::ifstream rotational("/sys/block/" + name + "/queue/rotational");
    std::string flag;
    if (std::getline(rotational, flag)) {
      EXPECT_EQ(flag != "0", DiskInfo::is_rotational(id)) << name;
    }
  }
  struct stat root_stat;
  ASSERT_EQ(0, stat("/", &root_stat));
  std::ifstream partitions("/proc/partitions");
  std::string line;
  while (std::getline(partitions, line)) {
    unsigned maj, min;
    char name[64];
    // The block count is read but not stored, which leaves three results; the heading and the
    // blank line give fewer. The width 63 leaves room for the terminator in name.
    if (sscanf(line.c_str(), "%u %u %*u %63s", &maj, &min, name) != 3) continue;
    // If the root file system lies on no listed device, nothing is compared.
    if (makedev(maj, min) != root_stat.st_dev) continue;
    // Trailing digits are dropped as the reader does, so that the name matches a key of the map.
    std::string disk(name);
    while (!disk.empty() && isdigit(disk.back())) disk.pop_back();
    EXPECT_EQ(disk_of_name[disk], DiskInfo::disk_id("/"));
  }

  // InitFromRoot can be repeated, whereas Init dies once the reader is initialized, as the last
  // check expects.
  OsInfo::InitFromRoot("");
  std::ifstream version("/proc/version");
  std::string first_line;
  std::getline(version, first_line);
  EXPECT_EQ("OS version: " + first_line + "\n", OsInfo::DebugString());
  EXPECT_DEATH(OsInfo::Init(), "!initialized_");
}

}  // namespace
}  // namespace orvex
