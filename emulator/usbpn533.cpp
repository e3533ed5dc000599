// The PN533 stick's face: the chip's own frames (ACK, NACK, data, error
// frame) on a bulk OUT and a bulk IN endpoint, one frame a transfer.
#include "usbfields.h"
#include "usbnfc.h"

#include <termios.h>

namespace rfemu::usb {

using namespace fields;

void Face::pn533Out(std::uint8_t endpoint, std::span<const std::uint8_t> data)
{
    if (endpoint != kPn533Out)
        return;
    const termios line{};  // the chip takes frames, not a line, behind USB
    Answer answer = m_chip.take(data, line);
    if (answer.hangUp) {
        m_hungUp = true;
        return;
    }
    if (answer.cancel)
        dropNotDue(m_in.front().replies);
    for (Reply &r : answer.replies)
        queue(kPn533In, std::move(r));
}

}  // namespace rfemu::usb
