// The message channel between an Appliance and its init: frames of a type, a request id and a
// list of byte strings, over a stream socket. Internal to sim/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivo::sim::detail {

enum MessageType : std::uint32_t {
    // init -> Appliance, id 0
    kMsgInitPid = 1,  // [host pid of the init] (sent by the helper process)
    kMsgReady,        // [skip reason count, reasons..., loop count, "number:backing"...,
                      //  "flash" or "no flash"]
    kMsgSetupFailed,  // [what went wrong]
    // Appliance -> init
    kMsgRun,    // [timeout ms, cwd, input, argc, argv..., envc, env...]
    kMsgSpawn,  // as kMsgRun
    kMsgLog,    // []
    // init -> Appliance, with the request's id
    kMsgResult,    // [status, timed out "0"/"1", out, err]
    kMsgSpawned,   // [pid]
    kMsgLogLines,  // [datagram...]
    kMsgError,     // [what went wrong]
};

struct Frame {
    std::uint32_t type = 0;
    std::uint32_t id = 0;
    std::vector<std::string> fields;
};

std::string EncodeFrame(const Frame& frame);
// Takes one complete frame from the front of the buffer; nullopt when it holds no whole frame.
// Throws SimError for a malformed frame.
std::optional<Frame> TakeFrame(std::string& buffer);

// Blocking helpers for the Appliance side.
void WriteAll(int fd, const std::string& bytes);
// Reads the next frame; nullopt at end of stream; throws on error. buffer keeps what follows.
// A negative timeout waits without limit; a timeout that passes throws.
std::optional<Frame> ReadFrame(int fd, std::string& buffer, int timeoutMs = -1);

}  // namespace kivo::sim::detail
