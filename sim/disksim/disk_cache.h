// A disk with a volatile write cache, as the disk simulator serves it: the durable image holds
// what a flush made durable; every write since the last flush is pending. Reads see pending data.
// A flush makes every pending write durable at once; a power cut drops every pending write at
// once and from then on every request fails with EIO, so nothing written after the cut (the
// kernel's own write-back, a journal written at unmount) reaches the image.
//
// Pending data lives in an overlay file beside the image, at the same offsets, with one bit per
// 512-byte sector telling which sectors it holds: a pending volume of tens of MiB costs the
// daemon a bitmap, not the data. A write that covers part of a sector first copies the sector's
// current bytes into the overlay. Requests are served one at a time, so a flush covers exactly
// the writes that arrived before it, and a cut falls between two requests.
//
// Pure logic on two descriptors, so it is tested in-process; the FUSE daemon (disksim_main.cpp)
// only moves requests to it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::sim {

// The files the disk simulator serves in its mount (/dev/.disk inside the appliance).
inline constexpr char kDiskFileName[] = "hda";
inline constexpr char kDiskControlName[] = "control";
// The control line that cuts the disk's power.
inline constexpr char kDiskPowerCutLine[] = "powercut";

struct DiskCounters {
    std::uint64_t reads = 0;    // read requests
    std::uint64_t writes = 0;   // write requests (zeroing ranges included)
    std::uint64_t written = 0;  // bytes those requests wrote
    std::uint64_t flushes = 0;  // flush requests (fsync of the disk file)
};

class DiskCache {
  public:
    static constexpr std::uint64_t kSectorBytes = 512;

    // image: the durable image, `size` bytes; overlay: a file of the same size for pending
    // sectors (sparse; its holes are given back at every flush). Both stay owned by the caller.
    DiskCache(int image, int overlay, std::uint64_t size);

    [[nodiscard]] std::uint64_t Size() const { return size_; }
    [[nodiscard]] bool Powered() const { return powered_; }
    [[nodiscard]] std::uint64_t PendingBytes() const { return pendingSectors_ * kSectorBytes; }
    [[nodiscard]] const DiskCounters& Counters() const { return counters_; }

    // Each returns 0 or an errno value. Reads past the end are cut; writes past it fail with
    // ENOSPC (one running over the end is cut).
    int Read(std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& out);
    int Write(std::uint64_t offset, std::span<const std::uint8_t> data, std::size_t& written);
    // Pending zeros over a range (a discard or zeroing request of the block layer).
    int Zero(std::uint64_t offset, std::uint64_t length);
    // Makes every pending write durable.
    int Flush();
    // Drops every pending write; every later request fails with EIO.
    void CutPower();

    // One control line ("powercut"); "" on success, else what was wrong.
    std::string Control(std::string_view line);
    // "power on|off", then "reads", "writes", "written", "flushes" and "pending" (bytes), one
    // "<name> <value>" per line.
    [[nodiscard]] std::string Status() const;

  private:
    [[nodiscard]] bool IsPending(std::uint64_t sector) const {
        return (pending_[sector / 64] >> (sector % 64) & 1u) != 0;
    }
    void MarkPending(std::uint64_t sector);
    static std::uint64_t RoundUp(std::uint64_t offset) {
        return (offset + kSectorBytes - 1) / kSectorBytes * kSectorBytes;
    }
    // Puts bytes inside the disk into the overlay and marks their sectors pending.
    int WritePending(std::uint64_t offset, std::span<const std::uint8_t> data);
    // Copies a sector's current bytes into the overlay before part of it is overwritten.
    int StageSector(std::uint64_t sector);
    void DropOverlay();
    // Copies bytes between the files through a bounded buffer.
    int CopyRange(int from, int to, std::uint64_t offset, std::uint64_t length);

    int image_;
    int overlay_;
    std::uint64_t size_;
    std::vector<std::uint64_t> pending_;  // one bit per sector
    std::uint64_t pendingSectors_ = 0;
    bool powered_ = true;
    DiskCounters counters_;
};

}  // namespace kivo::sim
