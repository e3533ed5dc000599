// The error box's text for a structured exception raised inside the reader
// library (Windows; the text itself is built the same way everywhere).
#ifndef LIBRARYFAULT_H
#define LIBRARYFAULT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace reader {

// What the program keeps of a structured exception's record.
struct FaultRecord {
    std::uint32_t code = 0;          // the exception code
    std::uintptr_t address = 0;      // where it was raised
    unsigned parameterCount = 0;     // how many parameters the record had
    std::uintptr_t parameters[2]{};  // the first two of them
};

// For instance
//   Access violation at address 6BC41234 in module 'rfdll.dll'. Write of address 00000000.
//   Exception 0EEDFADE at address 7B012345 in module 'KERNELBASE.dll'. Raised during turn_on of 'rfdll.dll'.
// module: the file name of the module that holds the address, empty when no
// module does; call: the library function that was running; library: the
// library's file name. The last sentence is left out when the exception came
// from the library itself. Addresses have addressDigits hexadecimal digits.
std::string describeFault(const FaultRecord &fault, std::string_view module, std::string_view call,
                          std::string_view library, int addressDigits = 2 * sizeof(void *));

}  // namespace reader

#endif  // LIBRARYFAULT_H
