// Loading and sharing: one snapshot per file version however it is named, a new load when the
// file changed or its last owner let go, nothing published by a failed load, and the identity
// taken before the load must still describe the file the load opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "street/shared_file_registry.h"
#include "street_fixture.h"

namespace kesu::street {
namespace {

using namespace testing;

// Each test gets a fresh temporary directory, and write_lattice puts the lattice snapshot into it
// under a given name and returns the path, so a test can make several files with identical bytes
// that differ only in name and inode.
class SnapshotSharing : public ::testing::Test {
 protected:
  std::string write_lattice(const std::string& name) {
    const std::string path = dir_.file(name);
    write_file(path, snapshot_bytes(lattice_json()));
    return path;
  }
  TempDir dir_{"sharing"};
};

TEST_F(SnapshotSharing, APathAndALinkToItShareOneSnapshot) {
  const std::string path = write_lattice("lattice");
  fs::create_symlink(path, dir_.file("link"));
  auto first = load_street_snapshot(path);
  auto second = load_street_snapshot(dir_.file("link"));
  auto third = load_street_snapshot(dir_.file("./lattice"));
  ASSERT_TRUE(first.ok() && second.ok() && third.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(first->get(), third->get());
  // Three results, one snapshot: the symlink and the "./" spelling resolve to the same file, so
  // the second and third loads are served the first one's pointer. The registry's own hold is not
  // counted here, as the released-snapshot test below also shows.
  EXPECT_EQ(first->use_count(), 3);
}

// A descriptor's name loads the file the descriptor holds, whatever is at its name since; two
// descriptors of one file share one snapshot, and a descriptor not open is refused in EBADF's
// words.
TEST_F(SnapshotSharing, DescriptorsNamesLoadTheFileTheyHoldAndShareIt) {
  const std::string path = write_lattice("lattice");
  // Both descriptors are opened before the rename below, so they keep the nine-node lattice's
  // inode after its name is given to another file.
  const int a = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int b = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_TRUE(a >= 0 && b >= 0);
  write_file(dir_.file("other"), snapshot_bytes(R"({"nodes": [[8.47, 49.48], [8.471, 49.48]], "twoWay": [[0, 1]]})"));
  // From here the name holds a two-node snapshot, while a and b still hold the old file.
  fs::rename(dir_.file("other"), path);
  // The two spellings name two different descriptors of one file, yet they must load one snapshot,
  // the nine-node one the descriptors hold.
  auto first = load_street_snapshot("/proc/self/fd/" + std::to_string(a));
  auto second = load_street_snapshot("/dev/fd/" + std::to_string(b));
  ::close(a);
  ::close(b);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(first->use_count(), 2);
  EXPECT_EQ((*first)->node_count(), 9u);
  auto renamed = load_street_snapshot(path);
  ASSERT_TRUE(renamed.ok());
  EXPECT_EQ((*renamed)->node_count(), 2u);

  // a was closed above, so its /proc name no longer resolves and the load fails with the system's
  // text for a bad descriptor.
  auto closed = load_street_snapshot("/proc/self/fd/" + std::to_string(a));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message, "Bad file descriptor");
}

// A hard link shares the inode but has its own canonical path, and identities compare the path as
// well (see FileIdentities below), so each name loads its own snapshot.
TEST_F(SnapshotSharing, HardLinksAreTwoIdentities) {
  const std::string path = write_lattice("lattice");
  fs::create_hard_link(path, dir_.file("hard"));
  auto first = load_street_snapshot(path);
  auto second = load_street_snapshot(dir_.file("hard"));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->get(), second->get());
  EXPECT_EQ(first->use_count(), 1);
}

TEST_F(SnapshotSharing, ATouchedFileOrAReleasedSnapshotLoadsAnew) {
  const std::string path = write_lattice("lattice");
  auto first = load_street_snapshot(path);
  ASSERT_TRUE(first.ok());
  // The access time is left as it was (UTIME_OMIT) and the modification time is set to a fixed
  // second plus 5 ns, which changes the identity while keeping the bytes.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  // Only a weak reference survives the block, so whether touched's snapshot is still alive can be
  // checked after its sole owner is gone.
  std::weak_ptr<const StreetSnapshot> released;
  {
    auto touched = load_street_snapshot(path);
    ASSERT_TRUE(touched.ok());
    EXPECT_NE(first->get(), touched->get());
    EXPECT_EQ(first->use_count(), 1) << "the first kernel keeps its own snapshot";
    released = touched.value();
  }
  ASSERT_TRUE(released.expired()) << "its only owner let go";
  // Counted after the touched snapshot expired: the next load misses, and the registry must not
  // grow past this count.
  const std::size_t entries = street_snapshot_registry_entries();
  auto again = load_street_snapshot(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->use_count(), 1);
  EXPECT_LE(street_snapshot_registry_entries(), entries) << "the miss purged the dead entry";
}

TEST_F(SnapshotSharing, FailuresLeaveNothingAndTheRegistryUsable) {
  const std::string path = dir_.file("repaired");
  write_file(path, "{}");
  // "{}" is too short to be a snapshot; after the failure the same path, rewritten with good
  // bytes, must load.
  auto bad = load_street_snapshot(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Street accelerator snapshot is truncated.");
  write_file(path, snapshot_bytes(lattice_json()));
  auto repaired = load_street_snapshot(path);
  ASSERT_TRUE(repaired.ok()) << repaired.error().message;

  auto missing = load_street_snapshot(dir_.file("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory");
  EXPECT_EQ(missing.error().status, Status::GenericFailure);

  // A FIFO exists at its name but is not a regular file, and the loader refuses it by type with
  // its own message rather than an errno text.
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(load_street_snapshot(dir_.file("fifo")).error().message,
            "Unable to open street snapshot: not a regular file");

  const std::string locked = write_lattice("unreadable");
  ::chmod(locked.c_str(), 0);
  if (::geteuid() != 0) {  // permissions do not bind the superuser
    EXPECT_EQ(load_street_snapshot(locked).error().message, "Unable to open street snapshot: Permission denied");
  }
}

// `edges` two-way edges side by side, each box covering 64 x 63 cells of a 0.0025-degree grid:
// every edge adds a few dozen bytes to the file and 4032 packed edges to the cell map. The
// writer refuses to write more than one, so each is written as two edges forced one way (no
// long edge), and flagged two-way in the bytes.
std::string overlapping_long_edges(int edges) {
  Json nodes = Json::array(), one_way = Json::array();
  for (int i = 0; i < edges; ++i) {
    nodes.push_back({8 + i * 1e-6, 49.0});
    // The second node lies 63 cells east and 62 cells north plus 0.001 degree, so the edge's box
    // spans 64 columns and 63 rows: 64 x 63 = 4032 cells. The 1e-6 degree shift per edge keeps the
    // nodes distinct while every box covers the same cells.
    nodes.push_back({8 + i * 1e-6 + 63 * 0.0025 + 0.001, 49.0 + 62 * 0.0025 + 0.001});
    one_way.push_back({2 * i, 2 * i + 1, nullptr, 0});
    one_way.push_back({2 * i + 1, 2 * i, nullptr, 0});
  }
  std::string bytes = snapshot_bytes(Json{{"nodes", nodes}, {"edges", one_way}, {"cellDegrees", 0.0025}}.dump());
  // Each of the 2 * edges written edges is marked reciprocal after writing, so the loader treats
  // every pair as one long two-way edge.
  for (int e = 0; e < 2 * edges; ++e) bytes = with_element<std::uint8_t>(bytes, "reciprocalEdgeFlags", e, 1);
  return bytes;
}

TEST_F(SnapshotSharing, ALongEdgeIndexOutweighingItsFileIsRefusedAndPublishesNothing) {
  const std::string held = write_lattice("held");
  auto live = load_street_snapshot(held);
  ASSERT_TRUE(live.ok());
  const std::size_t entries = street_snapshot_registry_entries();
  // Eight such edges: 32,256 cells against a limit of 4,096 + 4 per segment + 1 per held grid
  // cell, 8,160.
  const std::string crafted = dir_.file("crafted");
  write_file(crafted, overlapping_long_edges(8));
  auto refused = load_street_snapshot(crafted);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Street accelerator snapshot long edges cover too many grid cells.");
  EXPECT_EQ(refused.error().status, Status::GenericFailure);
  // A refused file leaves the entry count as it was before the attempt.
  EXPECT_EQ(street_snapshot_registry_entries(), entries);
  auto again = load_street_snapshot(held);
  ASSERT_TRUE(again.ok());
  // The earlier snapshot is still live and still shared: the failed load replaced nothing.
  EXPECT_EQ(again.value(), live.value());
  // One edge fits whatever the file: its 4032 cells are filed.
  const std::string single = dir_.file("single");
  write_file(single, overlapping_long_edges(1));
  auto one = load_street_snapshot(single);
  ASSERT_TRUE(one.ok()) << one.error().message;
  EXPECT_EQ((*one)->long_edge_index().filed_cell_count(), 4032u);
}

// The identity is read first and handed to open_street_snapshot_file, which compares it with the
// file it actually opened and refuses on any difference.
TEST_F(SnapshotSharing, TheOpenedFileMustBeTheIdentifiedOne) {
  const std::string path = write_lattice("lattice");
  auto identity = read_file_identity(path);
  ASSERT_TRUE(identity.ok());

  // Replaced by a rename between the identity and the open.
  const std::string replacement = write_lattice("replacement");
  fs::rename(replacement, path);
  SharedFileRegistry<const StreetSnapshot> registry;
  // The key is the old identity while the file at path now has another inode, so the load fails
  // and the registry must stay empty.
  auto replaced = registry.share_or_load(*identity, [&] { return open_street_snapshot_file(path, &*identity); });
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message, "Unable to open street snapshot: file changed while loading");
  EXPECT_EQ(registry.entry_count(), 0u) << "nothing published under the old identity";

  // A link retargeted between the two looks.
  const std::string a = write_lattice("a"), b = write_lattice("b");
  const std::string link = dir_.file("current");
  fs::create_symlink(a, link);
  auto of_a = read_file_identity(link);
  ASSERT_TRUE(of_a.ok());
  fs::remove(link);
  // The identity of a was taken through the link; the link now names b, so opening through it no
  // longer matches.
  fs::create_symlink(b, link);
  EXPECT_EQ(open_street_snapshot_file(link, &*of_a).error().message,
            "Unable to open street snapshot: file changed while loading");
  auto fresh = read_file_identity(link);
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(open_street_snapshot_file(link, &*fresh).ok());
}

TEST(SharedFileRegistry, AFailedHolderPoisonsTheLockButAnAllocationFailureDoesNot) {
  SharedFileRegistry<int> registry;
  FileIdentity identity{"/x", 1, 2, 3, 4, 5};
  // A bad_alloc from the loader becomes an error result, and the next call below still loads
  // normally.
  auto no_memory = registry.share_or_load(identity, []() -> Result<std::shared_ptr<int>> { throw std::bad_alloc(); });
  EXPECT_EQ(no_memory.error().message, "Allocation failed: out of memory.");
  auto loaded = registry.share_or_load(identity, [] { return Result<std::shared_ptr<int>>(std::make_shared<int>(7)); });
  ASSERT_TRUE(loaded.ok());
  // This loader would throw, so success shows the live entry was returned without calling it.
  auto shared = registry.share_or_load(identity, []() -> Result<std::shared_ptr<int>> { throw std::logic_error("no"); });
  EXPECT_EQ(shared.value().get(), loaded.value().get()) << "a live entry is shared without loading";

  FileIdentity other = identity;
  // Only the inode differs, so the identity misses, the loader runs and its logic_error escapes
  // the call.
  other.inode = 6;
  EXPECT_THROW((void)registry.share_or_load(other, []() -> Result<std::shared_ptr<int>> { throw std::logic_error("bug"); }),
               std::logic_error);
  // After that escape even the live identity fails: the lock is poisoned for every later call.
  EXPECT_EQ(registry.share_or_load(identity, [] { return Result<std::shared_ptr<int>>(std::make_shared<int>(1)); })
                .error()
                .message,
            "Street admission lock failed");
}

TEST(FileIdentities, EqualOnlyWhenEveryFieldIs) {
  const FileIdentity a{"/data/rnv.snapshot", 1700000000, 5, 1024, 64769, 42};
  // Hashes of equal identities must agree for the same hasher, here built with 17.
  FileIdentityHash hash{17};
  // Each of the six fields is changed alone, and any single change must make the identities
  // unequal.
  for (int field = 0; field < 6; ++field) {
    FileIdentity b = a;
    switch (field) {
      case 0: b.canonical_path += "2"; break;
      case 1: ++b.modified_seconds; break;
      case 2: ++b.modified_nanoseconds; break;
      case 3: ++b.size; break;
      case 4: ++b.device; break;
      default: ++b.inode; break;
    }
    EXPECT_FALSE(file_identity_equals(a, b)) << field;
  }
  EXPECT_EQ(hash(a), hash(FileIdentity(a)));
}

// Nothing is checked but that each call returns quietly: a valid descriptor, a zero size, a closed
// descriptor and -1.
TEST(Prefetch, IsSilentWhateverTheDescriptor) {
  TempDir dir("prefetch");
  const std::string path = dir.file("lattice");
  write_file(path, snapshot_bytes(lattice_json()));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  prefetch_street_snapshot(fd, fs::file_size(path));
  prefetch_street_snapshot(fd, 0);
  ::close(fd);
  prefetch_street_snapshot(fd, 4096);  // closed
  prefetch_street_snapshot(-1, 4096);
}

}  // namespace
}  // namespace kesu::street
