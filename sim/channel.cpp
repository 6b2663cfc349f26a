/*
 * Turns frames into bytes and back and moves them over a descriptor. A frame is a 16-byte header
 * (type, id, payload length, little-endian) and then its fields, each behind its own 8-byte
 * length. ReadFrame collects bytes in the caller's buffer and lets TakeFrame cut frames off its
 * front, so calls for one descriptor must share one buffer.
 */
#include "sim/channel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/host_util.h"
#include "sim/sim_error.h"

namespace kivo::sim::detail {

namespace {

constexpr std::size_t kHeaderBytes = 16;
constexpr std::uint64_t kMaxFrameBytes = 1ull << 31;

void PutU32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}
void PutU64(std::string& out, std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>(value >> shift));
}
std::uint64_t GetLe(const std::string& in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= std::uint64_t{static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)])}
                 << (8 * i);
    }
    return value;
}

}  // namespace

std::string EncodeFrame(const Frame& frame) {
    std::string payload;
    for (const auto& field : frame.fields) {
        PutU64(payload, field.size());
        payload += field;
    }
    std::string out;
    PutU32(out, frame.type);
    PutU32(out, frame.id);
    PutU64(out, payload.size());
    return out + payload;
}

std::optional<Frame> TakeFrame(std::string& buffer) {
    if (buffer.size() < kHeaderBytes) return std::nullopt;
    const std::uint64_t length = GetLe(buffer, 8, 8);
    if (length > kMaxFrameBytes) throw SimError("malformed frame on the appliance channel");
    // Nothing is removed before the whole frame has arrived. The fields "ab" and "" make a payload
    // of 8 + 2 + 8 = 18 bytes, so that frame needs 34 bytes here.
    if (buffer.size() < kHeaderBytes + length) return std::nullopt;
    Frame frame;
    frame.type = static_cast<std::uint32_t>(GetLe(buffer, 0, 4));
    frame.id = static_cast<std::uint32_t>(GetLe(buffer, 4, 4));
    std::size_t at = kHeaderBytes;
    const std::size_t end = kHeaderBytes + length;
    while (at < end) {
        if (end - at < 8) throw SimError("malformed frame on the appliance channel");
        const std::uint64_t size = GetLe(buffer, at, 8);
        at += 8;
        // Compared with what remains, because at + size could wrap around for a huge size.
        if (size > end - at) throw SimError("malformed frame on the appliance channel");
        frame.fields.push_back(buffer.substr(at, size));
        at += size;
    }
    // Bytes of the next frame stay at the front; a throw above leaves the buffer untouched.
    buffer.erase(0, end);
    return frame;
}

void WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ThrowErrno("cannot write to the appliance channel");
        done += static_cast<std::size_t>(n);
    }
}

std::optional<Frame> ReadFrame(int fd, std::string& buffer, int timeoutMs) {
    for (;;) {
        // The buffer comes first: one read may have brought several frames, and poll would wait
        // for bytes that are already here.
        if (auto frame = TakeFrame(buffer)) return frame;
        pollfd p{fd, POLLIN, 0};
        // Each wait gets the full timeout again, so it limits the silence between reads, not the
        // time of a whole frame.
        const int ready = poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) ThrowErrno("cannot wait for the appliance channel");
        if (ready == 0) throw SimError("the appliance did not answer in time");
        char chunk[65536];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ThrowErrno("cannot read from the appliance channel");
        if (n == 0) {
            if (!buffer.empty()) throw SimError("the appliance channel ended inside a frame");
            return std::nullopt;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace kivo::sim::detail
