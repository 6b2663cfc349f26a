/*
 * Serves reads, writes, zeroing and flushes of a simulated disk out of two files at equal offsets,
 * with a bitmap that decides sector by sector which file holds the current bytes. Written data
 * goes to the overlay first and its bits are set afterwards; a read splits its range where the
 * bits change, and a flush copies the marked runs to the image and then clears their bits.
 * pendingSectors_ has to match the number of set bits, because Flush stops once it is zero.
 * Nothing here takes a lock, so calls must not overlap.
 */
#include "disksim/disk_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

namespace kivo::sim {

namespace {

// The most the daemon holds of the disk's data at once while a flush copies it.
constexpr std::size_t kCopyChunk = 256u << 10;

// Loops because pread may return fewer bytes than asked. After an error the start of the buffer
// may already hold new data, which is why Read clears its output then.
int ReadFully(int fd, std::uint8_t* into, std::size_t length, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) {
            // A hole at the end of a file that was never written that far reads as zeros.
            std::fill(into + done, into + length, std::uint8_t{0});
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int WriteFully(int fd, const std::uint8_t* from, std::size_t length, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = pwrite(fd, from + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // A pwrite that takes nothing sets no errno and could repeat forever, so it is turned into
        // EIO.
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

// The bitmap has room for a short last sector: with 32769 bytes, size / kSectorBytes is 64, the
// last sector has index 64 and needs a second word, and (64 + 63) / 64 + 1 gives 2.
DiskCache::DiskCache(int image, int overlay, std::uint64_t size)
    : image_(image),
      overlay_(overlay),
      size_(size),
      pending_((size / kSectorBytes + 63) / 64 + 1, 0) {}

void DiskCache::MarkPending(std::uint64_t sector) {
    // A sector written twice must count once, or pendingSectors_ would drift from the bitmap.
    if (IsPending(sector)) return;
    pending_[sector / 64] |= std::uint64_t{1} << (sector % 64);
    ++pendingSectors_;
}

int DiskCache::StageSector(std::uint64_t sector) {
    // A pending sector already has its current bytes in the overlay; copying the image over them
    // would bring back old data.
    if (IsPending(sector)) return 0;
    std::uint8_t bytes[kSectorBytes];
    const std::uint64_t offset = sector * kSectorBytes;
    // The last sector may be short: on a disk of 1100 bytes, sector 2 starts at 1024 and has 76
    // bytes.
    const auto length = static_cast<std::size_t>(std::min(kSectorBytes, size_ - offset));
    if (const int error = ReadFully(image_, bytes, length, offset)) return error;
    if (const int error = WriteFully(overlay_, bytes, length, offset)) return error;
    MarkPending(sector);
    return 0;
}

int DiskCache::Read(std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& out) {
    out.clear();
    if (!powered_) return EIO;
    ++counters_.reads;
    if (offset >= size_) return 0;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    out.resize(count);
    // Runs of sectors with the same source are read in one call each.
    std::uint64_t at = offset;
    const std::uint64_t end = offset + count;
    while (at < end) {
        const bool pending = IsPending(at / kSectorBytes);
        // The first step ends on a sector boundary wherever the request starts: from offset 100 it
        // ends at 512, then grows while the next sector has the same source.
        std::uint64_t runEnd = (at / kSectorBytes + 1) * kSectorBytes;
        while (runEnd < end && IsPending(runEnd / kSectorBytes) == pending) runEnd += kSectorBytes;
        runEnd = std::min(runEnd, end);
        if (const int error = ReadFully(pending ? overlay_ : image_, out.data() + (at - offset),
                                        static_cast<std::size_t>(runEnd - at), at)) {
            out.clear();
            return error;
        }
        at = runEnd;
    }
    return 0;
}

int DiskCache::Write(std::uint64_t offset, std::span<const std::uint8_t> data,
                     std::size_t& written) {
    written = 0;
    if (!powered_) return EIO;
    ++counters_.writes;
    if (offset >= size_) return data.empty() ? 0 : ENOSPC;
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), size_ - offset));
    // On failure written stays 0, even if part of the data reached the overlay.
    if (const int error = WritePending(offset, data.first(count))) return error;
    counters_.written += count;
    written = count;
    return 0;
}

// The edges are staged before the data is written; the other way round, StageSector would lay old
// image bytes over the new ones. A write of 100 bytes at 500 ends at 600, so sectors 0 and 1 are
// both staged and then bytes 500 to 599 replaced. The caller must have cut the range to the disk.
int DiskCache::WritePending(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (data.empty()) return 0;
    const std::uint64_t end = offset + data.size();
    const std::uint64_t first = offset / kSectorBytes;
    const std::uint64_t last = (end - 1) / kSectorBytes;
    // Sectors the write covers only in part keep the rest of their bytes.
    if (offset % kSectorBytes != 0) {
        if (const int error = StageSector(first)) return error;
    }
    // A write up to the very end of the disk covers all there is of a short last sector, so
    // nothing needs keeping. If first and last are the same sector, the second call finds it
    // pending and returns.
    if (end % kSectorBytes != 0 && end != size_) {
        if (const int error = StageSector(last)) return error;
    }
    if (const int error = WriteFully(overlay_, data.data(), data.size(), offset)) return error;
    for (std::uint64_t sector = first; sector <= last; ++sector) MarkPending(sector);
    return 0;
}

int DiskCache::Zero(std::uint64_t offset, std::uint64_t length) {
    if (!powered_) return EIO;
    ++counters_.writes;
    if (offset >= size_ || length == 0) return 0;
    const std::uint64_t end = offset + std::min(length, size_ - offset);
    // Whole sectors become holes of the overlay (they read as zeros) marked pending; the parts
    // of sectors at the edges are written as zeros.
    const std::uint64_t wholeBegin = std::min(end, RoundUp(offset));
    // The range 100 to 1100 gives 412 zero bytes up to 512, a hole from 512 to 1024 and 76 bytes
    // after it. For 100 to 150 both bounds become 150, so the first write does it all and the tail
    // is empty.
    const std::uint64_t wholeEnd = std::max(wholeBegin, end / kSectorBytes * kSectorBytes);
    const std::uint8_t zeros[kSectorBytes] = {};
    if (const int error =
            WritePending(offset, {zeros, static_cast<std::size_t>(wholeBegin - offset)})) {
        return error;
    }
    if (wholeEnd > wholeBegin) {
        // The overlay may hold earlier pending data here, which a read would still return if the
        // sectors were marked without the hole.
        if (fallocate(overlay_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                      static_cast<off_t>(wholeBegin),
                      static_cast<off_t>(wholeEnd - wholeBegin)) != 0) {
            return errno;
        }
        for (std::uint64_t sector = wholeBegin / kSectorBytes; sector < wholeEnd / kSectorBytes;
             ++sector) {
            MarkPending(sector);
        }
    }
    if (const int error =
            WritePending(wholeEnd, {zeros, static_cast<std::size_t>(end - wholeEnd)})) {
        return error;
    }
    counters_.written += end - offset;
    return 0;
}

// A run of 600 KiB goes over in chunks of 256, 256 and 88 KiB.
int DiskCache::CopyRange(int from, int to, std::uint64_t offset, std::uint64_t length) {
    std::vector<std::uint8_t> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyChunk)));
    for (std::uint64_t done = 0; done < length;) {
        const auto chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer.size()));
        if (const int error = ReadFully(from, buffer.data(), chunk, offset + done)) return error;
        if (const int error = WriteFully(to, buffer.data(), chunk, offset + done)) return error;
        done += chunk;
    }
    return 0;
}

