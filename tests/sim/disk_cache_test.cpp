// The disk's write cache, in-process: what survives a flush and a power cut, byte for byte, at
// the edges of sectors and of the disk, and that pending data stays out of the daemon.
#include "disksim/disk_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using kivo::sim::DiskCache;
using Bytes = std::vector<std::uint8_t>;

// 65636 bytes make 128 whole sectors of 512 and 100 bytes of one more.
constexpr std::uint64_t kDiskBytes = 64 * 1024 + 100;  // ends inside a sector

Bytes Text(const std::string& text) {
    return {text.begin(), text.end()};
}

// A disk of memory files: the durable image starts as 'o' bytes, the overlay sparse.
class Disk {
  public:
    Disk()
        : image_(memfd_create("image", MFD_CLOEXEC)),
          overlay_(memfd_create("overlay", MFD_CLOEXEC)) {
        // The image is filled with real bytes, while ftruncate only sets the overlay's size and
        // allocates nothing, so OverlayBytes starts at 0.
        const Bytes old(kDiskBytes, 'o');
        EXPECT_EQ(pwrite(image_, old.data(), old.size(), 0), static_cast<ssize_t>(old.size()));
        EXPECT_EQ(ftruncate(overlay_, kDiskBytes), 0);
        cache_ = std::make_unique<DiskCache>(image_, overlay_, kDiskBytes);
    }
    ~Disk() {
        close(image_);
        close(overlay_);
    }
    DiskCache& cache() { return *cache_; }
    // A failed ASSERT leaves only this helper: the calling test is marked as failed but goes on.
    void Write(std::uint64_t offset, const std::string& text) {
        std::size_t written = 0;
        ASSERT_EQ(cache_->Write(offset, Text(text), written), 0);
        ASSERT_EQ(written, text.size());
    }
    // EXPECT is used because ASSERT needs a function that returns void.
    std::string Read(std::uint64_t offset, std::size_t length) {
        Bytes out;
        EXPECT_EQ(cache_->Read(offset, length, out), 0);
        return {out.begin(), out.end()};
    }
    // The durable image itself, as a reboot would find it.
    std::string Durable(std::uint64_t offset, std::size_t length) const {
        // pread goes past the cache to the image file, so writes still pending do not show here.
        std::string out(length, '\0');
        EXPECT_EQ(pread(image_, out.data(), length, static_cast<off_t>(offset)),
                  static_cast<ssize_t>(length));
        return out;
    }
    // Bytes the overlay file really holds (its allocated blocks).
    std::uint64_t OverlayBytes() const {
        struct stat st {};
        fstat(overlay_, &st);
        // st_blocks counts units of 512 bytes, whatever the file system's own block size.
        return static_cast<std::uint64_t>(st.st_blocks) * 512;
    }

  private:
    int image_;
    int overlay_;
    std::unique_ptr<DiskCache> cache_;
};

