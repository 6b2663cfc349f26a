// The error the simulated appliance's modules throw when a set-up or an operation fails: its
// text says what went wrong. Every module of sim/ throws it, from the host helpers up to the
// appliance itself, so it sits below all of them.
#pragma once

#include <stdexcept>

namespace kivo::sim {

class SimError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace kivo::sim
