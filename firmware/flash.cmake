# Writes the firmware to a board through its bootloader, with avrdude.
if(NOT AVRDUDE)
    message(FATAL_ERROR "avrdude not found: apt-get install avrdude")
endif()
if(NOT PORT)
    message(FATAL_ERROR "no port: configure with -DRF_FLASH_PORT=/dev/ttyUSB0 (the board's port)")
endif()
execute_process(COMMAND ${AVRDUDE} -c ${PROGRAMMER} -p ${MCU} -P ${PORT} -b ${BAUD} -D -U flash:w:${HEX}:i
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "avrdude failed (${result})")
endif()
