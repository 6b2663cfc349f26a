// Migration steps of the firewall: services that earlier releases did not register.
#pragma once

// Registers the TFTP service (UDP port 69, forwardable) in the system service definition file
// kivo_tftpsys.sc, unless another service already uses that port. 0 or -1.
int UpdateTftpFirewallService();
