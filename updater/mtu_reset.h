// Jumbo frames off for the flash work: the first Ethernet interface runs with the standard MTU
// of 1500 from the end of the analysis to the clean-up, which puts the configured value back.
#pragma once

// The MTU the interface runs with during an update.
inline constexpr char kUpdateMtu[] = "1500";

// Lowers eth0 to 1500 when the model supports a configurable MTU and eth0 is configured with
// another value. 1 when it did, with the value to restore in the buffer (cut to its size): the
// configured value, or, when the setting holds no number (eth0_mtu=""), the MTU eth0 ran with;
// 0 when nothing was changed.
int UPDTResetMTU(char* szSaved, int cbSaved);
// Applies and records the saved value again. 1 on success; 0 on failure or without a value.
int UPDTRestoreMTU(const char* szSaved);

// Applies the MTU (decimal text) to the interface when its link runs at 1000 or 10000 Mbit/s
// (then waits 5 seconds for the link to settle) and records it as the interface's configured
// value ("<interface>_mtu" in /etc/kivoinfo.conf, under the kivoinfo lock). 0, or -1 when any
// part failed (the error record says why).
int KIVOSetMTU(const char* szMtu, const char* szInterface);
