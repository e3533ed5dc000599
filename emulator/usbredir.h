// Plays a virtual USB NFC reader (usbnfc.h) to a virtual machine over the
// usbredir protocol: QEMU's usb-redir device connects to a Unix socket of
// ours, and its guest sees the reader plugged into its USB controller.
#ifndef RFEMU_USBREDIR_H
#define RFEMU_USBREDIR_H

#include "device.h"

namespace rfemu::usb {

// Listens on a socket in a new private folder, logs its path as the first
// line, and serves one host at a time, each with a reader just plugged in,
// until a stop signal comes on signals (a signalfd) or the chip hangs up.
// Returns the exit status.
int serve(const Options &options, int signals);

}  // namespace rfemu::usb

#endif  // RFEMU_USBREDIR_H
