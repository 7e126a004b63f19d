/*
 * Checks how a reserved I/O range is split between ordinary and huge pages by reading back the
 * flags the kernel lists for its mappings: "nh" for no huge pages, "hg" for huge page advice.
 */
#include "os/memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace os {
namespace {

// The VmFlags line of the mapping that holds `addr`, from /proc/self/smaps.
std::string VmFlagsAt(const void* addr) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long from = 0, to = 0;
    // Mapping lines begin "from-to perms ..."; no field line parses so.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
      inside = a >= from && a < to;
      continue;
    }
    // Dropping the 8 characters of the label and adding a space leaves each flag between spaces,
    // so a search for " nh " matches a whole flag, even the last one.
    if (inside && line.rfind("VmFlags:", 0) == 0) return line.substr(8) + " ";
  }
  return "";
}

TEST(IoMemory, HeadKeepsOrdinaryPagesAndTheRestAsksForHugeOnes) {
  const size_t size = 8 * kHugePageSize;
  char* p = static_cast<char*>(ReserveIoMemory(size, kIoSmallHead));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kHugePageSize, 0u);
  ASSERT_TRUE(CommitMemory(p, size));
  p[0] = 1;
  p[size - 1] = 1;
  const std::string head = VmFlagsAt(p);
  const std::string tail = VmFlagsAt(p + kIoSmallHead);
  ASSERT_FALSE(head.empty());
  ASSERT_FALSE(tail.empty());
  EXPECT_NE(head.find(" nh "), std::string::npos) << head;
  EXPECT_EQ(head.find(" hg "), std::string::npos) << head;
  EXPECT_NE(tail.find(" hg "), std::string::npos) << tail;
  // The range is 16 MiB and the head 8 MiB, so this is the head's last byte; with the tail check
  // it pins the switch to that boundary.
  EXPECT_EQ(VmFlagsAt(p + kIoSmallHead - 1), head);
  ReleaseMemory(p, size);
}

TEST(IoMemory, RangeSmallerThanTheHeadIsAllOrdinaryPages) {
  // 4 MiB against an 8 MiB head: the head is clamped to the whole range, which leaves nothing to
  // advise as huge.
  const size_t size = kIoSmallHead / 2;
  char* p = static_cast<char*>(ReserveIoMemory(size, kIoSmallHead));
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(CommitMemory(p, size));
  p[size - 1] = 1;
  const std::string flags = VmFlagsAt(p + size - 1);
  EXPECT_NE(flags.find(" nh "), std::string::npos) << flags;
  EXPECT_EQ(flags.find(" hg "), std::string::npos) << flags;
  ReleaseMemory(p, size);
}

}  // namespace
}  // namespace os