TEST(DiskCache, ReadsSeePendingWritesAndOnlyAFlushMakesThemDurable) {
    // Writes that cover sectors in part, whole, across a boundary, and at the disk's end.
    const struct {
        const char* name;
        std::uint64_t offset;
        std::string text;
    } cases[] = {
        {"inside one sector", 10, "abc"},
        {"one whole sector", 1024, std::string(512, 'w')},
        {"across a sector boundary", 2048 + 500, "0123456789ABCDEF"},
        {"the disk's last, short sector", kDiskBytes - 7, "tail!!!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Disk disk;
        disk.Write(c.offset, c.text);
        EXPECT_EQ(disk.Read(c.offset, c.text.size()), c.text);
        // The bytes around the write in the same sectors are kept.
        const std::uint64_t before = c.offset / 512 * 512;
        EXPECT_EQ(disk.Read(before, c.offset - before), std::string(c.offset - before, 'o'));
        const std::uint64_t after = c.offset + c.text.size();
        // Rounds up to the end of the last sector touched: 2564 gives 3072. At the disk's end
        // 65636 would round to 66048, past the disk, so it is capped and the range after the write
        // is empty.
        const std::uint64_t sectorEnd =
            std::min<std::uint64_t>((after + 511) / 512 * 512, kDiskBytes);
        EXPECT_EQ(disk.Read(after, sectorEnd - after), std::string(sectorEnd - after, 'o'));
        // The same range read through the cache showed the new text; the image keeps its old bytes
        // until the flush.
        EXPECT_EQ(disk.Durable(c.offset, c.text.size()), std::string(c.text.size(), 'o'));
        EXPECT_GT(disk.cache().PendingBytes(), 0u);

        ASSERT_EQ(disk.cache().Flush(), 0);
        EXPECT_EQ(disk.Durable(c.offset, c.text.size()), c.text);
        EXPECT_EQ(disk.Durable(before, c.offset - before), std::string(c.offset - before, 'o'));
        EXPECT_EQ(disk.cache().PendingBytes(), 0u);
        EXPECT_EQ(disk.OverlayBytes(), 0u) << "a flush gives the overlay's memory back";
    }
}

// One write is flushed first, so the test can tell durable data, which must stay, from pending
// data over the same bytes, which must go. Both texts have seven letters and cover the same range.
TEST(DiskCache, APowerCutDropsEveryPendingWriteAndFailsEveryRequestAfterIt) {
    Disk disk;
    disk.Write(0, "flushed");
    ASSERT_EQ(disk.cache().Flush(), 0);
    disk.Write(0, "pending");
    disk.Write(4096, std::string(3000, 'p'));
    ASSERT_EQ(disk.cache().Zero(8192, 1024), 0);
    // Pending data counts in whole sectors: 7 bytes take one (512), 3000 bytes from 4096 touch six
    // (3072), and the zeroed range is exactly two (1024).
    EXPECT_EQ(disk.cache().PendingBytes(), 512u + 3072u + 1024u);

    // Control answers with an empty string when it has carried out the command.
    EXPECT_EQ(disk.cache().Control("powercut"), "");
    EXPECT_FALSE(disk.cache().Powered());
    EXPECT_EQ(disk.cache().PendingBytes(), 0u);
    EXPECT_EQ(disk.Durable(0, 7), "flushed");
    EXPECT_EQ(disk.Durable(4096, 3000), std::string(3000, 'o'));
    EXPECT_EQ(disk.Durable(8192, 1024), std::string(1024, 'o'));

    // Each kind of request fails with EIO once the power is off, and the image stays as the
    // earlier flush left it.
    Bytes out;
    std::size_t written = 0;
    EXPECT_EQ(disk.cache().Read(0, 7, out), EIO);
    EXPECT_EQ(disk.cache().Write(0, Text("after"), written), EIO);
    EXPECT_EQ(disk.cache().Zero(0, 512), EIO);
    EXPECT_EQ(disk.cache().Flush(), EIO) << "a flush after the cut saves nothing";
    EXPECT_EQ(disk.Durable(0, 7), "flushed");
    EXPECT_NE(disk.cache().Status().find("power off\n"), std::string::npos);
}

// Zeroing acts like a write of zeros: reads see it at once, the image only after a flush, and
// neighbouring bytes in a partly covered sector keep their values.
TEST(DiskCache, ZeroedRangesArePendingZerosUpToTheByte) {
    const struct {
        const char* name;
        std::uint64_t offset;
        std::uint64_t length;
    } cases[] = {
        {"whole sectors", 1024, 2048},
        {"inside one sector", 1030, 20},
        {"ragged at both ends", 1000, 3000},
        {"running over the disk's end", kDiskBytes - 600, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Disk disk;
        ASSERT_EQ(disk.cache().Zero(c.offset, c.length), 0);
        // The range is cut at the disk's end without an error: the last case starts at 65036, asks
        // for 10000 bytes and gets 600.
        const std::uint64_t end = std::min(c.offset + c.length, kDiskBytes);
        const auto length = static_cast<std::size_t>(end - c.offset);
        EXPECT_EQ(disk.Read(c.offset, length), std::string(length, '\0'));
        // Every case starts at least 10 bytes into the disk, so this read cannot begin before 0.
        EXPECT_EQ(disk.Read(c.offset - 10, 10), std::string(10, 'o'));
        // A range that reaches the disk's end has no bytes after it to compare.
        if (end < kDiskBytes) {
            EXPECT_EQ(disk.Read(end, 10), std::string(10, 'o'));
        }
        EXPECT_EQ(disk.Durable(c.offset, length), std::string(length, 'o'));
        ASSERT_EQ(disk.cache().Flush(), 0);
        EXPECT_EQ(disk.Durable(c.offset, length), std::string(length, '\0'));
        EXPECT_EQ(disk.Durable(c.offset - 10, 10), std::string(10, 'o'));
    }
}

TEST(DiskCache, CountsRequestsAndRefusesWhatItDoesNotKnow) {
    Disk disk;
    disk.Write(0, "a");
    disk.Write(600, "bc");
    (void)disk.Read(0, 1);
    ASSERT_EQ(disk.cache().Flush(), 0);
    // The written figure is in bytes, not sectors: 1 from the first write and 2 from the second.
    EXPECT_EQ(disk.cache().Status(),
              "power on\nreads 1\nwrites 2\nwritten 3\nflushes 1\npending 0\n");
    std::size_t written = 0;
    // A write that starts at the disk's end has no room at all and is refused.
    EXPECT_EQ(disk.cache().Write(kDiskBytes, Text("x"), written), ENOSPC);
    // A write that starts inside the disk succeeds in part: one of the three bytes fits, and only
    // the written count tells the caller so.
    EXPECT_EQ(disk.cache().Write(kDiskBytes - 1, Text("xyz"), written), 0);
    EXPECT_EQ(written, 1u);
    // An unknown command gets a non-empty answer and changes nothing; the word for the cut is
    // "powercut".
    EXPECT_NE(disk.cache().Control("poweroff"), "");
    EXPECT_TRUE(disk.cache().Powered());
}

}  // namespace
