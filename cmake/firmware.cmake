# The firmware (firmware/) as an external project: it has a toolchain of its
# own, avr-gcc's. RF_FIRMWARE_ELF is where its .elf comes out.
find_program(RF_AVR_GCC avr-gcc)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
    pkg_check_modules(SIMAVR QUIET IMPORTED_TARGET simavr)
endif()
set(found OFF)
if(RF_AVR_GCC AND SIMAVR_FOUND)
    set(found ON)
endif()
option(RF_BUILD_FIRMWARE "Build the reader's firmware and the simulated board that runs it" ${found})
if(NOT RF_BUILD_FIRMWARE)
    message(STATUS "The reader's firmware and its board are not built: needs gcc-avr, avr-libc and libsimavr-dev")
    return()
endif()
if(NOT found)
    message(FATAL_ERROR "RF_BUILD_FIRMWARE needs gcc-avr, avr-libc, binutils-avr and libsimavr-dev")
endif()

include(ExternalProject)
set(RF_FIRMWARE_DIR ${CMAKE_BINARY_DIR}/firmware)
set(RF_FIRMWARE_ELF ${RF_FIRMWARE_DIR}/rfreader.elf)
set(RF_FLASH_PORT "" CACHE STRING "The board's serial port, for the firmware's flash target")
ExternalProject_Add(firmware
    SOURCE_DIR ${PROJECT_SOURCE_DIR}/firmware
    BINARY_DIR ${RF_FIRMWARE_DIR}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/firmware/avr-gcc.cmake -DRF_FLASH_PORT=${RF_FLASH_PORT}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${RF_FIRMWARE_ELF} ${RF_FIRMWARE_DIR}/rfreader.hex ${RF_FIRMWARE_DIR}/size.txt)
# Flashing a board: cmake -DRF_FLASH_PORT=/dev/ttyUSB0 build && cmake --build build --target flash_firmware
add_custom_target(flash_firmware
    COMMAND ${CMAKE_COMMAND} --build ${RF_FIRMWARE_DIR} --target flash
    DEPENDS firmware
    USES_TERMINAL
    VERBATIM)