int DiskCache::Flush() {
    if (!powered_) return EIO;
    ++counters_.flushes;
    const std::uint64_t sectors = (size_ + kSectorBytes - 1) / kSectorBytes;
    std::uint64_t sector = 0;
    while (sector < sectors && pendingSectors_ > 0) {
        // An empty word skips its sectors at once: from sector 130, (130 / 64 + 1) * 64 goes on at
        // 192.
        if (pending_[sector / 64] == 0) {
            sector = (sector / 64 + 1) * 64;
            continue;
        }
        if (!IsPending(sector)) {
            ++sector;
            continue;
        }
        std::uint64_t end = sector + 1;
        while (end < sectors && IsPending(end)) ++end;
        const std::uint64_t offset = sector * kSectorBytes;
        const std::uint64_t length = std::min(end * kSectorBytes, size_) - offset;
        // Bits are cleared after their run is copied, so a failed copy leaves this run and the
        // later ones pending with the overlay intact, and the next flush takes them up again.
        if (const int error = CopyRange(overlay_, image_, offset, length)) return error;
        for (std::uint64_t s = sector; s < end; ++s) {
            pending_[s / 64] &= ~(std::uint64_t{1} << (s % 64));
        }
        pendingSectors_ -= end - sector;
        sector = end;
    }
    // Nothing is pending now: the overlay's memory goes back, so a long run holds only what is
    // pending since its last flush.
    DropOverlay();
    return 0;
}

void DiskCache::DropOverlay() {
    // Up to a whole page past the end: a page the end falls in is only given back whole.
    constexpr std::uint64_t kPage = 1u << 16;
    // No pending bit may be set here, since the holes read as zeros; both callers have emptied the
    // bitmap by now. The size is rounded up, so 100000 bytes punch 131072, while
    // FALLOC_FL_KEEP_SIZE leaves the file's length alone.
    fallocate(overlay_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
              static_cast<off_t>((size_ + kPage - 1) / kPage * kPage));
}

// The image is not touched, so it keeps what flushes have copied so far. No method sets powered_
// back to true.
void DiskCache::CutPower() {
    powered_ = false;
    std::fill(pending_.begin(), pending_.end(), 0);
    pendingSectors_ = 0;
    DropOverlay();
}

// Spaces and carriage returns are dropped at the end of the line but not at its start, so "
// powercut" is unknown. A blank line is accepted and does nothing.
std::string DiskCache::Control(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    if (line == kDiskPowerCutLine) {
        CutPower();
        return "";
    }
    if (line.empty()) return "";
    return "unknown control line: " + std::string(line);
}

// Pending data is counted in whole sectors: a single written byte shows as 512.
std::string DiskCache::Status() const {
    std::ostringstream out;
    out << "power " << (powered_ ? "on" : "off") << "\n"
        << "reads " << counters_.reads << "\n"
        << "writes " << counters_.writes << "\n"
        << "written " << counters_.written << "\n"
        << "flushes " << counters_.flushes << "\n"
        << "pending " << PendingBytes() << "\n";
    return out.str();
}

}  // namespace kivo::sim
